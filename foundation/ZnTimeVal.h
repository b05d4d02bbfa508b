#pragma once
// A point in time or an interval: seconds since 1970 UTC and microseconds,
// the microseconds always brought below 1000000.

#include <sys/time.h>

#include <compare>
#include <cstdint>
#include <ctime>

#include "foundation/ZnUniString.h"

class ZnOStream;

class ZnTimeVal {
 public:
  ZnTimeVal() = default;
  ZnTimeVal(uint32_t seconds, uint32_t micro) : seconds_(seconds), micro_(micro) { Normalise(); }

  // Sets the value to the current time.
  void now();
  struct timeval Time() const {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds_);
    tv.tv_usec = static_cast<suseconds_t>(micro_);
    return tv;
  }
  uint32_t Seconds() const { return seconds_; }
  uint32_t Micro() const { return micro_; }

  // By seconds, then microseconds.
  auto operator<=>(const ZnTimeVal&) const = default;
  bool operator==(const ZnTimeVal&) const = default;

  // a - b for a not earlier than b.
  ZnTimeVal operator-(const ZnTimeVal& b) const {
    ZnTimeVal d;
    d.seconds_ = seconds_ - b.seconds_;
    d.micro_ = micro_;
    if (micro_ < b.micro_) {
      d.seconds_ -= 1;
      d.micro_ += 1000000;
    }
    d.micro_ -= b.micro_;
    return d;
  }
  // Adds an interval, as due times are formed from now().
  ZnTimeVal operator+(const ZnTimeVal& b) const { return ZnTimeVal(seconds_ + b.seconds_, micro_ + b.micro_); }

  // UTC broken-down time of the seconds; always true.
  bool FillInTMStruct(struct tm& fields) const;
  // "Sun, 06 Nov 1994 08:49:37 GMT".
  ZnUniString AsRFC1123() const;

 private:
  friend ZnOStream& operator<<(ZnOStream& stream, const ZnTimeVal& t);

  void Normalise() {
    seconds_ += micro_ / 1000000;
    micro_ %= 1000000;
  }

  uint32_t seconds_ = 0;
  uint32_t micro_ = 0;
};

// ms milliseconds after now; past the last representable second it stays
// there, so a long period never wraps into the past.
ZnTimeVal Later(const ZnTimeVal& now, uint64_t ms);

// Local time "%Y/%m/%d %H:%M:%S.mmm", milliseconds truncated; the text of the
// last second printed is kept, so lines within one second skip localtime.
ZnOStream& operator<<(ZnOStream& stream, const ZnTimeVal& t);
