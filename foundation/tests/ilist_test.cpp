/*
 * Drives ZnIList, ZnIListIterator and ZnISortedList with small keyed items and checks membership,
 * holes, flushing, removal during a walk and the order after sorting. The list holds pointers, so
 * the tests keep the items alive elsewhere or hand them over through Flush(true). Walk reads a
 * list through a fresh iterator, and its result is compared with a plain vector that has gone
 * through the same steps. An iterator made before a change also serves as a detector, through
 * IsChanged.
 */
#include "foundation/ZnIList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ilist_test {

struct Item {
  explicit Item(int key = 0, char name = '?') : key(key), name(name) {}
  virtual ~Item() = default;
  // Equality goes by key alone, so a and twin in the first test are equal; that test shows the
  // list goes by address instead.
  bool operator==(const Item& other) const { return key == other.key; }
  // Negative, zero or positive by key order. The subtraction needs key differences that fit an
  // int, which holds for the small keys used here.
  int SortFunction(const Item& other) const { return key - other.key; }

  int key;
  char name;
};

template <typename T>
std::vector<T*> Walk(ZnIList<T>& list) {
  std::vector<T*> out;
  // The iterator starts before the first entry: it++ moves to the next one and tells whether there
  // was one, so Current() is read only after a successful step.
  ZnIListIterator<T> it(list);
  while (it++) out.push_back(it.Current());
  return out;
}

std::string Names(ZnIList<Item>& list) {
  std::string out;
  for (Item* item : Walk(list)) out += item->name;
  return out;
}

TEST(IListTest, MembershipIsIdentity) {
  Item a(1), twin(1);
  ZnIList<Item> list(10);
  list.Insert(&a);
  ZnIListIterator<Item> it(list);
  EXPECT_TRUE(list.IsMember(&a));
  EXPECT_FALSE(list.IsMember(&twin));
  EXPECT_FALSE(list.Remove(&twin));
  // A removal that finds nothing must not count as a change.
  EXPECT_FALSE(it.IsChanged());
  EXPECT_EQ(list.Length(), 1u);
  EXPECT_TRUE(list.Remove(&a));
  EXPECT_TRUE(it.IsChanged());
  EXPECT_TRUE(list.Empty());

  ZnIListIterator<Item> empty(list);
  EXPECT_FALSE(empty++);
  EXPECT_EQ(empty.Current(), nullptr);
}

TEST(IListTest, NinthRemovalLeavesHolesTenthCompacts) {
  std::vector<Item> items(13);
  ZnIList<Item> list(10);
  for (Item& item : items) list.Insert(&item);
  // Empties slots 0 to 8. After nine removals the slots are still there as nulls, and the walk has
  // to step over them.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(list.Remove(&items[i]));
  EXPECT_EQ(list[0], nullptr);
  EXPECT_EQ(Walk(list), (std::vector<Item*>{&items[9], &items[10], &items[11], &items[12]}));

  // The tenth removal closes the gaps: the three survivors move to slots 0 to 2 in their old
  // order.
  ASSERT_TRUE(list.Remove(&items[10]));
  EXPECT_EQ(Walk(list), (std::vector<Item*>{&items[9], &items[11], &items[12]}));
  for (unsigned int i = 0; i < 3; ++i) EXPECT_NE(list[i], nullptr) << i;
  EXPECT_EQ(list[3], nullptr);
}

struct Tally : Item {
  explicit Tally(std::vector<int>& deaths, int key) : Item(key), deaths(deaths) {}
  ~Tally() override { deaths.push_back(key); }
  std::vector<int>& deaths;
};

TEST(IListTest, FlushDeletesOnlyWhenOwning) {
  std::vector<int> deaths;
  // Declared after deaths, because the Tally objects held here write to it when they are destroyed
  // at the end of the test.
  std::vector<std::unique_ptr<Item>> kept;
  ZnIList<Item> list(10);
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<Tally>(deaths, i));
    list.Insert(kept.back().get());
  }
  ZnIListIterator<Item> it(list);
  list.Flush(false);
  EXPECT_TRUE(deaths.empty());
  EXPECT_TRUE(list.Empty());
  EXPECT_TRUE(it.IsChanged());

  for (int i = 0; i < 4; ++i) list.Insert(new Tally(deaths, 10 + i));
  list.Insert(nullptr);  // skipped
  list.Flush(true);
  EXPECT_EQ(deaths, (std::vector<int>{10, 11, 12, 13}));
  EXPECT_TRUE(list.Empty());

  list.Insert(kept[0].get());
  EXPECT_EQ(Walk(list), std::vector<Item*>{kept[0].get()});
  list.Flush(false);
}

