// The session command records: the forms of the NEGOTIATE reply, the two
// SESSION_SETUP_ANDX forms, string padding in the byte areas, and the AndX
// replies.

#include <gtest/gtest.h>

#include <vector>

#include "smbclient/ZnSMBCSession.h"
#include "wire/tests/record_bytes.h"

namespace session_test {

using record_bytes::Block;
using record_bytes::Bytes;
using record_bytes::Image;

// NT form: index 2, security mode 3, mpx 50, vcs 1, maxbuf 16644, maxraw
// 65536, key 0x01020304, capabilities unicode|nt_find|large_readx, time, zone
// 0xFF88 (-120), key length 8.
const Bytes kNTWords = {0x02, 0x00, 0x03, 0x32, 0x00, 0x01, 0x00, 0x04, 0x41, 0x00, 0x00, 0x00,
                        0x00, 0x01, 0x00, 0x04, 0x03, 0x02, 0x01, 0x04, 0x42, 0x00, 0x00, 0x01,
                        0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x88, 0xFF, 0x08};
// WfWg form: index 1, security 3, maxbuf 0x1234, mpx 2, vcs 1, raw 3, key,
// time 12:00:00, date 2000-01-02, zone 60, 4 bytes skipped.
const Bytes kWfWgWords = {0x01, 0x00, 0x03, 0x00, 0x34, 0x12, 0x02, 0x00, 0x01, 0x00, 0x03, 0x00, 0x0D,
                          0x0C, 0x0B, 0x0A, 0x00, 0x60, 0x22, 0x28, 0x3C, 0x00, 0x08, 0x00, 0x00, 0x00};

// The constructor takes the cursor and the byte count by reference and lowers the count by what it
// reads. The fields add up to 34 bytes (2+1+2+2+4+4+4+4+8+2+1), so nothing may be left over.
// Multi-byte fields are little-endian and unaligned, because the security mode takes a single byte
// at offset 2.
TEST(ClientNegotiateReply, ReadsTheNTForm) {
  uint32_t remaining = 34;
  const unsigned char* cursor = kNTWords.data();
  ZnSMBCNegotiate_RespWords w(cursor, remaining);
  ASSERT_TRUE(w.IsValid());
  EXPECT_EQ(remaining, 0u);
  // Security mode 3 has two bits set: bit 0 is the security level and bit 1 says that passwords
  // are encrypted.
  EXPECT_EQ(w.security_level(), 1);
  EXPECT_EQ(w.encrypted_passwords(), 1);
  EXPECT_EQ(w.maxmpxcount(), 50);
  EXPECT_EQ(w.maxvcs(), 1);
  EXPECT_EQ(w.maxbufsize(), 16644u);
  EXPECT_EQ(w.maxrawsize(), 65536u);
  EXPECT_EQ(w.sesskey(), 0x01020304u);
  // The capability bytes 04 42 00 00 read as 0x4204: 0x0004 is unicode, 0x0200 is nt_find and
  // 0x4000 is large_readx. Bit 0x0001, raw_mode, is clear.
  EXPECT_EQ(w.capabilities().unicode(), 1);
  EXPECT_EQ(w.capabilities().nt_find(), 1);
  EXPECT_EQ(w.capabilities().large_readx(), 1);
  EXPECT_EQ(w.capabilities().raw_mode(), 0);
  EXPECT_EQ(w.systemtime(), 0x0807060504030201ULL);
  // The accessor hands back the zone as an unsigned bit pattern, 0xFF88 or 65416, so a caller who
  // wants -120 minutes must convert it to a signed 16-bit value.
  EXPECT_EQ(w.timezone(), 0xFF88);
  EXPECT_EQ(w.keylength(), 8);
  EXPECT_EQ(Image(w), kNTWords);
}

TEST(ClientNegotiateReply, ReadsTheWfWgForm) {
  const ZnSMBCNegotiate_RespWords w(Block<ZnSMBCWords>(kWfWgWords));
  ASSERT_TRUE(w.IsValid());
  // Security mode 3 gives the first two flags and raw mode 3 the other two, so the sum reaches 4
  // with all of them set.
  EXPECT_EQ(w.security_level() + w.encrypted_passwords() + w.readraw() + w.writeraw(), 4);
  EXPECT_EQ(w.wfwgmaxbufsize(), 0x1234);
  EXPECT_EQ(w.maxmpxcount(), 2);
  EXPECT_EQ(w.sesskey(), 0x0A0B0C0Du);
  // Time and date are packed DOS values. 0x6000 >> 11 gives hour 12; 0x2822 >> 9 gives year 20,
  // counted from 1980, then (0x2822 >> 5) & 15 gives month 1 and the low five bits day 2.
  EXPECT_EQ(w.wfwgtime().hours(), 12);
  EXPECT_EQ(w.wfwgdate().year(), 20);
  EXPECT_EQ(w.wfwgdate().month(), 1);
  EXPECT_EQ(w.wfwgdate().day(), 2);
  EXPECT_EQ(w.timezone(), 60);
  ZnSMBCNegotiate_RespWords copy(w);
  Bytes packed = kWfWgWords;
  // Reading skips the last four bytes and packing writes zeros there, so the 08 at offset 22 does
  // not come back and has to be cleared in the expected bytes.
  std::fill(packed.end() - 4, packed.end(), 0);  // key length and reserved
  EXPECT_EQ(Image(copy), packed);
}

// The lengths run from zero to one byte short of the whole form, so a cut inside any field must
// make the record invalid, not just a cut between fields.
TEST(ClientNegotiateReply, EveryPrefixOfBothFormsIsInvalid) {
  for (const Bytes* form : {&kNTWords, &kWfWgWords}) {
    for (uint32_t n = 0; n < form->size(); ++n) {
      uint32_t remaining = n;
      const unsigned char* cursor = form->data();
      EXPECT_FALSE(ZnSMBCNegotiate_RespWords(cursor, remaining).IsValid()) << n;
      // The cursor must advance by exactly as much as the count falls, even when the read fails,
      // so their sum stays at the end of the prefix. A caller that goes on parsing from this pair
      // relies on it.
      EXPECT_EQ(cursor + remaining, form->data() + n);
    }
  }
  // Another index ends after two bytes and leaves the rest alone.
  for (const Bytes& other : {Bytes{0x00, 0x00, 0x55}, Bytes{0xFF, 0xFF}}) {
    // Three bytes leave one unread and two bytes leave none. The reply is still valid, since an
    // index other than 1 or 2 has no further fields to miss.
    uint32_t remaining = static_cast<uint32_t>(other.size());
    const unsigned char* cursor = other.data();
    ZnSMBCNegotiate_RespWords w(cursor, remaining);
    EXPECT_TRUE(w.IsValid());
    EXPECT_EQ(remaining, other.size() - 2);
    EXPECT_EQ(w.HowBig(), 2u);
  }
}

TEST(ClientNegotiateReply, KeyAndDomain) {
  ZnSMBCPacket seven;
  seven.data = ZnByteBuffer("1234567", 7);
  // The second argument is the key length the words announced. Seven bytes cannot hold a key of 8,
  // so the data is invalid, while exactly 8 bytes are enough and leave the domain empty.
  EXPECT_FALSE(ZnSMBCNegotiate_RespData(seven, 8).IsValid());
  ZnSMBCPacket eight;
  eight.data = ZnByteBuffer("12345678", 8);
  const ZnSMBCNegotiate_RespData exact(eight, 8);
  EXPECT_TRUE(exact.IsValid());
  EXPECT_EQ(exact.oemdomain().data.Length(), 0u);
  ZnSMBCPacket more;
  // The length is passed explicitly because the literal contains zero bytes. After the 8-byte key
  // come 6 bytes, W and G in 16 bits plus a two-byte terminator, and the domain keeps all 6 as raw
  // bytes.
  more.data = ZnByteBuffer("12345678W\0G\0\0\0", 14);
  const ZnSMBCNegotiate_RespData domain(more, 8);
  EXPECT_EQ(domain.key().data.Length(), 8u);
  EXPECT_EQ(domain.oemdomain().data.Length(), 6u);
  EXPECT_TRUE(ZnSMBCNegotiateWfWg_RespData(eight, 8).IsValid());
  EXPECT_FALSE(ZnSMBCNegotiateWfWg_RespData(seven, 8).IsValid());
}

// Dialect 2 packs 13 words and the others 10. The longer form adds the second password length,
// which moves the reserved field from offset 16 to 18, and four bytes of capabilities at the end.
TEST(ClientSessionSetup, TheTwoWordFormsAndTheirPasswords) {
  struct Case {
    uint32_t dialect;
    size_t wordBytes;
    size_t reservedAt;
    size_t dataBytes;  // passwords and four empty 8-bit strings
  };
  const Case cases[] = {{2, 26, 18, 3 + 5 + 4}, {1, 20, 16, 3 + 4}, {0, 20, 16, 3 + 4}};
  for (const Case& c : cases) {
    ZnSMBCSessionSetupX_ReqWords w(c.dialect);
    // The fields around the reserved one are filled with one bits, so a value written at the wrong
    // offset would show up as nonzero bytes in the reserved area checked below.
    w.maxbufsize(0xFFFF);
    w.maxmpxcount(0xFFFF);
    w.vcnumber(0xFFFF);
    w.sesskey(0xFFFFFFFF);
    w.pwdlength(0xFFFF);
    w.ntpwdlength(0xFFFF);
    w.capabilities().unicode(1);
    w.capabilities(w.capabilities());
    const Bytes image = Image(w);
    ASSERT_EQ(image.size(), c.wordBytes) << c.dialect;
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{0xFF, 0, 0, 0}));
    EXPECT_EQ(Bytes(image.begin() + c.reservedAt, image.begin() + c.reservedAt + 4), Bytes(4, 0));

