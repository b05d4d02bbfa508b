/*
 * Draws from the random source and checks exact lengths, that 0xFF does not turn up and that draws
 * vary. The last test reseeds a process and its forked child with their own process ids and
 * compares the bytes each then draws.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "system/ZnRandom.h"

namespace random_test {

TEST(RandomBytes, SizesAndRange) {
  EXPECT_EQ(ZnRandom::RndBuffer(0).Length(), 0u);
  EXPECT_EQ(ZnRandom::RndBuffer(1).Length(), 1u);
  EXPECT_EQ(ZnRandom::RndBuffer(300).Length(), 300u);  // more than one draw

  // 255 * 1000 bytes: every value 0..254 occurs near 1000 times (the bounds
  // are more than six standard deviations wide), 0xFF never.
  ZnByteBuffer b = ZnRandom::RndBuffer(255000);
  ASSERT_EQ(b.Length(), 255000u);
  std::array<uint32_t, 256> counts{};
  for (uint32_t i = 0; i < b.Length(); ++i) ++counts[b.Data()[i]];
  EXPECT_EQ(counts[255], 0u);
  // The range ends before index 255, whose count of zero would otherwise be the minimum.
  auto [lo, hi] = std::minmax_element(counts.begin(), counts.begin() + 255);
  EXPECT_GT(*lo, 800u);
  EXPECT_LT(*hi, 1200u);
}

TEST(RandomNumbers, NoByteIsFFAndDrawsDiffer) {
  uint32_t first = ZnRandom::RndNum();
  bool differs = false;
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = ZnRandom::RndNum();
    // Shifts of 0, 8, 16 and 24 look at the four bytes of the number in turn.
    for (int shift = 0; shift < 32; shift += 8) ASSERT_NE((v >> shift) & 0xFF, 0xFFu) << std::hex << v;
    differs = differs || v != first;
  }
  EXPECT_TRUE(differs);
}

TEST(RandomSeeding, EveryModeIsAcceptedAndForkedProcessesDrawApart) {
  for (int mode = 0; mode <= 2; ++mode) EXPECT_EQ(ZnRandom::RndInitialise_Stage1(mode), 1);
  EXPECT_EQ(ZnRandom::memmode, 2u);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child starts with a copy of the parent's generator state, so the process id has to set
    // the two apart.
    ZnRandom::RndInitialise_Stage2(getpid());
    ZnByteBuffer b = ZnRandom::RndBuffer(16);
    // _exit keeps the child from running the rest of the test program.
    _exit(write(fds[1], b.Data(), 16) == 16 ? 0 : 1);
  }
  ZnRandom::RndInitialise_Stage2(getpid());
  ZnByteBuffer mine = ZnRandom::RndBuffer(16);
  unsigned char theirs[16];
  ASSERT_EQ(read(fds[0], theirs, 16), 16);
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(ZnByteBuffer(theirs, 16), mine);
}

}  // namespace random_test