// An object that owns the next one and takes it out of the list it shares
// with it when it dies.
struct Owner : Item {
  Owner(ZnIList<Item>& list, std::vector<int>& deaths, int key) : Item(key), list(list), deaths(deaths) {}
  ~Owner() override {
    deaths.push_back(key);
    // The result of Remove settles who deletes: true means the owned object was still in the list,
    // so this destructor took it out and must free it. On false it is left alone, which prevents a
    // second delete.
    if (owned && list.Remove(owned)) delete owned;
  }
  ZnIList<Item>& list;
  std::vector<int>& deaths;
  Item* owned = nullptr;
};

TEST(IListTest, FlushSurvivesDestructorsThatChangeTheList) {
  std::vector<int> deaths;
  ZnIList<Item> list(10);
  std::vector<Owner*> made;
  for (int i = 0; i < 40; ++i) {
    made.push_back(new Owner(list, deaths, i));
    list.Insert(made.back());
  }
  // Even keys own the odd key that follows: 0 owns 1, 2 owns 3, up to 38 and 39. Deleting an owner
  // inside Flush thus takes another entry out of the list being flushed.
  for (int i = 0; i + 1 < 40; i += 2) made[i]->owned = made[i + 1];

  list.Flush(true);
  EXPECT_TRUE(list.Empty());
  // The order of deaths is not under test, only that the keys 0 to 39 turn up once each.
  std::sort(deaths.begin(), deaths.end());
  std::vector<int> everyone(40);
  for (int i = 0; i < 40; ++i) everyone[i] = i;
  EXPECT_EQ(deaths, everyone);  // each exactly once, nobody left behind
}

// What the dictionary iterator needs: taking entries out during a walk must
// not make the walk pass over the entry that followed.
TEST(IListTest, RemovingDuringAWalkVisitsEveryEntryOnce) {
  std::vector<Item> items(25);
  for (int i = 0; i < 25; ++i) items[i].key = i;
  ZnIList<Item> list(10);
  for (Item& item : items) list.Insert(&item);

  std::vector<int> visited;
  ZnIListIterator<Item> it(list);
  while (it++) {
    visited.push_back(it.Current()->key);
    // Keeps keys 1, 4, 7 up to 22, which makes 8, and removes the other 17. That includes
    // neighbours such as 2 and 3, and is more than the ten removals that trigger compaction.
    if (it.Current()->key % 3 != 1) {
      ASSERT_TRUE(list.Remove(it));
    }
  }
  std::vector<int> all(25);
  for (int i = 0; i < 25; ++i) all[i] = i;
  EXPECT_EQ(visited, all);
  EXPECT_EQ(list.Length(), 8u);
  for (Item* item : Walk(list)) EXPECT_EQ(item->key % 3, 1);
}

TEST(IListTest, MatchesAVectorUnderRandomOperations) {
  std::mt19937 rng(132);
  std::vector<Item> pool(30);
  ZnIList<Item> list(10);
  std::vector<Item*> model;
  for (int round = 0; round < 5000; ++round) {
    // Made anew in each round, so IsChanged reports on this round's operation alone.
    ZnIListIterator<Item> watcher(list);
    bool changes = false;
    Item* p = &pool[rng() % pool.size()];
    switch (rng() % 6) {
      case 0:
      case 1:
        list.Insert(p);  // duplicates allowed
        model.push_back(p);
        changes = true;
        break;
      case 2: {
        auto found = std::find(model.begin(), model.end(), p);
        // With duplicates in the list the first occurrence goes, as std::find picks the first one
        // in the model.
        ASSERT_EQ(list.Remove(p), found != model.end());
        if (found != model.end()) {
          model.erase(found);
          changes = true;
        }
        break;
      }
      case 3: {
        if (model.empty()) break;
        const unsigned int at = rng() % model.size();
        ZnIListIterator<Item> it(list);
        // Takes at + 1 steps, since the first step lands on entry 0.
        for (unsigned int i = 0; i <= at; ++i) ASSERT_TRUE(it++);
        ASSERT_EQ(it.Current(), model[at]);
        // Removing through the iterator takes the entry at that position, even if the same pointer
        // also stands earlier in the list.
        ASSERT_TRUE(list.Remove(it));
        model.erase(model.begin() + at);
        changes = true;
        break;
      }
      // Leaves changes false: closing holes must neither alter the walk nor be reported as a
      // change.
      case 4: list.Compact(); break;
      case 5:
        if (rng() % 10 == 0) {
          list.Flush(false);
          model.clear();
          changes = true;
        }
        break;
    }
    ASSERT_EQ(watcher.IsChanged(), changes) << "round " << round;
    ASSERT_EQ(list.Length(), model.size());
    ASSERT_EQ(Walk(list), model) << "round " << round;
    ASSERT_EQ(list.IsMember(p), std::find(model.begin(), model.end(), p) != model.end());
  }
}

