// The client's SMB header, the message decoder, the small fixed records and
// the encoder that joins a request.

#include <gtest/gtest.h>

#include <vector>

#include "smbclient/ZnSMBClientEncode.h"
#include "wire/tests/record_bytes.h"
#include "wire/ZnSMBCHeader.h"

namespace header_test {

using record_bytes::Bytes;
using record_bytes::Image;

// A reply header: command 0x73, class 1 code 0x0005, flags 0x98, flags2 with
// bits 0, 13, 14 and 15, tid 0x0102, pid 0x0304, uid 0x0506, mid 0x0708.
const Bytes kReplyHeader = {0xFF, 0x53, 0x4D, 0x42, 0x73, 0x01, 0x00, 0x05, 0x00, 0x98, 0x01,
                            0xE0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                            0,    0,    0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07};

TEST(ClientHeader, ReadsEveryFieldOfAReply) {
  const unsigned char* cursor = kReplyHeader.data();
  // Both arguments are passed by reference: the header takes what it reads off remaining, so 32
  // bytes in leaves 0.
  uint32_t remaining = 32;
  ZnSMBCHeader h(cursor, remaining);
  ASSERT_TRUE(h.IsValid());
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(h.command(), 0x73);
  EXPECT_EQ(h.errclass(), 1);
  EXPECT_EQ(h.errcode(), 5);
  // Flags 0x98 is binary 1001 1000, so bits 3, 4 and 7 are set: case-insensitive, canonicalised
  // and response. The two oplock flags, bits 5 and 6, read as 0.
  EXPECT_EQ(h.flag_caseinsensitive(), 1);
  EXPECT_EQ(h.flag_canonicalised(), 1);
  EXPECT_EQ(h.flag_oplock(), 0);
  EXPECT_EQ(h.flag_oplock_notify(), 0);
  EXPECT_EQ(h.flag_response(), 1);
  // Flags2 arrives as 01 E0, low byte first, and makes 0xE001. Bits 0, 14 and 15 give long names,
  // NT error and Unicode; bits 1 and 12, extended attributes and DFS, are clear.
  EXPECT_EQ(h.flag_longfilenames(), 1);
  EXPECT_EQ(h.flag_exattributes(), 0);
  EXPECT_EQ(h.flag_dfs(), 0);
  EXPECT_EQ(h.flag_nterror(), 1);
  EXPECT_EQ(h.flag_unicode(), 1);
  EXPECT_EQ(h.tid(), 0x0102);
  EXPECT_EQ(h.pid(), 0x0304);
  EXPECT_EQ(h.uid(), 0x0506);
  EXPECT_EQ(h.mid(), 0x0708);
}

TEST(ClientHeader, EveryPrefixOfAHeaderIsInvalidAndNeverReadPast) {
  // The vector holds exactly n bytes, so a read beyond the prefix would leave its storage rather
  // than land on the rest of a full header. The length 0 is part of the run.
  for (uint32_t n = 0; n < 32; ++n) {
    Bytes prefix(kReplyHeader.begin(), kReplyHeader.begin() + n);
    const unsigned char* cursor = prefix.data();
    uint32_t remaining = n;
    ZnSMBCHeader h(cursor, remaining);
    EXPECT_FALSE(h.IsValid()) << n;
    // Even on failure the cursor and the count must move together: bytes stepped over equal bytes
    // taken off remaining.
    EXPECT_EQ(cursor - prefix.data(), static_cast<long>(n - remaining)) << n;
  }
}

TEST(ClientHeader, RefusesAWrongMagic) {
  // One byte is wrong in each: the fourth, the first, then the third. A check of part of the magic
  // would let one of them through.
  const Bytes wrong[] = {{0xFF, 0x53, 0x4D, 0x43}, {0xFE, 0x53, 0x4D, 0x42}, {0xFF, 0x53, 0x4E, 0x42}};
  for (const Bytes& magic : wrong) {
    Bytes image = kReplyHeader;
    std::copy(magic.begin(), magic.end(), image.begin());
    ZnSMBCPacket block;
    block.data = ZnByteBuffer(image.data(), 32);
    // The image is whole but for its magic, so the magic alone decides the result. This goes
    // through the block constructor, not the cursor one.
    EXPECT_FALSE(ZnSMBCHeader(block).IsValid());
  }
}

TEST(ClientHeader, PacksAllFlagsAtTheirBits) {
  ZnSMBCHeader h;
  h.command(0x2E);
  h.nterror(0xC0000022);  // never on the wire
  h.errclass(2);
  h.errcode(0xFFFF);
  h.flag_caseinsensitive(1);
  h.flag_canonicalised(1);
  h.flag_oplock(1);
  h.flag_oplock_notify(1);
  h.flag_response(1);
  h.flag_longfilenames(1);
  h.flag_exattributes(1);
  h.flag_dfs(1);
  h.flag_nterror(1);
  h.flag_unicode(1);
  h.tid(1);
  h.pid(2);
  h.uid(3);
  h.mid(4);
  // Flags come to 0xF8, bits 3 to 7. Flags2 is 0xD003, bits 0, 1, 12, 14 and 15, stored as 03 D0.
  // The error is class 02, a zero byte, then the code FF FF; the NT status shows up nowhere.
  const Bytes want = {0xFF, 0x53, 0x4D, 0x42, 0x2E, 0x02, 0x00, 0xFF, 0xFF, 0xF8, 0x03, 0xD0, 0, 0, 0, 0,
                      0,    0,    0,    0,    0,    0,    0,    0,    1,    0,    2,    0,    3, 0, 4, 0};
  EXPECT_EQ(Image(h), want);
  // The image reads back to the same fields, NT status aside.
  ZnSMBCHeader back(h);
  const unsigned char* cursor = h.Where();
  uint32_t remaining = 32;
  // Read fills in the fields found in the image and leaves the NT status copied from h alone. That
  // is why back starts as a copy: a default header would lack the status and the comparison, which
  // covers it, would fail.
  back.Read(cursor, remaining);
  EXPECT_TRUE(back == h);
  back.nterror(0);
  EXPECT_FALSE(back == h);
}

// Builds a message whose byte count and bytes actually present are set apart, so that a test can
// send too many bytes or too few. Words count up from 0x10 and the byte area from 0xA0, which
// makes a slice taken at the wrong offset visible.
Bytes Message(uint8_t wordcount, uint16_t bytecount, uint32_t present) {
  Bytes m = kReplyHeader;
  m.push_back(wordcount);
  for (uint32_t i = 0; i < 2u * wordcount; ++i) m.push_back(static_cast<uint8_t>(0x10 + i));
  m.push_back(static_cast<uint8_t>(bytecount));
  m.push_back(static_cast<uint8_t>(bytecount >> 8));
  for (uint32_t i = 0; i < present; ++i) m.push_back(static_cast<uint8_t>(0xA0 + i));
  return m;
}

TEST(ClientDecode, SplitsAMessage) {
  const Bytes m = Message(2, 3, 5);  // two bytes after the byte area
  const unsigned char* cursor = m.data();
  uint32_t remaining = static_cast<uint32_t>(m.size());
  ZnSMBCDecode d(cursor, remaining);
  ASSERT_TRUE(d.IsValid());
  // The message is 32 + 1 + 4 + 2 + 5 = 44 bytes long, and the decoder takes 42 of them. Bytes
  // after the counted area stay with the caller.
  EXPECT_EQ(remaining, 2u);
  EXPECT_EQ(d.header().command(), 0x73);
  EXPECT_EQ(d.wordcount(), 2);
  EXPECT_EQ(Bytes(d.words().data.Data(), d.words().data.Data() + 4), (Bytes{0x10, 0x11, 0x12, 0x13}));
  EXPECT_EQ(d.bytecount(), 3);
  EXPECT_EQ(Bytes(d.data().data.Data(), d.data().data.Data() + 3), (Bytes{0xA0, 0xA1, 0xA2}));
  // Packed again: the same message, less the ignored flags2 bit 13.
  Bytes again(m.begin(), m.end() - 2);
  // Byte 11 is the high half of flags2: 0xE0 without 0x20 is 0xC0.
  again[11] = 0xC0;
  EXPECT_EQ(d.HowBig(), again.size());
  EXPECT_EQ(Bytes(d.Where(), d.Where() + d.HowBig()), again);
}

TEST(ClientDecode, TheSmallestMessageAndEveryShortOne) {
  const Bytes smallest = Message(0, 0, 0);
  // A header of 32, the word count of 1 and the byte count of 2.
  ASSERT_EQ(smallest.size(), 35u);
  ZnPacket block;
  block.data = ZnByteBuffer(smallest.data(), 35);
  ZnSMBCDecode d(block);
  EXPECT_TRUE(d.IsValid());
  EXPECT_EQ(d.words().data.Length(), 0u);
  EXPECT_EQ(d.data().data.Length(), 0u);

  const Bytes full = Message(3, 4, 4);
  for (uint32_t n = 0; n < full.size(); ++n) {
    // The buffer is complete and only the count says n, so reading too far would not crash here.
    // The check on the cursor below is what catches it.
    const unsigned char* cursor = full.data();
    uint32_t remaining = n;
    EXPECT_FALSE(ZnSMBCDecode(cursor, remaining).IsValid()) << n;
    EXPECT_LE(cursor, full.data() + n);
  }
  // A byte count beyond the bytes present.
  const Bytes lying = Message(0, 0xFFFF, 10);
  const unsigned char* cursor = lying.data();
  uint32_t remaining = static_cast<uint32_t>(lying.size());
  EXPECT_FALSE(ZnSMBCDecode(cursor, remaining).IsValid());
}

TEST(ClientSmallRecords, AndXBlockWordAndEmptyBlocks) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  // The first byte must be 0xFF, no further command, and the second 0. The offset in the last two
  // is not checked, as 0x12 0x34 passes; three bytes are too few.
  const Case andx[] = {{{0xFF, 0x00, 0x12, 0x34}, true},
                       {{0x2E, 0x00, 0x00, 0x00}, false},
                       {{0xFF, 0x01, 0x00, 0x00}, false},
                       {{0xFF, 0x00, 0x00}, false}};
  for (const Case& c : andx) {
    const unsigned char* cursor = c.bytes.data();
    uint32_t remaining = static_cast<uint32_t>(c.bytes.size());
    EXPECT_EQ(ZnSMBCNoChainedCommand(cursor, remaining).IsValid(), c.valid);
  }
  ZnSMBCNoChainedCommand cc;
  EXPECT_EQ(Image(cc), (Bytes{0xFF, 0, 0, 0}));

