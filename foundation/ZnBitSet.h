#pragma once
// A growable set of small non-negative integers in 32-bit words, laid out as
// the host's select() descriptor set, and an iterator over its members.

#include <cstdint>
#include <cstdlib>
#include <cstring>

// W names the instance (unsigned int for lists and flags, unsigned long for
// descriptor sets); both keep 32-bit words. On a little-endian host, word d/32
// bit d%32 is exactly where select() looks for descriptor d.
template <typename W>
class ZnBitSet {
 public:
  explicit ZnBitSet(unsigned int nbits) : wordCount(nbits / 32 + 2) { Allocate(wordCount); }

  ZnBitSet(const ZnBitSet& other) : wordCount(other.wordCount) {
    Allocate(wordCount);
    std::memcpy(words, other.words, sizeof(uint32_t) * wordCount);
  }

  // Reuses our array when it is large enough; a smaller count leaves the
  // surplus allocated but no longer counted.
  ZnBitSet& operator=(const ZnBitSet& other) {
    if (this == &other) return *this;
    if (capacity < other.wordCount) Reallocate(other.wordCount);
    wordCount = other.wordCount;
    std::memcpy(words, other.words, sizeof(uint32_t) * wordCount);
    return *this;
  }

  ~ZnBitSet() { std::free(words); }

  // Grows when the bit lies beyond the array, also when clearing.
  void Set(unsigned int bit, unsigned int value) {
    const uint32_t index = bit / 32;
    if (index >= wordCount) {
      const uint32_t grown = index + 4;  // the bit's word and three more
      if (capacity < grown) Reallocate(grown);
      // Also wipes words left over from a shrinking assignment.
      std::memset(words + wordCount, 0, sizeof(uint32_t) * (capacity - wordCount));
      wordCount = grown;
    }
    const uint32_t mask = uint32_t(1) << (bit % 32);
    if (value) words[index] |= mask;
    else words[index] &= ~mask;
  }

  bool IsSet(unsigned int bit) const { return bit / 32 < wordCount && (words[bit / 32] >> (bit % 32)) & 1; }

  void ClearAll() { std::memset(words, 0, sizeof(uint32_t) * wordCount); }

  unsigned int WordCount() const { return wordCount; }
  uint32_t* Words() { return words; }
  const uint32_t* Words() const { return words; }

 private:
  // select() reads and writes whole longs, so the array always ends on a
  // 64-bit boundary: capacity is the word count rounded up to even.
  static uint32_t Even(uint32_t n) { return (n + 1) & ~uint32_t(1); }

  void Allocate(uint32_t n) {
    capacity = Even(n);
    words = static_cast<uint32_t*>(std::calloc(capacity, sizeof(uint32_t)));
    if (!words) std::abort();
  }

  void Reallocate(uint32_t n) {
    const uint32_t fresh = Even(n);
    auto* grown = static_cast<uint32_t*>(std::realloc(words, sizeof(uint32_t) * fresh));
    if (!grown) std::abort();
    std::memset(grown + capacity, 0, sizeof(uint32_t) * (fresh - capacity));
    words = grown;
    capacity = fresh;
  }

  uint32_t wordCount;
  uint32_t* words;
  uint32_t capacity;
};

// Walks the members in ascending order; reads the set afresh at every step, so
// it sees bits set and growth made during the walk.
template <typename W>
class ZnBitSetIter {
 public:
  explicit ZnBitSetIter(const ZnBitSet<W>& s) : position(0), set(s) {}

  // The next member at or after the position, or -1 when none is left.
  int32_t NextOne() {
    const uint32_t end = uint32_t(set.WordCount()) * 32;
    const uint32_t* words = set.Words();
    while (position < end) {
      const uint32_t pending = words[position / 32] >> (position % 32);
      if (pending == 0) {
        position = (position / 32 + 1) * 32;
        continue;
      }
      const uint32_t found = position + uint32_t(__builtin_ctz(pending));
      position = found + 1;
      return int32_t(found);
    }
    return -1;
  }

 private:
  uint32_t position;
  const ZnBitSet<W>& set;
};
