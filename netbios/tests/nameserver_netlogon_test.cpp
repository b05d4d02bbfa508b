// The answers of the netlogon responder, against smbtorture's requests and
// nmbd's answers to them as captured on the wire.
#include <gtest/gtest.h>

#include <string>

#include "mailslot_fixture.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnNetLogonPacket.h"

namespace nameserver_netlogon_test {
namespace {

using Bytes = mailslot_fixture::Bytes;
using P = ZnNetLogonPacket;

// The cursor and the remaining count are locals, so Read can move them without touching the
// caller's bytes. A function that returns a value cannot use ASSERT, so a bad packet is marked as
// a failure and still returned.
P Parse(const Bytes& bytes) {
  P p;
  const unsigned char* cursor = bytes.data();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  p.Read(cursor, remaining);
  EXPECT_TRUE(p.IsValid());
  return p;
}

Bytes Image(P& p) { return Bytes(p.Where(), p.Where() + p.HowBig()); }

std::string Text(const ZnNetLogonString& s) { return std::string(s.Value().Data(), s.Value().Length()); }

std::string Text(const ZnNetLogonUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Value().Length(); ++i) out += static_cast<char>(s.Value().CharAt(i));
  return out;
}

TEST(NameServerNetlogon, AnswersAsNmbdGivesThem) {
  // The path is relative, so the test must be run from the directory that holds tests/.
  const auto packets = mailslot_fixture::ReadLabelled("tests/fixtures/netlogon_smbtorture.hex");
  ASSERT_EQ(packets.size(), 4u);
  // The requests' version and tokens are echoed where nmbd puts its own:
  // every byte before them is compared.
  for (const auto& [request, reply] :
       {std::pair<const char*, const char*>{"query", "query-reply"}, {"sam-logon", "sam-logon-reply"}}) {
    SCOPED_TRACE(request);
    const mailslot_fixture::Mailslot asked = mailslot_fixture::Open(packets.at(request));
    const mailslot_fixture::Mailslot answered = mailslot_fixture::Open(packets.at(reply));
    // Both captures must have opened before their messages are parsed or compared.
    ASSERT_TRUE(asked.ok && answered.ok);
    const P parsed = Parse(asked.message);
    P answer;
    ASSERT_TRUE(ZnNameServer::LogonAnswer(parsed, ZnUniString("FRED"), ZnUniString("WG"), answer));
    const Bytes image = Image(answer);
    // The sizes must agree first, so that cutting 8 bytes from each end removes the same fields:
    // four bytes of version and two tokens of two bytes each.
    ASSERT_EQ(image.size(), answered.message.size());
    EXPECT_EQ(Bytes(image.begin(), image.end() - 8), Bytes(answered.message.begin(), answered.message.end() - 8));
    EXPECT_EQ(answer.nt_version, parsed.nt_version);
    EXPECT_EQ(answer.nt_token, parsed.nt_token);
    EXPECT_EQ(answer.last_token, parsed.last_token);
  }
}

TEST(NameServerNetlogon, WhatIsAnsweredAndHow) {
  P lm;
  lm.opcode = P::kLogonRequest;
  lm.computer(ZnNetLogonString(ZnCString("CLIENT")));
  lm.mailslot(ZnNetLogonString(ZnCString("\\MAILSLOT\\TEMP\\NETLOGON")));
  // A logon request is answered with this token, which comes back in the reply, and refused when
  // the token is 0 as below.
  lm.token = 0xFFFF;
  P answer;
  ASSERT_TRUE(ZnNameServer::LogonAnswer(lm, ZnUniString("SRV"), ZnUniString("WG"), answer));
  EXPECT_EQ(answer.opcode, P::kLogonResponse);
  EXPECT_EQ(Text(answer.server()), "\\\\SRV");
  EXPECT_EQ(answer.token, 0xFFFF);
  lm.token = 0;
  EXPECT_FALSE(ZnNameServer::LogonAnswer(lm, ZnUniString("SRV"), ZnUniString("WG"), answer));

  P query;
  query.opcode = P::kPrimaryQuery;
  query.computer(ZnNetLogonString(ZnCString("CLIENT")));
  query.mailslot(ZnNetLogonString(ZnCString("\\MAILSLOT\\NET\\GETDC000")));
  // The version is the same for both queries that follow, so it is the mailslot name alone that
  // decides the form of the reply: GETDC000 gets the short one, GETDC123 the NT one.
  query.nt_version = 1;
  P lanman;
  ASSERT_TRUE(ZnNameServer::LogonAnswer(query, ZnUniString("SRV"), ZnUniString("WG"), lanman));
  EXPECT_FALSE(lanman.nt_reply);
  EXPECT_EQ(Text(lanman.dcontroller()), "SRV");
  // Opcode 12, low byte first, then the name and its closing zero. The short form has no version
  // or tokens after it.
  EXPECT_EQ(Image(lanman), (Bytes{12, 0, 'S', 'R', 'V', 0}));
  query.mailslot(ZnNetLogonString(ZnCString("\\MAILSLOT\\NET\\GETDC123")));
  P nt;
  ASSERT_TRUE(ZnNameServer::LogonAnswer(query, ZnUniString("SRV"), ZnUniString("WG"), nt));
  EXPECT_TRUE(nt.nt_reply);
  EXPECT_EQ(Text(nt.unidcontroller()), "SRV");
  EXPECT_EQ(Text(nt.unidomain()), "WG");
  EXPECT_EQ(nt.nt_version, 1u);

  P sam;
  sam.opcode = P::kSamLogonRequest;
  sam.uniusername(ZnNetLogonUniString(ZnUniString("anyone")));
  sam.mailslot(ZnNetLogonString(ZnCString("\\MAILSLOT\\NET\\GETDC9")));
  sam.nt_version = 11;
  P samAnswer;
  ASSERT_TRUE(ZnNameServer::LogonAnswer(sam, ZnUniString("SRV"), ZnUniString("WG"), samAnswer));
  EXPECT_EQ(samAnswer.opcode, P::kSamLogonResponse);
  // Logon answers put two backslashes before the server's name, while the answers to a primary
  // query above give it bare.
  EXPECT_EQ(Text(samAnswer.machinename()), "\\\\SRV");
  // The user name goes back as it came, since LogonAnswer is given no list of users to check it
  // against.
  EXPECT_EQ(Text(samAnswer.uniusername()), "anyone");
  EXPECT_EQ(samAnswer.nt_version, 11u);

  // Answers of other controllers are never answered.
  for (int opcode : {6, 12, 19, 99}) {
    // 12 is the opcode of the primary answer checked above. If answers were answered, two
    // responders could go on replying to each other without end. 99 shows that an opcode without a
    // rule is refused as well.
    P other;
    other.opcode = static_cast<uint16_t>(opcode);
    EXPECT_FALSE(ZnNameServer::LogonAnswer(other, ZnUniString("SRV"), ZnUniString("WG"), answer)) << opcode;
  }
}

}  // namespace
}  // namespace nameserver_netlogon_test
