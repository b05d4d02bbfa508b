#pragma once
// The list of values: copies of its elements, in the order they were appended,
// kept in the slots of a sparse array with one occupancy bit per slot.

#include <cstdint>
#include <functional>

#include "foundation/ZnBitSet.h"
#include "foundation/ZnDVector.h"

// A growable array of slots, each live while its occupancy bit is set. Size()
// only ever reaches multiples of the step; the store underneath may hold spare
// slots beyond Size() so that steady appending does not copy every element at
// each step.
template <typename T>
class ZnDSparseArray {
 public:
  ZnDSparseArray(unsigned int step, unsigned int size)
      : step(step ? step : 1), slots(size), occupancy(256), size(size) {}

  // Stores value at index, growing Size() to the next multiple of the step
  // above index first.
  void Set(unsigned int index, const T& value) {
    if (index >= size) {
      const unsigned int source = SlotOf(value);
      Grow((index / step + 1) * step);
      // The value was one of our own slots, now moved to the new store.
      if (source != kNotASlot) {
        Assign(index, slots[source]);
        return;
      }
    }
    Assign(index, value);
  }

  // Frees the slot; the element stays in it until overwritten.
  void Unset(unsigned int index) { occupancy.Set(index, 0); }

  T* operator[](unsigned int index) { return IsLive(index) ? &slots[index] : nullptr; }
  const T* operator[](unsigned int index) const { return IsLive(index) ? &slots[index] : nullptr; }

  unsigned int Size() const { return size; }

 protected:
  bool IsLive(unsigned int index) const { return index < size && occupancy.IsSet(index); }

  uint32_t step;
  ZnDVector<T> slots;
  ZnBitSet<unsigned int> occupancy;
  uint32_t size;

 private:
  static constexpr unsigned int kNotASlot = 0xFFFFFFFF;

  unsigned int SlotOf(const T& value) const {
    const T* base = slots.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing();
    const std::less<const T*> before;
    if (!base || before(&value, base) || !before(&value, base + slots.Size())) return kNotASlot;
    return unsigned(&value - base);
  }

  void Assign(unsigned int index, const T& value) {
    slots[index] = value;
    occupancy.Set(index, 1);
  }

  void Grow(unsigned int wanted) {
    if (wanted > slots.Size()) {
      const unsigned int doubled = slots.Size() * 2;
      slots.Resize(wanted > doubled ? wanted : doubled);
    }
    size = wanted;
  }
};

template <typename T>
class ZnDListIterator;

template <typename T>
class ZnDList : public ZnDSparseArray<T> {
  using Base = ZnDSparseArray<T>;

 public:
  explicit ZnDList(unsigned int step) : Base(step, 0), threshold(this->step), highWater(0), count(0), changes(0) {}

  void Insert(const T& e) {
    this->Set(highWater, e);
    ++highWater;
    ++count;
    ++changes;
  }
  void InsertNonConst(T& e) { Insert(e); }

  unsigned int Length() const { return count; }
  bool Empty() const { return count == 0; }

  bool IsMember(const T& e) const { return Find(e) != kNone; }

  // Removes the first element equal to e. Free slots are left in place until
  // as many as the threshold have gathered below the high-water mark.
  bool Remove(const T& e) {
    const unsigned int at = Find(e);
    if (at == kNone) return false;
    this->Unset(at);
    --count;
    if (highWater - count >= threshold) Compact();
    ++changes;
    return true;
  }

  // Removes the element the iterator stands on and compacts at once. The
  // iterator steps back, so its next advance reaches the element that
  // followed the removed one; IsChanged() reports the removal. False, with
  // nothing changed, when the iterator does not stand on an element of this
  // list.
  bool Remove(ZnDListIterator<T>& it) {
    if (&it.list != this || it.visited == 0 || it.slot >= highWater || !this->IsLive(it.slot)) return false;
    ++changes;
    this->Unset(it.slot);
    --count;
    Compact();
    // After compaction the element at list position p lies in slot p.
    it.visited -= 1;
    it.slot = it.visited == 0 ? 0 : it.visited - 1;
    return true;
  }

