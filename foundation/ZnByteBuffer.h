#pragma once
// A run of bytes passed by value: a handle to a shared, reference-counted
// block that is copied on the first write through a shared handle.
//
// Public interface of ZnByteBuffer:
//   ZnByteBuffer()                               empty buffer, no rep
//   ZnByteBuffer(const void* p, uint32_t n)      private copy of n bytes
//   copy / move / assignment / destruction       share, never copy bytes
//   const unsigned char* Data() const            null when there is no area
//   uint32_t Length() const, Capacity() const    0 when there is no rep
//   bool operator==(const ZnByteBuffer&) const   (and != by rewriting)
//   uint32_t HashValue() const                   h = h * 9 + byte
// Writing operations (each makes the rep private first):
//   unsigned char* WritableData()
//   void Append(const void* p, uint32_t n)
//   void Append(const ZnByteBuffer& other)
//   void Append(unsigned char b)
//   void SetLength(uint32_t n)                   new bytes are unspecified
//   void Insert(uint32_t position, uint32_t n, const void* source)
//   void Remove(uint32_t position, uint32_t n)
//   void PreAllocate(uint32_t n)                 n >= Length()
// Free function for hashed containers: uint32_t HashValue(const ZnByteBuffer&).
// Positions and counts are not checked; callers keep them in range.

#include <cstdint>

class ZnByteBufferRep {
 public:
  uint32_t refs = 1;
  uint32_t length = 0;
  uint32_t capacity = 0;
  unsigned char* data = nullptr;

  // Sets the length to n and grows the area; called when n >= capacity.
  void _extend(uint32_t n);
  // Slow path of appending one byte once the area is full.
  void _append(unsigned char b);
  void Insert(uint32_t position, uint32_t n, const void* source);
  void Remove(uint32_t position, uint32_t n);
  void PreAllocate(uint32_t n);
  // Frees the area and the rep itself.
  void _delme();
  // Sets the length, growing the area when n reaches the capacity.
  void SetLength(uint32_t n) {
    if (n >= capacity) {
      _extend(n);
      return;
    }
    length = n;
  }

  // Capacity that _extend(n) gives: (n + 16 + n / 6) rounded down to 16.
  static uint32_t GrownCapacity(uint32_t n) { return (n + 16 + n / 6) & ~uint32_t{15}; }
};

class ZnByteBuffer {
 public:
  ZnByteBuffer() = default;
  ZnByteBuffer(const void* source, uint32_t n);
  ZnByteBuffer(const ZnByteBuffer& other) : rep_(other.rep_) {
    if (rep_ != nullptr) ++rep_->refs;
  }
  ZnByteBuffer(ZnByteBuffer&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  ZnByteBuffer& operator=(const ZnByteBuffer& other) {
    if (rep_ == other.rep_) return *this;
    if (other.rep_ != nullptr) ++other.rep_->refs;
    Release();
    rep_ = other.rep_;
    return *this;
  }
  ZnByteBuffer& operator=(ZnByteBuffer&& other) noexcept {
    if (this == &other) return *this;
    Release();
    rep_ = other.rep_;
    other.rep_ = nullptr;
    return *this;
  }
  ~ZnByteBuffer() { Release(); }

  const unsigned char* Data() const { return rep_ != nullptr ? rep_->data : nullptr; }
  uint32_t Length() const { return rep_ != nullptr ? rep_->length : 0; }
  uint32_t Capacity() const { return rep_ != nullptr ? rep_->capacity : 0; }

  bool operator==(const ZnByteBuffer& other) const { return Length() == other.Length() && _equal(other); }
  // Compares this buffer's length in bytes; lengths must already be equal.
  bool _equal(const ZnByteBuffer& other) const;
  uint32_t HashValue() const;

  unsigned char* WritableData() {
    MakePrivate();
    return rep_->data;
  }
  void Append(const void* source, uint32_t n);
  void Append(const ZnByteBuffer& other);
  void Append(unsigned char b) {
    MakePrivate();
    if (rep_->length < rep_->capacity) {
      rep_->data[rep_->length++] = b;
      return;
    }
    rep_->_append(b);
  }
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
  void MakePrivate() {
    if (rep_ == nullptr || rep_->refs != 1) _unique();
  }
  // Gives this handle a rep of its own (new, or a copy of the shared one).
  void _unique();
  void Release() {
    if (rep_ != nullptr && --rep_->refs == 0) rep_->_delme();
    rep_ = nullptr;
  }

  ZnByteBufferRep* rep_ = nullptr;
};

inline uint32_t HashValue(const ZnByteBuffer& b) { return b.HashValue(); }
