// The shared table of connections not logged on: the bound per address, a
// full table shared fairly between addresses, and places kept right across
// processes.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "server/ZnStartupTable.h"

namespace startup_table_test {

constexpr uint32_t kA = 0x7F000002;
constexpr uint32_t kB = 0x7F000003;
constexpr uint32_t kC = 0x7F000004;
constexpr uint32_t kD = 0x7F000005;

// The places taken in order, each an address and when it was last heard
// from (its admission); then one newcomer.
struct Case {
  const char* what;
  unsigned int total;
  unsigned int perSource;
  std::vector<std::pair<uint32_t, int64_t>> held;
  uint32_t newcomer;
  ZnStartupTable::Refusal refused;
  // The index in `held` of the connection that loses its place; -1 none.
  int displaced;
};

constexpr auto kIn = ZnStartupTable::kNotRefused;
constexpr auto kBound = ZnStartupTable::kAddressBound;
constexpr auto kShare = ZnStartupTable::kAddressShare;

// clang-format off
const Case kCases[] = {
    // what, total, per address, held (address, last heard), newcomer, refusal, index displaced
    {"a vacant place is taken without displacing anyone",        4, 0, {{kA, 1}, {kA, 2}, {kA, 3}},                    kA, kIn,    -1},
    {"the per-address bound refuses while places are free",      8, 2, {{kA, 1}, {kA, 2}},                             kA, kBound, -1},
    // The lone client is silent the longest, yet the flood gives the place.
    {"a new address takes the quietest place of the most held",  4, 0, {{kA, 1}, {kB, 2}, {kB, 3}, {kB, 4}},          kC, kIn,     1},
    {"a place heard from since is spared",                       4, 0, {{kA, 1}, {kB, 9}, {kB, 3}, {kB, 4}},          kC, kIn,     2},
    {"addresses tied at the top: the quietest of their places",  4, 0, {{kA, 10}, {kA, 20}, {kB, 5}, {kB, 30}},       kC, kIn,     2},
    {"equally quiet: the older place",                           4, 0, {{kA, 1}, {kB, 7}, {kB, 7}, {kB, 7}},          kC, kIn,     1},
    {"the address holding most is refused",                      4, 0, {{kA, 1}, {kB, 2}, {kB, 3}, {kB, 4}},          kB, kShare, -1},
    {"an address tied at the top is refused",                    4, 0, {{kA, 1}, {kA, 2}, {kB, 3}, {kB, 4}},          kA, kShare, -1},
    // Taking one would leave it holding as many as the other: the two
    // would trade the place back and forth.
    {"one place short of the top is refused",                    4, 0, {{kA, 1}, {kB, 2}, {kB, 3}, {kC, 4}},          kA, kShare, -1},
    {"two short of the top takes a place",                       5, 0, {{kA, 1}, {kB, 2}, {kB, 3}, {kB, 4}, {kC, 5}}, kA, kIn,     1},
    // A client starting from an address that holds nothing is never locked
    // out by a flood spread one connection an address.
    {"every address holding one: a new address takes the quietest", 3, 0, {{kA, 1}, {kB, 2}, {kC, 3}},                  kD, kIn,     0},
};
// clang-format on

TEST(StartupTable, FullTableIsSharedFairlyBetweenAddresses) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto table = ZnStartupTable::Create(c.total, c.perSource);
    ASSERT_NE(table, nullptr);
    std::vector<ZnStartupTable::Place> places;
    for (size_t i = 0; i < c.held.size(); ++i) {
      const auto admission = table->Admit(c.held[i].first, long(100 + i), c.held[i].second);
      ASSERT_EQ(admission.refused, ZnStartupTable::kNotRefused);
      ASSERT_EQ(admission.displaced, 0);
      places.push_back(admission.place);
    }
    const auto admission = table->Admit(c.newcomer, 999, 1000);
    EXPECT_EQ(admission.refused, c.refused);
    EXPECT_EQ(admission.place.Held(), c.refused == ZnStartupTable::kNotRefused);
    EXPECT_EQ(admission.displaced, c.displaced < 0 ? 0 : long(100 + c.displaced));
    for (size_t i = 0; i < places.size(); ++i) EXPECT_EQ(table->Holds(places[i]), int(i) != c.displaced) << i;
  }
}

TEST(StartupTable, DisplacedPlaceStaysWithTheNewcomer) {
  auto table = ZnStartupTable::Create(3, 0);
  ASSERT_NE(table, nullptr);
  const auto a = table->Admit(kA, 101, 10);
  const auto b1 = table->Admit(kB, 102, 20);
  const auto b2 = table->Admit(kB, 103, 30);
  const auto c = table->Admit(kC, 104, 40);
  ASSERT_EQ(c.displaced, 102);
  // The displaced one's late news and release leave the newcomer alone.
  table->Heard(b1.place, 50);
  table->Release(b1.place);
  EXPECT_TRUE(table->Holds(c.place));
  EXPECT_EQ(table->InUse(), 3u);
  // A place given up on logon makes room without displacing anyone, and
  // its address counts one less.
  table->Release(b2.place);
  const auto d = table->Admit(kB, 105, 60);
  EXPECT_EQ(d.refused, ZnStartupTable::kNotRefused);
  EXPECT_EQ(d.displaced, 0);
  EXPECT_TRUE(table->Holds(a.place));
}

TEST(StartupTable, SharedWithForkedProcessesAndFreedWhenOneEnds) {
  auto table = ZnStartupTable::Create(8, 0);
  ASSERT_NE(table, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 3; ++i) table->Admit(kA, long(getpid()), i);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Without a per-address bound every place may go to one address.
  EXPECT_EQ(table->InUse(), 3u);
  table->ReleaseProcess(long(child));
  EXPECT_EQ(table->InUse(), 0u);
}

TEST(StartupTable, PlacesMovedToEnginesStayBoundedAndGiveWayQuietestFirst) {
  auto table = ZnStartupTable::Create(8, 2);
  ASSERT_NE(table, nullptr);
  const auto held = table->Admit(kA, 101, 10);
  const auto busy = table->Admit(kA, 101, 20);
  const auto quiet = table->Admit(kB, 101, 30);
  // Nobody served alone yet: no engine to take.
  EXPECT_EQ(table->DisplaceQuietestEngine(), 0);
  ASSERT_TRUE(table->Move(busy.place, 201));
  ASSERT_TRUE(table->Move(quiet.place, 202));
  // A moved place still counts for its address.
  EXPECT_EQ(table->Admit(kA, 101, 40).refused, ZnStartupTable::kAddressBound);
  table->Heard(quiet.place, 5);
  table->Heard(busy.place, 50);
  // The quietest served alone gives way, then the next; a held one never.
  EXPECT_EQ(table->DisplaceQuietestEngine(), 202);
  EXPECT_FALSE(table->Holds(quiet.place));
  EXPECT_EQ(table->DisplaceQuietestEngine(), 201);
  EXPECT_EQ(table->DisplaceQuietestEngine(), 0);
  EXPECT_TRUE(table->Holds(held.place));
  // A place that went to another meanwhile does not move.
  EXPECT_FALSE(table->Move(quiet.place, 203));
  // An engine's end frees the places moved to it.
  const auto again = table->Admit(kB, 101, 60);
  ASSERT_TRUE(table->Move(again.place, 204));
  table->ReleaseProcess(204);
  EXPECT_FALSE(table->Holds(again.place));
}

}  // namespace startup_table_test
