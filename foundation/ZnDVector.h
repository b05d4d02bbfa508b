#pragma once
// An owned heap array of exactly Size() elements, resized only by its owner.

#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename T>
class ZnDVector {
 public:
  explicit ZnDVector(unsigned int n = 0) : size(n), elements(znew(n)) {}

  ZnDVector(const ZnDVector& other) : size(other.size), elements(znew(other.size)) { CopyFrom(other.elements, size); }

  ZnDVector& operator=(const ZnDVector& other) {
    if (this == &other) return *this;
    Release(elements);
    size = other.size;
    elements = znew(size);
    CopyFrom(other.elements, size);
    return *this;
  }

  ~ZnDVector() { Release(elements); }

  // Always makes a fresh array: every reference into the old one dies here.
  void Resize(unsigned int n) {
    T* fresh = znew(n);
    const unsigned int kept = n < size ? n : size;
    for (unsigned int i = 0; i < kept; ++i) fresh[i] = elements[i];
    size = n;
    Release(elements);
    elements = fresh;
  }

  unsigned int Size() const { return size; }

  // Unchecked: callers keep index < Size().
  T& operator[](unsigned int index) { return elements[index]; }
  const T& operator[](unsigned int index) const { return elements[index]; }

  void Zero() requires std::is_trivially_copyable_v<T> {
    if (elements) std::memset(static_cast<void*>(elements), 0, sizeof(T) * size);
  }

  T* AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing() { return elements; }
  const T* AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing() const { return elements; }

 private:
  static T* znew(unsigned int n) { return n == 0 ? nullptr : zznew(n); }
  // Value-initialised, so scalar slots never hold indeterminate bits that a
  // later copy would read.
  static T* zznew(unsigned int n) { return new T[n](); }
  // delete[] runs the destructors from the last element to the first.
  static void Release(T* array) { delete[] array; }

  void CopyFrom(const T* source, unsigned int n) {
    for (unsigned int i = 0; i < n; ++i) elements[i] = source[i];
  }

  uint32_t size;
  T* elements;
};
