/*
 * Exercises ZnDictionary with entries whose lifetimes are tracked, so each test can tell an entry
 * that was unlinked from one that was deleted. Insert hands an entry over only when it returns
 * true; Remove and Flush(false) hand it back alive, while Flush(true) and Expire delete. Walks go
 * bucket by bucket, which makes the bucket count visible in the order of the keys. The last test
 * repeats these operations at random beside a std::map and compares both after each step.
 */
#include "foundation/ZnDictionary.h"

#include "foundation/ZnByteBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace dictionary_test {

// An entry whose hash is its key, so bucket placement is predictable; it
// records its own lifetime so that deletions by the dictionary can be seen.
struct Entry {
  // Stack entries and temporaries register here as well, so a probe counts as live until its scope
  // ends.
  Entry(unsigned int k, bool expirable = true) : key(k), expirable(expirable) { Live().insert(this); }
  ~Entry() { Live().erase(this); }
  bool operator==(const Entry& other) const { return key == other.key; }
  static std::set<const Entry*>& Live() {
    static std::set<const Entry*> live;
    return live;
  }
  unsigned int key;
  bool expirable;
};
// Key k lands in bucket k modulo the bucket count: 9 goes to bucket 1 of 4, but to bucket 9 of 16.
uint32_t HashValue(const Entry& e) { return e.key; }
bool CanItemBeExpired(const Entry& e) { return e.expirable; }

using Dict = ZnDictionary<Entry>;

std::vector<unsigned int> Walk(Dict& d) {
  std::vector<unsigned int> keys;
  ZnDictionaryIterator<Entry> it(d);
  while (it++) keys.push_back(it.Current()->key);
  return keys;
}

class DictionaryTest : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are gone, so an entry still registered at this point
  // fails the test.
  void TearDown() override { EXPECT_TRUE(Entry::Live().empty()); }
};

TEST_F(DictionaryTest, DuplicateKeysAreRefused) {
  Dict d;
  Entry* first = new Entry(7);
  Entry* second = new Entry(7);
  EXPECT_TRUE(d.Insert(first));
  EXPECT_FALSE(d.Insert(second));
  EXPECT_EQ(d.Length(), 1u);
  EXPECT_EQ(d.Find(Entry(7)), first);
  EXPECT_EQ(d.Find(Entry(8)), nullptr);
  delete second;  // the caller still owns a refused entry

  Entry stranger(9);
  EXPECT_FALSE(d.Remove(&stranger));
  Entry probe(7);
  EXPECT_TRUE(d.Remove(&probe));  // by equality, not identity
  EXPECT_EQ(d.Length(), 0u);
  EXPECT_EQ(Entry::Live().count(first), 1u);  // removed, not deleted
  delete first;
}

