// The datagram-service packet and the mailslot and popup messages it carries.
#include <gtest/gtest.h>

#include "foundation/ZnEndian.h"
#include "netbios/ZnNBTDatagram.h"
#include "netbios/ZnNamingMailSlot.h"
#include "netbios/tests/nbt_bytes.h"

namespace {

using namespace nbt_bytes;

// Reads and packs datagram-service packets, then the SMB messages carried in them, and checks
// lengths and offsets byte by byte. Input packets are put together from Head plus the fields that
// their type needs, and ReadDatagram says whether they were accepted, without telling how many
// bytes were left. The same datagram object is often read into again, so the checks also show that
// old fields do not survive. For the SMB messages, Le16 picks words out of the packed image at
// fixed offsets.
bool ReadDatagram(ZnNBTDatagram& d, const Bytes& bytes) {
  const unsigned char* cursor = bytes.data();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  return d.Read(cursor, remaining) != 0;
}

// SMB words have the low byte first, whereas the datagram header is in network order, so this is
// for the SMB images only.
uint16_t Le16(const Bytes& b, size_t at) { return ZnLEReader(b).At<uint16_t>(at).value(); }

// The 10 bytes the types share: type, flags, id, source address and port. Flags 0x02 read back as
// f 1 and snt 0.
Bytes Head(uint8_t type) { return Bytes{type, 0x02} + U16(7) + U32(0x7F000001) + U16(138); }

TEST(NBTDatagramBytes, LengthsByType) {
  struct {
    Bytes bytes;
    bool valid;
  } cases[] = {
      {Head(0x11) + U16(0) + Bytes{0}, false},                                // 13 bytes
      {Head(0x11) + U16(0) + U16(0), false},                                  // 14: no source name
      {Head(0x13), false},                                                    // ERROR of 10
      {Head(0x13) + Bytes{0x82}, true},                                       // ERROR of 11
      {Head(0x17) + U16(0) + Bytes{0}, false},                                // 13
      {Head(0x17) + U16(5) + U16(6), true},                                   // 14
      {Head(0x10) + U16(0) + U16(0) + Name("A", 0) + Name("B", 0x1D), true},  // no user data
      {Head(0x14) + Name("B", 0x1D), true},
  };
  for (const auto& c : cases) {
    ZnNBTDatagram d;
    EXPECT_EQ(ReadDatagram(d, c.bytes), c.valid) << c.bytes.size() << " bytes of type " << int(c.bytes[0]);
  }
  ZnNBTDatagram d;
  ASSERT_TRUE(ReadDatagram(d, Head(0x13) + Bytes{0x82}));
  EXPECT_EQ(d.error_code(), 0x82);
  EXPECT_EQ(d.snt(), 0);
  EXPECT_EQ(d.f(), 1);
  ASSERT_TRUE(ReadDatagram(d, Head(0x17) + U16(5) + U16(6)));
  EXPECT_EQ(d.dgm_length(), 5);
  EXPECT_EQ(d.packet_offset(), 6);
  EXPECT_EQ(d.error_code(), 0);  // nothing of the error datagram survives
  ASSERT_TRUE(ReadDatagram(d, Head(0x14) + Name("B", 0x1D)));
  EXPECT_EQ(d.destname().Type(), 0x1D);
  // The 5 read from the datagram before is gone, since this type carries no length.
  EXPECT_EQ(d.dgm_length(), 0);
}

TEST(NBTDatagramBytes, UserDataAndPointers) {
  ZnNBTDatagram d;
  // DGM_LENGTH that lies is kept; the user data is what follows the names.
  ASSERT_TRUE(ReadDatagram(d, Head(0x11) + U16(999) + U16(0) + Name("A", 0) + Name("B", 0x1E) + Bytes{1, 2, 3}));
  EXPECT_EQ(d.dgm_length(), 999);
  EXPECT_EQ(d.data().HowBig(), 3u);
  // The destination may point at the source name; the source has nothing
  // before it to point at.
  ASSERT_TRUE(ReadDatagram(d, Head(0x12) + U16(0) + U16(0) + Name("SRC", 0) + Bytes{0xC0, 14} + Bytes{9}));
  EXPECT_TRUE(d.destname().TrimmedName() == ZnUniString("SRC"));
  EXPECT_EQ(d.data().HowBig(), 1u);
  const Bytes pointing = Head(0x12) + U16(0) + U16(0) + Name("SRC", 0) + Bytes{0xC0, 14};
  ZnPacket block;
  block.data = ZnByteBuffer(pointing.data(), static_cast<uint32_t>(pointing.size()));
  EXPECT_TRUE(ZnNBTDatagram(block).IsValid());
  // Offset 12 is the packet offset field, ahead of any name.
  EXPECT_FALSE(ReadDatagram(d, Head(0x12) + U16(0) + U16(0) + Bytes{0xC0, 0x0C} + Name("B", 0)));
  // Offset 15 points one byte into the source name, not at its start, and is refused.
  EXPECT_FALSE(ReadDatagram(d, Head(0x12) + U16(0) + U16(0) + Name("SRC", 0) + Bytes{0xC0, 15}));
  // The byte of user data from the earlier good packet must not outlive the failed reads.
  EXPECT_EQ(d.data().HowBig(), 0u);
}

TEST(NBTDatagramPack, DirectGroupLength) {
  ZnNBTDatagram d;
  d.msg_type(ZnNBTDatagram::kDirectGroup);
  d.snt(2);
  d.f(1);
  d.source_ip(0x0A000001);
  d.source_port(138);
  d.sourcename(ZnNBTName("FRED", ZnMachine::kWorkstation));
  d.destname(ZnNBTName("WORKGROUP", ZnMachine::kBrowserServer));
  ZnNBTDataFragment data;
  data.data = ZnByteBuffer(Bytes(100, 0x5A).data(), 100);
  d.data(data);
  // Has to come after the names and the data, since the length is taken from the packed image.
  d.SetLengthFromImage();
  const Bytes image = Image(d);
  ASSERT_EQ(image.size(), 182u);
  // The length leaves out the 14 bytes before the names: two encoded names of 34 bytes and 100 of
  // data make 168, and 168 + 14 = 182.
  EXPECT_EQ(d.dgm_length(), 168);
  // snt sits two bits up and f one bit up: 2 * 4 + 1 * 2 = 10, which is 0x0A.
  EXPECT_EQ(image[1], 0x0A);
  EXPECT_EQ(Bytes(image.begin() + 10, image.begin() + 14), U16(168) + U16(0));
  ZnNBTDatagram back;
  ASSERT_TRUE(ReadDatagram(back, image));
  EXPECT_TRUE(back == d);
}

TEST(NBTMailSlot, TransactionLayout) {
  ZnNamingSMBMailSlotTransaction t;
  t.mailslotname(ZnNamingString(ZnCString("\\MAILSLOT\\BROWSE")));
  ZnPacket message;
  message.data = ZnByteBuffer("0123456789", 10);
  t.packet(message);
  t.mid_ = 0x4242;
  const Bytes image = Image(t);
  // 32 bytes of header, a word count, 17 words, a 2-byte byte count and the name with its zero: 32
  // + 1 + 34 + 2 + 17 = 86, then 10 of data.
  ASSERT_EQ(image.size(), 96u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 5), (Bytes{0xFF, 'S', 'M', 'B', 0x25}));
  EXPECT_EQ(Le16(image, 30), 0x4242);
  EXPECT_EQ(image[32], 17);
  EXPECT_EQ(Le16(image, 35), 10);
  // The data length appears twice, as the total at 35 and as this message's share at 55; they
  // agree because nothing is split.
  EXPECT_EQ(Le16(image, 55), 10);
  EXPECT_EQ(Le16(image, 57), 86);
  EXPECT_EQ(image[59], 3);
  EXPECT_EQ(Le16(image, 61), 1);
  EXPECT_EQ(Le16(image, 63), 1);
  EXPECT_EQ(Le16(image, 65), 2);
  // The byte count covers name and data: 17 + 10.
  EXPECT_EQ(Le16(image, 67), 27);
  EXPECT_EQ(image[85], 0);
  EXPECT_EQ(image[86], '0');