    ZnSMBCSessionSetupX_ReqData d(c.dialect, 30);
    d.password(ZnSMBCPacket());
    d.password().data = ZnByteBuffer("abc", 3);
    // The second password is set for each dialect but packed for dialect 2 alone: 3+5+4 = 12 bytes
    // there and 3+4 = 7 elsewhere. The 4 are the terminators of the empty strings.
    d.ntpassword().data = ZnByteBuffer("12345", 5);
    for (ZnSMBCWireString* s : {&d.name(), &d.domain(), &d.nativeos(), &d.nativelanman()}) {
      *s = ZnSMBCWireString(30);
    }
    d.name(d.name());
    EXPECT_EQ(Image(d).size(), c.dataBytes) << c.dialect;
  }
}

// Alignment counts from the start of the SMB header, not of the byte area. With 13 words the area
// begins at 32+1+26+2 = 61, an odd offset, so a 16-bit string at an odd position (3 gives 64) is
// aligned and one at an even position (2 gives 63) needs a pad byte.
TEST(ClientSessionSetup, SixteenBitStringsStartAtEvenHeaderOffsets) {
  ZnSMBCSessionSetupX_ReqData d(2, 44);
  d.password().data = ZnByteBuffer("abc", 3);  // name at position 3: no pad
  d.ntpassword().data = ZnByteBuffer("", 0);
  d.name(ZnSMBCWireString("A", 44));          // 3..6
  d.domain(ZnSMBCWireString("B", 44));        // position 7: no pad
  d.nativeos(ZnSMBCWireString("C", 30));      // 8-bit, never padded: 11..12
  d.nativelanman(ZnSMBCWireString("D", 44));  // position 13: no pad
  EXPECT_EQ(Image(d), (Bytes{'a', 'b', 'c', 'A', 0, 0, 0, 'B', 0, 0, 0, 'C', 0, 'D', 0, 0, 0}));
  d.password().data = ZnByteBuffer("ab", 2);  // name at position 2: one pad byte
  d.name(d.name());
  const Bytes padded = Image(d);
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 4), (Bytes{'a', 'b', 0, 'A'}));

  // This request has no words, so its byte area begins at 32+1+0+2 = 35, again odd. Each string
  // follows a 0x04 byte, which counts towards the position: the path starts at 36, the password
  // would start at 41 and is padded to 42.
  ZnSMBCTreeConnect_ReqData t(44);
  t.path(ZnSMBCWireString("P", 44));     // position 1: no pad
  t.password(ZnSMBCWireString("", 44));  // position 6: pad after the 0x04
  t.service(ZnSMBCAnsiString("A:"));
  EXPECT_EQ(Image(t), (Bytes{4, 'P', 0, 0, 0, 4, 0, 0, 0, 4, 'A', ':', 0}));
}

