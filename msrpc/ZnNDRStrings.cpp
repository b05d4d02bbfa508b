#include "msrpc/ZnNDRStrings.h"

// NDR strings are arrays of 16-bit units: copied unit for unit, so that no
// unit (a byte-order mark, a lone surrogate) is read as anything else.
ZnByteBuffer zn_ndr::Utf16(const ZnUniString& text) {
  ZnByteBuffer bytes;
  bytes.PreAllocate(2 * text.Length());
  for (uint32_t i = 0; i < text.Length(); ++i) {
    const uint16_t c = text.CharAt(i);
    bytes.Append(static_cast<unsigned char>(c));
    bytes.Append(static_cast<unsigned char>(c >> 8));
  }
  return bytes;
}

ZnUniString zn_ndr::FromUtf16(const unsigned char* bytes, uint32_t length) {
  ZnUniString text;
  text.PreAllocate(length / 2);
  for (uint32_t i = 0; i + 1 < length; i += 2) text.Append(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
  return text;
}

uint32_t ZnMSRPCByteBuffer::AsUint32(uint32_t offset) const {
  if (offset > data.Length() || data.Length() - offset < 4) return 0;
  const unsigned char* p = data.Data() + offset;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void ZnMSRPCByteBuffer::CreateFrom(uint32_t a, uint32_t b) {
  unsigned char bytes[8];
  for (uint32_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(a >> (8 * i));
    bytes[4 + i] = static_cast<unsigned char>(b >> (8 * i));
  }
  data = ZnByteBuffer(bytes, 8);
  valid = 1;
}
