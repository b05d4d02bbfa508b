#pragma once
// UNC names (\\server\share\path) taken apart and built, and the time column
// of the print client's job listings.

#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"

class ZnSMBClientUtils {
 public:
  ZnSMBClientUtils() = delete;

  // Every "/" becomes "\". Returns 1.
  static int NormaliseSlashes(ZnUniString& s);
  // 1 when unc starts with two slashes of either kind and has a character
  // more; server, share, the UNC share name and the path (with its leading
  // backslash) are then filled as far as the name goes. 0, with all four
  // empty, otherwise.
  static int DecodeUNC(const ZnUniString& unc, ZnUniString& server, ZnUniString& share, ZnUniString& uncShare,
                       ZnUniString& path);
  // \\server\share followed by the path as given (slashes made backslashes).
  static int EncodeUNC(const ZnUniString& server, const ZnUniString& share, const ZnUniString& path, ZnUniString& unc);
  // "hh:mm" for a time of today, else "dd/mm/yy", in the host's local time;
  // 0 with text unchanged when the time cannot be converted.
  static int PrettyTime(const ZnTimeVal& t, ZnUniString& text);
};