TEST(ClientSessionSetup, RepliesAndTheirAndXBlocks) {
  // The action word is 0x8001 and only its lowest bit makes the guest flag. The AndX offset 0x2C
  // is accepted because the command before it is 0xFF, which means that nothing follows.
  const ZnSMBCSessionSetupX_RespWords guest(Block<ZnSMBCWords>({0xFF, 0, 0x2C, 0, 0x01, 0x80}));
  EXPECT_TRUE(guest.IsValid());
  EXPECT_EQ(guest.guest(), 1);
  EXPECT_FALSE(ZnSMBCSessionSetupX_RespWords(Block<ZnSMBCWords>({0xFF, 0, 0, 0, 1})).IsValid());
  // Six bytes are long enough for all three records, so the rejection comes from the AndX block
  // itself: first a follow-up command other than 0xFF, then a nonzero reserved byte.
  for (const Bytes& chained : {Bytes{0x75, 0, 0x2C, 0, 0, 0}, Bytes{0xFF, 1, 0, 0, 0, 0}}) {
    EXPECT_FALSE(ZnSMBCSessionSetupX_RespWords(Block<ZnSMBCWords>(chained)).IsValid());
    EXPECT_FALSE(ZnSMBCUserLogoffX_RespWords(Block<ZnSMBCWords>(chained)).IsValid());
    EXPECT_FALSE(ZnSMBCTreeConnectX_RespWords(Block<ZnSMBCWords>(chained), 3).IsValid());
  }
  EXPECT_TRUE(ZnSMBCUserLogoffX_RespWords(Block<ZnSMBCWords>({0xFF, 0, 0, 0})).IsValid());

  // The word count decides how much is read. With 2 words the record ends after the AndX block,
  // and with 3 the same four bytes are too short because the support word is missing.
  ZnSMBCTreeConnectX_RespWords two(Block<ZnSMBCWords>({0xFF, 0, 0, 0}), 2);
  EXPECT_TRUE(two.IsValid());
  EXPECT_EQ(two.HowBig(), 4u);
  EXPECT_FALSE(ZnSMBCTreeConnectX_RespWords(Block<ZnSMBCWords>({0xFF, 0, 0, 0}), 3).IsValid());
  ZnSMBCTreeConnectX_RespWords three(Block<ZnSMBCWords>({0xFF, 0, 0, 0, 0x01, 0xFE}), 3);
  EXPECT_TRUE(three.IsValid());
  EXPECT_EQ(three.support_search_bits(), 1);
  // The support word came in as 0xFE01, but just the search bit is kept, so packing gives 0x0001.
  EXPECT_EQ(Image(three), (Bytes{0xFF, 0, 0, 0, 0x01, 0}));

  const ZnSMBCTreeConnect_RespWords core(Block<ZnSMBCWords>({0x00, 0x40, 0x05, 0x00}));
  EXPECT_EQ(core.maxbufsize(), 0x4000);
  EXPECT_EQ(core.tid(), 5);
  EXPECT_FALSE(ZnSMBCTreeConnect_RespWords(Block<ZnSMBCWords>({0, 0x40, 5})).IsValid());
}

