// Byte-area fields, lock ranges, dialect lists and DOS dates.

#include <gtest/gtest.h>

#include "smb/tests/smb_fixture.h"

namespace records_test {

class RecordsTest : public ::testing::Test {
 protected:
  // A message whose byte area holds `area`, followed by `after` outside the
  // byte count; the cursor and count start at the byte area, skipping `skip`.
  void Load(const Bytes& area, const Bytes& after = {}, bool unicode = false, uint32_t skip = 0) {
    MessageBuilder b(0x08, unicode ? 0x8001 : 0x0001);
    b.Block({}, area);
    b.Raw(after);
    ASSERT_TRUE(request.AssignNewMessage(b.Message()));
    cursor = request.Bytes() + skip;
    remaining = request.ByteCount() - skip;
  }
  std::string Text(const ZnSMBDataBuffer& f) {
    ZnByteBuffer b = f.AsUniString(request).AsEncoding(46, 0);
    return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
  }

  FakeSession session;
  ZnSMBRequest request{session};
  const unsigned char* cursor = nullptr;
  uint32_t remaining = 0;
};

TEST_F(RecordsTest, AsciiStrings) {
  Load({4, 'a', 'b', 0});
  SMB_DataBuffer<4> f(request, cursor, remaining);
  EXPECT_EQ(f.length, 2u);
  EXPECT_EQ(f.format, 4);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(Text(f), "ab");

  // The terminator may lie just behind the byte count.
  Load({4, 'a', 'b'}, {0});
  SMB_DataBuffer<4> g(request, cursor, remaining);
  EXPECT_EQ(g.length, 2u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(cursor, request.Bytes() + 4);

  // ... but only a zero byte that the message really holds.
  Load({4, 'a', 'b'}, {'c'});
  SMB_DataBuffer<4> h(request, cursor, remaining);
  EXPECT_EQ(h.length, 0u);
  Load({4, 'a', 'b'});
  SMB_DataBuffer<4> k(request, cursor, remaining);
  EXPECT_EQ(k.length, 0u);
  EXPECT_EQ(remaining, 3u);  // nothing taken, the format byte neither
}

TEST_F(RecordsTest, UnicodeStringsAreAligned) {
  // The format byte sits at offset 35 (odd), so the string starts at 36:
  // no pad byte. One byte further it needs one.
  Load({4, 'h', 0, 'i', 0, 0, 0}, {}, true);
  SMB_DataBuffer<4> f(request, cursor, remaining);
  EXPECT_EQ(f.length, 4u);
  EXPECT_EQ(Text(f), "hi");
  EXPECT_EQ(remaining, 0u);
  Load({0, 4, 0, 'h', 0, 0, 0}, {}, true, 1);  // format byte at 36 (even)
  SMB_DataBuffer<4> g(request, cursor, remaining);
  EXPECT_EQ(g.length, 2u);
  EXPECT_EQ(Text(g), "h");
  // Without a terminator the even part is taken and an odd byte stays.
  Load({4, 'h', 0, 'i'}, {}, true);
  SMB_DataBuffer<4> h(request, cursor, remaining);
  EXPECT_EQ(h.length, 2u);
  EXPECT_EQ(remaining, 1u);
}

TEST_F(RecordsTest, UnicodeStringsAlignFromTheOriginGiven) {
  // A transaction parameter block counts alignment from its own first byte,
  // whatever its offset from the header. The byte area starts at 35 (odd).
  struct Case {
    const char* what;
    uint32_t skip;    // where the string starts in the byte area
    uint32_t origin;  // where alignment counts from, in the byte area
    Bytes area;
    std::string text;
  };
  const Case cases[] = {
      {"at the origin (odd from the header): no pad", 0, 0, {'h', 0, 'i', 0, 0, 0}, "hi"},
      {"one past the origin (even from the header): a pad", 1, 0, {0, 0, 'h', 0, 'i', 0, 0, 0}, "hi"},
      {"two past the origin (odd from the header): no pad", 2, 0, {0, 0, 'h', 0, 0, 0}, "h"},
      {"one past an even origin (odd from the header): a pad", 2, 1, {0, 0, 0, 'h', 0, 0, 0}, "h"},
  };
  for (const Case& c : cases) {
    Load(c.area, {}, true, c.skip);
    ZnSMBDataBuffer f;
    f.Decode(request, kBufString, cursor, remaining, 0, request.Bytes() + c.origin);
    EXPECT_EQ(Text(f), c.text) << c.what;
    EXPECT_EQ(remaining, 0u) << c.what;
  }
}

TEST_F(RecordsTest, StringKeepsTheWidthItWasDecodedWith) {
  // A request without the Unicode flag on a Unicode session: once the reply
  // is under way the field is still read as 8-bit text.
  session.unicode = true;
  Load({'a', 'b', 0});
  SMB_DataBuffer<0> f(request, cursor, remaining);
  request.SetReplyMode();
  EXPECT_EQ(Text(f), "ab");
}

TEST_F(RecordsTest, BlocksAndRawFields) {
  Load({1, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9});  // a length of 10 with 12 bytes
  SMB_DataBuffer<1> f(request, cursor, remaining);
  EXPECT_EQ(f.length, 0u);
  EXPECT_EQ(remaining, 12u);
  Load({5, 2, 0, 7, 8, 9});
  SMB_DataBuffer<5> g(request, cursor, remaining);
  EXPECT_EQ(g.length, 2u);
  EXPECT_EQ(g.data[1], 8);
  EXPECT_EQ(remaining, 1u);
  Load({1, 2});
  SMB_DataBuffer<6> zero(request, cursor, remaining, 0);
  EXPECT_EQ(zero.length, 0u);
  EXPECT_EQ(remaining, 2u);
  SMB_DataBuffer<6> tooMany(request, cursor, remaining, 3);
  EXPECT_EQ(tooMany.length, 0u);
  EXPECT_EQ(remaining, 2u);
}

TEST_F(RecordsTest, DialectListStopsAtAnUnterminatedName) {
  Load({2, 'A', 0, 2, 'B', 'C', 0, 2, 'D'}, {'x'});
  SMB_StringArray<SMB_DataBuffer<2>, 2> list(request, cursor, remaining);
  ASSERT_EQ(list.Count(), 3u);
  EXPECT_EQ(remaining, 2u);
  EXPECT_EQ(Text(list[0]), "A");
  EXPECT_EQ(Text(list[1]), "BC");
  EXPECT_EQ(list[2].length, 0u);
  EXPECT_EQ(list.Total(), 3u + 4u + 2u);
}

TEST_F(RecordsTest, LockRanges) {
  // pid 1, pad, OffsetHigh 1, OffsetLow 0x80000000, length 0; then 5 bytes.
  Load({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9});
  SMB_Array<SMB_LOCKSTRUCT> ranges(request, cursor, remaining, 2, 0x10);
  ASSERT_EQ(ranges.Count(), 2u);
  EXPECT_EQ(ranges[0].pid, 1);
  EXPECT_EQ(ranges[0].offset, (uint64_t{1} << 32) + 0x80000000u);
  EXPECT_EQ(ranges[1], SMB_LOCKSTRUCT{});
  EXPECT_EQ(remaining, 5u);

  Load({2, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 7});
  SMB_Array<SMB_LOCKSTRUCT> small(request, cursor, remaining, 5, 0);
  ASSERT_EQ(small.Count(), 3u);  // two read, then one zeroed
  EXPECT_EQ(small[0].offset, 1u);
  EXPECT_EQ(small[0].length, UINT64_MAX);
  EXPECT_EQ(small[1].length, 0xFFFFFFFEu);
  EXPECT_EQ(small[2], SMB_LOCKSTRUCT{});
  EXPECT_EQ(remaining, 1u);
}

TEST_F(RecordsTest, DosDatesInTheSessionZone) {
  const ZnTimeZone zone(300);
  const uint32_t t = 896720400;  // 1998-06-01 17:00:00 UTC
  const SMB_DATE_1980 date(t, zone);
  const SMB_TIME_1980 time(t, zone);
  EXPECT_EQ(date.Value(), 0x24C1);
  EXPECT_EQ(time.Value(), 0x6000);
  EXPECT_EQ(zone.ConvertToGMT(date, time), t);
  // Past 2038 the unsigned seconds still hold the date (2040-01-01 local);
  // past 2106 they saturate.
  EXPECT_EQ(zone.ConvertToGMT(SMB_DATE_1980::Raw(uint16_t(60 << 9 | 1 << 5 | 1)), SMB_TIME_1980::Raw(0)),
            2208988800u + 300 * 60);
  EXPECT_EQ(zone.ConvertToGMT(SMB_DATE_1980::Raw(uint16_t(127 << 9 | 1 << 5 | 1)), SMB_TIME_1980::Raw(0)), UINT32_MAX);
  struct tm local;
  zone.ConvertFromGMT(ZnTimeVal(t, 0), local);
  EXPECT_EQ(local.tm_hour, 12);
}

}  // namespace records_test
