#pragma once
// The system's string: 16-bit characters in host order, shared with copy on
// write through a ZnByteBuffer, converted to bytes only at the edges.

#include <cstdint>
#include <cstring>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnEncodingNumbers.h"

template <class T>
class ZnDList;

class ZnUniString {
 public:
  ZnUniString() = default;

  uint32_t Length() const { return buf_.Length() / 2; }
  // i must be below Length(); not checked.
  uint16_t CharAt(uint32_t i) const {
    uint16_t c;
    std::memcpy(&c, buf_.Data() + 2 * static_cast<size_t>(i), 2);
    return c;
  }
  void Set(uint32_t i, uint16_t c) { std::memcpy(buf_.WritableData() + 2 * static_cast<size_t>(i), &c, 2); }
  // Longer lengths leave the new characters unspecified.
  void Truncate(uint32_t n) {
    if (n == Length()) return;
    buf_.SetLength(2 * n);
  }
  void Pad(uint32_t n, uint16_t c);
  void Remove(uint32_t position, uint32_t count) { buf_.Remove(2 * position, 2 * count); }
  void Insert(uint32_t position, const ZnUniString& other);
  // Appends one character; the converters grow their results this way.
  void Append(uint16_t c) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&c);
    buf_.Append(p[0]);
    buf_.Append(p[1]);
  }
  // Reserves room for n characters; n must not be below Length().
  void PreAllocate(uint32_t n) { buf_.PreAllocate(2 * n); }

  ZnUniString operator+(const ZnUniString& other) const;
  // count 0xFFFFFFFF takes everything from start to the end.
  ZnUniString SubString(uint32_t start, uint32_t count) const;

  bool operator==(const ZnUniString& other) const { return Length() == other.Length() && _equal(other); }
  // Compares this string's characters; lengths must already be equal.
  bool _equal(const ZnUniString& other) const;

  // Searches give a character position, or 0xFFFFFFFF when nothing matches.
  uint32_t SearchFrom(uint32_t start, uint16_t c) const;
  uint32_t SearchFrom(uint32_t start, const ZnUniString& pattern) const;
  // Last occurrence ending at or before end (end <= Length()).
  uint32_t SearchReverseFrom(uint32_t end, const ZnUniString& pattern) const;
  uint32_t SearchFirstNotIn(const ZnUniString& set) const;
  // Replaces every occurrence left to right, never rescanning inserted text.
  // An empty old text replaces nothing.
  int Substitute(const ZnUniString& old, const ZnUniString& replacement);

  static uint16_t Lower(uint16_t c);
  static uint16_t Upper(uint16_t c);
  // A copy with every character through Lower, or through Upper.
  ZnUniString Lowered() const;
  ZnUniString Uppered() const;
  bool MatchCaseless(const ZnUniString& other) const;

  // Leading decimal digits (any Unicode decimal digit block); AsInt32 also
  // takes one leading '-'. No overflow check: the value wraps to the width.
  int32_t AsInt32() const;
  uint32_t AsUint32() const;
  uint16_t AsUint16() const;
  uint64_t AsUint64() const;

  // Defined with the encoding registry.
  ZnUniString(const char* text);
  static ZnUniString CreateFromUnsigned(unsigned int n);
  static ZnUniString CreateFrom(const void* bytes, unsigned int length, unsigned int encoding, unsigned int options);
  static ZnUniString CreateFrom(const ZnByteBuffer& bytes, unsigned int encoding, unsigned int options);
  // The bytes are followed by two zero bytes that the length does not count.
  ZnByteBuffer AsEncoding(unsigned int encoding, unsigned int options) const;
  static bool IsValid(const ZnByteBuffer& bytes, unsigned int encoding, unsigned int options);
  static unsigned int GetEncoding(const char* name);
  static unsigned int GetEncOption(const char* name);
  static const char* GetEncodingName(unsigned int encoding);
  static const char* GetEncodingLocale(unsigned int encoding, char* locale);

 private:
  ZnByteBuffer buf_;
};

// Byte-buffer hash over each character's high byte, then its low byte.
uint32_t HashValue(const ZnUniString& s);
bool ZnCaseLessCompare(const ZnUniString& a, const ZnUniString& b);
// Code-unit order; a proper prefix sorts first.
bool operator<(const ZnUniString& a, const ZnUniString& b);

// Appends the pieces between separators (an empty text appends nothing).
void Split(ZnUniString text, ZnDList<ZnUniString>& pieces, uint16_t separator);
ZnUniString Join(ZnDList<ZnUniString>& pieces, const ZnUniString& separator);
ZnUniString Join(ZnDList<ZnUniString>& pieces, uint16_t separator);