// The byte area of a reply begins at an odd header offset too, here 32+1+6+2 = 41, hence the pad
// at position 0. "Unix" then takes 10 bytes and "Samba" 12, so the next strings start at positions
// 11 and 23, both odd and unpadded.
TEST(ClientSessionSetup, ReplyStringsInEitherCodeset) {
  // Unicode: a pad byte at position 0, then "Unix", "Samba" and "WG".
  const Bytes unicode = {0,   'U', 0,   'n', 0,   'i', 0, 'x', 0,   0, 0,   'S', 0, 'a', 0,
                         'm', 0,   'b', 0,   'a', 0,   0, 0,   'W', 0, 'G', 0,   0, 0};
  ZnSMBCPacket block;
  block.data = ZnByteBuffer(unicode.data(), static_cast<uint32_t>(unicode.size()));
  const ZnSMBCSessionSetupX_RespData u(block, 44);
  ASSERT_TRUE(u.IsValid());
  EXPECT_EQ(u.nativeos().Value(), ZnUniString("Unix"));
  EXPECT_EQ(u.nativelanman().Value(), ZnUniString("Samba"));
  EXPECT_EQ(u.domain().Value(), ZnUniString("WG"));
  // 8-bit, the last string cut by the end of the block.
  block.data = ZnByteBuffer("Unix\0Samba\0W", 12);
  // The count of 12 stops right after the W and leaves out the terminator. A last string without
  // one is accepted and ends where the block does.
  const ZnSMBCSessionSetupX_RespData a(block, 30);
  EXPECT_TRUE(a.IsValid());
  EXPECT_EQ(a.domain().Value(), ZnUniString("W"));

  // TREE_CONNECT_ANDX: the 8-bit service, then the file system in Unicode
  // at position 3 (odd: no pad).
  block.data = ZnByteBuffer("A:\0N\0T\0\0\0", 9);
  const ZnSMBCTreeConnectX_RespData t(block, 44);
  EXPECT_TRUE(t.IsValid());
  EXPECT_EQ(t.service().Value(), ZnUniString("A:"));
  EXPECT_EQ(t.nativefs().Value(), ZnUniString("NT"));
}

}  // namespace session_test
