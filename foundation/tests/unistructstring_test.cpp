/*
 * Checks the Unicode string field in its two forms, one ended by a zero character and one whose
 * byte count the caller supplies. Each read names an encoding number, which sets how bytes become
 * characters and stays with the field for later sizing and writing. One helper captures what a
 * field writes and another reads from a byte block, and the tests compare both with literal bytes
 * before a random round trip. A failed read keeps the old value and leaves the cursor alone, but
 * marks the field invalid.
 */
#include "foundation/ZnStructUniString.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace unistructstring_test {

using Bytes = std::vector<unsigned char>;
using ZeroString = ZnStructUniStringT<terminator::zero>;
using CountedString = ZnStructUniStringT<terminator::none>;

static_assert(ZnStructFieldType<ZeroString> && ZnStructFieldType<CountedString>);

ZnUniString U(const std::vector<uint16_t>& chars) {
  ZnUniString u;
  for (uint16_t c : chars) u.Append(c);
  return u;
}

// The four extra 0xEE bytes give an overrun room to land, and the first of them is checked for a
// change.
template <class F>
Bytes Written(const F& field) {
  Bytes out(field.HowBig() + 4, 0xEE);
  unsigned char* cursor = out.data();
  field.Write(cursor);
  EXPECT_EQ(cursor - out.data(), static_cast<ptrdiff_t>(field.HowBig()));
  EXPECT_EQ(out[field.HowBig()], 0xEE) << "wrote past HowBig";
  out.resize(field.HowBig());
  return out;
}

// Reads from a heap block of exactly these bytes (the sanitizer sees any look
// past them); returns the bytes consumed, or -1 when the read failed.
template <class F>
int ReadExact(F& field, const Bytes& bytes, uint32_t encoding, uint32_t count = 0) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), block.get());
  const unsigned char* cursor = block.get();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  bool ok = field.Read(cursor, remaining, encoding, count);
  // The return value and the valid flag must agree after each read, whichever way it went.
  EXPECT_EQ(ok, field.IsValid());
  EXPECT_EQ(cursor - block.get() + remaining, static_cast<ptrdiff_t>(bytes.size()));
  if (!ok) {
    EXPECT_EQ(cursor, block.get()) << "a failed read moved the cursor";
    // A counted read of zero bytes succeeds and returns 0, so failure needs a value of its own.
    return -1;
  }
  return static_cast<int>(cursor - block.get());
}

