#pragma once
// The growable byte block in which a transaction reply collects its parameters
// or its data: a malloc'ed block (null while nothing was appended) and its
// length. It owns the block and frees it when it goes.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/ZnEndian.h"

class ZnTrans2Buffer {
 public:
  ZnTrans2Buffer() = default;
  ZnTrans2Buffer(const ZnTrans2Buffer&) = delete;
  ZnTrans2Buffer& operator=(const ZnTrans2Buffer&) = delete;
  ZnTrans2Buffer(ZnTrans2Buffer&& other) noexcept : data_(other.data_), length_(other.length_) {
    other.data_ = nullptr;
    other.length_ = 0;
  }
  ZnTrans2Buffer& operator=(ZnTrans2Buffer&& other) noexcept {
    if (this == &other) return *this;
    std::free(data_);
    data_ = other.data_;
    length_ = other.length_;
    other.data_ = nullptr;
    other.length_ = 0;
    return *this;
  }
  ~ZnTrans2Buffer() { std::free(data_); }

  const unsigned char* Data() const { return data_; }
  unsigned char* Data() { return data_; }
  uint32_t Length() const { return length_; }

  // Grows the block by n and copies the bytes to its end. False, with nothing
  // changed, when the length would not fit 32 bits or memory runs out.
  bool Append(const void* bytes, uint32_t n) {
    if (n == 0) return true;
    if (n > UINT32_MAX - length_) return false;
    void* grown = std::realloc(data_, static_cast<size_t>(length_) + n);
    if (grown == nullptr) return false;
    data_ = static_cast<unsigned char*>(grown);
    std::memcpy(data_ + length_, bytes, n);
    length_ += n;
    return true;
  }
  // Values go in least significant byte first.
  bool AppendUint16(uint16_t value) {
    unsigned char b[2];
    ZnStore(b, value);
    return Append(b, 2);
  }
  bool AppendUint32(uint32_t value) {
    unsigned char b[4];
    ZnStore(b, value);
    return Append(b, 4);
  }
  // Overwrites the 4 bytes at position; false when they do not all lie inside.
  bool PutUint32(uint32_t position, uint32_t value) {
    if (length_ < 4 || position > length_ - 4) return false;
    ZnStore(data_ + position, value);
    return true;
  }

  // Frees the block; the buffer is empty again.
  void Clear() {
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
  }

 private:
  unsigned char* data_ = nullptr;
  uint32_t length_ = 0;
};
