/*
 * Checks when a ZnDVector constructs, assigns and destroys its elements. Tracked records these
 * events in static members that all its tests share, so a test numbers its elements, calls Clear
 * and only then performs the operation it measures. Destruction order is read from the values the
 * elements held when they died, which is why numbering comes before clearing. A last test uses
 * plain integers to check Zero.
 */
#include "foundation/ZnDVector.h"

#include <gtest/gtest.h>

#include <vector>

namespace dvector_test {

// Counts what the vector does to its elements. No copy constructor: the
// vector must copy by assignment only.
struct Tracked {
  static inline int constructed = 0;
  static inline int assigned = 0;
  static inline std::vector<int> destroyed;

  Tracked() { ++constructed; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked& other) {
    value = other.value;
    ++assigned;
    return *this;
  }
  ~Tracked() { destroyed.push_back(value); }

  // Stays -1 until something is assigned; Number writes only indexes from 0 up, so -1 marks a
  // fresh element.
  int value = -1;
};

class DVectorTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  static void Clear() {
    Tracked::constructed = 0;
    Tracked::assigned = 0;
    Tracked::destroyed.clear();
  }
  static void Number(ZnDVector<Tracked>& v) {
    for (unsigned int i = 0; i < v.Size(); ++i) v[i].value = int(i);
  }
  // Descending(5, 6) gives 5, 4, 3, 2, 1, 0, the record left when six numbered elements die from
  // last to first.
  static std::vector<int> Descending(int from, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(from - i);
    return out;
  }
};

TEST_F(DVectorTest, EmptyVectorHasNoArray) {
  {
    ZnDVector<Tracked> empty(0);
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing(), nullptr);

    ZnDVector<Tracked> copy(empty);
    EXPECT_EQ(copy.Size(), 0u);
    EXPECT_EQ(copy.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing(), nullptr);

    ZnDVector<Tracked> assigned(4);
    assigned = empty;
    EXPECT_EQ(assigned.Size(), 0u);
    EXPECT_EQ(assigned.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing(), nullptr);
    // Assigning the empty vector destroyed the four old elements, so the record is wiped here.
    // What is left to prove is that three vectors without an array destroy nothing.
    Clear();
  }
  EXPECT_TRUE(Tracked::destroyed.empty());
}

TEST_F(DVectorTest, ResizeAlwaysMakesAFreshArrayAndKeepsThePrefix) {
  struct Case {
    unsigned int from, to;
  };
  for (const Case c : {Case{5, 0}, Case{10, 20}, Case{20, 10}, Case{7, 7}, Case{0, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    ZnDVector<Tracked> v(c.from);
    Number(v);
    const Tracked* old = v.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing();
    Clear();

    v.Resize(c.to);

    const unsigned int kept = std::min(c.from, c.to);
    EXPECT_EQ(v.Size(), c.to);
    EXPECT_EQ(Tracked::constructed, int(c.to));
    EXPECT_EQ(Tracked::assigned, int(kept));
    // For 20 -> 10 this means ten constructions, ten assignments and destroyed values 19 down to
    // 0: the copied elements die in the old array too.
    EXPECT_EQ(Tracked::destroyed, Descending(int(c.from) - 1, int(c.from)));
    if (c.to == 0) {
      EXPECT_EQ(v.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing(), nullptr);
    } else if (c.from != 0) {
      EXPECT_NE(v.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing(), old);
    }
    for (unsigned int i = 0; i < c.to; ++i) EXPECT_EQ(v[i].value, i < kept ? int(i) : -1) << "index " << i;
  }
}

TEST_F(DVectorTest, DestructorReleasesLastToFirst) {
  {
    ZnDVector<Tracked> v(6);
    Number(v);
    Clear();
  }
  EXPECT_EQ(Tracked::destroyed, Descending(5, 6));
}

TEST_F(DVectorTest, CopiesAreMadeByAssignmentAndAreIndependent) {
  ZnDVector<Tracked> small(3);
  Number(small);
  ZnDVector<Tracked> big(7);
  Number(big);
  Clear();

  big = small;
  EXPECT_EQ(Tracked::destroyed, Descending(6, 7));
  EXPECT_EQ(Tracked::constructed, 3);
  EXPECT_EQ(Tracked::assigned, 3);
  ASSERT_EQ(big.Size(), 3u);

  Clear();
  ZnDVector<Tracked> copy(small);
  EXPECT_EQ(Tracked::constructed, 3);
  EXPECT_EQ(Tracked::assigned, 3);

  copy[1].value = 99;
  for (unsigned int i = 0; i < 3; ++i) {
    EXPECT_EQ(small[i].value, int(i));
    EXPECT_EQ(big[i].value, int(i));
  }
}

TEST_F(DVectorTest, SelfAssignmentKeepsTheData) {
  ZnDVector<Tracked> v(4);
  Number(v);
  Clear();
  ZnDVector<Tracked>& alias = v;
  v = alias;
  // Releasing the old array first would destroy the source before it could be copied.
  EXPECT_TRUE(Tracked::destroyed.empty());
  ASSERT_EQ(v.Size(), 4u);
  for (unsigned int i = 0; i < 4; ++i) EXPECT_EQ(v[i].value, int(i));
}

TEST(DVectorScalarTest, ZeroFillsEveryElement) {
  ZnDVector<unsigned int> v(256);
  // No element starts at zero, so clearing 256 bytes instead of 256 elements would be noticed.
  for (unsigned int i = 0; i < 256; ++i) v[i] = 0xA5A5A5A5u + i;
  v.Zero();
  for (unsigned int i = 0; i < 256; ++i) ASSERT_EQ(v[i], 0u) << i;

  ZnDVector<unsigned int> empty(0);
  empty.Zero();
  EXPECT_EQ(empty.Size(), 0u);
}

}  // namespace dvector_test
