#pragma once
// The hash table: pointers to entries found by an equal probe, one entry per
// key, grown by a factor of 4 as it fills, trimmed by expiring entries; and the
// key/value associations it usually holds.
//
// An entry type T offers HashValue (a member HashValue() or a free
// HashValue(const T&)), operator== comparing keys, and, for dictionaries that
// expire, a free CanItemBeExpired(const T&). The dictionary deletes entries
// only in Flush(true) and Expire.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "foundation/ZnIList.h"

// Integer keys hash to themselves.
inline uint32_t HashValue(unsigned int key) { return key; }
inline uint32_t HashValue(unsigned short key) { return key; }

// The hash of a key or entry, by its member HashValue() where it has one.
template <class X>
uint32_t ZnHashOf(const X& x) {
  if constexpr (requires { x.HashValue(); }) {
    return x.HashValue();
  } else {
    return HashValue(x);
  }
}

template <class T>
class ZnDictionaryIterator;

template <class T>
class ZnDictionary {
 public:
  // Every dictionary in the system starts with 4 buckets and no expiry limit.
  explicit ZnDictionary(uint32_t buckets = 4, uint32_t expiryLimit = 0)
      : bucketCount_(buckets != 0 ? buckets : 1),
        buckets_(new ZnIList<T>[bucketCount_]),
        threshold_(3 * bucketCount_),
        mask_(bucketCount_ - 1),
        expiryLimit_(expiryLimit) {}
  ZnDictionary(const ZnDictionary&) = delete;
  ZnDictionary& operator=(const ZnDictionary&) = delete;
  // Entries are not deleted: an owner that owns them flushes with true first.
  ~ZnDictionary() {
    Flush(false);
    delete[] buckets_;
  }

  // False, with nothing changed, when an equal entry is already present; the
  // caller then still owns the refused entry.
  bool Insert(T* entry) {
    if (Find(*entry) != nullptr) return false;
    if (count_ >= threshold_) Rebuild();
    buckets_[ZnHashOf(*entry) & mask_].Insert(entry);
    ++count_;
    return true;
  }

  T* Find(const T& probe) const {
    ZnIListIterator<T> it(const_cast<ZnIList<T>&>(FindBucket(probe)));
    while (it++) {
      if (*it.Current() == probe) return it.Current();
    }
    return nullptr;
  }

  const ZnIList<T>& FindBucket(const T& probe) const { return buckets_[ZnHashOf(probe) & mask_]; }

  // Takes the first entry equal to the argument out; it is not deleted.
  bool Remove(T* entry) {
    ZnIList<T>& bucket = buckets_[ZnHashOf(*entry) & mask_];
    ZnIListIterator<T> it(bucket);
    while (it++) {
      if (!(*it.Current() == *entry)) continue;
      bucket.Remove(it);
      --count_;
      return true;
    }
    return false;
  }

  // Takes out the entry the iterator stands on (not deleted). The iterator's
  // next advance reaches the entry that followed; Current() is meaningful
  // again only after that advance.
  bool Remove(ZnDictionaryIterator<T>& it) {
    if (&it.dict_ != this || !it.bucketIt_ || it.bucket_ >= bucketCount_) return false;
    if (!buckets_[it.bucket_].Remove(*it.bucketIt_)) return false;
    --count_;
    return true;
  }

  void Flush(bool owns) {
    for (uint32_t i = 0; i < bucketCount_; ++i) buckets_[i].Flush(owns);
    count_ = 0;
  }

  uint32_t Length() const { return count_; }
  void SetExpiryLimit(uint32_t limit) { expiryLimit_ = limit; }

  // Trims towards the expiry limit, deleting the longest-held expirable entry
  // of each bucket visited; true when something was removed.
  bool Expire() {
    if (count_ <= expiryLimit_ || bucketCount_ == 0) return false;
    bool removedAny = false;
    bool removedInPass = true;
    for (int pass = 0; pass < 6 && count_ > expiryLimit_ && removedInPass; ++pass) {
      removedInPass = false;
      uint32_t start = static_cast<uint32_t>(std::rand()) % bucketCount_;
      for (uint32_t b = (start + 1) % bucketCount_; b != start && count_ > expiryLimit_; b = (b + 1) % bucketCount_) {
        if (ExpireOne(buckets_[b])) removedInPass = true;
      }
      removedAny = removedAny || removedInPass;
    }
    return removedAny;
  }

 private:
  friend class ZnDictionaryIterator<T>;

