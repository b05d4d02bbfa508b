// Browser mailslot messages: byte layouts, what a short or lying message
// does to Read, and nmbd's own announcements read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netbios/ZnNamingBrowsePacket.h"
#include "netbios/tests/mailslot_fixture.h"
#include "netbios/tests/nbt_bytes.h"

namespace browse_test {
namespace {

using nbt_bytes::B;
using nbt_bytes::Bytes;
using nbt_bytes::Image;
using nbt_bytes::ReadLeft;
using nbt_bytes::Z;
using nbt_bytes::operator+;
using P = ZnNamingBrowsePacket;

// Packs browser messages and compares the bytes, then reads bytes and checks the fields they set.
// One packet class holds the fields of many opcodes, and the opcode decides which of them go on
// the wire. Image gives the packed bytes; ReadLeft gives the number of bytes a read left over, or
// -1 when the message is invalid. A list's count is a field of its own, so a packet needs
// SetCountsFromLists after its lists are filled, unless a wrong count is the point. Captured
// packets are then read one after another into a single object, which works because a read clears
// what the last one set.
std::string Text(const ZnCString& s) { return std::string(s.Data(), s.Length()); }

// For the fixed name fields, which take 16 bytes on the wire however short the text is; Str is for
// texts that end at their zero byte and so vary in length.
ZnBrowseName Name16(const std::string& s) { return ZnBrowseName(ZnCString(s.c_str())); }
ZnBrowseString Str(const std::string& s) { return ZnBrowseString(ZnCString(s.c_str())); }

TEST(NBBrowsePack, HostAnnouncementBytes) {
  P p;
  p.opcode(P::kHostAnnouncement);
  p.update_count(2);
  p.periodicity(60000);
  // The field keeps 15 characters and a zero, so P to T are lost and the packet stays aligned: 1 +
  // 1 + 4 + 16 + 2 + 4 + 2 + 2 = 32 bytes before the comment.
  p.name(Name16("ABCDEFGHIJKLMNOPQRST"));  // 20 characters
  p.os_major(4);
  p.os_minor(9);
  p.server_type(0x00011203);
  p.browser_version(0x010F);
  p.signature(0xAA55);
  p.comment(Str("hi"));
  // Numbers go out low byte first: 60000 is 0xEA60, hence 60 EA 00 00, and the signature 0xAA55
  // becomes 55 AA.
  const Bytes expected = Bytes{0x01, 0x02, 0x60, 0xEA, 0x00, 0x00} + B("ABCDEFGHIJKLMNO") + Z(1) +
                         Bytes{4, 9, 0x03, 0x12, 0x01, 0x00, 0x0F, 0x01, 0x55, 0xAA} + B("hi") + Z(1);
  EXPECT_EQ(Image(p), expected);
  P back;
  ASSERT_EQ(ReadLeft(back, expected), 0);
  EXPECT_EQ(Text(back.name().Value()), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(back.periodicity(), 60000u);
  EXPECT_EQ(back.server_type(), 0x00011203u);
}

// With an empty comment this member packs to 30 bytes, and each comment character adds one. The
// two values differ so that a swap of the fields would show in the bytes.
ZnNamingBrowsePacketQLNMember Member(const std::string& comment) {
  ZnNamingBrowsePacketQLNMember m;
  m.kind(1);
  m.member_ip(ZnInetAddr(10, 0, 0, 7));
  m.first_value(5);
  m.second_value(6);
  m.server_name(Name16("BOB"));
  m.comment(Str(comment));
  return m;
}

// The kind decides the packed size: kind 0 writes the whole 22-byte record, kind 1 its kind byte
// alone. The other fields are set for both, so a test can see them being left out.
ZnNamingBrowsePacketQLNServer Server(uint8_t kind) {
  ZnNamingBrowsePacketQLNServer s;
  s.kind(kind);
  s.ipaddress(ZnInetAddr(10, 0, 0, 8));
  s.mysource(ZnInetAddr(10, 0, 0, 9));
  s.value32(1);
  s.value8(2);
  s.value16_1(3);
  s.value16_4(4);
  return s;
}

// One packet of every opcode, with its packed size; each reads back equal.
TEST(NBBrowsePack, EveryOpcodeRoundTrips) {
  struct Case {
    uint8_t opcode;
    uint32_t size;
  };
  // Sizes are written as the fixed part plus the variable part. An election is 1 + 1 + 4 + 4 + 4 =
  // 14 bytes plus "FRED" and its zero, 5; a member list is 26 bytes plus one member of 30 and one
  // of 33. The last two opcodes have no body, so the opcode byte is the whole message.
  const Case cases[] = {{P::kHostAnnouncement, 32 + 4},
                        {P::kLocalMasterAnnouncement, 32 + 4},
                        {P::kAnnouncementRequest, 2 + 5},
                        {P::kElectionRequest, 14 + 5},
                        {P::kBackupListRequest, 6},
                        {P::kBackupListResponse, 6 + 5},
                        {P::kWorkgroupAnnouncement, 32 + 5},
                        {P::kAddressList, 3 + 8},
                        {P::kProductFlag, 26},
                        {P::kSubnetAnnouncement, 33},
                        {P::kMemberList, 26 + 30 + 33},
                        {P::kProductValue, 11},
                        {P::kServerList, 3 + 22 + 1},
                        {P::kBroadcastAnnouncement, 13},
                        {0x0B, 1},
                        {0x0E, 1}};
  for (const Case& c : cases) {
    // The same fields are set for each opcode, so a field that slipped into the wrong layout would
    // change the size.
    P p;
    p.opcode(c.opcode);
    p.update_count(1);
    p.periodicity(720000);
    p.name(Name16("FRED"));
    p.os_major(4);
    p.server_type(3);
    p.comment(Str("abc"));
    p.request_flags(1);
    p.reply_system_name(Str("FRED"));
    p.election_version(1);
    p.criteria(0x20010F00);
    p.uptime(5);
    p.masterbrowser_name(Str("FRED"));
    p.request_count(4);
    p.request_token(7);
    p.backup_count(1);
    p.backup_token(7);
    p.backup_servers(Str("FRED"));
    p.workgroup_name(Name16("WG"));
    p.group_extra(9);
    ZnStructList<ZnInetAddr> addresses;
    addresses.Insert(ZnInetAddr(10, 0, 0, 1));
    addresses.Insert(ZnInetAddr(10, 0, 0, 2));
    p.addresses(addresses);
    p.product_flag(1);
    p.dest_ip(ZnInetAddr(10, 0, 0, 3));
    p.sender_ip(ZnInetAddr(10, 0, 0, 4));
    p.sender_subnetmask(ZnInetAddr(255, 255, 255, 0));
    ZnStructList<ZnNamingBrowsePacketQLNMember> members;
    members.Insert(Member(""));
    members.Insert(Member("xyz"));
    p.mlist(members);
    p.product_value(0x1234);
    p.sender_broadcast(ZnInetAddr(10, 0, 0, 255));
    ZnStructList<ZnNamingBrowsePacketQLNServer> servers;
    servers.Insert(Server(0));
    servers.Insert(Server(1));
    p.qlnservers(servers);
    // Must follow the lists: the counts are written as held, and without this step the reader
    // would be told of a different number of entries than the image carries.
    p.SetCountsFromLists();
    const Bytes image = Image(p);
    // The opcode is a uint8_t, which a stream prints as a character; the cast makes a failure show
    // its number.
    EXPECT_EQ(image.size(), c.size) << int(c.opcode);
    P back;
    ASSERT_EQ(ReadLeft(back, image), 0) << int(c.opcode);
    // The images are compared, not the packets: fields that this opcode leaves off the wire are
    // set in p but not in back, and operator== would see them.
    EXPECT_EQ(Image(back), image) << int(c.opcode);
  }
}

TEST(NBBrowsePack, CountsAreWrittenAsHeld) {
  P p;
  p.opcode(P::kServerList);
  ZnStructList<ZnNamingBrowsePacketQLNServer> servers;
  servers.Insert(Server(0));
  servers.Insert(Server(1));
  p.qlnservers(servers);
  // Two records are held and three announced. Packing must neither correct the count nor write a
  // third record: 3 bytes of head, 22 for kind 0 and 1 for kind 1 make 26.
  p.entry_count(3);
  const Bytes image = Image(p);
  ASSERT_EQ(image.size(), 3u + 22 + 1);
  EXPECT_EQ(image[1], 3);
  EXPECT_EQ(image[2], 0);
  EXPECT_EQ(image[3], 0);   // the first record's kind
  EXPECT_EQ(image[25], 1);  // the second record, kind byte alone

  // A member with an empty comment is 30 bytes; the server of kind 0 22.
  ZnNamingBrowsePacketQLNMember m = Member("");
  // Kind 1, address 4, two values of 4 each, name 16 and the comment's zero: 1 + 4 + 8 + 16 + 1 =
  // 30.
  EXPECT_EQ(m.HowBig(), 30u);
  const Bytes member = Image(m);
  EXPECT_EQ(member, (Bytes{1, 10, 0, 0, 7, 5, 0, 0, 0, 6, 0, 0, 0} + B("BOB") + Z(13) + Z(1)));
}

TEST(NBBrowseRead, ShortAndLyingMessages) {
  // A complete 32-byte head, so the case built on it can fail for one reason only, the missing end
  // of the comment.
  const Bytes announcementHead = Bytes{0x01, 0x00, 0x60, 0xEA, 0x00, 0x00} + B("FRED") + Z(12) + Z(10);
  struct Case {
    const char* what;
    Bytes bytes;
    int left;  // -1: invalid
  };
  // Several cases sit on either side of a limit. An address list saying 2 needs 2 * 4 = 8 bytes,
  // so 7 fail and 8 leave nothing over. Trailing bytes are no error, and neither is a product flag
  // that stops before its workgroup; a text without its zero or a count larger than the records
  // is.
  const Case cases[] = {
      {"empty", {}, -1},
      {"opcode without a body", {0x0D}, 0},
      {"bytes after the body are left", {0x0D, 1, 2}, 2},
      {"announcement without the comment's zero", announcementHead + B("abc"), -1},
      {"announcement with 10 bytes after the opcode", Bytes{0x01} + Z(10), -1},
      {"announcement request without the name's zero", Bytes{0x02, 0x00} + B("FRED"), -1},
      {"election with its 13 bytes but no zero after the name", Bytes{0x08} + Z(13) + B("FRED"), -1},
      {"election of 12 fixed bytes", Bytes{0x08} + Z(12), -1},
      {"backup request of 4 bytes", Bytes{0x09} + Z(4), -1},
      {"address list saying 2 with 7 bytes", Bytes{0x21, 2, 0} + Z(7), -1},
      {"address list saying 2 with 8 bytes", Bytes{0x21, 2, 0} + Z(8), 0},
      {"product flag without the workgroup's bytes", Bytes{0x22, 1} + Z(8), 0},
      {"subnet announcement cut in the mask", Bytes{0x23} + Z(10), -1},
      {"member list with a member cut short", Bytes{0x24} + Z(8) + Z(16) + Bytes{1} + Z(20), -1},
      {"value of 1 byte", Bytes{0x25} + Z(9), -1},
      {"server list saying 5 with one record", Bytes{0x26, 5, 0, 1}, -1},
      {"broadcast announcement of 11 bytes", Bytes{0x27} + Z(11), -1},
  };
  for (const Case& c : cases) {
    // A new packet for each case, so that nothing carries over from the case before.
    P p;
    EXPECT_EQ(ReadLeft(p, c.bytes), c.left) << c.what;
  }
}

TEST(NBBrowseRead, FieldsAsTheyCome) {
  // A name field without a zero byte is read whole.
  P p;
  // Reading keeps all 16 characters, unlike packing, which cuts a name to 15 to make room for the
  // zero.
  ASSERT_EQ(ReadLeft(p, Bytes{0x0C, 1, 0, 0, 0, 0} + B("ABCDEFGHIJKLMNOP") + Z(10) + B("M") + Z(1)), 0);
  EXPECT_EQ(Text(p.workgroup_name().Value()), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(Text(p.masterbrowser_name().Value()), "M");

  // A backup-list response gives its first name whatever the count says.
  ASSERT_EQ(ReadLeft(p, Bytes{0x0A, 3, 1, 0, 0, 0} + B("ONE") + Z(1) + B("TWO") + Z(1) + B("THREE") + Z(1)), 10);
  EXPECT_EQ(p.backup_count(), 3);
  EXPECT_EQ(Text(p.backup_servers().Value()), "ONE");
  // Reading resets what the last message set.
  EXPECT_EQ(Text(p.workgroup_name().Value()), "");

  // Server records of kind 1 and 0: 1 and 22 bytes.
  const Bytes kind0 = Bytes{0, 10, 0, 0, 1, 10, 0, 0, 2} + Z(13);
  // The short record comes first, so the second is found only if the reader moves on by 1 byte and
  // not by 22. The "x" behind them must be left.
  ASSERT_EQ(ReadLeft(p, Bytes{0x26, 2, 0, 1} + kind0 + B("x")), 1);
  ASSERT_EQ(p.qlnservers().Length(), 2u);
  // The leading :: picks the global accessor, which takes an index and a list, not the builder of
  // the same name above.
  EXPECT_EQ(::Member(0, p.qlnservers())->kind(), 1);
  EXPECT_EQ(::Member(1, p.qlnservers())->ipaddress().AsUint32(), 0x0A000001u);
  EXPECT_EQ(::Member(1, p.qlnservers())->mysource().AsUint32(), 0x0A000002u);

  // A later message without the list leaves it empty; one with fewer
  // entries keeps only those.
  ASSERT_EQ(ReadLeft(p, Bytes{0x0D}), 0);
  EXPECT_EQ(p.qlnservers().Length(), 0u);
  // Exactly one record of 22 bytes, so the list has to shrink to 1 and nothing is left over.
  ASSERT_EQ(ReadLeft(p, Bytes{0x26, 1, 0} + kind0), 0);
  EXPECT_EQ(p.qlnservers().Length(), 1u);
}

// Equality covers fields the wire format drops, so two packets with the same image may still
// differ. A test that wants to compare the wire form has to compare images.
TEST(NBBrowseRead, EqualityLooksAtEveryMember) {
  P a;
  P b;
  EXPECT_TRUE(a == b);
  b.uptime(1);  // not on the wire of a host announcement
  EXPECT_FALSE(a == b);
  ZnNamingBrowsePacketQLNServer s = Server(1);
  ZnNamingBrowsePacketQLNServer t = Server(1);
  t.value16_4(9);  // left off the wire by kind 1, still compared
  EXPECT_FALSE(s == t);
}

TEST(NBBrowseCapture, NmbdAnnouncementsReadBack) {
  const auto packets = mailslot_fixture::ReadLabelled("tests/fixtures/browse_nmbd.hex");
  // Matches the number of labels below, so a packet added to the fixture without an expectation
  // fails here.
  ASSERT_EQ(packets.size(), 6u);
  struct Expect {
    const char* label;
    uint8_t opcode;
  };
  const Expect expects[] = {{"election-bob", P::kElectionRequest},
                            {"election-fred", P::kElectionRequest},
                            {"announcement-request", P::kAnnouncementRequest},
                            {"local-master", P::kLocalMasterAnnouncement},
                            {"workgroup", P::kWorkgroupAnnouncement},
                            {"host", P::kHostAnnouncement}};
  P p;  // one object for every message, as the name server reads them
  for (const Expect& e : expects) {
    const mailslot_fixture::Mailslot m = mailslot_fixture::Open(packets.at(e.label));
    ASSERT_TRUE(m.ok) << e.label;
    EXPECT_EQ(m.name, "\\MAILSLOT\\BROWSE") << e.label;
    const int left = ReadLeft(p, m.message);
    // Bytes after the body are allowed, since captured messages may carry more than the reader
    // takes; -1 would mean the message was refused.
    EXPECT_GE(left, 0) << e.label;
    EXPECT_EQ(p.opcode(), e.opcode) << e.label;
    const std::string label = e.label;
    if (label == "election-fred") {
      EXPECT_EQ(Text(p.masterbrowser_name().Value()), "FRED");
      EXPECT_EQ(p.election_version(), 1);
      // The os level is the top byte of the 32-bit criteria, so shifting by 24 drops the three
      // bytes below it.
      EXPECT_EQ(p.criteria() >> 24, 65u);  // the os level
    } else if (label == "announcement-request") {
      // nmbd writes its name one byte late, after a zero byte.
      EXPECT_EQ(p.request_flags(), 1);
      // The zero byte ends the text at once, so the name reads as empty and the 4 bytes behind it
      // are left over.
      EXPECT_EQ(Text(p.reply_system_name().Value()), "");
      EXPECT_EQ(left, 4);
    } else if (label == "local-master" || label == "host") {
      EXPECT_EQ(Text(p.name().Value()), label == "host" ? "BOB" : "FRED");
      EXPECT_NE(p.server_type(), 0u);
      EXPECT_EQ(p.signature(), 0xAA55);
      EXPECT_NE(p.periodicity(), 0u);
      // Packing what was read gives the bytes that came.
      EXPECT_EQ(Image(p), Bytes(m.message.begin(), m.message.end() - left));
    } else if (label == "workgroup") {
      EXPECT_EQ(Text(p.workgroup_name().Value()), "WG");
      EXPECT_EQ(Text(p.masterbrowser_name().Value()), "FRED");
    }
  }
}

}  // namespace
}  // namespace browse_test
