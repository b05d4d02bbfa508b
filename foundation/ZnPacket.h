#pragma once
// An opaque run of bytes taken from a wire or dump cursor with a length check,
// and the bit-field readers and writers of both byte orders.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"

class ZnPacket {
 public:
  ZnByteBuffer data;
  uint32_t valid = 1;  // 1 after a successful Read, 0 after a failed one

  ZnPacket() = default;

  // Takes exactly n bytes; fails without consuming anything when fewer remain.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t n);
  // Takes every remaining byte; always succeeds.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  bool IsValid() const { return valid != 0; }
  uint32_t HowBig() const { return data.Length(); }
  // Copies the bytes to cursor (the caller has made HowBig() bytes of room).
  void Write(unsigned char*& cursor) const;

  bool operator==(const ZnPacket& other) const { return data == other.data; }

  // Bit fields: Intel order is least significant bit first, network order most
  // significant bit first. bitpos is 0..7 and bitpos + width stays below 16, so
  // a field touches at most two bytes. A field that reaches the end of its byte
  // moves the cursor to the next byte (and lowers remaining when reading).
  // Bytes beyond remaining are never touched: they read as zero bits.
  static uint32_t BitGetintel(const unsigned char*& cursor, uint32_t& bitpos, uint32_t& remaining, uint32_t width);
  static uint32_t BitGetnetwork(const unsigned char*& cursor, uint32_t& bitpos, uint32_t& remaining, uint32_t width);
  static void BitSetintel(unsigned char*& cursor, uint32_t& bitpos, uint16_t value, uint32_t width);
  static void BitSetnetwork(unsigned char*& cursor, uint32_t& bitpos, uint16_t value, uint32_t width);
};