TEST_F(DictionaryTest, RebuildsAtThirteenAndFortyNine) {
  Dict d;
  std::vector<unsigned int> ascending;
  for (unsigned int k = 0; k < 12; ++k) {
    d.Insert(new Entry(k));
    ascending.push_back(k);
  }
  // 4 buckets: iteration goes bucket by bucket, each in insertion order.
  EXPECT_EQ(Walk(d), (std::vector<unsigned int>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
  EXPECT_EQ(d.FindBucket(Entry(0)).Length(), 3u);

  // Four buckets hold up to three entries each on average, 4 * 3 = 12, so the thirteenth entry
  // triggers the rebuild to 16. In the same way 16 * 3 = 48 makes the forty-ninth go to 64.
  d.Insert(new Entry(12));
  ascending.push_back(12);
  EXPECT_EQ(Walk(d), ascending);  // 16 buckets: one entry each
  EXPECT_EQ(d.FindBucket(Entry(0)).Length(), 1u);

  for (unsigned int k = 13; k < 48; ++k) d.Insert(new Entry(k));
  // With 16 buckets, 0, 16 and 32 share bucket 0 and come first, in insertion order.
  std::vector<unsigned int> byMod16 = Walk(d);
  EXPECT_EQ(std::vector<unsigned int>(byMod16.begin(), byMod16.begin() + 3), (std::vector<unsigned int>{0, 16, 32}));

  d.Insert(new Entry(48));
  std::vector<unsigned int> walked = Walk(d);
  ASSERT_EQ(walked.size(), 49u);
  for (unsigned int k = 0; k < 49; ++k) EXPECT_EQ(walked[k], k);  // 64 buckets
  for (unsigned int k = 0; k < 49; ++k) ASSERT_NE(d.Find(Entry(k)), nullptr);
  d.Flush(true);
}

TEST_F(DictionaryTest, RemovingThroughIteratorVisitsTheNextEntry) {
  Dict d;
  // Bucket 0 receives 0, 4, 8 and bucket 1 receives 1, 5. Removing 0, 4 and 5 covers the head of a
  // bucket, two removals in a row and the last entry of the walk.
  for (unsigned int k : {0u, 4u, 8u, 1u, 5u}) d.Insert(new Entry(k));
  std::vector<unsigned int> seen;
  ZnDictionaryIterator<Entry> it(d);
  while (it++) {
    Entry* e = it.Current();
    seen.push_back(e->key);
    if (e->key == 0 || e->key == 4 || e->key == 5) {
      // Remove unlinks without deleting, so the pointer taken beforehand is what the test deletes.
      EXPECT_TRUE(d.Remove(it));
      delete e;
    }
  }
  EXPECT_EQ(seen, (std::vector<unsigned int>{0, 4, 8, 1, 5}));
  EXPECT_EQ(Walk(d), (std::vector<unsigned int>{8, 1}));
  EXPECT_EQ(d.Length(), 2u);
  EXPECT_FALSE(it++);  // spent
  it.Reset();
  EXPECT_TRUE(it++);
  EXPECT_EQ(it.Current()->key, 8u);
  d.Flush(true);

  Dict empty;
  ZnDictionaryIterator<Entry> none(empty);
  EXPECT_FALSE(none++);
  EXPECT_FALSE(d.Remove(none));  // stands on nothing
}

TEST_F(DictionaryTest, FlushWithAndWithoutOwnership) {
  Dict d;
  std::vector<Entry*> kept;
  for (unsigned int k = 0; k < 20; ++k) {
    kept.push_back(new Entry(k));
    d.Insert(kept.back());
  }
  // The 20 objects outlive this flush and the same pointers are inserted again below; the second
  // flush then deletes them.
  d.Flush(false);
  EXPECT_EQ(d.Length(), 0u);
  EXPECT_EQ(Entry::Live().size(), 20u);
  EXPECT_TRUE(Walk(d).empty());
  for (Entry* e : kept) EXPECT_TRUE(d.Insert(e));  // refilled after the flush
  d.Flush(true);
  EXPECT_TRUE(Entry::Live().empty());
}

struct Value {
  explicit Value(int* deaths) : deaths(deaths) {}
  ~Value() { ++*deaths; }
  int* deaths;
};

TEST_F(DictionaryTest, Associations) {
  int deaths = 0;
  using Owning = ZnDIAssocOwnsMemory<unsigned short, Value>;
  ZnDictionary<Owning> owning;
  for (unsigned short k = 1; k <= 5; ++k) owning.Insert(new Owning(k, new Value(&deaths)));
  owning.Insert(new Owning(6, nullptr));
  Owning* found = owning.Find(Owning(3, nullptr));
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(*found == static_cast<unsigned short>(3));
  EXPECT_EQ(found->HashValue(), 3u);
  owning.Flush(true);
  // Six associations were inserted, but key 6 holds null, as did the probe for key 3, so five
  // values die.
  EXPECT_EQ(deaths, 5);

  int loose = 0;
  Value v(&loose);
  ZnDIAssoc<unsigned int, Value> plain(1u, &v);
  Value other(&loose);
  // The setter stores the new pointer and returns the old one. Both point to stack objects, which
  // a plain association must not delete.
  EXPECT_EQ(plain.Value(&other), &v);
  EXPECT_EQ(plain.Value(), &other);

  ZnDictionary<ZnDDAssoc<ZnByteBuffer, unsigned int>> names;
  names.Insert(new ZnDDAssoc<ZnByteBuffer, unsigned int>(ZnByteBuffer("ab", 2), 5));
  ZnDDAssoc<ZnByteBuffer, unsigned int> probe(ZnByteBuffer("ab", 2), 0);
  // The hash comes from the key bytes, 97 * 9 + 98 = 971. The probe's value 0 differs from the
  // stored 5, yet Find hits, because the value plays no part in the comparison.
  EXPECT_EQ(probe.HashValue(), 'a' * 9u + 'b');
  auto* hit = names.Find(probe);
  ASSERT_NE(hit, nullptr);
  hit->Value() = 6;
  EXPECT_EQ(names.Find(probe)->Value(), 6u);
  EXPECT_FALSE(CanItemBeExpired(*hit));
  names.Flush(true);
}

TEST_F(DictionaryTest, ExpireTrimsTowardsTheLimit) {
  Dict d;
  for (unsigned int k = 0; k < 10; ++k) d.Insert(new Entry(k));  // 3, 3, 2, 2 per bucket
  // A length equal to the limit is within it, so nothing expires.
  d.SetExpiryLimit(10);
  EXPECT_FALSE(d.Expire());
  d.SetExpiryLimit(2);
  EXPECT_TRUE(d.Expire());
  EXPECT_EQ(d.Length(), 2u);
  EXPECT_EQ(Entry::Live().size(), 2u);  // the expired entries were deleted
  d.Flush(true);

  // Entries that refuse expiry keep the dictionary above its limit, and Expire reports false
  // because it removed nothing.
  for (unsigned int k = 0; k < 10; ++k) d.Insert(new Entry(k, false));
  d.SetExpiryLimit(0);
  EXPECT_FALSE(d.Expire());
  EXPECT_EQ(d.Length(), 10u);
  d.Flush(true);
}

TEST_F(DictionaryTest, ExpireTakesTheOldestOfABucketOncePerPass) {
  for (unsigned int seed = 1; seed <= 20; ++seed) {
    std::srand(seed);
    Dict d;
    // The keys 1, 5, ... 45 are all 1 modulo 4. There are exactly twelve, because a thirteenth
    // would cause the rebuild to 16 buckets and spread them over several.
    for (unsigned int k = 1; k < 12 * 4; k += 4) d.Insert(new Entry(k, k != 9));  // all in bucket 1
    d.SetExpiryLimit(0);
    bool removed = d.Expire();
    std::vector<unsigned int> left = Walk(d);
    size_t gone = 12 - left.size();
    EXPECT_LE(gone, 6u);  // at most one per pass, six passes
    EXPECT_EQ(removed, gone != 0);
    // The oldest expirable entries went first; the unexpirable 9 stays.
    std::vector<unsigned int> expect;
    size_t skipped = 0;
    // The expected rest is derived from how many entries went, so it fits the outcome of any seed.
    // With gone at 3, the keys 1, 5 and 13 are skipped and the list starts 9, 17.
    for (unsigned int k = 1; k < 48; k += 4) {
      if (k != 9 && skipped < gone) {
        ++skipped;
        continue;
      }
      expect.push_back(k);
    }
    EXPECT_EQ(left, expect) << "seed " << seed;
    d.Flush(true);
  }
}

// Random operations checked against a std::map of the same keys.
TEST_F(DictionaryTest, MatchesAModelUnderRandomOperations) {
  // Both random sources, this one and std::srand below, get fixed seeds, so a failing step can be
  // reproduced.
  std::mt19937 rng(12345);
  auto pick = [&](unsigned int n) { return static_cast<unsigned int>(rng() % n); };
  Dict d;
  std::map<unsigned int, Entry*> model;
  std::srand(99);
  for (int step = 0; step < 20000; ++step) {
    unsigned int key = pick(400);
    // Eleven of the twenty values fall to the default and insert, three remove and three look up,
    // so the dictionary fills up against the 400 possible keys.
    switch (pick(20)) {
      case 0: {  // walk, removing some entries through the iterator
        std::multiset<unsigned int> before;
        for (auto& [k, e] : model) before.insert(k);
        std::multiset<unsigned int> seen;
        ZnDictionaryIterator<Entry> it(d);
        while (it++) {
          Entry* e = it.Current();
          seen.insert(e->key);
          if (pick(3) != 0) continue;
          ASSERT_TRUE(d.Remove(it));
          // Erasing from the model reads e->key, so it must happen before the delete.
          model.erase(e->key);
          delete e;
        }
        ASSERT_EQ(seen, before);  // every entry exactly once, none skipped
        break;
      }
      case 1:
        if (pick(10) == 0) {
          d.Flush(true);
          model.clear();
          ASSERT_TRUE(Entry::Live().empty());
        }
        break;
      case 2: {
        // Adding 1 includes the current size as a limit and avoids a modulo by zero when the model
        // is empty.
        uint32_t limit = pick(static_cast<unsigned int>(model.size()) + 1);
        d.SetExpiryLimit(limit);
        std::map<unsigned int, bool> expirable;
        // Copied before Expire runs, since an entry it deletes can no longer be asked.
        for (auto& [k, e] : model) expirable[k] = e->expirable;
        uint32_t countBefore = d.Length();
        bool removed = d.Expire();
        std::vector<unsigned int> gone;
        for (auto& [k, e] : model) {
          // The pointer may dangle here, so its address is looked up but it is not dereferenced.
          if (Entry::Live().count(e) == 0) gone.push_back(k);
        }
        ASSERT_EQ(removed, !gone.empty());
        for (unsigned int k : gone) {
          ASSERT_TRUE(expirable[k]);
          model.erase(k);
        }
        ASSERT_EQ(d.Length(), countBefore - gone.size());
        // Expire may stop above the limit but must not go below it: with 30 entries and a limit of
        // 10, at least 10 remain.
        ASSERT_GE(d.Length(), countBefore > limit ? limit : countBefore);
        break;
      }
      case 3:
      case 4:
      case 5: {
        // The probe registers as live too; the braces of this case end its life before the live
        // count is compared below.
        Entry probe(key);
        Entry* found = d.Find(probe);
        ASSERT_TRUE(d.Remove(&probe) == (found != nullptr));
        if (found != nullptr) {
          ASSERT_EQ(found, model[key]);
          model.erase(key);
          delete found;
        }
        break;
      }
      case 6:
      case 7:
      case 8: {
        auto at = model.find(key);
        Entry* found = d.Find(Entry(key));
        ASSERT_EQ(found, at == model.end() ? nullptr : at->second);
        break;
      }
      default: {
        Entry* e = new Entry(key, pick(2) == 0);
        bool fresh = model.count(key) == 0;
        ASSERT_EQ(d.Insert(e), fresh);
        if (fresh) {
          model[key] = e;
        } else {
          delete e;
        }
        break;
      }
    }
    ASSERT_EQ(d.Length(), model.size());
    // Catches a leaked entry as well as one deleted too early, which the length alone would not
    // show.
    ASSERT_EQ(Entry::Live().size(), model.size());
  }
  std::vector<unsigned int> walked = Walk(d);
  ASSERT_EQ(walked.size(), model.size());
  for (unsigned int k : walked) ASSERT_EQ(model.count(k), 1u);
  d.Flush(true);
}

}  // namespace dictionary_test
