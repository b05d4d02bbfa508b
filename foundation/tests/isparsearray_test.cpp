/*
 * Checks how ZnISparseArray grows when an index beyond its size is stored, and how Flush clears
 * the slots with and without deleting what they point to.
 */
#include "foundation/ZnISparseArray.h"

#include <gtest/gtest.h>

#include <vector>

namespace isparsearray_test {

struct Victim {
  explicit Victim(std::vector<int>& deaths, int id) : deaths(deaths), id(id) {}
  virtual ~Victim() { deaths.push_back(id); }
  std::vector<int>& deaths;
  int id;
};

TEST(ISparseArrayTest, GrowsToTheNextStepAboveTheIndex) {
  int x = 0;
  ZnISparseArray<int> array(10, 10);
  struct Case {
    unsigned int index;
    int* value;
    unsigned int size;
  };
  // Growth with a null store, then past the spare room behind the steps.
  for (const Case c : {Case{9, &x, 10}, Case{10, &x, 20}, Case{25, &x, 30}, Case{100, nullptr, 30},
                       Case{36, nullptr, 40}, Case{81, &x, 90}}) {
    // Index 100 is only read: it gives null and leaves the size at 30. Index 36 stores a null and
    // still grows the array to 40.
    if (c.index != 100) array.Set(c.index, c.value);
    EXPECT_EQ(array.Size(), c.size) << c.index;
    EXPECT_EQ(array[c.index], c.value) << c.index;
  }
  std::vector<unsigned int> held;
  for (unsigned int i = 0; i < 200; ++i) {
    if (array[i]) held.push_back(i);
  }
  EXPECT_EQ(held, (std::vector<unsigned int>{9, 10, 25, 81}));

  ZnISparseArray<int> fresh(10, 10);
  fresh.Set(12, nullptr);
  EXPECT_EQ(fresh.Size(), 20u);
}

TEST(ISparseArrayTest, FlushDeletesOnlyWhenOwning) {
  std::vector<int> deaths;
  Victim kept(deaths, 99);
  ZnISparseArray<Victim> array(10, 10);
  array.Set(3, &kept);
  // The same stack object sits in two slots, so this flush must not delete.
  array.Set(15, &kept);
  array.Flush(false);
  EXPECT_TRUE(deaths.empty());
  EXPECT_EQ(array[3], nullptr);
  EXPECT_EQ(array[15], nullptr);
  EXPECT_EQ(array.Size(), 20u);

  for (int id : {17, 2, 8}) array.Set(unsigned(id), new Victim(deaths, id));
  array.Flush(true);
  // Deletion runs by ascending index, not in the order of storing, and the size stays 20.
  EXPECT_EQ(deaths, (std::vector<int>{2, 8, 17}));
  EXPECT_EQ(array.Size(), 20u);
  for (unsigned int i = 0; i < 20; ++i) EXPECT_EQ(array[i], nullptr) << i;
}

}  // namespace isparsearray_test