  // Assigns replacement to every element equal to old; the count of them.
  unsigned int Replace(const T& old, const T& replacement) {
    unsigned int replaced = 0;
    for (unsigned int i = 0; i < highWater; ++i) {
      if (this->IsLive(i) && this->slots[i] == old) {
        this->Set(i, replacement);
        ++replaced;
      }
    }
    return replaced;
  }

  // Moves the elements, in order, to slots 0 to count - 1.
  void Compact() {
    unsigned int j = 0;
    for (unsigned int i = 0; i < count; ++i, ++j) {
      while (j < highWater && !this->IsLive(j)) ++j;
      if (j == highWater) break;  // unreachable while the invariants hold
      if (j != i) {
        this->Set(i, this->slots[j]);
        this->Unset(j);
      }
    }
    highWater = count;
  }

  // Empties the list; the store keeps its size and its stale elements.
  void Flush() {
    count = 0;
    highWater = 0;
    this->occupancy.ClearAll();
    ++changes;
  }

  bool operator==(const ZnDList& other) const {
    if (count != other.count) return false;
    if (count == 0) return true;
    return _equal(other);
  }

  // Element-wise comparison in list order; callers have checked the counts.
  bool _equal(const ZnDList& other) const {
    unsigned int i = 0;
    unsigned int j = 0;
    for (unsigned int n = 0; n < count; ++n, ++i, ++j) {
      while (!this->IsLive(i)) ++i;
      while (!other.IsLive(j)) ++j;
      if (!(this->slots[i] == other.slots[j])) return false;
    }
    return true;
  }

 protected:
  uint32_t threshold;
  uint32_t highWater;
  uint32_t count;
  uint32_t changes;

 private:
  friend class ZnDListIterator<T>;
  static constexpr unsigned int kNone = 0xFFFFFFFF;

  unsigned int Find(const T& e) const {
    for (unsigned int i = 0; i < highWater; ++i) {
      if (this->IsLive(i) && this->slots[i] == e) return i;
    }
    return kNone;
  }
};

// Walks a list in order. It never checks the list's change counter itself:
// a walker whose list changed asks IsChanged() and resets.
template <typename T>
class ZnDListIterator {
 public:
  explicit ZnDListIterator(ZnDList<T>& list) : list(list), snapshot(list.changes), visited(0), slot(0) {}

  // Steps onto the next element; false once all elements were visited.
  // Elements appended during the walk are reached.
  bool operator++(int) {
    if (visited >= list.count) return false;
    unsigned int next = visited == 0 ? 0 : slot + 1;
    while (next < list.highWater && !list.IsLive(next)) ++next;
    if (next >= list.highWater) return false;  // only after a change the walker did not reset for
    slot = next;
    ++visited;
    return true;
  }

  T* Current() const { return list[slot]; }
  bool AtEnd() const { return visited >= list.count; }
  void Finished() { visited = list.count; }

  void Reset() {
    snapshot = list.changes;
    visited = 0;
    slot = 0;
  }

  bool IsChanged() const { return list.changes != snapshot; }

 private:
  friend class ZnDList<T>;

  ZnDList<T>& list;
  uint32_t snapshot;
  uint32_t visited;
  uint32_t slot;
};

// The element at position n (0 the first), or null when the list is shorter.
template <typename T>
T* Member(unsigned int n, ZnDList<T>& list) {
  ZnDListIterator<T> it(list);
  for (unsigned int i = 0; i <= n; ++i) {
    if (!it++) return nullptr;
  }
  return it.Current();
}

template <typename T>
const T* Member(unsigned int n, const ZnDList<T>& list) {
  return Member(n, const_cast<ZnDList<T>&>(list));
}

// The list of sub-records inside a wire or dump record. The flag is the
// record reader's verdict on the elements it read; equality ignores it.
template <typename T>
class ZnStructList : public ZnDList<T> {
 public:
  ZnStructList() : ZnDList<T>(5), valid(1) {}

  bool IsValid() const { return valid != 0; }
  void SetValid(bool v) { valid = v ? 1 : 0; }

 private:
  uint32_t valid;
};

// A sub-record list whose elements' reader takes an extra argument of type D.
template <typename T, typename D>
class ZnStructListWithData : public ZnStructList<T> {};
