#pragma once
// Pointers indexed by small numbers the system hands out itself (descriptors,
// user ids), null where nothing is stored; deletes its objects only when
// flushed with ownership.

#include <cstdint>

#include "foundation/ZnDVector.h"

template <typename T>
class ZnISparseArray {
 public:
  ZnISparseArray(unsigned int step, unsigned int slots) : step(step ? step : 1), store(slots), size(slots) {
    store.Zero();
  }

  ZnISparseArray(const ZnISparseArray&) = delete;
  ZnISparseArray& operator=(const ZnISparseArray&) = delete;

  // Beyond the end, first grows Size() to the smallest multiple of the step
  // above index, the new slots null.
  void Set(unsigned int index, T* p) {
    if (index >= size) Grow((index / step + 1) * step);
    store[index] = p;
  }

  // Null at or beyond the end; never grows.
  T* operator[](unsigned int index) const { return index < size ? store[index] : nullptr; }

  unsigned int Size() const { return size; }

  // Nulls every slot, deleting the objects first when owns is true. A slot is
  // cleared before its object is deleted, so the destructor never finds
  // itself here.
  void Flush(bool owns) {
    for (unsigned int i = 0; i < size; ++i) {
      T* object = store[i];
      if (!object) continue;
      store[i] = nullptr;
      if (owns) delete object;
    }
  }

 private:
  // Slots from Size() to the end of the store are spare and always null.
  void Grow(unsigned int wanted) {
    const unsigned int had = store.Size();
    if (wanted > had) {
      store.Resize(wanted > had * 2 ? wanted : had * 2);
      for (unsigned int i = had; i < store.Size(); ++i) store[i] = nullptr;
    }
    size = wanted;
  }

  uint32_t step;
  ZnDVector<T*> store;
  uint32_t size;
};
