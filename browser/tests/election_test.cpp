// Election criteria of this server and the ranking of two claims.
#include <gtest/gtest.h>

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
      {{"OTHER:*:*:5", "w?:*:*:9"}, false, 9},         // '?' and case-blind
      {{"*:192.168.1.255/24:*:3"}, false, 3},          // the subnet key
      {{"*:*:1:4", "*:*:0:6"}, true, 4},               // the domain key
      {{"*:*:1:4"}, false, 0x20},                      // no match: fallback
      {{"*:*:5"}, false, 0x20},                        // too few fields: passed over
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
      {{2, 0, 0}, true},                      // a higher version wins whatever follows
      {{0, 0xFFFFFFFF, 0xFFFFFFFF}, false},  // a lower version loses whatever follows
      {{1, 0x12041543, 0}, true},
      {{1, 0x12041541, 0xFFFFFFFF}, false},
      {{1, 0x12041542, 5001}, true},         // up time decides equal criteria
      {{1, 0x12041542, 4999}, false},
      {{1, 0x12041542, 5000}, true},         // a complete tie goes to the sender
      {{0, 0, 0}, false},                    // the zero request never wins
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
