// Field readers of wire and dump records over arbitrary bytes: byte runs, bit
// fields of both orders, padded 8-bit strings and 16-bit strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/ZnPacket.h"
#include "foundation/ZnStructPaddedString.h"
#include "foundation/ZnStructUniString.h"

namespace {

// Reads one field after another, each into a fresh F, until a read fails, takes nothing or the
// data ends. The limit of 64 bounds the work on long input.
template <class F>
void ReadAll(const uint8_t* data, uint32_t size) {
  const unsigned char* cursor = data;
  uint32_t remaining = size;
  for (int i = 0; i < 64 && remaining != 0; ++i) {
    F field;
    uint32_t before = remaining;
    bool ok = field.Read(cursor, remaining);
    // The cursor and the count must move together: a field that takes 5 of 20 bytes leaves the
    // cursor at data + 5 and remaining at 15.
    if (remaining > before || cursor != data + (size - remaining)) abort();
    if (!ok || remaining == before) break;
  }
}

template <terminator T>
void ReadUni(const uint8_t* data, uint32_t size, uint32_t encoding, uint32_t count) {
  const unsigned char* cursor = data;
  uint32_t remaining = size;
  ZnStructUniStringT<T> field;
  if (field.Read(cursor, remaining, encoding, count)) {
    // The extra byte keeps the request above zero when HowBig() is 0.
    unsigned char* out = static_cast<unsigned char*>(malloc(field.HowBig() + 1));
    unsigned char* w = out;
    field.Write(w);
    if (static_cast<uint32_t>(w - out) != field.HowBig()) abort();
    free(out);
  }
  if (cursor != data + (size - remaining)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1 << 16) return 0;
  const uint8_t selector = data[0];
  uint32_t count = data[1] | data[2] << 8;
  data += 3;
  const uint32_t n = static_cast<uint32_t>(size - 3);

  const unsigned char* cursor = data;
  uint32_t remaining = n;
  ZnPacket packet;
  // count may be larger than n. Whatever this read takes, the next one has no count and must use
  // up all the rest.
  packet.Read(cursor, remaining, count);
  packet.Read(cursor, remaining);
  if (remaining != 0 || cursor != data + n) abort();

  // Bit fields, widths taken from the input, until the data runs out.
  cursor = data;
  remaining = n;
  uint32_t bitpos = 0;
  for (uint32_t i = 0; i < n && remaining != 0; ++i) {
    // With bitpos 0 the width is 1 to 15, with bitpos 10 it is 1 to 5, so a field starting below
    // bit 15 ends at bit 15 at the latest.
    uint32_t width = 1 + data[i] % (15 - bitpos);
    if (selector & 1) {
      ZnPacket::BitGetintel(cursor, bitpos, remaining, width);
    } else {
      ZnPacket::BitGetnetwork(cursor, bitpos, remaining, width);
    }
  }

  ReadAll<ZnStructPaddedString<terminator::zero, 0, 0>>(data, n);
  ReadAll<ZnStructPaddedString<terminator::zero, 16, 0>>(data, n);
  ReadAll<ZnStructPaddedString<terminator::none, 15, 32>>(data, n);
  ReadAll<ZnStructPaddedString<terminator::none, 0, 0>>(data, n);

  static const uint32_t kEncodings[] = {44, 30, 46, 0, 43, 41};
  // Bit 0 of the selector already chose the bit order, so the bits above it choose the encoding:
  // selector 5 gives index 2, encoding 46.
  uint32_t encoding = kEncodings[(selector >> 1) % 6];
  ReadUni<terminator::zero>(data, n, encoding, 0);
  ReadUni<terminator::none>(data, n, encoding, count);
  return 0;
}
