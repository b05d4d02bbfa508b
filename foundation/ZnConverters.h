#pragma once
// The converter routines of every numbered encoding, as the converter table
// lists them; everything else reaches them through ZnUniString and
// ZnCodesetConverter.

#include "foundation/ZnCodesetConverter.h"

class ZnUniString;

// Declares the four routines of one encoding, e.g. ZnCodesetConvertToUTF8.
#define ZN_DECLARE_CONVERTERS(suffix)                                                                                  \
  ZnByteBuffer ZnCodesetConvertTo##suffix(unsigned int encoding, const ZnUniString& text, unsigned int options);       \
  ZnUniString ZnCodesetConvertFrom##suffix(unsigned int encoding, const void* bytes, unsigned int length,              \
                                           unsigned int options);                                                      \
  void ZnCodesetValidateTo##suffix(const ZnUniString& text, ZnCodesetConverter::ValidationInfo& info,                  \
                                   unsigned int encoding, unsigned int options);                                       \
  void ZnCodesetValidateFrom##suffix(const void* bytes, unsigned int length, ZnCodesetConverter::ValidationInfo& info, \
                                     unsigned int encoding, unsigned int options);

// The table-driven single-byte pages: X(encoding number, suffix).
#define ZN_CODE_PAGES(X) \
  X(1, CP037)            \
  X(2, CP1026)           \
  X(3, CP1250)           \
  X(4, CP1251)           \
  X(5, CP1252)           \
  X(6, CP1253)           \
  X(7, CP1254)           \
  X(8, CP1255)           \
  X(9, CP1256)           \
  X(10, CP1257)          \
  X(11, CP1258)          \
  X(12, CP437)           \
  X(13, CP500)           \
  X(14, CP737)           \
  X(15, CP775)           \
  X(16, CP850)           \
  X(17, CP852)           \
  X(18, CP855)           \
  X(19, CP857)           \
  X(20, CP860)           \
  X(21, CP861)           \
  X(22, CP862)           \
  X(23, CP863)           \
  X(24, CP864)           \
  X(25, CP865)           \
  X(26, CP866)           \
  X(27, CP869)           \
  X(28, CP874)           \
  X(29, CP875)           \
  X(31, ISO885914)       \
  X(32, ISO885915)       \
  X(33, ISO88592)        \
  X(34, ISO88593)        \
  X(35, ISO88594)        \
  X(36, ISO88595)        \
  X(37, ISO88596)        \
  X(38, ISO88597)        \
  X(39, ISO88598)        \
  X(40, ISO88599)

ZN_DECLARE_CONVERTERS(UTF8)
ZN_DECLARE_CONVERTERS(Ascii)
ZN_DECLARE_CONVERTERS(ISO88591)
ZN_DECLARE_CONVERTERS(UnicodeMSB)
ZN_DECLARE_CONVERTERS(UnicodeLSB)
ZN_DECLARE_CONVERTERS(UnicodeLocal)
ZN_DECLARE_CONVERTERS(SJIS)
ZN_DECLARE_CONVERTERS(EUC)

#define ZN_DECLARE_PAGE_CONVERTERS(number, suffix) ZN_DECLARE_CONVERTERS(suffix)
ZN_CODE_PAGES(ZN_DECLARE_PAGE_CONVERTERS)
#undef ZN_DECLARE_PAGE_CONVERTERS

// Whether options ask for recovery escapes (kRecoverable).
inline bool ZnRecoverable(unsigned int options) { return (options & ZnCodesetConverter::kRecoverable) != 0; }

// An empty result (ZnByteBuffer or ZnUniString) with room for units, none
// reserved for zero.
template <class Result>
Result ZnReservedResult(unsigned int units) {
  Result r;
  if (units != 0) r.PreAllocate(units);
  return r;
}

// Records an error of the given kind at position.
inline void ZnAddValidationError(ZnCodesetConverter::ValidationInfo& info, unsigned int position, unsigned short value,
                                 unsigned int kind) {
  ZnCodesetConverter::ValidationError e;
  e.position = position;
  e.value = value;
  e.kind = kind;
  info.errors.Insert(e);
}

// Finds key among the n sorted keys and gives the value beside it. low = -1,
// high = n, probe = n / 2; the search gives up when the next probe would
// repeat low. Among equal keys it settles where the probes lead.
template <class K, class V>
bool ZnTableSearch(K key, V& value, const K* keys, const V* values, unsigned int n) {
  int low = -1;
  int high = static_cast<int>(n);
  int probe = high / 2;
  while (probe != high) {
    if (keys[probe] == key) {
      value = values[probe];
      return true;
    }
    if (keys[probe] < key) {
      low = probe;
    } else {
      high = probe;
    }
    probe = (low + high) / 2;
    if (probe == low) return false;
  }
  return false;
}

// Appends byte b of an encoded character; with recovery a recovery
// character is doubled.
inline void ZnAppendEncodedByte(ZnByteBuffer& out, unsigned char b, bool recoverable) {
  out.Append(b);
  if (recoverable && b == ZnCodesetConverter::recoverchar) out.Append(b);
}

// What a recovery character in the input turned out to be.
enum class ZnRecoveryStep { kDoubled, kEscape, kOther };

// Decoding with RECOVERABLE at a recovery byte that is not the last byte:
// consumes it, and the second recovery byte or the four digits that follow
// it. c gets the character they stand for (the recovery character itself for
// kOther, where the next byte is left for the caller).
inline ZnRecoveryStep ZnTakeRecovery(const unsigned char*& cursor, unsigned int& remaining, unsigned char rc,
                                     unsigned short& c) {
  ++cursor;
  --remaining;
  if (*cursor == rc) {
    ++cursor;
    --remaining;
    c = rc;
    return ZnRecoveryStep::kDoubled;
  }
  if (ZnCodesetConverter::Recover(cursor, remaining, c)) return ZnRecoveryStep::kEscape;
  c = rc;
  return ZnRecoveryStep::kOther;
}

// Appends the recovery character and the four digits of c.
inline void ZnAppendRecovery(ZnByteBuffer& out, unsigned short c, unsigned char rc) {
  unsigned char escape[5];
  unsigned int n = 0;
  escape[0] = rc;
  ZnCodesetConverter::MakeRecover(c, escape + 1, n);
  out.Append(escape, 1 + n);
}
