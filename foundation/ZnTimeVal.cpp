/*
 * Reads the clock, turns times into text and computes due times. AsRFC1123 goes through
 * FillInTMStruct and stays in UTC, while the stream operator prints local time from a text cached
 * for all streams together. Later does its sums in 64 bits before narrowing them.
 */
#include "foundation/ZnTimeVal.h"

#include <cstdio>

#include "foundation/ZnOStream.h"

namespace {

// The seconds value last formatted for the stream and its text.
bool cache_valid = false;
// Zero is a valid time, so cache_valid, not this number, tells whether the text was ever filled.
uint32_t cache_seconds = 0;
char cache_text[100];

}  // namespace

void ZnTimeVal::now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  seconds_ = static_cast<uint32_t>(tv.tv_sec);
  micro_ = static_cast<uint32_t>(tv.tv_usec);
  while (micro_ > 999999) {
    micro_ -= 1000000;
    seconds_ += 1;
  }
}

bool ZnTimeVal::FillInTMStruct(struct tm& fields) const {
  time_t t = static_cast<time_t>(seconds_);
  gmtime_r(&t, &fields);
  fields.tm_isdst = 0;
  return true;
}

ZnUniString ZnTimeVal::AsRFC1123() const {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm fields;
  FillInTMStruct(fields);
  char text[64];
  // The name tables keep the text English; strftime would follow the process locale.
  std::snprintf(text, sizeof text, "%s, %02d %s %4d %02d:%02d:%02d GMT", kDays[fields.tm_wday], fields.tm_mday,
                kMonths[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return ZnUniString(text);
}

ZnOStream& operator<<(ZnOStream& stream, const ZnTimeVal& t) {
  uint32_t seconds = t.seconds_ + t.micro_ / 1000000;
  uint32_t micro = t.micro_ % 1000000;
  if (!cache_valid || seconds != cache_seconds) {
    cache_valid = true;
    cache_seconds = seconds;
    time_t when = static_cast<time_t>(seconds);
    // localtime, not localtime_r: it follows a TZ changed since the last call.
    const struct tm* local = std::localtime(&when);
    // An empty text is cached too, so a failed conversion is not retried until the second changes.
    if (local == nullptr || std::strftime(cache_text, sizeof cache_text, "%Y/%m/%d %H:%M:%S", local) == 0) {
      cache_text[0] = '\0';
    }
  }
  char text[128];
  std::snprintf(text, sizeof text, "%s.%03u", cache_text, micro / 1000);
  stream.WriteString(ZnUniString(text));
  return stream;
}

ZnTimeVal Later(const ZnTimeVal& now, uint64_t ms) {
  // From 10 s 900000 us, 1250 ms gives 11 s and 1150000 us, which carries to 12 s 150000 us.
  uint64_t seconds = now.Seconds() + ms / 1000;
  uint64_t micro = now.Micro() + (ms % 1000) * 1000;
  seconds += micro / 1000000;
  micro %= 1000000;
  if (seconds > 0xFFFFFFFFu) return ZnTimeVal(0xFFFFFFFFu, 999999);
  return ZnTimeVal(static_cast<uint32_t>(seconds), static_cast<uint32_t>(micro));
}
