#pragma once
// Names to numbers (atoms) with automatic numbering and reverse lookup; a
// number wrapped as a typed argument; and a counter of live objects.

#include <cstdint>

#include "foundation/ZnDictionary.h"

template <class T>
class ZnAtomRegistry : public ZnDictionary<ZnDDAssoc<T, unsigned int>> {
  using Assoc = ZnDDAssoc<T, unsigned int>;

 public:
  ZnAtomRegistry(unsigned int nextNumber, unsigned int notFound) : next_(nextNumber), notFound_(notFound) {}
  ~ZnAtomRegistry() { this->Flush(true); }

  // A name that is already registered keeps its number. Several names may
  // share one number (aliases); the automatic numbering is not affected.
  void Set(const T& name, unsigned int number) {
    if (this->Find(Assoc(name, 0)) != nullptr) return;
    this->Insert(new Assoc(name, number));
  }

  unsigned int Get(const T& name, bool create) {
    if (Assoc* found = this->Find(Assoc(name, 0))) return found->Value();
    if (!create) return notFound_;
    unsigned int number = next_++;
    this->Insert(new Assoc(name, number));
    return number;
  }

  // The first name with that number in iteration order; name is left alone
  // when there is none.
  bool WhatIs(unsigned int number, T& name) {
    ZnDictionaryIterator<Assoc> it(*this);
    while (it++) {
      if (it.Current()->Value() != number) continue;
      name = it.Current()->Key();
      return true;
    }
    return false;
  }

 private:
  uint32_t next_;
  uint32_t notFound_;
};

template <class T>
class ZnScalar {
 public:
  ZnScalar(T value) : value_(value) {}
  operator T() const { return value_; }

 private:
  T value_;
};

// Counts its own lifetimes in a counter it does not own.
template <class T>
class ZnResourceCounter {
 public:
  explicit ZnResourceCounter(T& counter) : counter_(counter) { ++counter_; }
  // A copy is one more lifetime.
  ZnResourceCounter(const ZnResourceCounter& other) : counter_(other.counter_) { ++counter_; }
  ZnResourceCounter& operator=(const ZnResourceCounter&) = delete;
  ~ZnResourceCounter() { --counter_; }

 private:
  T& counter_;
};
