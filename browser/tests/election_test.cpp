// Election criteria of this server and the ranking of two claims.
#include <gtest/gtest.h>

#include <vector>

#include "browser/ZnElection.h"

namespace election_test {
namespace {

using ZnElection::Claim;

ZnDList<ZnUniString> Patterns(std::initializer_list<const char*> values) {
  ZnDList<ZnUniString> list(4);
  for (const char* v : values) list.Insert(ZnUniString(v));
  return list;
}

TEST(ElectionCriteria, DefaultProfileMemberAndMaster) {
  // The built-in profile: OS "*:*:0:18", desire "*:*:*:2".
  ZnDList<ZnUniString> os = Patterns({"*:*:0:18", "*:*:1:18"});
  ZnDList<ZnUniString> desire = Patterns({"*:*:*:2"});
  ZnDList<ZnUniString> keys = ZnElection::MatchKeys(ZnUniString("WG"), 0xC0A801FF, 0xFFFFFF00, false);
  const uint32_t osSummary = ZnElection::Setting(os, keys, ZnElection::kDefaultOS);
  ZnElection::DesireInputs in;
  in.base = ZnElection::Setting(desire, keys, ZnElection::kDefaultDesire);
  in.member = true;
  EXPECT_EQ(ZnElection::CriteriaWord(osSummary, ZnElection::DesireByte(in)), 0x12041542u);
  in.master = true;
  EXPECT_EQ(ZnElection::CriteriaWord(osSummary, ZnElection::DesireByte(in)), 0x12041546u);
  in.winsClient = true;
  EXPECT_EQ(ZnElection::DesireByte(in), 0x66u);
}

TEST(ElectionCriteria, PatternsAndFallbacks) {
  struct Case {
    std::initializer_list<const char*> patterns;
    bool domain;
    uint32_t expected;
  } cases[] = {
      {{"*:*:*:7"}, false, 7},
      {{"OTHER:*:*:5", "w?:*:*:9"}, false, 9},  // '?' and case-blind
      {{"*:192.168.1.255/24:*:3"}, false, 3},   // the subnet key
      {{"*:*:1:4", "*:*:0:6"}, true, 4},        // the domain key
      {{"*:*:1:4"}, false, 0x20},               // no match: fallback
      {{"*:*:5"}, false, 0x20},                 // too few fields: passed over
  };
  for (const Case& c : cases) {
    ZnDList<ZnUniString> patterns = Patterns(c.patterns);
    ZnDList<ZnUniString> keys = ZnElection::MatchKeys(ZnUniString("WG"), 0xC0A801FF, 0xFFFFFF00, c.domain);
    EXPECT_EQ(ZnElection::Setting(patterns, keys, 0x20), c.expected) << *c.patterns.begin();
  }
  // OS bits above the low byte fall off the word.
  EXPECT_EQ(ZnElection::CriteriaWord(0x1FF, 0x302), 0xFF041502u);
}

TEST(ElectionCriteria, ComparisonOrder) {
  const Claim ours{1, 0x12041542, 5000};
  struct Case {
    Claim request;
    bool senderWins;
  } cases[] = {
      {{2, 0, 0}, true},                     // a higher version wins whatever follows
      {{0, 0xFFFFFFFF, 0xFFFFFFFF}, false},  // a lower version loses whatever follows
      {{1, 0x12041543, 0}, true},
      {{1, 0x12041541, 0xFFFFFFFF}, false},
      {{1, 0x12041542, 5001}, true},  // up time decides equal criteria
      {{1, 0x12041542, 4999}, false},
      {{1, 0x12041542, 5000}, true},  // a complete tie goes to the sender
      {{0, 0, 0}, false},             // the zero request never wins
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZnElection::SenderWins(c.request, ours), c.senderWins)
        << int(c.request.version) << " " << std::hex << c.request.criteria << " " << c.request.upTime;
  }
}

TEST(ElectionCriteria, UpTimeBorrowsAndWraps) {
  EXPECT_EQ(ZnElection::UpTime(ZnTimeVal(100, 900000), ZnTimeVal(102, 100000)), 1200u);
  EXPECT_EQ(ZnElection::UpTime(ZnTimeVal(100, 0), ZnTimeVal(100, 999)), 0u);
  // Fifty days of up time wrap in 32 bits rather than saturate.
  EXPECT_EQ(ZnElection::UpTime(ZnTimeVal(0, 0), ZnTimeVal(4294968, 0)), 704u);
}

TEST(ElectionCriteria, PrefixAndNetmask) {
  struct Case {
    uint32_t n, mask;
  } cases[] = {{0, 0}, {8, 0xFF000000}, {24, 0xFFFFFF00}, {31, 0xFFFFFFFE}, {32, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(ZnElection::NetmaskOf(c.n), c.mask);
    EXPECT_EQ(ZnElection::PrefixLength(c.mask), c.n);
  }
  EXPECT_EQ(ZnElection::NetmaskOf(33), 0u);
}

}  // namespace
}  // namespace election_test

