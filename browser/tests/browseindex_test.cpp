// The member index: identity by workgroup, subnet and server name, order,
// weak members, expiry and the caps.
#include <gtest/gtest.h>

#include "browser/ZnBrowseIndex.h"

namespace browseindex_test {
namespace {

const ZnBrowseSubnet kLan1{0xC0A801FF, 0xFFFFFF00};
const ZnBrowseSubnet kLan2{0xC0A802FF, 0xFFFFFF00};

ZnBrowseMember Member(const char* wg, ZnBrowseSubnet s, const char* server, uint32_t expiry, uint32_t type = 0x203) {
  ZnBrowseMember m;
  m.workgroup = ZnUniString(wg);
  m.subnet = s;
  m.serverName = ZnUniString(server);
  m.expiry = ZnTimeVal(expiry, 0);
  m.serverType = type;
  return m;
}

std::vector<std::string> Names(const std::vector<const ZnBrowseMember*>& members) {
  std::vector<std::string> out;
  for (const ZnBrowseMember* m : members) {
    std::string s;
    for (uint32_t i = 0; i < m->serverName.Length(); ++i) s.push_back(static_cast<char>(m->serverName.CharAt(i)));
    out.push_back(s);
  }
  return out;
}

TEST(BrowseMemberIndex, IdentityAndOrder) {
  ZnMemberIndex index;
  EXPECT_EQ(index.Add(Member("WG", kLan1, "A", 100)), ZnMemberIndex::Added::kNew);
  EXPECT_EQ(index.Add(Member("WG", kLan1, "B", 100)), ZnMemberIndex::Added::kNew);
  // Same server in another workgroup, on another subnet: separate members.
  EXPECT_EQ(index.Add(Member("OTHER", kLan1, "A", 100)), ZnMemberIndex::Added::kNew);
  EXPECT_EQ(index.Add(Member("WG", kLan2, "A", 100)), ZnMemberIndex::Added::kNew);
  // A second announcement replaces the first and moves it last.
  EXPECT_EQ(index.Add(Member("WG", kLan1, "A", 200)), ZnMemberIndex::Added::kReplaced);
  EXPECT_EQ(index.Size(), 4u);
  EXPECT_EQ(Names(index.Group(ZnUniString("WG"), kLan1)), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(index.Find(ZnUniString("WG"), kLan1, ZnUniString("A"))->expiry, ZnTimeVal(200, 0));
  // Server names compare by their characters: "a" is another server.
  EXPECT_EQ(index.Find(ZnUniString("WG"), kLan1, ZnUniString("a")), nullptr);
  EXPECT_EQ(Names(index.Workgroup(ZnUniString("WG"))), (std::vector<std::string>{"B", "A", "A"}));
  // Reloading keeps what is there.
  EXPECT_EQ(index.AddIfAbsent(Member("WG", kLan1, "B", 999)), ZnMemberIndex::Added::kPresent);
  EXPECT_EQ(index.Find(ZnUniString("WG"), kLan1, ZnUniString("B"))->expiry, ZnTimeVal(100, 0));

  EXPECT_TRUE(index.Remove(ZnUniString("WG"), kLan1, ZnUniString("B")));
  EXPECT_FALSE(index.Remove(ZnUniString("WG"), kLan1, ZnUniString("B")));
  EXPECT_EQ(index.Size(), 3u);
}

TEST(BrowseMemberIndex, WeakMembers) {
  ZnMemberIndex index;
  EXPECT_TRUE(index.AllWeak(ZnUniString("WG"), kLan1));  // no members
  index.Add(Member("WG", kLan1, "ALL", 100, 0x20000203));
  EXPECT_TRUE(index.AllWeak(ZnUniString("WG"), kLan1));
  index.Add(Member("WG", kLan1, "SRV", 100));
  EXPECT_FALSE(index.AllWeak(ZnUniString("WG"), kLan1));
  // The strong one turning weak, then leaving, counts right.
  index.Add(Member("WG", kLan1, "SRV", 100, 0x20000203));
  EXPECT_TRUE(index.AllWeak(ZnUniString("WG"), kLan1));
  index.Add(Member("WG", kLan1, "SRV", 100));
  index.Remove(ZnUniString("WG"), kLan1, ZnUniString("SRV"));
  EXPECT_TRUE(index.AllWeak(ZnUniString("WG"), kLan1));
}

TEST(BrowseMemberIndex, ExpirySweep) {
  ZnMemberIndex index;
  index.Add(Member("WG", kLan1, "OLD1", 50));
  index.Add(Member("WG", kLan1, "OLD2", 60));
  index.Add(Member("WG", kLan1, "NOW", 100));  // not earlier than now: kept
  index.Add(Member("WG", kLan2, "OLD", 10));   // its group empties
  index.Add(Member("X", kLan1, "LATER", 300));
  ZnMemberIndex::Sweep sweep = index.Expire(ZnTimeVal(100, 0));
  ASSERT_EQ(sweep.groups.size(), 2u);  // one entry however many of a group expired
  EXPECT_TRUE(sweep.groups[0].workgroup == ZnUniString("WG"));
  EXPECT_EQ(sweep.groups[0].subnet, kLan1);
  EXPECT_EQ(sweep.groups[1].subnet, kLan2);
  EXPECT_TRUE(sweep.hasNext);
  EXPECT_EQ(sweep.next, ZnTimeVal(100, 0));
  EXPECT_EQ(index.Size(), 2u);
  EXPECT_EQ(index.Count(ZnUniString("WG"), kLan2), 0u);

  sweep = index.Expire(ZnTimeVal(1000, 0));
  EXPECT_FALSE(sweep.hasNext);
  EXPECT_EQ(index.Size(), 0u);
}

TEST(BrowseMemberIndex, CapDropsNewMembersAndSaysSoOnce) {
  ZnMemberIndex index(2);
  index.Add(Member("WG", kLan1, "A", 100));
  index.Add(Member("WG", kLan1, "B", 100));
  EXPECT_EQ(index.Add(Member("WG", kLan1, "C", 100)), ZnMemberIndex::Added::kDroppedFirst);
  EXPECT_EQ(index.Add(Member("WG", kLan1, "D", 100)), ZnMemberIndex::Added::kDropped);
  // Known members still refresh, and other groups have their own room.
  EXPECT_EQ(index.Add(Member("WG", kLan1, "A", 200)), ZnMemberIndex::Added::kReplaced);
  EXPECT_EQ(index.Add(Member("WG", kLan2, "C", 100)), ZnMemberIndex::Added::kNew);
  EXPECT_EQ(index.Count(ZnUniString("WG"), kLan1), 2u);
}

TEST(BrowseMemberIndex, CapsOnWorkgroupsAndMembersInAll) {
  using A = ZnMemberIndex::Added;
  // Three members a group, two groups, four members in all. Each step is
  // (workgroup, server, reserved, result); a step that is not a drop adds
  // its member. Each cap says its first drop once, whichever group it hits.
  struct Step {
    const char* wg;
    const char* server;
    bool reserved;
    A expected;
  };
  const Step steps[] = {
      {"ONE", "A", false, A::kNew},
      {"TWO", "A", false, A::kNew},
      {"THREE", "A", false, A::kDroppedFirst},  // a third group
      {"FOUR", "A", false, A::kDropped},        // said once
      {"ONE", "B", false, A::kNew},             // known groups still grow
      {"ONE", "C", false, A::kNew},             // four in all now
      {"TWO", "B", false, A::kDroppedFirst},    // the total
      {"ONE", "D", false, A::kDroppedFirst},    // the group's own cap comes first
      {"ONE", "A", false, A::kReplaced},        // a refresh takes its own place back
      {"MINE", "A", true, A::kNew},             // a mastered group passes both
      {"MINE", "B", true, A::kNew},
      {"TWO", "C", false, A::kDropped},
  };
  ZnMemberIndex index(3, 2, 4);
  for (const Step& s : steps) {
    EXPECT_EQ(index.Add(Member(s.wg, kLan1, s.server, 100), s.reserved), s.expected) << s.wg << " " << s.server;
  }
  EXPECT_EQ(index.Size(), 6u);
  EXPECT_EQ(index.Count(ZnUniString("THREE"), kLan1), 0u);
  // A refused group leaves nothing behind: its name has no members anywhere.
  EXPECT_TRUE(index.Workgroup(ZnUniString("FOUR")).empty());

  // Room comes back as members lapse or leave; reserved groups count too.
  index.Add(Member("TWO", kLan1, "A", 10));
  index.Expire(ZnTimeVal(50, 0));
  EXPECT_EQ(index.Add(Member("THREE", kLan1, "A", 100)), A::kDropped);  // ONE and MINE
  index.Remove(ZnUniString("MINE"), kLan1, ZnUniString("A"));
  index.Remove(ZnUniString("MINE"), kLan1, ZnUniString("B"));
  EXPECT_EQ(index.Add(Member("THREE", kLan1, "A", 100)), A::kNew);
}

}  // namespace
}  // namespace browseindex_test
