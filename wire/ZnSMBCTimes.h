#pragma once
// The time arithmetic the SMB client and server share: the 64-bit NT time
// (100-nanosecond units since 1601-01-01 UTC) and the 16-bit DOS date and
// time words, which hold a local time in a zone given in minutes west of
// UTC.

#include <cstdint>

#include "foundation/ZnTimeVal.h"

// An NT time: 100-nanosecond units since 1601-01-01 00:00 UTC.
class SMB_TIME_DCE {
 public:
  static constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  static constexpr uint64_t kPerSecond = 10000000ULL;

  constexpr SMB_TIME_DCE() = default;
  explicit SMB_TIME_DCE(const ZnTimeVal& t)
      : value_(uint64_t{t.Seconds()} * kPerSecond + uint64_t{t.Micro()} * 10 + kUnixEpoch) {}
  static SMB_TIME_DCE FromSeconds(uint32_t seconds) { return SMB_TIME_DCE(ZnTimeVal(seconds, 0)); }
  static SMB_TIME_DCE Now() {
    ZnTimeVal t;
    t.now();
    return SMB_TIME_DCE(t);
  }
  static constexpr SMB_TIME_DCE Raw(uint64_t value) {
    SMB_TIME_DCE t;
    t.value_ = value;
    return t;
  }
  constexpr uint64_t Value() const { return value_; }
  // The Unix time: 0 for anything before 1970, the last 32-bit second for
  // anything beyond it.
  ZnTimeVal AsTimeVal() const {
    if (value_ < kUnixEpoch) return ZnTimeVal();
    const uint64_t units = value_ - kUnixEpoch;
    const uint64_t seconds = units / kPerSecond;
    if (seconds > UINT32_MAX) return ZnTimeVal(UINT32_MAX, 0);
    return ZnTimeVal(static_cast<uint32_t>(seconds), static_cast<uint32_t>((units / 10) % 1000000));
  }
  constexpr bool operator==(const SMB_TIME_DCE&) const = default;

 private:
  uint64_t value_ = 0;
};

namespace ZnDosTime {

// The fields of a DOS date and time; out-of-range values are kept as sent.
struct Fields {
  uint32_t year = 0;  // counted from 1980
  uint32_t month = 0;
  uint32_t day = 0;
  uint32_t hours = 0;
  uint32_t minutes = 0;
  uint32_t twosecs = 0;
};

// The local date and time of seconds since 1970 UTC in the zone; a year
// before 1980 gives year 0, the day and month kept.
Fields FromSeconds(uint32_t seconds, int32_t minutesWest);

// Seconds since 1970 UTC of local fields in the zone. Out-of-range fields
// carry over by calendar arithmetic (month 13 is January of the next year,
// day 0 the last day of the month before); results outside 32 bits are
// saturated.
uint32_t ToSeconds(const Fields& f, int32_t minutesWest);

// The wire words: (year << 9 | month << 5 | day) and
// (hours << 11 | minutes << 5 | seconds / 2).
uint16_t DateWord(const Fields& f);
uint16_t TimeWord(const Fields& f);
Fields FromWords(uint16_t date, uint16_t time);

}  // namespace ZnDosTime
