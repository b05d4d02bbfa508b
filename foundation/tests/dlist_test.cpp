/*
 * Checks ZnDList as an array of slots that grows by a fixed step, where removal may leave free
 * slots and compaction closes them. Three things are kept apart throughout: Length counts the
 * elements, Size counts the slots, and the index operator looks at one slot and gives null when it
 * is free. Iterators remember the list's change counter, and IsChanged compares the two. The last
 * test runs random operations against a std::vector and tracks in separate variables where the
 * used slots must end and how large the store must be.
 */
#include "foundation/ZnDList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace dlist_test {

// Elements are copied out in walk order with free slots skipped, so results can be compared
// whatever the slot layout.
template <typename T>
std::vector<T> Walk(ZnDList<T>& list) {
  std::vector<T> out;
  ZnDListIterator<T> it(list);
  while (it++) out.push_back(*it.Current());
  return out;
}

// Each Insert also advances the change counter, so a list of n numbers starts with n changes.
ZnDList<int> Numbers(unsigned int step, int n) {
  ZnDList<int> list(step);
  for (int i = 0; i < n; ++i) list.Insert(i);
  return list;
}

TEST(DListTest, NewListIsEmpty) {
  ZnDList<int> list(10);
  ZnDListIterator<int> it(list);
  EXPECT_EQ(list.Length(), 0u);
  EXPECT_TRUE(list.Empty());
  EXPECT_TRUE(it.AtEnd());
  EXPECT_FALSE(it++);
  EXPECT_EQ(Member(0, list), nullptr);
  EXPECT_FALSE(list.IsMember(0));
  EXPECT_FALSE(list.Remove(0));
  // The failed Remove above does not count as a change.
  EXPECT_FALSE(it.IsChanged());
  EXPECT_EQ(list.Size(), 0u);
}

TEST(DListTest, StoreGrowsByWholeSteps) {
  struct Case {
    unsigned int step;
    int appended;
    unsigned int size;
  };
  for (const Case c :
       {Case{10, 1, 10}, Case{10, 10, 10}, Case{10, 11, 20}, Case{10, 35, 40}, Case{2, 3, 4}, Case{5, 1, 5}}) {
    // Size is the number of appended elements rounded up to whole steps: 35 at step 10 gives 40.
    ZnDList<int> list = Numbers(c.step, c.appended);
    EXPECT_EQ(list.Size(), c.size) << c.step << " " << c.appended;
  }
  ZnDList<int> list = Numbers(10, 11);
  ASSERT_NE(Member(10, list), nullptr);
  EXPECT_EQ(*Member(10, list), 10);
  EXPECT_EQ(Member(11, list), nullptr);
}

TEST(DListTest, RemovalByValueCompactsAtTheThreshold) {
  ZnDList<int> list = Numbers(10, 12);
  // Twelve slots are in use and three elements remain, so nine slots are free. That is one short
  // of the step of 10, and nothing moves yet.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(list.Remove(i));
  EXPECT_EQ(Walk(list), (std::vector<int>{9, 10, 11}));
  EXPECT_EQ(list[0], nullptr);  // the freed slots stay where they were
  ASSERT_NE(list[11], nullptr);

  // The copy keeps the slot layout, free slots included, so its next element goes to slot 12 and
  // not into a gap.
  ZnDList<int> appended = list;
  appended.Insert(12);
  ASSERT_NE(appended[12], nullptr);
  EXPECT_EQ(*appended[12], 12);

  // The tenth free slot reaches the step and triggers compaction: 10 and 11 move from slots 10 and
  // 11 to 0 and 1.
  ASSERT_TRUE(list.Remove(9));
  ASSERT_NE(list[0], nullptr);
  ASSERT_NE(list[1], nullptr);
  EXPECT_EQ(*list[0], 10);
  EXPECT_EQ(*list[1], 11);
  EXPECT_EQ(list[2], nullptr);
  // Appending continues right behind the compacted elements, while the store keeps its 20 slots.
  list.Insert(7);
  ASSERT_NE(list[2], nullptr);
  EXPECT_EQ(Walk(list), (std::vector<int>{10, 11, 7}));
  EXPECT_EQ(list.Size(), 20u);
}

