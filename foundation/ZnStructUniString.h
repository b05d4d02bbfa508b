#pragma once
// The 16-bit string field of wire records: a string with the encoding it
// travels in, counted (its byte length held elsewhere in the record) or
// zero-terminated. Encoding 44 (UTF-16 LE) has two bytes a character and a
// two-byte terminator at an even offset; every other encoding is read as bytes
// ended by one zero byte.

#include <cstdint>

#include "foundation/ZnStructField.h"
#include "foundation/ZnUniString.h"

template <terminator T>
class ZnStructUniStringT {
 public:
  ZnStructUniStringT() = default;
  ZnStructUniStringT(const ZnUniString& value, uint32_t encoding = kUTF16LE) : value_(value), encoding_(encoding) {}
  explicit ZnStructUniStringT(uint32_t encoding) : encoding_(encoding) {}
  ZnStructUniStringT(const unsigned char*& cursor, uint32_t& remaining, uint32_t encoding, uint32_t count) {
    Read(cursor, remaining, encoding, count);
  }

  const ZnUniString& Value() const { return value_; }
  uint32_t Encoding() const { return encoding_; }
  bool IsValid() const { return valid_ != 0; }
  // Bytes a character takes on the wire.
  uint32_t CharLength() const { return encoding_ == kUTF16LE ? 2 : 1; }
  uint32_t StringLength() const { return value_.Length() * CharLength(); }

  // Takes the encoding; count (bytes) is used by the counted form only. A read
  // that fails leaves the value and the cursor as they were.
  bool Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t encoding, uint32_t count);
  // The caller has made HowBig() bytes of room.
  void Write(unsigned char*& cursor) const;
  uint32_t HowBig() const;

  // Fields compare by their text.
  bool operator==(const ZnStructUniStringT& other) const { return value_ == other.value_; }

 private:
  uint32_t TermLength() const { return T == terminator::zero ? CharLength() : 0; }

  ZnUniString value_;
  uint32_t valid_ = 1;
  uint32_t encoding_ = kUTF16LE;
};

extern template class ZnStructUniStringT<terminator::none>;
extern template class ZnStructUniStringT<terminator::zero>;
