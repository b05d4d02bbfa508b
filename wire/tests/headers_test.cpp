#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/ZnNBTSessionHeader.h"
#include "wire/ZnSMBCHeader.h"
#include "wire/ZnSMBHeader.h"
#include "wire/tests/record_bytes.h"

namespace headers_test {

// The flags byte carries the seventeenth length bit; its other bits are
// reserved and do not count.
TEST(NBTSessionHeader, CarriesTheSeventeenthLengthBit) {
  struct Case {
    uint32_t length;
    unsigned char flags, high, low;
  };
  for (const Case& c :
       {Case{0, 0, 0, 0}, Case{0xFFFF, 0, 0xFF, 0xFF}, Case{65536, 1, 0, 0}, Case{131071, 1, 0xFF, 0xFF}}) {
    unsigned char h[ZnNBTSessionHeader::kSize];
    ZnNBTSessionHeader::Pack(h, ZnNBTSessionHeader::sessionMessage, c.length);
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(h[1], c.flags) << c.length;
    EXPECT_EQ(h[2], c.high) << c.length;
    EXPECT_EQ(h[3], c.low) << c.length;
    EXPECT_EQ(ZnNBTSessionHeader::BodyLength(h), c.length);
  }
  const unsigned char reserved[4] = {ZnNBTSessionHeader::sessionKeepalive, 0xFE, 0x01, 0x02};
  EXPECT_EQ(ZnNBTSessionHeader::BodyLength(reserved), 0x0102u);
}

using record_bytes::Bytes;
using record_bytes::Image;

// The offsets that in-place readers use and the header record agree, both
// ways: every field a distinct value.
TEST(SMBHeader, OffsetsAgreeWithTheHeaderRecord) {
  ZnSMBCHeader record;
  record.command(0x25);
  record.errclass(0x11);
  record.errcode(0x2233);
  record.flag_response(1);
  record.flag_unicode(1);
  record.tid(0x0102);
  record.pid(0x0304);
  record.uid(0x0506);
  record.mid(0x0708);
  const Bytes image = Image(record);
  ASSERT_EQ(image.size(), ZnSMBHeader::kSize);
  const unsigned char* m = image.data();
  EXPECT_TRUE(ZnSMBHeader::StartsWith(m, ZnSMBHeader::kSize, 0x25));
  EXPECT_EQ(m[ZnSMBHeader::kErrorClass], 0x11);
  EXPECT_EQ(ZnSMBHeader::Word(m, ZnSMBHeader::kErrorCode), 0x2233);
  EXPECT_EQ(m[ZnSMBHeader::kFlags], 0x80);
  EXPECT_EQ(ZnSMBHeader::Word(m, ZnSMBHeader::kFlags2), 0x8000);
  EXPECT_EQ(ZnSMBHeader::Word(m, ZnSMBHeader::kTid), 0x0102);
  EXPECT_EQ(ZnSMBHeader::Word(m, ZnSMBHeader::kPid), 0x0304);
  EXPECT_EQ(ZnSMBHeader::Word(m, ZnSMBHeader::kUid), 0x0506);
  EXPECT_EQ(ZnSMBHeader::Word(m, ZnSMBHeader::kMid), 0x0708);
}

// Only the magic and the command byte are looked at, so a message that ends
// right after the command still matches; nothing shorter does.
TEST(SMBHeader, StartsWithNeedsTheMagicAndTheCommandByte) {
  struct Case {
    Bytes bytes;
    bool magic, negotiate;
  };
  const Case cases[] = {
      {{0xFF, 'S', 'M', 'B', 0x72}, true, true},
      {{0xFF, 'S', 'M', 'B', 0x73, 0, 0}, true, false},
      {{0xFF, 'S', 'M', 'B'}, true, false},
      {{0xFF, 'S', 'M'}, false, false},
      {{}, false, false},
      {{0xFE, 'S', 'M', 'B', 0x72}, false, false},
      {{0xFF, 's', 'M', 'B', 0x72}, false, false},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<uint32_t>(c.bytes.size());
    EXPECT_EQ(ZnSMBHeader::HasMagic(c.bytes.data(), n), c.magic) << n;
    EXPECT_EQ(ZnSMBHeader::StartsWith(c.bytes.data(), n, 0x72), c.negotiate) << n;
  }
}

class HeaderOnly : public ZnSMBCRecord<HeaderOnly> {
 public:
  uint16_t tid = 0, pid = 0, uid = 0, mid = 0;
  ZNSMBC_READERS(HeaderOnly)
  using Layout =
      ZnSMBCFields<ZnSMBHeaderField<0xD0, &HeaderOnly::tid, &HeaderOnly::pid, &HeaderOnly::uid, &HeaderOnly::mid>,
                   ZnConst<0x09>>;
};

class BareHeader : public ZnSMBCRecord<BareHeader> {
 public:
  ZNSMBC_READERS(BareHeader)
  using Layout = ZnSMBCFields<ZnSMBHeaderField<0x25>>;
};

// The header field packs the magic, its command and the ids at their places
// with everything else zero, reads them back, and refuses another command.
TEST(SMBHeader, FieldPacksAndReadsTheIds) {
  HeaderOnly h;
  h.tid = 0x0102;
  h.pid = 0x0304;
  h.uid = 0x0506;
  h.mid = 0x0708;
  h.Pack();
  const Bytes image = Image(h);
  const Bytes expected = {0xFF, 'S', 'M', 'B', 0xD0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,
                          0,    0,   0,   0,   0,    0, 0, 2, 1, 4, 3, 6, 5, 8, 7, 0x09};
  EXPECT_EQ(image, expected);

  const unsigned char* cursor = expected.data();
  uint32_t remaining = static_cast<uint32_t>(expected.size());
  HeaderOnly back(cursor, remaining);
  ASSERT_TRUE(back.IsValid());
  EXPECT_EQ(remaining, 0u);
  EXPECT_TRUE(back == h);

  Bytes other = expected;
  other[ZnSMBHeader::kCommand] = 0x25;
  cursor = other.data();
  remaining = static_cast<uint32_t>(other.size());
  EXPECT_FALSE(HeaderOnly(cursor, remaining).IsValid());

  BareHeader bare;
  const Bytes zeros = Image(bare);
  ASSERT_EQ(zeros.size(), ZnSMBHeader::kSize);
  EXPECT_TRUE(ZnSMBHeader::StartsWith(zeros.data(), ZnSMBHeader::kSize, 0x25));
  for (uint32_t i = ZnSMBHeader::kCommand + 1; i < ZnSMBHeader::kSize; ++i) EXPECT_EQ(zeros[i], 0) << i;
}

}  // namespace headers_test