TEST(DListTest, RemovalByValueTakesTheFirstEqualElement) {
  ZnDList<int> list(10);
  for (int v : {4, 7, 4, 9}) list.Insert(v);
  ZnDListIterator<int> before(list);
  EXPECT_FALSE(list.Remove(5));
  EXPECT_FALSE(before.IsChanged());
  EXPECT_TRUE(list.Remove(4));
  EXPECT_TRUE(before.IsChanged());
  EXPECT_EQ(Walk(list), (std::vector<int>{7, 4, 9}));
}

TEST(DListTest, RemovalThroughIteratorCompactsAndDoesNotSkip) {
  ZnDList<int> list = Numbers(10, 8);
  ZnDListIterator<int> it(list);
  std::vector<int> seen;
  while (it++) {
    seen.push_back(*it.Current());
    // Removes 0, 2, 4, 5 and 6. The run from 4 to 6 would expose an iterator that skips the
    // element moving up into the freed place.
    if (*it.Current() % 2 == 0 || *it.Current() == 5) {
      ASSERT_TRUE(list.Remove(it));
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // A removal made through the iterator counts as a change for that same iterator too.
  EXPECT_TRUE(it.IsChanged());
  EXPECT_EQ(Walk(list), (std::vector<int>{1, 3, 7}));
  for (unsigned int i = 0; i < 3; ++i) EXPECT_NE(list[i], nullptr) << i;  // compacted at once

  // Reset goes back to the start and also takes over the current change counter.
  it.Reset();
  EXPECT_FALSE(it.IsChanged());
  while (it++) ASSERT_TRUE(list.Remove(it));
  EXPECT_TRUE(list.Empty());

  // An iterator that stands on nothing removes nothing.
  ZnDList<int> other = Numbers(10, 3);
  ZnDListIterator<int> fresh(other);
  EXPECT_FALSE(other.Remove(fresh));
  fresh++;
  // The iterator now stands on an element, but one of another list, so this list must refuse it.
  EXPECT_FALSE(list.Remove(fresh));
  EXPECT_EQ(other.Length(), 3u);
}

TEST(DListTest, ReplaceAndCompactLeaveTheChangeCounter) {
  ZnDList<int> list(10);
  for (int v : {1, 2, 1, 3}) list.Insert(v);
  ZnDListIterator<int> it(list);
  // Replacing alters values but not the sequence of elements, so a running iterator is not told of
  // a change.
  EXPECT_EQ(list.Replace(1, 8), 2u);
  EXPECT_EQ(list.Replace(5, 8), 0u);
  list.Compact();
  EXPECT_FALSE(it.IsChanged());
  EXPECT_EQ(Walk(list), (std::vector<int>{8, 2, 8, 3}));
}

TEST(DListTest, FlushKeepsTheStore) {
  ZnDList<int> list = Numbers(10, 15);
  ZnDListIterator<int> it(list);
  list.Flush();
  EXPECT_TRUE(it.IsChanged());
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list[3], nullptr);
  // After a flush, appending starts again at slot 0 in the store that was already there.
  list.Insert(42);
  EXPECT_EQ(list.Size(), 20u);
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(*list[0], 42);
  EXPECT_EQ(Walk(list), std::vector<int>{42});
}

TEST(DListTest, AssignmentTakesTheChangeCounterOver) {
  ZnDList<int> a = Numbers(10, 3);  // three changes
  ZnDList<int> b(2);
  ZnDListIterator<int> it(b);
  // The counter of b goes from 0 to the 3 taken from a, so the iterator on b sees a difference.
  b = a;
  EXPECT_TRUE(it.IsChanged());
  EXPECT_EQ(Walk(b), (std::vector<int>{0, 1, 2}));

  ZnDList<int> c(10);
  for (int v : {7, 8, 9}) c.Insert(v);  // also three changes
  ZnDListIterator<int> same(c);
  // The elements of c are replaced, but its counter was 3 and becomes 3 again. IsChanged compares
  // counters and not contents.
  c = a;
  EXPECT_FALSE(same.IsChanged());

  ZnDList<int>& alias = c;
  // Self-assignment, here through a reference, must leave the elements as they are.
  c = alias;
  EXPECT_EQ(Walk(c), (std::vector<int>{0, 1, 2}));
}

TEST(DListTest, IteratorAtAndPastTheEnd) {
  ZnDList<int> list = Numbers(10, 3);
  ZnDListIterator<int> it(list);
  EXPECT_FALSE(it.AtEnd());
  it++;
  it++;
  it++;
  EXPECT_TRUE(it.AtEnd());
  EXPECT_FALSE(it++);
  EXPECT_FALSE(it++);
  // A step that fails at the end leaves the iterator on the last element, which is why the walk
  // can go on after the next Insert.
  EXPECT_EQ(*it.Current(), 2);

  list.Insert(3);  // appended behind a walk that reached the end
  EXPECT_FALSE(it.AtEnd());
  ASSERT_TRUE(it++);
  EXPECT_EQ(*it.Current(), 3);

  ZnDListIterator<int> early(list);
  early++;
  // Ends the walk for this iterator although three elements are still ahead.
  early.Finished();
  EXPECT_TRUE(early.AtEnd());
  EXPECT_FALSE(early++);
}

TEST(DListTest, AppendingDuringAWalkIsVisited) {
  ZnDList<int> list = Numbers(10, 9);
  ZnDListIterator<int> it(list);
  std::vector<int> seen;
  while (it++) {
    seen.push_back(*it.Current());
    // Nine elements leave one free slot of ten, so the second insertion makes the store grow under
    // the running iterator. The new values are above 3 and add nothing further, so the walk ends.
    if (*it.Current() < 3) list.Insert(*it.Current() + 100);  // crosses a growth of the store
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 102}));
}

