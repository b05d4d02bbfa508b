/*
 * Packs NDR strings, SIDs and handles into bytes and reads them back, comparing whole images so
 * that a wrong count, pad or byte order shows at once. Image takes the bytes a record packs to,
 * and ReadAll runs a record's Read over a byte vector and can report what was left unread. Several
 * tests feed the same bytes both ways, so reader and writer are held to one layout.
 */
#include <gtest/gtest.h>

#include <vector>

#include "msrpc/ZnNDRStrings.h"
#include "msrpc/ZnRPCPipe.h"
#include "msrpc/ZnSIDRecords.h"
#include "msrpc/tests/ndr_bytes.h"

namespace ndr_test {

using ndr_bytes::Bytes;
using ndr_bytes::Cat;
using ndr_bytes::Le32;

template <class R>
Bytes Image(R& record) {
  const uint8_t* p = record.Where();
  return Bytes(p, p + record.HowBig());
}

// Read advances the cursor and lowers the count by reference, so left receives what remains
// whether or not the read succeeded. True does not mean the input was used up; a test that cares
// passes left.
template <class R>
bool ReadAll(R& record, const Bytes& bytes, uint32_t* left = nullptr) {
  const unsigned char* cursor = bytes.data();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  const bool ok = record.Read(cursor, remaining) != 0;
  if (left != nullptr) *left = remaining;
  return ok;
}

TEST(NdrStrings, PutInStringPacksCountsCharactersAndPad) {
  struct Case {
    const char* text;
    Bytes image;
  };
  // Counts include the terminator. "abc" makes 4 units, 8 bytes, and needs no pad; "ab" makes 3
  // units, 6 bytes, and gets two zero bytes; the empty string still sends its terminator, count 1,
  // and a pad.
  const Case cases[] = {
      {"abc", Cat({Le32({4, 0, 4}), {'a', 0, 'b', 0, 'c', 0, 0, 0}})},
      {"ab", Cat({Le32({3, 0, 3}), {'a', 0, 'b', 0, 0, 0, 0, 0}})},
      {"", Cat({Le32({1, 0, 1}), {0, 0, 0, 0}})},
  };
  for (const Case& c : cases) {
    NTUnistr2 record;
    ZnRPCPipe::PutInString(ZnUniString(c.text), record);
    EXPECT_EQ(Image(record), c.image) << c.text;
    NTUnistr2 back;
    ASSERT_TRUE(ReadAll(back, c.image)) << c.text;
    EXPECT_EQ(back.string(), ZnUniString(c.text));
    EXPECT_EQ(Image(back), c.image);
  }
  // Here the terminator is counted in the maximum but not sent: "ab" has maximum 3 and actual
  // count 2.
  Unistr2 plain;
  ZnRPCPipe::PutInString(ZnUniString("ab"), plain);
  EXPECT_EQ(Image(plain), Cat({Le32({3, 0, 2}), {'a', 0, 'b', 0}}));
  // Three units end at 6 bytes, so the last two zeros are pad and lie outside the actual count of
  // 3.
  Unistr2 odd;
  ZnRPCPipe::PutInString(ZnUniString("abc"), odd);
  EXPECT_EQ(Image(odd), Cat({Le32({4, 0, 3}), {'a', 0, 'b', 0, 'c', 0, 0, 0}}));
  // With a header the maximum drops to the actual count, and the header holds the length in bytes,
  // 4, twice.
  Unistr2 counted;
  Unihdr header;
  ZnRPCPipe::PutInString(ZnUniString("ab"), counted, header);
  EXPECT_EQ(Image(counted), Cat({Le32({2, 0, 2}), {'a', 0, 'b', 0}}));
  EXPECT_EQ(Image(header), Bytes({4, 0, 4, 0, 2, 0, 0, 0}));
}

TEST(NdrStrings, UnitsTravelUnchanged) {
  // A leading byte-order mark and a lone surrogate are text like any other.
  const Bytes image = Cat({Le32({3, 0, 3}), {0xFE, 0xFF, 0x00, 0xD8, 'x', 0}, {0, 0}});
  Unistr2 string;
  ASSERT_TRUE(ReadAll(string, image));
  EXPECT_EQ(string.string().Length(), 3u);
  EXPECT_EQ(string.string().CharAt(0), 0xFFFE);
  EXPECT_EQ(Image(string), image);
}

TEST(NdrStrings, ReadRefusesWhatTheDataDoesNotHold) {
  NTUnistr2 string;
  EXPECT_FALSE(ReadAll(string, Cat({Le32({2, 1, 2}), {'a', 0, 0, 0}}))) << "offset not 0";
  EXPECT_FALSE(ReadAll(string, Le32({2, 0}))) << "short counts";
  EXPECT_FALSE(ReadAll(string, Cat({Le32({9, 0, 9}), {'a', 0, 0, 0}}))) << "count past the data";
  // 0x80000000 units are 2^32 bytes, which wraps to 0 in 32 bits; a length check made after that
  // multiplication would let it through.
  EXPECT_FALSE(ReadAll(string, Cat({Le32({0xFFFFFFFF, 0, 0x80000000}), {0, 0}}))) << "count that overflows";
  Unistr2 five;
  // Five units take 10 bytes, so the reader wants two more to reach 12 and refuses the string
  // without them.
  const Bytes body = Cat({Le32({5, 0, 5}), Bytes(10, 'x')});
  EXPECT_FALSE(ReadAll(five, body)) << "pad missing after an odd count";
  EXPECT_TRUE(ReadAll(five, Cat({body, {0, 0}})));
  Unihdr2 hdr2;
  EXPECT_TRUE(ReadAll(hdr2, Cat({Bytes(8, 1), Le32({2})})));
  EXPECT_FALSE(ReadAll(hdr2, Cat({Bytes(8, 1), Le32({3})})));
  EXPECT_FALSE(ReadAll(hdr2, Bytes(10, 0)));
}

TEST(NdrStrings, ByteBlockReadsExactlyOrNothing) {
  ZnMSRPCByteBuffer block;
  const Bytes seven(7, 1);
  const unsigned char* cursor = seven.data();
  uint32_t remaining = 7;
  // A refused read must leave cursor and count where they were.
  EXPECT_FALSE(block.Read(cursor, remaining, 8) != 0);
  EXPECT_EQ(cursor, seven.data());
  EXPECT_EQ(remaining, 7u);
  block.CreateFrom(1, 2);
  EXPECT_EQ(Bytes(block.data.Data(), block.data.Data() + 8), Bytes({1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(block.AsUint32(4), 2u);
  // The argument is a byte offset: a word at 6 would need bytes 6 to 9 of a block of 8, so the
  // result is 0.
  EXPECT_EQ(block.AsUint32(6), 0u) << "beyond the block";
}

TEST(NdrSidRecords, SidsTravelByteForByte) {
  const Bytes nt = {1, 0, 0, 0, 0, 0, 0, 5};
  Domsid2 body;
  ASSERT_TRUE(ReadAll(body, nt));
  EXPECT_EQ(body.authority_tail(), 0x0500);
  EXPECT_EQ(Image(body), nt);

  // S-1-5-21-1-2-3 after its pointer; the conformance count differs from
  // the count byte, which governs.
  const Bytes sid = Cat({{0, 0}, Le32({7}), {1, 4, 0, 0, 0, 0, 0, 5}, Le32({21, 1, 2, 3})});
  Domsid domsid;
  ASSERT_TRUE(ReadAll(domsid, sid));
  EXPECT_EQ(domsid.sid_subauths().size(), 4u);
  EXPECT_EQ(domsid.sid_subauths()[3].subauth(), 3u);
  EXPECT_EQ(Image(domsid), sid);
  EXPECT_FALSE(ReadAll(domsid, Bytes(sid.begin(), sid.end() - 4))) << "three of four sub-authorities";

  // Re-reading a SID of 5 sub-authorities from one of 2 leaves 2.
  Domsid2 five;
  ASSERT_TRUE(ReadAll(five, Cat({{1, 5, 0, 0, 0, 0, 0, 5}, Le32({1, 2, 3, 4, 5})})));
  ASSERT_TRUE(ReadAll(five, Cat({{1, 2, 0, 0, 0, 0, 0, 5}, Le32({8, 9})})));
  EXPECT_EQ(five.sid_subauths().size(), 2u);
  // 255 sub-authorities would need 1020 more bytes, and none follow.
  EXPECT_FALSE(ReadAll(five, {1, 255, 0, 0, 0, 0, 0, 5})) << "a count beyond the data";
}

TEST(NdrSidRecords, NamesHandlesAndAttributes) {
  DomainName name;
  uint32_t left = 0;
  // The count word and three units use 10 of the 11 bytes, which leaves the 'x'.
  ASSERT_TRUE(ReadAll(name, Cat({Le32({3}), {'W', 0, 'G', 0, 0, 0, 'x'}}), &left));
  EXPECT_EQ(name.string(), ZnUniString("WG"));
  EXPECT_EQ(left, 1u);
  EXPECT_FALSE(ReadAll(name, Cat({Le32({3}), {'W', 0, 'G', 0}}))) << "no terminator";
  // The units are 0x0057 and 0x4100; the two zero bytes straddle them and end nothing.
  EXPECT_FALSE(ReadAll(name, Cat({Le32({3}), {'W', 0, 0, 0x41}}))) << "the zero pair at an odd offset";

  LsaPolicyHandle handle;
  EXPECT_FALSE(ReadAll(handle, Bytes(19, 0)));
  LsaObjAttribs attributes;
  EXPECT_FALSE(ReadAll(attributes, Bytes(19, 0)));
  const uint8_t four[] = {1, 2, 3, 4};
  // A short value is filled with zeros to the 20 bytes of the handle.
  handle.policyhandle(ZnByteBuffer(four, 4));
  Bytes expected(20, 0);
  for (int i = 0; i < 4; ++i) expected[i] = uint8_t(i + 1);
  EXPECT_EQ(Image(handle), expected);
}

}  // namespace ndr_test