  t.packet(ZnPacket());
  const Bytes empty = Image(t);
  ASSERT_EQ(empty.size(), 86u);
  EXPECT_EQ(Le16(empty, 35), 0);
  // With no data the offset still points just past the name, which is now the end of the message.
  EXPECT_EQ(Le16(empty, 57), 86);
  EXPECT_EQ(empty.back(), 0);
}

TEST(NBTMailSlot, Popups) {
  ZnSMBPopupMessage p;
  p.mailslotname(ZnNamingString(ZnCString("M")));
  p.sender(ZnNamingString(ZnCString("A")));
  p.receiver(ZnNamingString(ZnCString("B")));
  p.message(ZnNamingString(ZnCString("HI")));
  const Bytes image = Image(p);
  ASSERT_EQ(image.size(), 78u);
  // Sender, receiver and text with their zeros: 2 + 2 + 3 = 7. The byte count at 67 adds the
  // mailslot name's 2.
  EXPECT_EQ(Le16(image, 35), 7);
  EXPECT_EQ(Le16(image, 55), 7);
  EXPECT_EQ(Le16(image, 67), 9);
  EXPECT_EQ(Bytes(image.begin() + 69, image.end()), (Bytes{'M', 0, 'A', 0, 'B', 0, 'H', 'I', 0}));

  ZnSMBPopupMessage2 s;
  s.sender(ZnNamingString(ZnCString("A")));
  s.receiver(ZnNamingString(ZnCString("B")));
  s.message(ZnNamingText(ZnCString("HI")));
  const Bytes send = Image(s);
  ASSERT_EQ(send.size(), 46u);
  EXPECT_EQ(send[4], 0xD0);
  // This message has no parameter words, so the byte count follows directly at 33 and the content
  // starts at 35.
  EXPECT_EQ(send[32], 0);
  EXPECT_EQ(Le16(send, 33), 11);
  // Each name has a 4 before it and a zero after it. The text has a 1 and a two-byte length, low
  // byte first, and no zero at its end: 3 + 3 + 3 + 2 = 11.
  EXPECT_EQ(Bytes(send.begin() + 35, send.end()), (Bytes{4, 'A', 0, 4, 'B', 0, 1, 2, 0, 'H', 'I'}));

  // Equality looks at the texts, whether or not a side has been packed.
  ZnSMBPopupMessage2 fresh;
  fresh.sender(ZnNamingString(ZnCString("A")));
  fresh.receiver(ZnNamingString(ZnCString("B")));
  fresh.message(ZnNamingText(ZnCString("HI")));
  EXPECT_TRUE(fresh == s);
  fresh.message(ZnNamingText(ZnCString("HO")));
  EXPECT_FALSE(fresh == s);
  ZnSMBPopupMessage other = p;
  EXPECT_TRUE(other == p);
}

}  // namespace
