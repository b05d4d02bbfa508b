/*
 * Holds the arithmetic and decisions of browser elections, free of timers and sockets. Claims are
 * compared by version, then criteria, then uptime; the criteria word carries the desire byte at
 * its low end. A Round is driven by NextTimerStep, which picks the action, and AfterSend, which
 * counts a send.
 */
#include "browser/ZnElection.h"

#include <cstdio>

#include "netbios/ZnNameConfig.h"
#include "netbios/ZnWorkgroupName.h"

namespace ZnElection {

// The OS summary lands in the top byte, so it outweighs everything below it when two criteria
// words are compared.
uint32_t CriteriaWord(uint32_t osSummary, uint32_t desire) {
  return (osSummary << 24) | (kBrowserVersion << 8) | (desire & 0xFF);
}

uint32_t DesireByte(const DesireInputs& in) {
  uint32_t desire = in.base & 0xFF;
  if (in.master) desire |= kDesireMaster;
  if (in.winsClient) desire |= kDesireWinsClient;
  if (in.member) desire |= kDesireMember;
  return desire;
}

// Milliseconds, with a borrow when the microseconds run backwards: 10 s 900000 to 12 s 100000
// gives 1 s and 200000, so 1200. The 32-bit result wraps after about 49.7 days.
uint32_t UpTime(const ZnTimeVal& start, const ZnTimeVal& now) {
  uint32_t seconds = now.Seconds() - start.Seconds();
  uint32_t micro = now.Micro();
  if (micro < start.Micro()) {
    seconds -= 1;
    micro += 1000000;
  }
  return seconds * 1000u + (micro - start.Micro()) / 1000u;
}

// The first field that differs decides; a complete tie goes to the sender.
bool SenderWins(const Claim& request, const Claim& ours) {
  if (request.version != ours.version) return request.version > ours.version;
  if (request.criteria != ours.criteria) return request.criteria > ours.criteria;
  if (request.upTime != ours.upTime) return request.upTime > ours.upTime;
  return true;
}

uint32_t PrefixLength(uint32_t netmask) {
  uint32_t n = 0;
  while (n < 32 && (netmask & (0x80000000u >> n)) != 0) ++n;
  return n;
}

uint32_t NetmaskOf(uint32_t n) {
  if (n == 0 || n > 32) return 0;
  // A prefix of 24 gives 0xFFFFFF00. Prefix 32 is split off because shifting by 32 is undefined.
  return n == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n);
}

ZnDList<ZnUniString> MatchKeys(const ZnUniString& workgroup, uint32_t address, uint32_t netmask, bool domain) {
  ZnDList<ZnUniString> keys(3);
  keys.Insert(workgroup);
  char subnet[32];
  std::snprintf(subnet, sizeof subnet, "%u.%u.%u.%u/%hu", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF, static_cast<unsigned short>(PrefixLength(netmask)));
  keys.Insert(ZnUniString(subnet));
  keys.Insert(ZnUniString(domain ? "1" : "0"));
  return keys;
}

// The fallback covers an empty pattern list, no match and a match without a result; otherwise the
// first result counts.
uint32_t Setting(ZnDList<ZnUniString>& patterns, ZnDList<ZnUniString>& keys, uint32_t fallback) {
  ZnDList<int> result(2);
  if (patterns.Empty() || !ZnNameConfig::Match(patterns, keys, result, ':') || result.Empty()) return fallback;
  const int* first = Member(0, result);
  return first != nullptr ? static_cast<uint32_t>(*first) : fallback;
}

}  // namespace ZnElection

namespace ZnElection {

TimerStep NextTimerStep(const Round& round, bool nameHeld, bool ongoing) {
  if (!nameHeld) return TimerStep::kWaitForName;
  if (!ongoing) return TimerStep::kEnd;
  return round.rounds < kRoundsToWin ? TimerStep::kSend : TimerStep::kWon;
}

// On false the round is left unchanged, so the send is not counted towards kRoundsToWin.
bool AfterSend(Round& round, bool shuttingDown, bool enabled) {
  if (shuttingDown || !enabled) return false;
  round.forced = 0;
  ++round.rounds;
  return true;
}

}  // namespace ZnElection

ZnUniString ZnPseudoServerName(const ZnUniString& workgroup, int subnetIndex) {
  ZnUniString name = MangleWorkgroupName(workgroup, subnetIndex);
  for (uint32_t i = 0; i < name.Length(); ++i) {
    // Each character outside ASCII becomes one underscore, so the length stays the same.
    if (name.CharAt(i) > 0x7F) name.Set(i, '_');
  }
  return name;
}
