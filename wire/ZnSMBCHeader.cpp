/*
 * Splits a received SMB message into header, parameter words and byte area, and rebuilds a packed
 * image from those parts. Read fills the parts without touching the image; Where and HowBig call
 * Pack first whenever dirty_ is set, as it is on a new object.
 */
#include "wire/ZnSMBCHeader.h"

#include <cstring>

#include "foundation/ZnEndian.h"

ZnSMBCDecode::ZnSMBCDecode(const ZnPacket& block) {
  const unsigned char* cursor = block.data.Data();
  uint32_t remaining = block.data.Length();
  Read(cursor, remaining);
}

uint32_t ZnSMBCDecode::Read(const unsigned char*& cursor, uint32_t& remaining) {
  // Cleared first so that any early return leaves the message invalid, though parts already read
  // keep their new contents.
  valid_ = 0;
  if (header_.Read(cursor, remaining) == 0) return 0;
  if (remaining < 1) return 0;
  wordcount_ = *cursor++;
  --remaining;
  if (words_.Read(cursor, remaining, 2 * uint32_t{wordcount_}) == 0) return 0;
  if (remaining < 2) return 0;
  bytecount_ = ZnLoad<uint16_t>(cursor);
  cursor += 2;
  remaining -= 2;
  if (data_.Read(cursor, remaining, bytecount_) == 0) return 0;
  valid_ = 1;
  return 1;
}

void ZnSMBCDecode::Pack() {
  dirty_ = 0;
  const uint32_t headerSize = header_.HowBig();
  // The count is in 16-bit words, so an odd last byte is dropped: 5 bytes give wordsSize 4 and
  // wordcount_ 2.
  const uint32_t wordsSize = words_.HowBig() & ~uint32_t{1};
  const uint32_t dataSize = data_.HowBig();
  wordcount_ = static_cast<uint8_t>(wordsSize / 2);
  bytecount_ = static_cast<uint16_t>(dataSize);
  const uint32_t size = headerSize + 1 + wordsSize + 2 + dataSize;
  ZnPacket::data.SetLength(size);
  unsigned char* p = ZnPacket::data.WritableData();
  if (headerSize != 0) std::memcpy(p, header_.Where(), headerSize);
  p += headerSize;
  *p++ = wordcount_;
  if (wordsSize != 0) std::memcpy(p, words_.data.Data(), wordsSize);
  p += wordsSize;
  ZnStore(p, bytecount_);
  p += 2;
  if (dataSize != 0) std::memcpy(p, data_.data.Data(), dataSize);
}

unsigned char* ZnSMBCDecode::Where() {
  if (dirty_ != 0) Pack();
  if (ZnPacket::data.Data() == nullptr) return nullptr;
  return ZnPacket::data.WritableData();
}

uint32_t ZnSMBCDecode::HowBig() {
  if (dirty_ != 0) Pack();
  return ZnPacket::data.Length();
}

// Compares the parts, not the packed images, so valid_ and dirty_ play no role.
bool ZnSMBCDecode::operator==(const ZnSMBCDecode& other) const {
  return header_ == other.header_ && wordcount_ == other.wordcount_ && words_.data == other.words_.data &&
         bytecount_ == other.bytecount_ && data_.data == other.data_.data;
}