namespace election_test {
namespace {

// Drives one forced election on a fake clock in milliseconds: the times of
// its requests (zero-criteria marked negative) and of the win.
struct Trace {
  std::vector<long> sends;
  long wonAt = -1;
  long endedAt = -1;
};

Trace Drive(uint32_t intervalMs, long nameHeldFrom, long lostAt, bool enabledAfterFirst) {
  Trace trace;
  ZnElection::Round round{1, 0};
  long now = 0;
  bool first = true;
  while (now < 100000) {
    ZnElection::TimerStep step = ZnElection::TimerStep::kSend;
    if (!first) step = ZnElection::NextTimerStep(round, now >= nameHeldFrom, lostAt < 0 || now < lostAt);
    first = false;
    if (step == ZnElection::TimerStep::kWaitForName) {
      now += ZnElection::kNameWaitSeconds * 1000;
      continue;
    }
    if (step == ZnElection::TimerStep::kEnd) {
      trace.endedAt = now;
      break;
    }
    if (step == ZnElection::TimerStep::kWon) {
      trace.wonAt = now;
      break;
    }
    trace.sends.push_back(round.forced != 0 ? -now - 1 : now);
    if (!ZnElection::AfterSend(round, false, enabledAfterFirst)) {
      trace.endedAt = now;
      break;
    }
    now += intervalMs;
  }
  return trace;
}

TEST(ElectionTimer, FourRequestsThreeHundredMillisecondsApart) {
  Trace t = Drive(300, 0, -1, true);
  // The first request of a forced election carries zero criteria.
  EXPECT_EQ(t.sends, (std::vector<long>{-1, 300, 600, 900}));
  EXPECT_EQ(t.wonAt, 1200);
}

TEST(ElectionTimer, WaitsForTheElectionNameAndEndsWhenLostOrDisabled) {
  // Name held from 25 s: the timer looks every 10 s without sending.
  Trace t = Drive(300, 25000, -1, true);
  EXPECT_EQ(t.sends, (std::vector<long>{-1, 30300, 30600, 30900}));
  EXPECT_EQ(t.wonAt, 31200);
  // Lost while the name was still missing: the first look after ends it.
  t = Drive(300, 25000, 5000, true);
  EXPECT_EQ(t.sends.size(), 1u);
  EXPECT_EQ(t.endedAt, 30300);
  // Elections disabled after the send (a filter of 0, or the first
  // refusal while the domain query goes out): one zero request, then end.
  t = Drive(300, 0, -1, false);
  EXPECT_EQ(t.sends, (std::vector<long>{-1}));
  EXPECT_EQ(t.endedAt, 0);
}

TEST(ElectionTimer, PseudoServerName) {
  struct Case {
    const char* workgroup;
    int index;
    const char* expected;
  } cases[] = {
      {"SALES", 1, "SALES_________B"},
      {"A.B C", 0, "A~B_C_________A"},
      {"WG", -1, "WG_____________"},
      {"LONGWORKGROUPNAME", 2, "LONGWORKGROUP_C"},
  };
  for (const Case& c : cases) {
    ZnUniString name = ZnPseudoServerName(ZnUniString(c.workgroup), c.index);
    EXPECT_TRUE(name == ZnUniString(c.expected)) << c.workgroup;
  }
  ZnUniString wide("WG");
  wide.Set(1, 0xE9);
  ZnUniString name = ZnPseudoServerName(wide, 0);
  EXPECT_EQ(name.Length(), 15u);
  for (uint32_t i = 0; i < name.Length(); ++i) EXPECT_LE(name.CharAt(i), 0x7F) << i;
}

}  // namespace
}  // namespace election_test
