/*
 * Checks the time value's microsecond carry, its arithmetic and ordering, the saturating Later
 * sum, and its two text forms: an RFC 1123 date in UTC and a log stamp in local time. The zone
 * comes from the TZ environment variable, which the whole process shares, so each test that
 * formats a time sets its zone first. The log stamp text is cached by second, which makes its
 * results depend on the order of the prints.
 */
#include "foundation/ZnTimeVal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/ZnOStream.h"

namespace timeval_test {

// Turns characters outside ASCII into '?', so an unexpected one shows up as a mismatch.
std::string A(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out.push_back(s.CharAt(i) < 0x80 ? static_cast<char>(s.CharAt(i)) : '?');
  return out;
}

// The tzset call makes the C library read TZ again; changing the variable alone may leave
// conversions in the old zone.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

std::string Print(const ZnTimeVal& t) {
  ZnOSStream s;
  s << t;
  return A(s);
}

TEST(TimeVal, NowAndConstructionNormalise) {
  for (int i = 0; i < 100; ++i) {
    ZnTimeVal t;
    t.now();
    EXPECT_LE(t.Micro(), 999999u);
  }
  // 1999999 microseconds are one second and 999999, so the 5 becomes 6.
  ZnTimeVal t(5, 1999999);
  EXPECT_EQ(t.Seconds(), 6u);
  EXPECT_EQ(t.Micro(), 999999u);
  struct timeval tv = t.Time();
  EXPECT_EQ(tv.tv_sec, 6);
  EXPECT_EQ(tv.tv_usec, 999999);
}

TEST(TimeVal, CompareAndArithmetic) {
  // 200000 - 700000 needs a borrow from the seconds: 3.2 - 1.7 = 1.5.
  ZnTimeVal d = ZnTimeVal(3, 200000) - ZnTimeVal(1, 700000);
  EXPECT_EQ(d.Seconds(), 1u);
  EXPECT_EQ(d.Micro(), 500000u);
  d = ZnTimeVal(3, 700000) - ZnTimeVal(1, 200000);
  EXPECT_EQ(d, ZnTimeVal(2, 500000));
  EXPECT_EQ(ZnTimeVal(1, 600000) + ZnTimeVal(0, 700000), ZnTimeVal(2, 300000));

  EXPECT_LT(ZnTimeVal(1, 999999), ZnTimeVal(2, 0));
  EXPECT_LT(ZnTimeVal(2, 1), ZnTimeVal(2, 2));
  EXPECT_GT(ZnTimeVal(0x80000000u, 0), ZnTimeVal(0x7FFFFFFFu, 0));  // unsigned seconds
  EXPECT_EQ(ZnTimeVal(2, 2), ZnTimeVal(2, 2));
}

// Due times of the timers: milliseconds carry into seconds, and a period
// beyond the last second stays there instead of wrapping into the past.
TEST(TimeVal, LaterCarriesAndSaturates) {
  // In the fourth row half a second plus 1500 ms is two full seconds, one more than 0xFFFFFFFE can
  // take, so the result stops at the last microsecond of the last second. The 2^50 ms row exceeds
  // 32 bits even after division by 1000.
  const struct {
    ZnTimeVal now;
    uint64_t ms;
    ZnTimeVal due;
  } cases[] = {
      {ZnTimeVal(10, 0), 0, ZnTimeVal(10, 0)},
      {ZnTimeVal(10, 600000), 1500, ZnTimeVal(12, 100000)},
      {ZnTimeVal(0xFFFFFFFEu, 0), 999, ZnTimeVal(0xFFFFFFFEu, 999000)},
      {ZnTimeVal(0xFFFFFFFEu, 500000), 1500, ZnTimeVal(0xFFFFFFFFu, 999999)},
      {ZnTimeVal(5, 0), uint64_t{1} << 50, ZnTimeVal(0xFFFFFFFFu, 999999)},
  };
  for (const auto& c : cases) EXPECT_EQ(Later(c.now, c.ms), c.due) << c.now.Seconds() << "+" << c.ms;
}

TEST(TimeVal, RfcDateIsUtcInAnyZone) {
  // Nine hours ahead of UTC, so a date made from local time would read 17:49:37.
  SetZone("JST-9");
  EXPECT_EQ(A(ZnTimeVal(784111777, 999999).AsRFC1123()), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(A(ZnTimeVal(0, 0).AsRFC1123()), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(A(ZnTimeVal(951782400, 0).AsRFC1123()), "Tue, 29 Feb 2000 00:00:00 GMT");
  struct tm fields;
  EXPECT_TRUE(ZnTimeVal(784111777, 0).FillInTMStruct(fields));
  // The tm fields count years from 1900 and months, weekdays and days of the year from 0, so
  // November is 10 and Sunday is 0.
  EXPECT_EQ(fields.tm_year, 94);
  EXPECT_EQ(fields.tm_mon, 10);
  EXPECT_EQ(fields.tm_mday, 6);
  EXPECT_EQ(fields.tm_hour, 8);
  EXPECT_EQ(fields.tm_wday, 0);
  EXPECT_EQ(fields.tm_yday, 309);
  EXPECT_EQ(fields.tm_isdst, 0);
}

TEST(TimeVal, LogStampInLocalTime) {
  SetZone("UTC0");
  // Milliseconds are cut, not rounded: 45600 microseconds print as .045, and 999 print as .000.
  EXPECT_EQ(Print(ZnTimeVal(897642307, 45600)), "1998/06/12 09:05:07.045");
  EXPECT_EQ(Print(ZnTimeVal(5, 1999999)), "1970/01/01 00:00:06.999");
  EXPECT_EQ(Print(ZnTimeVal(7, 999)), "1970/01/01 00:00:07.000");
  SetZone("JST-9");
  EXPECT_EQ(Print(ZnTimeVal(897642307 + 60, 1000)), "1998/06/12 18:06:07.001");
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Print(ZnTimeVal(897642307 + 120, 0)), "1998/06/12 11:07:07.000");  // summer time
}

TEST(TimeVal, StampTextIsCachedPerSecond) {
  SetZone("UTC0");
  EXPECT_EQ(Print(ZnTimeVal(1000000000, 1000)), "2001/09/09 01:46:40.001");
  // Same second: the cached text is reused even though the zone changed.
  SetZone("JST-9");
  // The milliseconds are outside the cached text, so they change while the hour stays in UTC.
  EXPECT_EQ(Print(ZnTimeVal(1000000000, 999000)), "2001/09/09 01:46:40.999");
  // Another second rebuilds it in the zone now in force.
  EXPECT_EQ(Print(ZnTimeVal(1000000001, 0)), "2001/09/09 10:46:41.000");
  // TZ outlives the test, so the zone is put back for whatever runs next.
  SetZone("UTC0");
}

}  // namespace timeval_test
