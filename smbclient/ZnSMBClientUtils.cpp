/*
 * Converts between UNC names and their parts and formats a time for display. The two UNC functions
 * both rely on NormaliseSlashes, so either kind of slash is accepted, and both work on copies,
 * leaving their inputs unchanged. Nothing is kept between calls; results go out through reference
 * parameters.
 */
#include "smbclient/ZnSMBClientUtils.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr uint16_t kSlash = '/';
constexpr uint16_t kBackslash = '\\';
constexpr uint32_t kNotFound = 0xFFFFFFFF;

}  // namespace

int ZnSMBClientUtils::NormaliseSlashes(ZnUniString& s) {
  // The search may resume at the same place, since that character is now a backslash.
  for (uint32_t at = s.SearchFrom(0, kSlash); at != kNotFound; at = s.SearchFrom(at, kSlash)) s.Set(at, kBackslash);
  return 1;
}

int ZnSMBClientUtils::DecodeUNC(const ZnUniString& unc, ZnUniString& server, ZnUniString& share, ZnUniString& uncShare,
                                ZnUniString& path) {
  ZnUniString name = unc;
  NormaliseSlashes(name);
  server = ZnUniString();
  share = ZnUniString();
  uncShare = ZnUniString();
  path = ZnUniString();
  if (name.Length() < 3 || name.CharAt(0) != kBackslash || name.CharAt(1) != kBackslash) return 0;
  const uint32_t afterServer = name.SearchFrom(2, kBackslash);
  if (afterServer == kNotFound) {
    server = name.SubString(2, kNotFound);
    return 1;
  }
  server = name.SubString(2, afterServer - 2);
  const uint32_t shareStart = afterServer + 1;
  // A name ending after the server's backslash, such as \\FS1\, still succeeds, with an empty
  // share.
  if (shareStart >= name.Length()) return 1;
  const uint32_t afterShare = name.SearchFrom(shareStart, kBackslash);
  share = name.SubString(shareStart, afterShare == kNotFound ? kNotFound : afterShare - shareStart);
  uncShare = ZnUniString("\\\\") + server + ZnUniString("\\") + share;
  // The path keeps its leading backslash: \\FS1\pub\a\b gives \a\b.
  if (afterShare != kNotFound) path = name.SubString(afterShare, kNotFound);
  return 1;
}

int ZnSMBClientUtils::EncodeUNC(const ZnUniString& server, const ZnUniString& share, const ZnUniString& path,
                                ZnUniString& unc) {
  unc = ZnUniString("\\\\") + server + ZnUniString("\\") + share;
  if (path.Length() != 0) {
    ZnUniString tail = path;
    NormaliseSlashes(tail);
    // Nothing is put between share and path, so the path must bring its own leading slash.
    unc = unc + tail;
  }
  return 1;
}

int ZnSMBClientUtils::PrettyTime(const ZnTimeVal& t, ZnUniString& text) {
  ZnTimeVal now;
  now.now();
  const time_t when = static_cast<time_t>(t.Seconds());
  const time_t today = static_cast<time_t>(now.Seconds());
  struct tm a {};
  struct tm b {};
  if (localtime_r(&when, &a) == nullptr || localtime_r(&today, &b) == nullptr) return 0;
  char out[32];
  if (a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday) {
    std::snprintf(out, sizeof out, "%02d:%02d", a.tm_hour, a.tm_min);
  } else {
    // tm_year counts from 1900: 105 becomes 2005 and prints as 05.
    std::snprintf(out, sizeof out, "%02d/%02d/%02d", a.tm_mday, a.tm_mon + 1, (a.tm_year + 1900) % 100);
  }
  text = ZnUniString(out);
  return 1;
}
