#pragma once
// The 8-bit string field of wire and dump records: fixed width (N bytes) or
// free length (N = 0), with or without a terminating zero byte, padded with the
// byte M. Bytes travel as they are, with no character-set conversion.

#include <cstdint>
#include <cstring>

#include "foundation/ZnCString.h"
#include "foundation/ZnStructField.h"

template <terminator T, uint32_t N, uint32_t M>
class ZnStructPaddedString {
  static_assert(M <= 0xFF, "the pad is one byte");

 public:
  ZnStructPaddedString() = default;
  ZnStructPaddedString(const ZnCString& value) : value_(value) {}

  const ZnCString& Value() const { return value_; }
  bool IsValid() const { return valid_ != 0; }

  static constexpr uint32_t TermLength() { return T == terminator::zero ? 1 : 0; }
  // The bytes Write produces.
  uint32_t HowBig() const { return N != 0 ? N : value_.Length() + TermLength(); }

  // Never looks at a byte beyond remaining. On success the cursor moves past
  // the field; a failed read moves nothing.
  bool Read(const unsigned char*& cursor, uint32_t& remaining);
  // Writes exactly HowBig() bytes; the caller has made the room.
  void Write(unsigned char*& cursor) const;

  // Fields compare by their bytes.
  bool operator==(const ZnStructPaddedString& other) const { return value_ == other.value_; }

 private:
  ZnCString value_;
  uint32_t valid_ = 1;
};

template <terminator T, uint32_t N, uint32_t M>
bool ZnStructPaddedString<T, N, M>::Read(const unsigned char*& cursor, uint32_t& remaining) {
  uint32_t take = 0;  // bytes consumed
  if constexpr (T == terminator::none && N == 0) {
    value_ = ZnCString(cursor, remaining);
    take = remaining;
  } else if constexpr (T == terminator::none) {
    if (remaining < N) {
      valid_ = 0;
      return false;
    }
    value_ = ZnCString(cursor, N);
    take = N;
  } else if constexpr (N == 0) {
    const void* zero = remaining != 0 ? std::memchr(cursor, 0, remaining) : nullptr;
    if (zero == nullptr) {
      value_ = ZnCString(cursor, remaining);
      valid_ = 0;
      return false;
    }
    uint32_t k = static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - cursor);
    value_ = ZnCString(cursor, k);
    take = k + 1;
  } else {
    // A field cut short by the end of the data takes what is left.
    take = remaining < N ? remaining : N;
    const void* zero = take != 0 ? std::memchr(cursor, 0, take) : nullptr;
    uint32_t k = zero != nullptr ? static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - cursor) : take;
    value_ = ZnCString(cursor, k);
  }
  cursor += take;
  remaining -= take;
  valid_ = 1;
  return true;
}

template <terminator T, uint32_t N, uint32_t M>
void ZnStructPaddedString<T, N, M>::Write(unsigned char*& cursor) const {
  uint32_t length = value_.Length();
  if constexpr (N == 0) {
    if (length != 0) std::memcpy(cursor, value_.Data(), length);
    cursor += length;
    if constexpr (T == terminator::zero) *cursor++ = 0;
  } else {
    // A zero-terminated field always keeps room for its terminator.
    uint32_t room = T == terminator::zero ? N - 1 : N;
    uint32_t copied = length < room ? length : room;
    if (copied != 0) std::memcpy(cursor, value_.Data(), copied);
    std::memset(cursor + copied, T == terminator::zero ? 0 : static_cast<int>(M), N - copied);
    cursor += N;
  }
}