  bool ExpireOne(ZnIList<T>& bucket) {
    ZnIListIterator<T> it(bucket);
    while (it++) {
      T* entry = it.Current();
      if (!CanItemBeExpired(*entry)) continue;
      bucket.Remove(it);
      --count_;
      delete entry;
      return true;
    }
    return false;
  }

  // Moves every entry, in bucket and list order, into 4 times as many buckets.
  void Rebuild() {
    uint32_t newCount = bucketCount_ * 4;
    ZnIList<T>* fresh = new ZnIList<T>[newCount];
    uint32_t newMask = newCount - 1;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
      ZnIListIterator<T> it(buckets_[i]);
      while (it++) fresh[ZnHashOf(*it.Current()) & newMask].Insert(it.Current());
      buckets_[i].Flush(false);
    }
    delete[] buckets_;
    buckets_ = fresh;
    bucketCount_ = newCount;
    threshold_ *= 4;
    mask_ = newMask;
  }

  uint32_t bucketCount_;
  ZnIList<T>* buckets_;
  uint32_t count_ = 0;
  uint32_t threshold_;
  uint32_t mask_;
  uint32_t expiryLimit_;
};

// Visits the buckets in index order and each bucket's entries in their order.
// The dictionary must not be rebuilt (inserted into) during a walk.
template <class T>
class ZnDictionaryIterator {
 public:
  explicit ZnDictionaryIterator(ZnDictionary<T>& dict) : dict_(dict) {}
  ZnDictionaryIterator(const ZnDictionaryIterator&) = delete;
  ZnDictionaryIterator& operator=(const ZnDictionaryIterator&) = delete;

  // False when there is no further entry; the iterator is then spent.
  bool operator++(int) {
    while (bucket_ < dict_.bucketCount_) {
      if (!bucketIt_) bucketIt_ = std::make_unique<ZnIListIterator<T>>(dict_.buckets_[bucket_]);
      if ((*bucketIt_)++) return true;
      bucketIt_.reset();
      ++bucket_;
    }
    return false;
  }

  // The entry stood on, valid after operator++ returned true.
  T* Current() const { return bucketIt_ ? bucketIt_->Current() : nullptr; }

  void Reset() {
    bucketIt_.reset();
    bucket_ = 0;
  }

 private:
  friend class ZnDictionary<T>;

  ZnDictionary<T>& dict_;
  uint32_t bucket_ = 0;
  std::unique_ptr<ZnIListIterator<T>> bucketIt_;  // one per bucket entered
};

// A key and a value held directly.
template <class K, class V>
class ZnDDAssoc {
 public:
  ZnDDAssoc(const K& key, const V& value) : key_(key), value_(value) {}

  const K& Key() const { return key_; }
  V& Value() { return value_; }
  const V& Value() const { return value_; }

  bool operator==(const ZnDDAssoc& other) const { return key_ == other.key_; }
  bool operator==(const K& key) const { return key_ == key; }
  uint32_t HashValue() const { return ZnHashOf(key_); }
  bool CanItemBeExpired() const { return false; }

 private:
  K key_;
  V value_;
};

template <class K, class V>
bool CanItemBeExpired(const ZnDDAssoc<K, V>& a) {
  return a.CanItemBeExpired();
}

// A key and a pointer to a value it does not own.
template <class K, class V>
class ZnDIAssoc {
 public:
  ZnDIAssoc(const K& key, V* value) : key_(key), value_(value) {}

  const K& Key() const { return key_; }
  V* Value() const { return value_; }
  // Stores a new pointer and gives back the previous one.
  V* Value(V* value) {
    V* old = value_;
    value_ = value;
    return old;
  }

  bool operator==(const ZnDIAssoc& other) const { return key_ == other.key_; }
  bool operator==(const K& key) const { return key_ == key; }
  uint32_t HashValue() const { return ZnHashOf(key_); }

 private:
  K key_;
  V* value_;
};

// A key and a pointer to a value that is deleted with the association.
template <class K, class V>
class ZnDIAssocOwnsMemory : public ZnDIAssoc<K, V> {
 public:
  ZnDIAssocOwnsMemory(const K& key, V* value) : ZnDIAssoc<K, V>(key, value) {}
  // A copy would delete the value twice.
  ZnDIAssocOwnsMemory(const ZnDIAssocOwnsMemory&) = delete;
  ZnDIAssocOwnsMemory& operator=(const ZnDIAssocOwnsMemory&) = delete;
  ~ZnDIAssocOwnsMemory() { delete this->Value(); }
};
