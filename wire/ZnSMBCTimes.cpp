/*
 * Converts Unix seconds to DOS date and time fields and back, and packs those fields into 16-bit
 * words. Fields is the meeting point: FromSeconds feeds DateWord and TimeWord, while FromWords
 * feeds ToSeconds. Seconds are held halved, so an odd second comes back one lower.
 */
#include "wire/ZnSMBCTimes.h"

#include <ctime>

namespace ZnDosTime {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day) {
  // Years start in March here, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 gives era 4, dayOfEra 135080, and so day 0.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<uint32_t>(year - era * 400);
  const uint32_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const uint32_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + int64_t{dayOfEra} - 719468;
}

}  // namespace

Fields FromSeconds(uint32_t seconds, int32_t minutesWest) {
  // The zone is taken off first, so gmtime_r yields local fields without consulting the process's
  // own time zone.
  const time_t local = static_cast<time_t>(int64_t{seconds} - int64_t{minutesWest} * 60);
  struct tm t {};
  gmtime_r(&local, &t);
  Fields f;
  f.year = t.tm_year < 80 ? 0 : static_cast<uint32_t>(t.tm_year - 80);
  f.month = static_cast<uint32_t>(t.tm_mon + 1);
  f.day = static_cast<uint32_t>(t.tm_mday);
  f.hours = static_cast<uint32_t>(t.tm_hour);
  f.minutes = static_cast<uint32_t>(t.tm_min);
  f.twosecs = static_cast<uint32_t>(t.tm_sec) / 2;
  return f;
}

uint32_t ToSeconds(const Fields& f, int32_t minutesWest) {
  // Month 0 is December of the year before; 13 January of the next.
  const int64_t months = int64_t{f.month} - 1;
  // Rounds down, as plain division would truncate toward zero: month 0 gives months -1, carry -1
  // and month 12.
  const int64_t yearCarry = months >= 0 ? months / 12 : (months - 11) / 12;
  const auto month = static_cast<uint32_t>(months - yearCarry * 12 + 1);
  const int64_t days = DaysFromCivil(1980 + int64_t{f.year} + yearCarry, month, 1) + int64_t{f.day} - 1;
  const int64_t local = days * 86400 + int64_t{f.hours} * 3600 + int64_t{f.minutes} * 60 + int64_t{f.twosecs} * 2;
  const int64_t utc = local + int64_t{minutesWest} * 60;
  if (utc < 0) return 0;
  if (utc > int64_t{UINT32_MAX}) return UINT32_MAX;
  return static_cast<uint32_t>(utc);
}

uint16_t DateWord(const Fields& f) {
  // The masks keep an oversized field out of its neighbours. Year 22, month 1, day 1 gives 0x2C21.
  return static_cast<uint16_t>((f.year & 0x7F) << 9 | (f.month & 0x0F) << 5 | (f.day & 0x1F));
}

uint16_t TimeWord(const Fields& f) {
  return static_cast<uint16_t>((f.hours & 0x1F) << 11 | (f.minutes & 0x3F) << 5 | (f.twosecs & 0x1F));
}

Fields FromWords(uint16_t date, uint16_t time) {
  Fields f;
  f.year = date >> 9;
  f.month = (date >> 5) & 0x0F;
  f.day = date & 0x1F;
  f.hours = time >> 11;
  f.minutes = (time >> 5) & 0x3F;
  f.twosecs = time & 0x1F;
  return f;
}

}  // namespace ZnDosTime
