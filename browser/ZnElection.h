#pragma once
// What this server claims in a master-browser election and how two claims
// are ranked: the criteria word, the desire byte, the up time and the
// configured per-workgroup settings that feed them.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"

namespace ZnElection {

// The browser version claimed in the criteria word and in announcements.
inline constexpr uint32_t kBrowserVersion = 0x0415;

// Desire bits this server adds to the configured base.
inline constexpr uint32_t kDesireMaster = 0x04;
inline constexpr uint32_t kDesireWinsClient = 0x20;
inline constexpr uint32_t kDesireMember = 0x40;

// Fallbacks when no configured value matches.
inline constexpr uint32_t kDefaultVersion = 1;
inline constexpr uint32_t kDefaultOS = 0x20;
inline constexpr uint32_t kDefaultDesire = 0x02;

// One side of an election: the request's fields, or ours.
struct Claim {
  uint8_t version = 0;
  uint32_t criteria = 0;
  uint32_t upTime = 0;
};

// (OS << 24) | (browser version << 8) | low byte of the desire, in 32 bits.
uint32_t CriteriaWord(uint32_t osSummary, uint32_t desire);

struct DesireInputs {
  uint32_t base = kDefaultDesire;
  // Master now, or stood down less than the configured time ago.
  bool master = false;
  bool winsClient = false;
  // A name of ours speaks in the workgroup.
  bool member = false;
};
uint32_t DesireByte(const DesireInputs& in);

// Milliseconds from start to now, in unsigned 32-bit arithmetic.
uint32_t UpTime(const ZnTimeVal& start, const ZnTimeVal& now);

// True when the request's sender beats us: version, then criteria, then up
// time; a complete tie goes to the sender.
bool SenderWins(const Claim& request, const Claim& ours);

// The three keys a workgroup is matched with in the election patterns: its
// name without trailing blanks, its primary subnet "a.b.c.d/n", and "1" for
// a domain, "0" otherwise. The subnet is the broadcast address and netmask,
// first octet in the top byte.
ZnDList<ZnUniString> MatchKeys(const ZnUniString& workgroup, uint32_t address, uint32_t netmask, bool domain);

// The number of leading one bits of a netmask (first octet in the top byte).
uint32_t PrefixLength(uint32_t netmask);
// The netmask of n leading one bits; n above 32 has none.
uint32_t NetmaskOf(uint32_t n);

// The first integer of the first pattern that matches the keys; fallback
// when none does.
uint32_t Setting(ZnDList<ZnUniString>& patterns, ZnDList<ZnUniString>& keys, uint32_t fallback);

}  // namespace ZnElection

namespace ZnElection {

// The election record's counters.
struct Round {
  // The next request carries zero criteria.
  uint32_t forced = 0;
  // Requests sent so far.
  uint32_t rounds = 0;
};

enum class TimerStep {
  // The election name is not held on the subnet yet: look again later.
  kWaitForName,
  // Lost or cancelled meanwhile: the record ends.
  kEnd,
  // Send a request (zero criteria when zeroCriteria).
  kSend,
  // Four requests went unbeaten: the election is won.
  kWon,
};

// Requests sent before an election is won.
inline constexpr uint32_t kRoundsToWin = 4;
// Seconds between looks at an election name not yet held.
inline constexpr uint32_t kNameWaitSeconds = 10;

// A timer call (not the first) of an election: ongoing when the workgroup
// is still in the on-going list, nameHeld when its election name is held.
TimerStep NextTimerStep(const Round& round, bool nameHeld, bool ongoing);
// After a send: true (continue, counters moved) when the election may go
// on, false when the record ends.
bool AfterSend(Round& round, bool shuttingDown, bool enabled);

}  // namespace ZnElection

// The pseudo server name of the server for a workgroup on the subnet of
// index subnetIndex (negative: none), as a 15-character NetBIOS name;
// characters outside 7-bit ASCII become '_'.
ZnUniString ZnPseudoServerName(const ZnUniString& workgroup, int subnetIndex);
