#pragma once
// Byte-order conversions between integers and byte buffers, and two small
// byte-string helpers. Missing bytes of a short buffer read as zero.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"

class ZnEncBasics {
 public:
  static ZnByteBuffer ConvertU32ToB_Big(unsigned int v);
  static ZnByteBuffer ConvertU32ToB_Little(unsigned int v);
  static unsigned int ConvertBToU32_Big(const ZnByteBuffer& b);
  static unsigned int ConvertBToU32_Little(const ZnByteBuffer& b);
  static uint64_t ConvertBToU64_Big(const ZnByteBuffer& b);
  // The bytes at odd (1, 3, ...) or even (0, 2, ...) positions, in order.
  static ZnByteBuffer ExtractOddsEvens(const ZnByteBuffer& b, bool odd);
  // Position of the first byte equal to *c, or 0xFFFFFFFF when there is none.
  static unsigned int FindTheChar(const ZnByteBuffer& b, const unsigned char* c);
};
