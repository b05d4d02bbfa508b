#include "foundation/ZnCheckSum.h"

#include <array>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"

namespace {

// Entry i: i in the top byte, shifted through eight steps of 0x04C11DB7.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Step(uint32_t crc, uint8_t b) { return (crc << 8) ^ kTable[(crc >> 24) ^ b]; }

// The length goes in after the data, least significant byte first, until
// nothing of it is left.
uint32_t TakeLength(uint32_t crc, uint32_t length) {
  for (; length != 0; length >>= 8) crc = Step(crc, static_cast<uint8_t>(length & 0xFF));
  return crc;
}

}  // namespace

uint32_t ZnCheckSum::Sum(const ZnByteBuffer& bytes) {
  uint32_t crc = 0;
  const unsigned char* p = bytes.Data();
  uint32_t n = bytes.Length();
  for (uint32_t i = 0; i < n; ++i) crc = Step(crc, p[i]);
  return TakeLength(crc, n);
}

namespace {

// Each character goes in as its low byte, then its high byte; 0, 1 and 2 are
// kept for no name, "." and "..".
uint32_t SumString(const ZnUniString& text, bool caseless) {
  uint32_t n = text.Length();
  if (n >= 1 && n <= 2 && text.CharAt(0) == '.' && text.CharAt(n - 1) == '.') return n;
  uint32_t crc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t c = text.CharAt(i);
    if (caseless) c = ZnUniString::Lower(c);
    crc = Step(crc, static_cast<uint8_t>(c & 0xFF));
    crc = Step(crc, static_cast<uint8_t>(c >> 8));
  }
  crc = TakeLength(crc, n);
  return crc <= 2 ? crc + 3 : crc;
}

}  // namespace

uint32_t ZnCheckSum::Sum(const ZnUniString& text) { return SumString(text, false); }

uint32_t ZnCheckSum::SumCaseless(const ZnUniString& text) { return SumString(text, true); }