TEST(ISortedListTest, EqualKeysMoveAsTheQuicksortMovesThem) {
  Item a(5, 'A'), b(5, 'B'), c(5, 'C'), d(5, 'D');
  ZnISortedList<Item> list;
  // Sorting after each insert fixes how ties move. With A B C the middle element B is swapped to
  // the front, giving BAC; with D added, A goes to the front, then C is swapped before B, giving
  // ACBD.
  for (Item* item : {&a, &b, &c}) {
    list.Insert(item);
    list.Sort();
  }
  EXPECT_EQ(Names(list), "BAC");
  list.Insert(&d);
  list.Sort();
  EXPECT_EQ(Names(list), "ACBD");
}

TEST(ISortedListTest, InsertThenSortKeepsDueTimesInOrder) {
  Item three(3, '3'), one(1, 'x'), two(2, '2'), laterOne(1, 'y');
  ZnISortedList<Item> list;
  ZnIListIterator<Item> watcher(list);
  for (Item* item : {&three, &one, &two}) {
    list.Insert(item);
    list.Sort();
  }
  EXPECT_EQ(Names(list), "x23");
  list.Insert(&laterOne);
  // Clears the change left by the inserts, so the check below sees only the effect of Sort.
  watcher.Reset();
  list.Sort();
  EXPECT_FALSE(watcher.IsChanged());
  EXPECT_EQ(Names(list), "yx23");
}

// The textbook recursion the sort must agree with, element for element.
void ReferenceSort(std::vector<Item*>& v, int lo, int hi) {
  if (lo >= hi) return;
  // The middle element becomes the pivot and waits at lo during the pass. This swap is what
  // reorders equal keys.
  std::swap(v[lo], v[(lo + hi) / 2]);
  // Slots lo + 1 to last hold the items found smaller than the pivot so far.
  int last = lo;
  for (int i = lo + 1; i <= hi; ++i) {
    if (v[i]->SortFunction(*v[lo]) < 0) std::swap(v[++last], v[i]);
  }
  std::swap(v[lo], v[last]);
  ReferenceSort(v, lo, last - 1);
  ReferenceSort(v, last + 1, hi);
}

TEST(ISortedListTest, SortOfHoledListsMatchesTheReference) {
  std::mt19937 rng(1132);
  for (int round = 0; round < 200; ++round) {
    const unsigned int n = rng() % 60;
    // Ten extra items make sure that the removals below have targets even when n is 0.
    std::vector<Item> items(n + 10);
    for (unsigned int i = 0; i < items.size(); ++i) items[i] = Item(int(rng() % 8), char('a' + i % 26));
    ZnISortedList<Item> list;
    for (Item& item : items) list.Insert(&item);
    for (unsigned int i = 0; i < 10; i += 1 + rng() % 3) list.Remove(&items[i]);  // holes below the mark before sorting
    // Walk drops the holes, so the reference sorts a dense sequence. Pointers are compared, and
    // with only eight different keys the order of ties matters too.
    std::vector<Item*> expect = Walk(list);
    ReferenceSort(expect, 0, int(expect.size()) - 1);
    list.Sort();
    ASSERT_EQ(Walk(list), expect) << "round " << round;
  }
}

}  // namespace ilist_test
