#pragma once
// The client's date and time records as time values: the DOS date and time
// words in a zone the caller gives (minutes west of UTC: the zone the server
// announced), and the 64-bit NT time. A zero time value stands for no time
// both ways.

#include <cstdint>

#include "foundation/ZnTimeVal.h"
#include "wire/ZnSMBCFields.h"

class ZnSMBCDate : public ZnSMBCDateEncoding {
 public:
  using ZnSMBCDateEncoding::ZnSMBCDateEncoding;
  // Midnight of the date in the zone; the all-zero date gives zero.
  ZnTimeVal AsTimeVal(int32_t minutesWest) const;
  // The date of t in the zone; a year before 1980 gives year 0.
  void FromTimeVal(const ZnTimeVal& t, int32_t minutesWest);
};

class ZnSMBCTime : public ZnSMBCTimeEncoding {
 public:
  using ZnSMBCTimeEncoding::ZnSMBCTimeEncoding;
  // Seconds since midnight (add the date's value for a point in time).
  ZnTimeVal AsTimeVal() const;
  // The time of day of t in the zone, odd seconds rounded down.
  void FromTimeVal(const ZnTimeVal& t, int32_t minutesWest);
};

class ZnSMBCTimeDCE : public ZnSMBCLongTimeEncoding {
 public:
  using ZnSMBCLongTimeEncoding::ZnSMBCLongTimeEncoding;
  // Before 1970: zero; past the last 32-bit second: that second.
  ZnTimeVal AsTimeVal() const;
  void FromTimeVal(const ZnTimeVal& t);
};