struct Counted {
  static inline int comparisons = 0;
  int value = 0;
  bool operator==(const Counted& other) const {
    ++comparisons;
    return value == other.value;
  }
};

TEST(DListTest, EqualityIgnoresStepsSlotsAndFreeSlots) {
  ZnDList<Counted> a(10), b(2), shorter(10), emptyA(10), emptyB(3);
  for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) a.Insert(Counted{v});
  // Nine free slots stay below the step of 10, so a still has gaps when it is compared with b.
  for (int v = 0; v < 9; ++v) a.Remove(Counted{v});  // leaves free slots below the mark
  for (int v : {9, 10, 11}) b.Insert(Counted{v});
  shorter.Insert(Counted{9});
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(emptyA == emptyB);

  // Building the lists has already compared elements, so the counter is cleared first. Zero
  // afterwards shows that the lengths, 3 and 1, settle the result without looking at an element.
  Counted::comparisons = 0;
  EXPECT_FALSE(a == shorter);
  EXPECT_EQ(Counted::comparisons, 0);

  b.Replace(Counted{11}, Counted{12});
  EXPECT_FALSE(a == b);
}

TEST(DListTest, StructListsCarryTheirFlag) {
  ZnStructList<int> list;
  list.Insert(1);
  // One element shows the default step of 5.
  EXPECT_EQ(list.Size(), 5u);
  EXPECT_TRUE(list.IsValid());
  list.SetValid(false);

  ZnStructList<int> copy(list);
  EXPECT_FALSE(copy.IsValid());
  ZnStructList<int> fresh;
  fresh.Insert(1);
  EXPECT_TRUE(fresh == list);  // equality ignores the flag
  fresh = list;
  EXPECT_FALSE(fresh.IsValid());

  ZnStructListWithData<int, unsigned int> withData;
  withData.Insert(4);
  withData.Insert(5);
  ASSERT_NE(Member(1, withData), nullptr);
  EXPECT_EQ(*Member(1, withData), 5);
  EXPECT_TRUE(withData.IsValid());
}

