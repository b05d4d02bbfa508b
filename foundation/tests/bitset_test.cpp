/*
 * Checks the growing bit set through its word count, through IsSet and through Walk, which lists
 * the set bits with an iterator. Words hold 32 bits whatever the template argument is. The cases
 * cover sizing, growth, assignment between sets of different sizes and copying, then compare a
 * long random run with std::set and pass the words to select().
 */
#include "foundation/ZnBitSet.h"

#include <gtest/gtest.h>

#include <sys/select.h>
#include <unistd.h>

#include <random>
#include <set>
#include <vector>

namespace bitset_test {

using Bits = ZnBitSet<unsigned int>;

// Collects the set bits in the order the iterator gives them; -1 marks the end, so bit 0 is still
// an ordinary result.
std::vector<int> Walk(const Bits& set) {
  ZnBitSetIter<unsigned int> it(set);
  std::vector<int> out;
  for (int bit = it.NextOne(); bit != -1; bit = it.NextOne()) out.push_back(bit);
  return out;
}

TEST(BitSetTest, SizingAtConstruction) {
  struct Case {
    unsigned int nbits, words;
  };
  // The expected count is nbits / 32 + 2: 31 gives 2, 32 gives 3 and 256 gives 10.
  for (const Case c : {Case{0, 2}, Case{11, 2}, Case{16, 2}, Case{31, 2}, Case{32, 3}, Case{256, 10}}) {
    Bits set(c.nbits);
    EXPECT_EQ(set.WordCount(), c.words) << c.nbits;
    EXPECT_TRUE(Walk(set).empty());
  }
}

TEST(BitSetTest, GrowthByFourWords) {
  Bits set(256);
  set.Set(319, 1);
  EXPECT_EQ(set.WordCount(), 10u);
  // Ten words end at bit 319. Bit 320 lies in word 10, and growth goes to that index plus four, so
  // 14 words.
  set.Set(320, 1);
  EXPECT_EQ(set.WordCount(), 14u);
  EXPECT_EQ(Walk(set), (std::vector<int>{319, 320}));

  Bits cleared(0);
  // Clearing a bit past the end grows the set too: 1000 / 32 is 31, and 31 + 4 makes 35 words.
  cleared.Set(1000, 0);
  EXPECT_EQ(cleared.WordCount(), 35u);
  EXPECT_TRUE(Walk(cleared).empty());

  Bits probe(16);
  EXPECT_FALSE(probe.IsSet(5000));
  EXPECT_EQ(probe.WordCount(), 2u);
}

TEST(BitSetTest, ShrinkingAssignmentNeverResurrectsOldBits) {
  Bits big(256);
  // Fills words 2 to 9, which the assignment below drops. Bit 70 then brings word 2 back, and bits
  // left over from this loop would show up in the walk.
  for (unsigned int bit = 64; bit < 320; ++bit) big.Set(bit, 1);
  Bits small(0);
  small.Set(3, 1);

  big = small;
  EXPECT_EQ(big.WordCount(), 2u);
  EXPECT_FALSE(big.IsSet(100));
  big.Set(70, 1);
  EXPECT_EQ(big.WordCount(), 6u);
  EXPECT_EQ(Walk(big), (std::vector<int>{3, 70}));

  // And back up past the old size: the surplus words come back zeroed.
  big.Set(400, 1);
  EXPECT_EQ(Walk(big), (std::vector<int>{3, 70, 400}));

  Bits& alias = big;
  big = alias;
  EXPECT_EQ(Walk(big), (std::vector<int>{3, 70, 400}));
}

TEST(BitSetTest, CopiesAreIndependent) {
  Bits a(16);
  a.Set(5, 1);
  Bits b(a);
  b.Set(6, 1);
  a.Set(5, 0);
  EXPECT_EQ(Walk(a), std::vector<int>{});
  EXPECT_EQ(Walk(b), (std::vector<int>{5, 6}));

  b.ClearAll();
  EXPECT_EQ(b.WordCount(), 2u);
  EXPECT_TRUE(Walk(b).empty());
}

TEST(BitSetTest, IteratorSeesGrowthAfterRunningOut) {
  Bits set(0);
  for (unsigned int bit : {0u, 31u, 32u, 63u}) set.Set(bit, 1);
  ZnBitSetIter<unsigned int> it(set);
  for (int want : {0, 31, 32, 63, -1, -1}) EXPECT_EQ(it.NextOne(), want);
  // The set had two words, so bit 64 forces growth. An iterator that has already given -1 must
  // carry on from there and read the set's present words.
  set.Set(64, 1);
  EXPECT_EQ(it.NextOne(), 64);
  EXPECT_EQ(it.NextOne(), -1);
}

TEST(BitSetTest, MatchesASetOfIntegers) {
  // A fixed seed makes each run repeat the same operations.
  std::mt19937 rng(151);
  Bits set(16);
  std::set<int> model;
  for (int round = 0; round < 4000; ++round) {
    // The small range at first makes bits get set and cleared repeatedly; the wider one later
    // forces growth.
    const unsigned int bit = rng() % (round < 2000 ? 200 : 3000);
    const unsigned int value = rng() % 3 != 0;
    set.Set(bit, value);
    if (value) model.insert(int(bit));
    else model.erase(int(bit));
    // Passing the contents through a smaller set and back must change nothing.
    if (round % 7 == 0) {
      Bits copy(0);
      copy = set;
      set = copy;
    }
    ASSERT_EQ(set.IsSet(bit), value != 0);
  }
  EXPECT_EQ(Walk(set), std::vector<int>(model.begin(), model.end()));
}

// The descriptor-set instance is handed to select() as it is: the layout must
// agree with FD_ISSET and the array must cover the whole longs the kernel
// reads and writes, also when the word count is odd.
TEST(BitSetTest, DescriptorSetWorksWithSelect) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);

  // 32 / 32 + 2 gives three words, the odd count this test needs.
  ZnBitSet<unsigned long> readable(32);
  ASSERT_EQ(readable.WordCount() % 2, 1u);
  readable.Set(unsigned(fds[0]), 1);
  readable.Set(unsigned(fds[1]), 1);  // the write end never reads
  auto* asFdSet = reinterpret_cast<fd_set*>(readable.Words());
  EXPECT_TRUE(FD_ISSET(fds[0], asFdSet));

  // Three words give a width of 96. select() wants one more than the highest descriptor, so both
  // pipe ends must be below that.
  const int width = int(readable.WordCount() * 32);
  ASSERT_GE(width, fds[1] + 1);
  struct timeval zero = {0, 0};
  // The zero timeout makes this a poll. The waiting byte makes the read end ready, and select()
  // clears the bit of the write end.
  EXPECT_EQ(select(width, asFdSet, nullptr, nullptr, &zero), 1);
  ZnBitSetIter<unsigned long> it(readable);
  EXPECT_EQ(it.NextOne(), fds[0]);
  EXPECT_EQ(it.NextOne(), -1);

  // The padding word past an odd count is allocated and stays readable.
  const uint32_t* words = readable.Words();
  EXPECT_EQ(words[readable.WordCount()], 0u);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace bitset_test