  ZnSMBCWord w;
  w.word(0xBEEF);
  EXPECT_EQ(Image(w), (Bytes{0xEF, 0xBE}));
  const Bytes one = {0x01};
  const unsigned char* cursor = one.data();
  uint32_t remaining = 1;
  EXPECT_FALSE(ZnSMBCWord(cursor, remaining).IsValid());

  ZnSMBCNoWords nw;
  ZnSMBCNoData nd;
  EXPECT_EQ(nw.HowBig(), 0u);
  EXPECT_EQ(nd.HowBig(), 0u);
  // Set again because the word read above took both by reference and may have moved them.
  remaining = 1;
  cursor = one.data();
  // An empty block succeeds without consuming anything, so the byte on offer is still there
  // afterwards.
  EXPECT_TRUE(ZnSMBCNoData(cursor, remaining).IsValid());
  EXPECT_EQ(remaining, 1u);
}

TEST(ClientEncode, JoinsHeaderWordsAndData) {
  ZnSMBCHeader h;
  h.command(0x72);
  ZnSMBCNoWords words;
  ZnSMBCPacket data;
  const unsigned char three[] = {7, 8, 9};
  data.data = ZnByteBuffer(three, 3);
  ZnSMBClientEncode m(h, words, data);
  ASSERT_TRUE(m.IsValid());
  // 32 for the header, 1 for the word count, no words, 2 for the byte count and 3 of data. The
  // word count is thus at 32, the byte count at 33 and 34, and the data at 35 to 37.
  ASSERT_EQ(m.Length(), 38u);
  EXPECT_EQ(m.Data()[4], 0x72);
  EXPECT_EQ(m.Data()[32], 0);
  EXPECT_EQ(m.Data()[33], 3);
  EXPECT_EQ(m.Data()[34], 0);
  EXPECT_EQ(m.Data()[37], 9);
  // What the encoder writes, the decoder reads.
  ZnPacket block;
  block.data = m.Message();
  EXPECT_TRUE(ZnSMBCDecode(block).IsValid());
}

TEST(ClientEncode, RefusesCountsThatDoNotFit) {
  struct Case {
    uint32_t wordBytes;
    uint32_t dataBytes;
    bool valid;
  };
  // The word count is one byte: 510 bytes are 255 words and fit, 512 are 256 and do not. The byte
  // count is 16 bits, so 65535 is its limit. Three bytes are not a whole number of words.
  const Case cases[] = {{510, 65535, true}, {512, 0, false}, {0, 65536, false}, {3, 0, false}};
  for (const Case& c : cases) {
    ZnSMBCHeader h;
    ZnSMBCWords words;
    ZnSMBCPacket data;
    words.data.SetLength(c.wordBytes);
    data.data.SetLength(c.dataBytes);
    ZnSMBClientEncode m(h, words, data);
    EXPECT_EQ(m.IsValid(), c.valid) << c.wordBytes << " " << c.dataBytes;
    if (c.valid) {
      EXPECT_EQ(m.Length(), 35 + c.wordBytes + c.dataBytes);
      EXPECT_EQ(m.Data()[32], c.wordBytes / 2);
    } else {
      // A refused message is left empty, not cut short.
      EXPECT_EQ(m.Length(), 0u);
    }
  }
}

}  // namespace header_test
