/*
 * Copies byte runs between a packet and a cursor, and moves bit fields of either bit order to and
 * from memory. In the bit functions, end is the position just past the field, counted from the
 * start of the current byte; a mask isolates the field, and cursor and bitpos then advance
 * together so that successive calls continue where the last one stopped.
 */
#include "foundation/ZnPacket.h"

#include <cassert>
#include <cstring>

namespace {

// The asserts vanish under NDEBUG, leaving these ranges to the caller.
void CheckBitCursor([[maybe_unused]] uint32_t bitpos, [[maybe_unused]] uint32_t width) {
  assert(bitpos < 8);
  assert(width >= 1 && bitpos + width < 16);
}

// Loads the (up to) two bytes a field spans, zero where the data ends.
void Window(const unsigned char* cursor, uint32_t remaining, uint32_t end, uint32_t& first, uint32_t& second) {
  first = remaining >= 1 ? cursor[0] : 0;
  second = (end >= 9 && remaining >= 2) ? cursor[1] : 0;
}

void Advance(const unsigned char*& cursor, uint32_t& bitpos, uint32_t& remaining, uint32_t end) {
  // bitpos moves on even when no bytes remain, while cursor stays put.
  bitpos = end % 8;
  if (end <= 7 || remaining == 0) return;
  ++cursor;
  --remaining;
}

uint32_t Mask(uint32_t width) { return (uint32_t{1} << width) - 1; }

}  // namespace

uint32_t ZnPacket::Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t n) {
  if (n > remaining) {
    valid = 0;
    return valid;
  }
  data = ZnByteBuffer(cursor, n);
  cursor += n;
  remaining -= n;
  valid = 1;
  return valid;
}

uint32_t ZnPacket::Read(const unsigned char*& cursor, uint32_t& remaining) {
  return Read(cursor, remaining, remaining);
}

void ZnPacket::Write(unsigned char*& cursor) const {
  uint32_t n = data.Length();
  // memcpy needs valid pointers even for zero bytes, and an empty buffer may have none.
  if (n == 0) return;
  std::memcpy(cursor, data.Data(), n);
  cursor += n;
}

uint32_t ZnPacket::BitGetintel(const unsigned char*& cursor, uint32_t& bitpos, uint32_t& remaining, uint32_t width) {
  CheckBitCursor(bitpos, width);
  uint32_t end = bitpos + width;
  uint32_t first = 0, second = 0;
  Window(cursor, remaining, end, first, second);
  // With bitpos 6, width 4 and bytes 0xC0 0x02, the pair forms 0x2C0, and shifting right by 6
  // gives 11.
  uint32_t value = ((first | second << 8) >> bitpos) & Mask(width);
  Advance(cursor, bitpos, remaining, end);
  return value;
}

uint32_t ZnPacket::BitGetnetwork(const unsigned char*& cursor, uint32_t& bitpos, uint32_t& remaining, uint32_t width) {
  CheckBitCursor(bitpos, width);
  uint32_t end = bitpos + width;
  uint32_t first = 0, second = 0;
  Window(cursor, remaining, end, first, second);
  // The same field in bytes 0x02 0xC0 has end 10, so 0x02C0 shifted right by 6 gives 11 again.
  uint32_t value = end <= 8 ? first >> (8 - end) : (first << 8 | second) >> (16 - end);
  value &= Mask(width);
  Advance(cursor, bitpos, remaining, end);
  return value;
}

void ZnPacket::BitSetintel(unsigned char*& cursor, uint32_t& bitpos, uint16_t value, uint32_t width) {
  CheckBitCursor(bitpos, width);
  uint32_t end = bitpos + width;
  uint32_t mask = Mask(width) << bitpos;
  uint32_t bits = uint32_t{value} << bitpos;
  cursor[0] = static_cast<unsigned char>((cursor[0] & ~mask) | (bits & mask));
  // A field ending exactly at bit 8 must not touch the second byte, which may lie past the image.
  if (end >= 9) {
    cursor[1] = static_cast<unsigned char>((cursor[1] & ~(mask >> 8)) | ((bits & mask) >> 8));
  }
  bitpos = end % 8;
  if (end > 7) ++cursor;
}

void ZnPacket::BitSetnetwork(unsigned char*& cursor, uint32_t& bitpos, uint16_t value, uint32_t width) {
  CheckBitCursor(bitpos, width);
  uint32_t end = bitpos + width;
  // Aligns the field in a 16-bit window, high byte first: bitpos 6 and width 4 give shift 6 and
  // mask 0x3C0, two bits in each byte.
  uint32_t shift = 16 - end;
  uint32_t mask = Mask(width) << shift;
  uint32_t bits = uint32_t{value} << shift;
  cursor[0] = static_cast<unsigned char>((cursor[0] & ~(mask >> 8)) | ((bits & mask) >> 8));
  if (end >= 9) {
    cursor[1] = static_cast<unsigned char>((cursor[1] & ~mask) | (bits & mask));
  }
  bitpos = end % 8;
  if (end > 7) ++cursor;
}
