// The shared table of connections not logged on: the bound per address,
// the total taken over from the connection silent the longest, and places
// kept right across processes.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/ZnStartupTable.h"

namespace startup_table_test {

constexpr uint32_t kAttacker = 0x7F000002;
constexpr uint32_t kOther = 0x7F000003;

TEST(StartupTable, BoundsEachAddressAndGivesTheQuietestPlaceToANewcomer) {
  auto table = ZnStartupTable::Create(4, 2);
  ASSERT_NE(table, nullptr);
  // Two from one address, then a third from it is refused while another
  // address still gets in.
  const auto a1 = table->Admit(kAttacker, 101, 10);
  const auto a2 = table->Admit(kAttacker, 102, 20);
  ASSERT_FALSE(a1.refused || a2.refused);
  EXPECT_TRUE(table->Admit(kAttacker, 103, 30).refused);
  const auto b1 = table->Admit(kOther, 104, 40);
  const auto b2 = table->Admit(kOther + 1, 105, 50);
  EXPECT_EQ(b1.displaced + b2.displaced, 0);
  EXPECT_EQ(table->InUse(), 4u);

  // The oldest has spoken since: the next oldest silent one is displaced.
  table->Heard(a1.place, 60);
  const auto c = table->Admit(kOther + 2, 106, 70);
  ASSERT_FALSE(c.refused);
  EXPECT_EQ(c.displaced, 102);
  EXPECT_FALSE(table->Holds(a2.place));
  EXPECT_TRUE(table->Holds(c.place));
  // The displaced one's late release and news leave the newcomer alone.
  table->Heard(a2.place, 80);
  table->Release(a2.place);
  EXPECT_TRUE(table->Holds(c.place));
  EXPECT_EQ(table->InUse(), 4u);

  // A place given up on logon makes room without displacing anyone; the
  // freed address counts one less.
  table->Release(a1.place);
  const auto d = table->Admit(kAttacker, 107, 90);
  EXPECT_FALSE(d.refused);
  EXPECT_EQ(d.displaced, 0);
}

TEST(StartupTable, SharedWithForkedProcessesAndFreedWhenOneEnds) {
  auto table = ZnStartupTable::Create(8, 0);
  ASSERT_NE(table, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 3; ++i) table->Admit(kAttacker, long(getpid()), i);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Without a per-address bound every place may go to one address.
  EXPECT_EQ(table->InUse(), 3u);
  table->ReleaseProcess(long(child));
  EXPECT_EQ(table->InUse(), 0u);
}

TEST(StartupTable, ReportsAFloodOnceAnInterval) {
  auto table = ZnStartupTable::Create(1, 1);
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->LogTurn(ZnStartupTable::kRefusedLog, 0, 100));
  EXPECT_FALSE(table->LogTurn(ZnStartupTable::kRefusedLog, 99, 100));
  EXPECT_TRUE(table->LogTurn(ZnStartupTable::kDisplacedLog, 99, 100));
  EXPECT_TRUE(table->LogTurn(ZnStartupTable::kRefusedLog, 100, 100));
}

}  // namespace startup_table_test
