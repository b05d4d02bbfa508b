#pragma once
// Lists of pointers in insertion order, which delete their objects only when
// flushed with ownership, and the sorted form that keeps the event timeouts.

#include <cstdint>
#include <utility>

#include "foundation/ZnDList.h"

template <typename T>
class ZnIListIterator;

template <typename T>
class ZnIList : public ZnDList<T*> {
  using Base = ZnDList<T*>;

 public:
  // Every pointer list in the system grows by 10.
  explicit ZnIList(unsigned int step = 10) : Base(step) {}

  // Appends p; the same pointer may be appended twice.
  void Insert(T* p) { Base::Insert(p); }

  // Removes that very pointer (identity, not equality of the objects); the
  // object is not deleted.
  bool Remove(T* p) { return Base::Remove(p); }

  // Removes the pointer the iterator stands on; the object is not deleted.
  // The iterator's next advance reaches the pointer that followed.
  bool Remove(ZnIListIterator<T>& it) { return Base::Remove(it); }

  bool IsMember(T* p) const { return Base::IsMember(p); }

  // Empties the list, deleting every object first when owns is true. Each
  // object leaves the list before it is deleted, so a destructor that takes
  // other objects out of the list does not upset the walk.
  void Flush(bool owns) {
    if (owns) {
      unsigned int i = 0;
      while (i < this->highWater) {
        if (!this->IsLive(i)) {
          ++i;
          continue;
        }
        T* object = this->slots[i];
        this->Unset(i);
        --this->count;
        const uint32_t before = this->changes;
        delete object;
        // A destructor that changed the list may have moved its
        // elements below i: look again from the start.
        i = this->changes == before ? i + 1 : 0;
      }
    }
    Base::Flush();
  }
};

// Walks a pointer list; the element it stands on is the pointer.
template <typename T>
class ZnIListIterator : public ZnDListIterator<T*> {
 public:
  explicit ZnIListIterator(ZnIList<T>& list) : ZnDListIterator<T*>(list) {}

  // The pointer stood on, or null when there is none.
  T* Current() const {
    T** at = ZnDListIterator<T*>::Current();
    return at ? *at : nullptr;
  }
};

// A pointer list that Sort() puts into ascending order of the elements'
// int SortFunction(const T& other) const. The sort is not stable.
template <typename T>
class ZnISortedList : public ZnIList<T> {
 public:
  explicit ZnISortedList(unsigned int step = 10) : ZnIList<T>(step) {}

  // Compacts and sorts; the change counter does not advance.
  void Sort() {
    if (this->count < 2) return;
    this->Compact();
    DoSort(0, int(this->count) - 1);
  }

 protected:
  // Quicksort with the middle element as pivot. Sorting one part never
  // touches the other, so the smaller part is sorted by recursion and the
  // larger by the loop: same result, bounded depth.
  void DoSort(int lo, int hi) {
    while (lo < hi) {
      Swap(lo, lo + (hi - lo) / 2);
      T* pivot = this->slots[lo];
      int last = lo;
      for (int i = lo + 1; i <= hi; ++i) {
        if (this->slots[i]->SortFunction(*pivot) < 0) Swap(++last, i);
      }
      Swap(lo, last);
      if (last - lo < hi - last) {
        DoSort(lo, last - 1);
        lo = last + 1;
      } else {
        DoSort(last + 1, hi);
        hi = last - 1;
      }
    }
  }

 private:
  void Swap(int a, int b) { std::swap(this->slots[a], this->slots[b]); }
};
