#include "msrpc/ZnNDRStrings.h"

ZnByteBuffer zn_ndr::Utf16(const ZnUniString& text) { return text.AsEncoding(kUTF16LE, 0); }

ZnUniString zn_ndr::FromUtf16(const unsigned char* bytes, uint32_t length) {
  if (length == 0) return ZnUniString();
  return ZnUniString::CreateFrom(bytes, length, kUTF16LE, 0);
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
