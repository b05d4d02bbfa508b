/*
 * Converts integers to and from byte buffers by shifting, so results do not depend on the host's
 * byte order, and adds two simple byte scans.
 */
#include "system/ZnEncBasics.h"

namespace {

// Supplies the zero for positions past the end, so the converters need no length check of their
// own.
unsigned char ByteAt(const ZnByteBuffer& b, uint32_t i) { return i < b.Length() ? b.Data()[i] : 0; }

}  // namespace

ZnByteBuffer ZnEncBasics::ConvertU32ToB_Big(unsigned int v) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                  static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return ZnByteBuffer(bytes, 4);
}

ZnByteBuffer ZnEncBasics::ConvertU32ToB_Little(unsigned int v) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return ZnByteBuffer(bytes, 4);
}

// Bytes 12 34 (hex) alone give 0x12340000 here, but 0x00003412 in the little-endian version. Bytes
// after the fourth are ignored.
unsigned int ZnEncBasics::ConvertBToU32_Big(const ZnByteBuffer& b) {
  unsigned int v = 0;
  for (uint32_t i = 0; i < 4; ++i) v = (v << 8) | ByteAt(b, i);
  return v;
}

unsigned int ZnEncBasics::ConvertBToU32_Little(const ZnByteBuffer& b) {
  unsigned int v = 0;
  // Runs from 3 down to 0; testing before the decrement keeps the unsigned index from wrapping
  // inside the body.
  for (uint32_t i = 4; i-- > 0;) v = (v << 8) | ByteAt(b, i);
  return v;
}

uint64_t ZnEncBasics::ConvertBToU64_Big(const ZnByteBuffer& b) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < 8; ++i) v = (v << 8) | ByteAt(b, i);
  return v;
}

ZnByteBuffer ZnEncBasics::ExtractOddsEvens(const ZnByteBuffer& b, bool odd) {
  ZnByteBuffer out;
  for (uint32_t i = odd ? 1 : 0; i < b.Length(); i += 2) out.Append(b.Data()[i]);
  return out;
}

unsigned int ZnEncBasics::FindTheChar(const ZnByteBuffer& b, const unsigned char* c) {
  for (uint32_t i = 0; i < b.Length(); ++i) {
    if (b.Data()[i] == *c) return i;
  }
  return 0xFFFFFFFF;
}
