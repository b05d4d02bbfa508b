#pragma once
// An open-addressing index from a 32-bit hash to slot numbers of a pool; the
// caller's predicate decides which of the entries with a hash is the one
// wanted. Grows by doubling, so a steady load allocates nothing.

#include <cstdint>
#include <vector>

class ZnLockdIndex {
 public:
  static constexpr uint32_t kNone = 0xffffffffu;

  ZnLockdIndex() : entries_(16) {}

  // The first slot with the hash that eq accepts, or kNone.
  template <class Eq>
  uint32_t Find(uint32_t hash, Eq eq) const {
    uint32_t mask = Mask();
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
      const Entry& e = entries_[i];
      if (e.slot == kNone) return kNone;
      if (e.hash == hash && eq(e.slot)) return e.slot;
    }
  }

  // Calls visit(slot) for every entry with the hash.
  template <class Visit>
  void ForEach(uint32_t hash, Visit visit) const {
    uint32_t mask = Mask();
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
      const Entry& e = entries_[i];
      if (e.slot == kNone) return;
      if (e.hash == hash) visit(e.slot);
    }
  }

  void Insert(uint32_t hash, uint32_t slot) {
    if ((count_ + 1) * 2 > entries_.size()) Grow();
    Place(hash, slot);
    ++count_;
  }

  // Removes the entry of that hash and slot; false when there is none.
  bool Erase(uint32_t hash, uint32_t slot) {
    uint32_t mask = Mask();
    uint32_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
      if (entries_[i].slot == kNone) return false;
      if (entries_[i].hash == hash && entries_[i].slot == slot) break;
    }
    // Backward-shift deletion keeps every probe chain unbroken.
    uint32_t hole = i;
    for (uint32_t j = (hole + 1) & mask; entries_[j].slot != kNone; j = (j + 1) & mask) {
      uint32_t home = entries_[j].hash & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        entries_[hole] = entries_[j];
        hole = j;
      }
    }
    entries_[hole] = Entry();
    --count_;
    return true;
  }

  uint32_t Size() const { return count_; }

  // A well-spread hash of up to four words.
  static uint32_t Hash(uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (uint32_t w : {a, b, c, d}) {
      h ^= w;
      h *= 0xff51afd7ed558ccdULL;
      h ^= h >> 32;
    }
    return static_cast<uint32_t>(h);
  }

 private:
  struct Entry {
    uint32_t hash = 0;
    uint32_t slot = kNone;
  };

  uint32_t Mask() const { return static_cast<uint32_t>(entries_.size() - 1); }

  void Place(uint32_t hash, uint32_t slot) {
    uint32_t mask = Mask();
    uint32_t i = hash & mask;
    while (entries_[i].slot != kNone) i = (i + 1) & mask;
    entries_[i] = Entry{hash, slot};
  }

  void Grow() {
    std::vector<Entry> old;
    old.swap(entries_);
    entries_.assign(old.size() * 2, Entry());
    for (const Entry& e : old) {
      if (e.slot != kNone) Place(e.hash, e.slot);
    }
  }

  std::vector<Entry> entries_;
  uint32_t count_ = 0;
};

// A pool of records addressed by slot number; freed slots are reused, and
// a reused record keeps the storage its members had grown.
template <class T>
class ZnLockdPool {
 public:
  // A new slot, or ZnLockdIndex::kNone when the pool holds limit records.
  uint32_t Allocate(uint32_t limit) {
    if (!free_.empty()) {
      uint32_t slot = free_.back();
      free_.pop_back();
      items_[slot].live = true;
      ++live_;
      return slot;
    }
    if (items_.size() >= limit) return ZnLockdIndex::kNone;
    items_.emplace_back();
    items_.back().live = true;
    ++live_;
    return static_cast<uint32_t>(items_.size() - 1);
  }
  void Free(uint32_t slot) {
    items_[slot].live = false;
    free_.push_back(slot);
    --live_;
  }

  T& operator[](uint32_t slot) { return items_[slot]; }
  const T& operator[](uint32_t slot) const { return items_[slot]; }
  uint32_t Capacity() const { return static_cast<uint32_t>(items_.size()); }
  uint32_t Live() const { return live_; }

 private:
  std::vector<T> items_;
  std::vector<uint32_t> free_;
  uint32_t live_ = 0;
};
