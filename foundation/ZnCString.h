#pragma once
// Eight-bit, always zero-terminated string for C interfaces of the system,
// shared and copied on write like ZnByteBuffer; and a registry of numbered
// C-string names.
//
// Public interface of ZnCString:
//   ZnCString(), ZnCString(const char*), ZnCString(const void* p, uint32_t n)
//   copy / move / assignment / destruction       share, never copy bytes
//   const char* Data() const                     never null, zero-terminated
//   uint32_t Length() const, Capacity() const
//   bool operator==(const ZnCString&) const
// Writing operations (each makes the rep private first, then rewrites the
// terminator):
//   char* WritableData()                         null while there is no area
//   void Append(const void* p, uint32_t n), Append(const ZnCString&), Append(char)
//   void SetLength(uint32_t n)                   new bytes are unspecified
//   void Insert(uint32_t position, uint32_t n, const void* source)
//   void Remove(uint32_t position, uint32_t n)
//   void PreAllocate(uint32_t n)                 n >= Length()
// Positions and counts are not checked; callers keep them in range.

#include <cstdint>

#include "foundation/ZnAtomRegistry.h"
#include "foundation/ZnByteBuffer.h"

class ZnUniString;

class ZnCStringRep {
 public:
  uint32_t refs = 1;
  uint32_t length = 0;  // not counting the terminator
  uint32_t capacity = 0;
  char* data = nullptr;

  // Sets the length to n and grows the area; the caller writes the terminator.
  void _extend(uint32_t n);
  // Every change of length goes through here and rewrites the terminator.
  void SetLength(uint32_t m);
  void Insert(uint32_t position, uint32_t n, const void* source);
  void Remove(uint32_t position, uint32_t n);
  void PreAllocate(uint32_t n);
  void _delme();

  // One byte more than the byte buffer grows, for the terminator.
  static uint32_t GrownCapacity(uint32_t n) { return (n + 17 + n / 6) & ~uint32_t{15}; }
};

class ZnCString {
 public:
  ZnCString() = default;
  ZnCString(const char* text);
  ZnCString(const void* source, uint32_t n);
  ZnCString(const ZnCString& other) : rep_(other.rep_) {
    if (rep_ != nullptr) ++rep_->refs;
  }
  ZnCString(ZnCString&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  ZnCString& operator=(const ZnCString& other) {
    if (rep_ == other.rep_) return *this;
    if (other.rep_ != nullptr) ++other.rep_->refs;
    Release();
    rep_ = other.rep_;
    return *this;
  }
  ZnCString& operator=(ZnCString&& other) noexcept {
    if (this == &other) return *this;
    Release();
    rep_ = other.rep_;
    other.rep_ = nullptr;
    return *this;
  }
  ~ZnCString() { Release(); }

  const char* Data() const { return rep_ != nullptr && rep_->data != nullptr ? rep_->data : &kEmpty; }
  uint32_t Length() const { return rep_ != nullptr ? rep_->length : 0; }
  uint32_t Capacity() const { return rep_ != nullptr ? rep_->capacity : 0; }
  bool operator==(const ZnCString& other) const;

  char* WritableData() {
    MakePrivate();
    return rep_->data;
  }
  void Append(const void* source, uint32_t n);
  void Append(const ZnCString& other);
  void Append(char c) { Append(&c, 1); }
  void SetLength(uint32_t n) {
    MakePrivate();
    rep_->SetLength(n);
  }
  void Insert(uint32_t position, uint32_t n, const void* source) {
    MakePrivate();
    rep_->Insert(position, n, source);
  }
  void Remove(uint32_t position, uint32_t n) {
    MakePrivate();
    rep_->Remove(position, n);
  }
  void PreAllocate(uint32_t n) {
    MakePrivate();
    rep_->PreAllocate(n);
  }

 private:
  static constexpr char kEmpty = 0;

  void MakePrivate() {
    if (rep_ == nullptr || rep_->refs != 1) _unique();
  }
  void _unique();
  void Release() {
    if (rep_ != nullptr && --rep_->refs == 0) rep_->_delme();
    rep_ = nullptr;
  }

  ZnCStringRep* rep_ = nullptr;
};

// Numbers for names given as C strings, keyed by their bytes (without the
// terminator) and matched byte for byte.
class ZnCStringRegistry : public ZnAtomRegistry<ZnByteBuffer> {
 public:
  ZnCStringRegistry(unsigned int nextNumber, unsigned int notFound)
      : ZnAtomRegistry<ZnByteBuffer>(nextNumber, notFound) {}

  // A name that is already registered keeps its first number.
  void Set(const char* name, unsigned int number);
  // An unknown name gets the next number when create is true, and otherwise
  // yields the registry's invalid value.
  unsigned int Get(const char* name, bool create);
  // The name registered with number, read as US-ASCII; name is left alone
  // and the result is false when no name has that number.
  bool WhatIs(unsigned int number, ZnUniString& name);
};
