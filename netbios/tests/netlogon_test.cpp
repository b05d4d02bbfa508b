// Netlogon mailslot messages: the layout of each opcode, the NT parts that
// come and go, short requests, and smbtorture's requests read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netbios/ZnNetLogonPacket.h"
#include "netbios/tests/mailslot_fixture.h"
#include "netbios/tests/nbt_bytes.h"

namespace netlogon_test {
namespace {

using nbt_bytes::B;
using nbt_bytes::Bytes;
using nbt_bytes::Image;
using nbt_bytes::ReadLeft;
using nbt_bytes::Z;
using nbt_bytes::operator+;
using P = ZnNetLogonPacket;

// UTF-16LE text and its terminator.
Bytes W(const std::string& s) {
  // Widens one char at a time: the character is the low byte and a zero follows as the high byte,
  // which is right for ASCII text. W("WS") gives 57 00 53 00 00 00, six bytes, and W("") just the
  // two zero bytes of the terminator.
  Bytes out;
  for (char c : s) out.insert(out.end(), {static_cast<unsigned char>(c), 0});
  return out + Z(2);
}
Bytes Sz(const std::string& s) { return B(s) + Z(1); }

ZnNetLogonString Str(const std::string& s) { return ZnNetLogonString(ZnCString(s.c_str())); }
ZnNetLogonUniString Uni(const std::string& s) { return ZnNetLogonUniString(ZnUniString(s.c_str())); }
std::string Text(const ZnNetLogonString& s) { return std::string(s.Value().Data(), s.Value().Length()); }
std::string Text(const ZnNetLogonUniString& s) {
  ZnByteBuffer b = s.Value().AsEncoding(46, 0);
  // An empty buffer becomes an empty string without its Data() being used.
  return b.Length() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

P Query(const std::string& computer, const std::string& mailslot) {
  P p;
  p.opcode = P::kPrimaryQuery;
  p.computer(Str(computer));
  p.mailslot(Str(mailslot));
  p.unicomputer(Uni(computer));
  p.nt_version = 1;
  p.nt_token = 0xFFFF;
  // The two tokens differ so that the expected bytes can tell them apart: a query packed without
  // its NT part still ends in FE FF, the last token.
  p.last_token = 0xFFFE;
  return p;
}

P Response(const std::string& controller, bool nt) {
  P p;
  p.opcode = P::kPrimaryResponse;
  // The names, version and tokens below are filled in either way, so this flag alone decides
  // whether the NT part is packed.
  p.nt_reply = nt;
  p.dcontroller(Str(controller));
  p.unidcontroller(Uni(controller));
  p.unidomain(Uni("WG"));
  p.nt_version = 1;
  p.nt_token = 0xFFFF;
  p.last_token = 0xFFFF;
  return p;
}

// Packs a packet, compares it with literal bytes, then reads those bytes into a new packet and
// packs that one too. 16-bit text starts at an even offset: in a response FRED ends at 2 + 5 = 7
// and needs a pad byte, while FREDA ends at 2 + 6 = 8 and needs none. In the queries the mailslot
// text takes 22 bytes, so WS1 ends the 8-bit part at 2 + 4 + 22 = 28 and WS at 27.
TEST(NBNetlogonPack, LayoutsByOpcode) {
  struct Case {
    const char* what;
    P packet;
    Bytes bytes;
  };
  P logon;
  logon.opcode = P::kLogonRequest;
  logon.computer(Str("WS"));
  logon.username(Str("bob"));
  logon.mailslot(Str("\\MAILSLOT\\TEMP"));
  logon.request_count = 1;
  // Numbers go out low byte first, so this is 2, 1 on the wire, between the one-byte request count
  // and the token.
  logon.first_token = 0x0102;
  logon.token = 0xFFFF;
  P logonReply;
  logonReply.opcode = P::kLogonResponse;
  logonReply.server(Str("\\\\FRED"));
  logonReply.token = 0xFFFF;
  P sam;
  sam.opcode = P::kSamLogonRequest;
  sam.sam_request_count = 2;
  sam.machinename(Uni("WS"));
  sam.uniusername(Uni("bob"));
  sam.mailslot(Str("\\M"));
  sam.account_control = 0x80;
  // Has to match the length of the SID data set below. The SID starts at a multiple of four: the
  // size field ends at 4 + 6 + 8 + 3 + 4 + 4 = 29, so three pad bytes bring it to 32.
  sam.domain_sid_size = 4;
  ZnPacket sid;
  sid.data = ZnByteBuffer("\x01\x02\x03\x04", 4);
  sam.domsid(sid);
  sam.nt_version = 11;
  sam.nt_token = 0xFFFF;
  sam.last_token = 0xFFFF;
  P samReply = mailslot_fixture::SamLogonReply();
  P other;
  other.opcode = 21;
  other.computer(Str("unused"));
  // The version as four bytes, then nt_token and last_token as two bytes each: the 8-byte tail
  // that a query's NT part ends with.
  const Bytes tokens = Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFE, 0xFF};
  const Case cases[] = {
      {"LAN Manager logon request", logon,
       Bytes{0, 0} + Sz("WS") + Sz("bob") + Sz("\\MAILSLOT\\TEMP") + Bytes{1, 2, 1, 0xFF, 0xFF}},
      {"LAN Manager logon response", logonReply, Bytes{6, 0} + Sz("\\\\FRED") + Bytes{0xFF, 0xFF}},
      {"query from a LAN Manager mailslot", Query("WS", "\\MAILSLOT\\NET\\GETDC000"),
       Bytes{7, 0} + Sz("WS") + Sz("\\MAILSLOT\\NET\\GETDC000") + Bytes{0xFE, 0xFF}},
      {"query with its NT part", Query("WS1", "\\MAILSLOT\\NET\\GETDC12"),
       Bytes{7, 0} + Sz("WS1") + Sz("\\MAILSLOT\\NET\\GETDC12") + W("WS1") + tokens},
      {"query with its NT part after a pad byte", Query("WS", "\\MAILSLOT\\NET\\GETDC12"),
       Bytes{7, 0} + Sz("WS") + Sz("\\MAILSLOT\\NET\\GETDC12") + Z(1) + W("WS") + tokens},
      {"response without its NT part", Response("FRED", false), Bytes{12, 0} + Sz("FRED")},
      {"response of a 4-character name", Response("FRED", true),
       Bytes{12, 0} + Sz("FRED") + Z(1) + W("FRED") + W("WG") + Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"response of a 5-character name", Response("FREDA", true),
       Bytes{12, 0} + Sz("FREDA") + W("FREDA") + W("WG") + Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"SAM logon request", sam,
       Bytes{18, 0, 2, 0} + W("WS") + W("bob") + Sz("\\M") + Bytes{0x80, 0, 0, 0, 4, 0, 0, 0} + Z(3) +
           Bytes{1, 2, 3, 4, 11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"SAM logon response", samReply,
       Bytes{19, 0} + W("\\\\FRED") + W("bob") + W("WG") + Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"another opcode", other, Bytes{21, 0}},
  };
  for (const Case& c : cases) {
    P p = c.packet;
    EXPECT_EQ(Image(p), c.bytes) << c.what;
    P back;
    // The wire does not say whether a response carries its NT part, so the reader has to be told
    // before it reads.
    back.nt_reply = c.packet.nt_reply;
    // Zero means that the read succeeded and used up all the bytes; a failed read gives -1.
    ASSERT_EQ(ReadLeft(back, c.bytes), 0) << c.what;
    EXPECT_EQ(Image(back), c.bytes) << c.what;
    // Members the opcode leaves off the wire come back empty.
    const bool whole = Image(back).size() == c.bytes.size() && c.packet.opcode != 21 &&
                       !(c.packet.opcode == P::kPrimaryQuery && c.packet.LanManMailslot()) &&
                       !(c.packet.opcode == P::kPrimaryResponse && !c.packet.nt_reply);
    // Equality is asked for only where the packet holds nothing that its message drops. Opcode 21,
    // for one, was given the computer name "unused", which cannot come back from two bytes.
    if (whole) {
      EXPECT_TRUE(back == c.packet) << c.what;
    }
  }
}

// The numbers and nt_reply are plain members, changed here after a size has already been worked
// out. Size and image must follow the new values instead of keeping an earlier result.
TEST(NBNetlogonPack, NumbersSetDirectlyArePacked) {
  P p = Response("FRED", true);
  const uint32_t before = p.HowBig();
  p.nt_reply = false;
  // Two bytes of opcode and FRED with its terminator.
  EXPECT_EQ(p.HowBig(), 2u + 5);
  p.nt_reply = true;
  p.nt_version = 7;
  EXPECT_EQ(p.HowBig(), before);
  // The low byte of nt_version, at offset 24: opcode 2, FRED 5, pad 1, 16-bit FRED 10 and 16-bit
  // WG 6.
  EXPECT_EQ(p.Where()[2 + 5 + 1 + 10 + 6], 7);
}

TEST(NBNetlogonRead, ShortRequests) {
  // Ends after the account control field, 19 bytes in, so a case goes on with the SID size. That
  // field ends at 23: a SID needs one pad byte to start at 24, while a request without a SID goes
  // straight on to the version and tokens.
  const Bytes samHead = Bytes{18, 0, 0, 0} + W("WS") + W("") + Sz("\\M") + Bytes{0, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes bytes;
    // Bytes left unread after a good read, or -1 when the read fails.
    int left;
  };
  const Case cases[] = {
      {"one byte", {7}, -1},
      {"another opcode, two bytes", {21, 0}, 0},
      {"another opcode with more bytes", {21, 0, 9}, 1},
      {"SAM request whose SID size passes the end", samHead + Bytes{20, 0, 0, 0} + Z(15), -1},
      {"SAM request with 7 bytes after the SID", samHead + Bytes{2, 0, 0, 0, 0, 1, 2} + Z(7), -1},
      {"SAM request with 8 bytes after the SID", samHead + Bytes{2, 0, 0, 0, 0, 1, 2} + Z(8), 0},
      {"SAM request without a SID", samHead + Bytes{0, 0, 0, 0} + Z(8), 0},
      {"SAM request without a SID, 7 bytes after", samHead + Bytes{0, 0, 0, 0} + Z(7), -1},
      {"SAM request of a SID size of 4 GB", samHead + Bytes{0xFF, 0xFF, 0xFF, 0xFF} + Z(20), -1},
      {"query without its last token", Bytes{7, 0} + Sz("WS") + Sz("\\MAILSLOT\\X000") + Z(1), -1},
      {"query with an unterminated 16-bit name", Bytes{7, 0} + Sz("WS") + Sz("\\M") + Bytes{'W', 0, 'S'}, -1},
      {"logon request of 4 bytes after the texts", Bytes{0, 0} + Sz("A") + Sz("B") + Sz("C") + Z(4), -1},
      {"response with its NT part cut short", Bytes{12, 0} + Sz("FRED") + Z(1) + W("FRED") + W("WG") + Z(7), -1},
  };
  for (const Case& c : cases) {
    P p;
    // Makes the reader expect the NT part of the response in the last case, where 7 bytes stand in
    // place of the 8 that version and tokens take.
    p.nt_reply = true;
    EXPECT_EQ(ReadLeft(p, c.bytes), c.left) << c.what;
  }
}

TEST(NBNetlogonRead, ReadResetsTheOtherOpcodesFields) {
  P p;
  ASSERT_EQ(ReadLeft(p, Bytes{0, 0} + Sz("WS") + Sz("bob") + Sz("\\M") + Bytes{1, 2, 1, 3, 4}), 0);
  EXPECT_EQ(Text(p.username()), "bob");
  // The token is the last pair, 3, 4, read low byte first; the pair 2, 1 before it is first_token,
  // which the next read must clear.
  EXPECT_EQ(p.token, 0x0403);
  ASSERT_EQ(ReadLeft(p, Bytes{6, 0} + Sz("\\\\FRED") + Bytes{5, 0}), 0);
  EXPECT_EQ(Text(p.username()), "");
  EXPECT_EQ(p.first_token, 0);
  EXPECT_EQ(p.token, 5);
}

TEST(NBNetlogonCapture, SmbtortureRequestsAndNmbdAnswers) {
  const auto packets = mailslot_fixture::ReadLabelled("tests/fixtures/netlogon_smbtorture.hex");
  ASSERT_EQ(packets.size(), 4u);
  P p;  // one object for every message, as the name server reads them

  mailslot_fixture::Mailslot m = mailslot_fixture::Open(packets.at("query"));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.name, "\\MAILSLOT\\NET\\NETLOGON");
  ASSERT_EQ(ReadLeft(p, m.message), 0);
  EXPECT_EQ(p.opcode, P::kPrimaryQuery);
  EXPECT_EQ(Text(p.computer()), "TORTURE_TEST");
  // rfind from position 0 is a test for the prefix; what follows GETDC is left open.
  EXPECT_EQ(Text(p.mailslot()).rfind("\\MAILSLOT\\NET\\GETDC", 0), 0u);
  EXPECT_EQ(Text(p.unicomputer()), "TORTURE_TEST");
  EXPECT_EQ(p.nt_version, 1u);
  EXPECT_EQ(p.nt_token, 0xFFFF);
  EXPECT_EQ(p.last_token, 0xFFFF);
  // Packing what was read must give back the captured bytes exactly, padding included.
  EXPECT_EQ(Image(p), m.message);

  m = mailslot_fixture::Open(packets.at("sam-logon"));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.name, "\\MAILSLOT\\NET\\NETLOGON");
  ASSERT_EQ(ReadLeft(p, m.message), 0);
  EXPECT_EQ(p.opcode, P::kSamLogonRequest);
  EXPECT_EQ(Text(p.machinename()), "TORTURE_TEST");
  EXPECT_EQ(Text(p.uniusername()), "");
  EXPECT_EQ(Text(p.mailslot()).rfind("\\MAILSLOT\\NET\\GETDC", 0), 0u);
  // Left empty by this opcode. The query read before it into the same object had set TORTURE_TEST
  // here.
  EXPECT_EQ(Text(p.computer()), "");
  EXPECT_EQ(p.domain_sid_size, 0u);
  EXPECT_EQ(p.nt_version, 11u);
  EXPECT_EQ(p.nt_token, 0xFFFF);
  EXPECT_EQ(Image(p), m.message);

  // Has to be set before the reply is read, or its 16-bit names would not be looked for.
  p.nt_reply = true;
  m = mailslot_fixture::Open(packets.at("query-reply"));
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(ReadLeft(p, m.message), 0);
  EXPECT_EQ(p.opcode, P::kPrimaryResponse);
  EXPECT_EQ(Text(p.dcontroller()), "FRED");
  EXPECT_EQ(Text(p.unidcontroller()), "FRED");
  EXPECT_EQ(Text(p.unidomain()), "WG");

  m = mailslot_fixture::Open(packets.at("sam-logon-reply"));
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(ReadLeft(p, m.message), 0);
  EXPECT_EQ(p.opcode, P::kSamLogonResponse);
  // This reply carries the server name with its leading backslashes, and in machinename, unlike
  // the query reply above, which has plain FRED in dcontroller.
  EXPECT_EQ(Text(p.machinename()), "\\\\FRED");
  EXPECT_EQ(Text(p.unidomain()), "WG");
}

}  // namespace
}  // namespace netlogon_test
