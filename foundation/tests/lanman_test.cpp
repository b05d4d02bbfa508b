/*
 * Checks the growing byte block ZnTrans2Buffer and FillInOffsets, which appends a table of strings
 * behind fixed records and writes each string's position into a pointer field of those records.
 * Strings and field offsets come in two parallel lists. The tests fill the block first, then run
 * FillInOffsets, and compare the whole block byte by byte.
 */
#include "foundation/ZnLanManStrings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lanman_test {

using Bytes = std::vector<unsigned char>;

// Widens each byte to one character without decoding, so it suits plain ASCII literals.
ZnUniString U(const std::string& s) {
  ZnUniString u;
  for (unsigned char c : s) u.Append(static_cast<uint16_t>(c));
  return u;
}

// The empty case is answered separately because Data() is null then.
Bytes Contents(const ZnTrans2Buffer& b) { return b.Length() == 0 ? Bytes() : Bytes(b.Data(), b.Data() + b.Length()); }

// A reply data block of n placeholder bytes.
ZnTrans2Buffer Records(uint32_t n) {
  ZnTrans2Buffer b;
  // Filler of 0xFF makes an overwritten pointer field stand out, since the small positions used
  // here leave zeros in its upper bytes.
  Bytes fill(n, 0xFF);
  EXPECT_TRUE(b.Append(fill.data(), n));
  return b;
}

TEST(Trans2Buffer, AppendsLittleEndianAndOwnsItsBlock) {
  ZnTrans2Buffer b;
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_TRUE(b.Append("", 0));
  EXPECT_EQ(b.Data(), nullptr);  // nothing appended, nothing allocated
  EXPECT_TRUE(b.AppendUint16(0x1234));
  EXPECT_TRUE(b.AppendUint32(0xA1B2C3D4));
  EXPECT_TRUE(b.Append("xy", 2));
  EXPECT_EQ(Contents(b), (Bytes{0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 'x', 'y'}));
  EXPECT_TRUE(b.PutUint32(4, 0x01020304));
  // Four bytes from offset 5 would end at 9, past the 8 present. For 0xFFFFFFFE the end wraps
  // round to 2 in 32 bits, so a check on the plain sum would let it through.
  EXPECT_FALSE(b.PutUint32(5, 0));
  EXPECT_FALSE(b.PutUint32(0xFFFFFFFE, 0));
  EXPECT_EQ(Contents(b), (Bytes{0x34, 0x12, 0xD4, 0xC3, 0x04, 0x03, 0x02, 0x01}));

  ZnTrans2Buffer moved = std::move(b);
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(moved.Length(), 8u);
  moved.Clear();
  EXPECT_EQ(moved.Data(), nullptr);
  EXPECT_EQ(moved.Length(), 0u);
}

TEST(FillInOffsets, LaysOutStringsAndPatchesPointers) {
  struct Case {
    unsigned int encoding;
    Bytes table;
    // Where the second string starts: 20 bytes of records plus AB and its terminator, 3 bytes in
    // the one-byte forms (23) and 6 in the two-byte forms (26).
    uint32_t second;
  } cases[] = {
      {30, {'A', 'B', 0, 'C', 0}, 23},
      {44, {'A', 0, 'B', 0, 0, 0, 'C', 0, 0, 0}, 26},
      {43, {0, 'A', 0, 'B', 0, 0, 0, 'C', 0, 0}, 26},
      {46, {'A', 'B', 0, 'C', 0}, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    ZnTrans2Buffer buffer = Records(20);
    ZnDList<ZnUniString> strings(5);
    ZnDList<unsigned int> offsets(5);
    strings.Insert(U("AB"));
    strings.Insert(U("C"));
    offsets.Insert(0);
    offsets.Insert(10);
    FillInOffsets(buffer, strings, offsets, c.encoding);
    Bytes expected(20, 0xFF);
    expected[0] = 20;
    expected[1] = expected[2] = expected[3] = 0;
    expected[10] = static_cast<unsigned char>(c.second);
    expected[11] = expected[12] = expected[13] = 0;
    for (unsigned char b : c.table) expected.push_back(b);
    EXPECT_EQ(Contents(buffer), expected);
  }
}

TEST(FillInOffsets, WalksTheListsInStep) {
  ZnDList<ZnUniString> strings(5);
  ZnDList<unsigned int> offsets(5);

  ZnTrans2Buffer none = Records(8);
  offsets.Insert(0);
  FillInOffsets(none, strings, offsets, 30);  // no strings: nothing at all
  EXPECT_EQ(Contents(none), Bytes(8, 0xFF));

  ZnTrans2Buffer extraOffset = Records(8);
  strings.Insert(U("x"));
  offsets.Insert(4);
  FillInOffsets(extraOffset, strings, offsets, 30);
  // The first field gets 8, the old length of the block; the second has no string and keeps its
  // filler.
  EXPECT_EQ(Contents(extraOffset), (Bytes{8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'x', 0}));

  ZnTrans2Buffer extraString = Records(4);
  ZnDList<unsigned int> one(5);
  one.Insert(0);
  // The list now holds x and y against a single offset, so y must not even be appended.
  strings.Insert(U("y"));
  FillInOffsets(extraString, strings, one, 30);
  EXPECT_EQ(Contents(extraString), (Bytes{4, 0, 0, 0, 'x', 0}));
}

// A pointer field outside the block is not written (the sanitizer watches).
TEST(FillInOffsets, OffsetOutsideTheBlockIsSkipped) {
  ZnTrans2Buffer buffer = Records(4);
  ZnDList<ZnUniString> strings(5);
  ZnDList<unsigned int> offsets(5);
  strings.Insert(U("a"));
  strings.Insert(U(""));
  offsets.Insert(0xFFFFFFFE);
  offsets.Insert(5);  // the block is 6 bytes when this one is written
  FillInOffsets(buffer, strings, offsets, 30);
  // Both fields are skipped, yet both strings are appended, the empty one as a lone terminator.
  EXPECT_EQ(Contents(buffer), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 0}));
}

}  // namespace lanman_test
