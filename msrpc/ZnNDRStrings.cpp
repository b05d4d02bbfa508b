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

namespace {

// A little-endian word, and the two of an 8-byte block.
class BlockWord : public ZnSMBCRecord<BlockWord> {
 public:
  ZNSMBC_READERS(BlockWord)
  uint32_t value = 0;
  using Layout = ZnSMBCFields<ZnF<&BlockWord::value>>;
};

class BlockWords : public ZnSMBCRecord<BlockWords> {
 public:
  uint32_t first = 0;
  uint32_t second = 0;
  using Layout = ZnSMBCFields<ZnF<&BlockWords::first>, ZnF<&BlockWords::second>>;
};

}  // namespace

uint32_t ZnMSRPCByteBuffer::AsUint32(uint32_t offset) const {
  if (offset > data.Length()) return 0;
  const unsigned char* cursor = data.Data() + offset;
  uint32_t remaining = data.Length() - offset;
  const BlockWord word(cursor, remaining);
  return word.IsValid() ? word.value : 0;
}

void ZnMSRPCByteBuffer::CreateFrom(uint32_t a, uint32_t b) {
  BlockWords words;
  words.first = a;
  words.second = b;
  data = ZnByteBuffer(words.Where(), words.HowBig());
  valid = 1;
}