// Random operations against a plain vector. Strings make the sanitizers see
// any element read after the store under it was replaced.
TEST(DListTest, MatchesAVectorUnderRandomOperations) {
  for (unsigned int step : {1u, 2u, 5u, 10u}) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    std::mt19937 rng(step * 7919);
    ZnDList<std::string> list(step);
    std::vector<std::string> model;
    // Slots used so far, counting gaps: an insertion raises it, while compaction and Flush bring
    // it down. The size beside it follows the store and does not shrink.
    unsigned int highWater = 0;
    unsigned int size = 0;
    // Forty possible values make duplicates and successful removals frequent.
    auto value = [&] { return "value-with-heap-storage-" + std::to_string(rng() % 40); };

    for (int round = 0; round < 3000; ++round) {
      // Created anew each round, so it reports the changes of that round alone.
      ZnDListIterator<std::string> watcher(list);
      bool changes = false;
      switch (rng() % 9) {
        case 0:
        case 1:
        case 2: {
          const std::string v = value();
          list.Insert(v);
          model.push_back(v);
          ++highWater;
          changes = true;
          break;
        }
        case 3: {
          if (model.empty()) break;
          // Insert an element that lives in the list itself.
          const unsigned int at = rng() % model.size();
          // The argument refers into the store that this call may replace by a larger one, so the
          // element must be copied before the old store goes.
          list.Insert(*Member(at, list));
          model.push_back(model[at]);
          ++highWater;
          changes = true;
          break;
        }
        case 4:
        case 5: {
          const std::string v = value();
          auto found = std::find(model.begin(), model.end(), v);
          EXPECT_EQ(list.Remove(v), found != model.end());
          if (found == model.end()) break;
          model.erase(found);
          // Removal by value compacts once the gaps reach the step. With step 5 and a mark of 12,
          // seven remaining elements bring the mark down to 7, while eight leave it at 12.
          if (highWater - model.size() >= step) highWater = unsigned(model.size());
          changes = true;
          break;
        }
        case 6: {
          if (model.empty()) break;
          const unsigned int at = rng() % model.size();
          ZnDListIterator<std::string> it(list);
          // An iterator starts before the first element, so at + 1 steps put it on element at.
          for (unsigned int i = 0; i <= at; ++i) ASSERT_TRUE(it++);
          ASSERT_TRUE(list.Remove(it));
          model.erase(model.begin() + at);
          // Removal through an iterator compacts at once, however few gaps there are.
          highWater = unsigned(model.size());
          // The walk goes on with the element that followed.
          if (at < model.size()) {
            ASSERT_TRUE(it++);
            EXPECT_EQ(*it.Current(), model[at]);
          } else {
            EXPECT_FALSE(it++);
          }
          changes = true;
          break;
        }
        case 7:
          if (rng() % 8 == 0) {
            // A flush counts as a change even when the list is already empty; Compact in the other
            // branch does not.
            list.Flush();
            model.clear();
            highWater = 0;
            changes = true;
          } else {
            list.Compact();
            highWater = unsigned(model.size());
          }
          break;
        case 8: {
          const std::string from = value(), to = value();
          const auto n = std::count(model.begin(), model.end(), from);
          EXPECT_EQ(list.Replace(from, to), unsigned(n));
          std::replace(model.begin(), model.end(), from, to);
          break;
        }
      }
      // Rounds the mark up to whole steps, so 11 at step 10 gives (11 + 9) / 10 * 10 = 20. The
      // maximum keeps the earlier size after the mark has dropped.
      size = std::max(size, (highWater + step - 1) / step * step);

      ASSERT_EQ(watcher.IsChanged(), changes) << "round " << round;
      ASSERT_EQ(list.Length(), model.size());
      ASSERT_EQ(list.Empty(), model.empty());
      ASSERT_EQ(list.Size(), size) << "round " << round;
      ASSERT_EQ(Walk(list), model) << "round " << round;
      // Exactly count live slots below the high-water mark, none above.
      unsigned int live = 0;
      for (unsigned int i = 0; i < list.Size(); ++i) {
        if (list[i]) {
          ASSERT_LT(i, highWater) << "round " << round;
          ++live;
        }
      }
      ASSERT_EQ(live, model.size());
      if (!model.empty()) {
        EXPECT_EQ(*Member(0, list), model.front());
        EXPECT_TRUE(list.IsMember(model[rng() % model.size()]));
      }
      EXPECT_EQ(Member(unsigned(model.size()), list), nullptr);
    }
  }
}

}  // namespace dlist_test