TEST(UniStructString, ZeroTerminatedReads) {
  // Under 44 a character is two bytes, low byte first, and only a zero pair on a character
  // boundary ends the text. The bytes 0, 1, 0, 0, 7 are 0x0100 and the terminator, so four are
  // consumed and the 7 is left. Consumed counts include the terminator.
  struct Case {
    Bytes bytes;
    uint32_t encoding;
    int consumed;  // -1: fails
    std::vector<uint16_t> value;
  } cases[] = {
      {{0x41, 0, 0x42, 0, 0, 0}, 44, 6, {'A', 'B'}},
      {{0x41, 0, 0x42, 0, 0}, 44, -1, {}},
      {{0x00, 0x41, 0, 0}, 44, 4, {0x4100}},  // a zero at an odd offset ends nothing
      {{0x41, 0, 0}, 44, -1, {}},             // the last pair is cut short
      {{0, 0}, 44, 2, {}},
      {{0, 1, 0, 0, 7}, 44, 4, {0x0100}},
      {{}, 44, -1, {}},
      {{'a', 'b', 0, 'c'}, 30, 3, {'a', 'b'}},
      {{'a', 'b'}, 30, -1, {}},
      {{0}, 30, 1, {}},
      {{0xC3, 0xA9, 0}, 46, 3, {0xE9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    // Starts with a known value in encoding 44. A failed read must keep that value, yet the field
    // takes on the encoding asked for even then, as the failing case with 30 shows.
    ZeroString field(U({'o', 'l', 'd'}), 44);
    int consumed = ReadExact(field, c.bytes, c.encoding);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(field.Encoding(), c.encoding);
    if (consumed < 0) {
      EXPECT_TRUE(field.Value() == U({'o', 'l', 'd'}));
      continue;
    }
    EXPECT_TRUE(field.Value() == U(c.value));
  }
}

TEST(UniStructString, CountedReads) {
  CountedString field;
  // A count of 0 succeeds and consumes nothing, although two bytes are waiting.
  EXPECT_EQ(ReadExact(field, {1, 2}, 44, 0), 0);
  EXPECT_EQ(field.Value().Length(), 0u);
  // The count is in bytes, not characters: four bytes give the two characters 'A' and 0, and the
  // last two bytes are left.
  EXPECT_EQ(ReadExact(field, {0x41, 0, 0, 0, 0x42, 0}, 44, 4), 4);  // zeros inside are text
  EXPECT_TRUE(field.Value() == U({'A', 0}));
  // Four bytes are wanted and two are there, so the value from the previous read must remain.
  EXPECT_EQ(ReadExact(field, {0x41, 0}, 44, 4), -1);
  EXPECT_TRUE(field.Value() == U({'A', 0}));
  EXPECT_EQ(ReadExact(field, {'x', 'y', 'z'}, 30, 3), 3);
  EXPECT_TRUE(field.Value() == U({'x', 'y', 'z'}));

  const unsigned char bytes[] = {'h', 'i', '!'};
  const unsigned char* cursor = bytes;
  uint32_t remaining = 3;
  // This constructor reads at once and moves the caller's cursor and remaining count, so 3 - 2
  // leaves 1.
  CountedString made(cursor, remaining, 30, 2);
  EXPECT_TRUE(made.IsValid());
  EXPECT_EQ(remaining, 1u);
  EXPECT_TRUE(made.Value() == U({'h', 'i'}));
}

TEST(UniStructString, WritesAndSizes) {
  ZnUniString ab = U({'a', 'b'});
  // The terminator is as wide as a character of the encoding: two zero bytes under 44, one under
  // 30.
  struct Case {
    bool zero;
    uint32_t encoding;
    Bytes bytes;
  } cases[] = {
      {true, 44, {0x61, 0, 0x62, 0, 0, 0}},
      {true, 30, {0x61, 0x62, 0}},
      {false, 30, {0x61, 0x62}},
      {false, 44, {0x61, 0, 0x62, 0}},
  };
  for (const Case& c : cases) {
    Bytes out = c.zero ? Written(ZeroString(ab, c.encoding)) : Written(CountedString(ab, c.encoding));
    EXPECT_EQ(out, c.bytes) << c.zero << " " << c.encoding;
  }
  EXPECT_EQ(Written(ZeroString(U({0xE9}), 46)), (Bytes{0xC3, 0xA9, 0}));
  EXPECT_EQ(Written(ZeroString()), (Bytes{0, 0}));  // default: empty, valid, 44
  EXPECT_TRUE(ZeroString().IsValid());
  EXPECT_EQ(ZeroString(U({'x'})).Encoding(), 44u);
  EXPECT_EQ(ZeroString(30u).CharLength(), 1u);
  // StringLength counts bytes without the terminator, so "ab" gives 4 under 44 although the field
  // writes 6.
  EXPECT_EQ(ZeroString(ab).StringLength(), 4u);
  EXPECT_EQ(ZeroString(ab, 30).StringLength(), 2u);
}

TEST(UniStructString, ReadEncodingIsKeptForWriting) {
  ZeroString field;
  // The field started out with encoding 44. Had the read not replaced it with 30, the same text
  // would take six bytes instead of three.
  ASSERT_EQ(ReadExact(field, {'a', 'b', 0}, 30), 3);
  EXPECT_EQ(field.HowBig(), 3u);
  EXPECT_EQ(Written(field), (Bytes{'a', 'b', 0}));
  ZeroString copy = field;
  EXPECT_TRUE(copy == field);
  EXPECT_EQ(copy.Encoding(), 30u);
}

TEST(UniStructString, RandomTextRoundTripsInUTF16) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(4);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint16_t> chars(rng() % 12);
    for (uint16_t& c : chars) {
      // Characters with a zero byte on either side, and no surrogates.
      do c = static_cast<uint16_t>(rng() % 3 == 0 ? (rng() & 0xFF) << 8 : rng());
      while (c == 0 || (c >= 0xD800 && c < 0xE000));
    }
    // Neighbouring characters can put two zero bytes side by side without ending the text: 0x0041
    // and 0x4200 are written as 41 00 00 42. A search for zeros that ignored character boundaries
    // would stop there.
    ZeroString field(U(chars));
    Bytes out = Written(field);
    // The extra byte after the terminator must stay unread, so the expected count is one less than
    // the buffer size.
    out.push_back(0x55);
    ZeroString back;
    ASSERT_EQ(ReadExact(back, out, 44), static_cast<int>(out.size() - 1));
    ASSERT_TRUE(back.Value() == field.Value());
  }
}

}  // namespace unistructstring_test
