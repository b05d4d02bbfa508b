/*
 * Converts between the packed wire fields and ZnTimeVal, leaving zone and calendar arithmetic to
 * ZnDosTime and the 64-bit form to SMB_TIME_DCE.
 */
#include "smbclient/ZnSMBCDateTime.h"

#include "wire/ZnSMBCTimes.h"

namespace {

bool IsZero(const ZnTimeVal& t) { return t.Seconds() == 0 && t.Micro() == 0; }

}  // namespace

ZnTimeVal ZnSMBCDate::AsTimeVal(int32_t minutesWest) const {
  // Tested before converting, because day 0 and month 0 name no calendar date.
  if (day() == 0 && month() == 0 && year() == 0) return ZnTimeVal();
  ZnDosTime::Fields f;
  f.year = year();
  f.month = month();
  f.day = day();
  return ZnTimeVal(ZnDosTime::ToSeconds(f, minutesWest), 0);
}

void ZnSMBCDate::FromTimeVal(const ZnTimeVal& t, int32_t minutesWest) {
  ZnDosTime::Fields f;
  // A zero time skips the conversion, which would otherwise yield the date of 1 January 1970 in
  // the zone.
  if (!IsZero(t)) f = ZnDosTime::FromSeconds(t.Seconds(), minutesWest);
  day(static_cast<uint8_t>(f.day));
  month(static_cast<uint8_t>(f.month));
  year(static_cast<uint8_t>(f.year));
}

ZnTimeVal ZnSMBCTime::AsTimeVal() const {
  // Hours 1, minutes 2 and twosecs 3 give 3600 + 120 + 6 = 3726 seconds.
  return ZnTimeVal(uint32_t{hours()} * 3600 + uint32_t{minutes()} * 60 + uint32_t{twosecs()} * 2, 0);
}

void ZnSMBCTime::FromTimeVal(const ZnTimeVal& t, int32_t minutesWest) {
  ZnDosTime::Fields f;
  if (!IsZero(t)) f = ZnDosTime::FromSeconds(t.Seconds(), minutesWest);
  hours(static_cast<uint8_t>(f.hours));
  minutes(static_cast<uint8_t>(f.minutes));
  twosecs(static_cast<uint8_t>(f.twosecs));
}

ZnTimeVal ZnSMBCTimeDCE::AsTimeVal() const { return SMB_TIME_DCE::Raw(time()).AsTimeVal(); }

void ZnSMBCTimeDCE::FromTimeVal(const ZnTimeVal& t) { time(IsZero(t) ? 0 : SMB_TIME_DCE(t).Value()); }
