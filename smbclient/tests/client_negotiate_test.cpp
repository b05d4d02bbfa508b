// The session messages as a scripted server sees them: the dialects
// offered, the password forms, the negotiated values a reply leaves.

#include <gtest/gtest.h>

#include <string>

#include "smbclient/tests/scripted_session.h"

namespace client_negotiate_test {

using canned_reply::Area;
using canned_reply::Bytes;
using canned_reply::kWordCount;
using canned_reply::Word;
using scripted_session::Negotiate;
using scripted_session::Pair;
using V = ZnSMBClientValues;

Bytes Hex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Responses of "Password" and of the empty password to 0123456789abcdef.
const Bytes kLMPassword = Hex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
const Bytes kNTPassword = Hex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
const Bytes kLMEmpty = Hex("bada4716c630d691180e163fbdd87cde5f3231384d879388");

TEST(ClientNegotiate, OffersThreeDialectsAndSendsLMAndNTResponses) {
  Pair p;
  p.ScriptLogon();
  p.Start();
  ASSERT_EQ(p.Logon(), 0) << p.client.ReasonAsString().AsEncoding(46, 0).Data();
  p.End();

  const Bytes& negotiate = p.Request(0);
  EXPECT_EQ(negotiate[4], 0x72);
  EXPECT_EQ(negotiate[kWordCount], 0);
  const std::string dialects(reinterpret_cast<const char*>(Area(negotiate).data()), Area(negotiate).size());
  EXPECT_EQ(dialects, std::string("\x02PC NETWORK PROGRAM 1.0\0\x02Windows for Workgroups 3.1a\0\x02NT LM 0.12\0", 65));

  const Bytes& setup = p.Request(1);
  ASSERT_EQ(setup[kWordCount], 13);
  EXPECT_EQ(Word(setup, 2), 16644);  // the server's buffer size
  EXPECT_EQ(Word(setup, 5) | Word(setup, 6) << 16, 0x12345678u);
  EXPECT_EQ(Word(setup, 7), 24);
  EXPECT_EQ(Word(setup, 8), 24);
  const Bytes area = Area(setup);
  EXPECT_EQ(Slice(area, 0, 24), kLMPassword);
  EXPECT_EQ(Slice(area, 24, 24), kNTPassword);

  EXPECT_EQ(p.client.Dialect(), V::DialectNT);
  EXPECT_EQ(p.client.Uid(), scripted_session::kUid);
  EXPECT_TRUE(p.client.Unicode());
  EXPECT_TRUE(p.client.NegotiateDomain() == ZnUniString("DOM"));
  EXPECT_TRUE(p.client.ServerNativeOS() == ZnUniString("Unix"));

  // User-level security: the tree password is one zero byte.
  const Bytes& tree = p.Request(2);
  EXPECT_EQ(Word(tree, 3), 1);
  EXPECT_EQ(Area(tree)[0], 0);
}

TEST(ClientNegotiate, AnonymousLogonSendsEmptyPasswordFields) {
  Pair p;
  p.ScriptLogon();
  p.Start();
  ASSERT_EQ(p.Logon("", ""), 0);
  p.End();
  EXPECT_EQ(Word(p.Request(1), 7), 0);
  EXPECT_EQ(Word(p.Request(1), 8), 0);
}

TEST(ClientNegotiate, ClearTextOnlyWhenAllowed) {
  Negotiate plain;
  plain.secmode = 0x01;  // user level, no encryption
  {
    Pair p;
    p.Add(plain.Make());
    p.Start();
    EXPECT_EQ(p.Logon(), 2);
    EXPECT_EQ(p.client.Reason(), V::ErrNotSupported);
    p.End();
    EXPECT_EQ(p.Requests().size(), 1u);  // nothing after the negotiate
  }
  {
    Pair p;
    p.client.AllowClearText(true);
    p.ScriptLogon(plain);
    p.Start();
    ASSERT_EQ(p.Logon(), 0);
    p.End();
    const Bytes& setup = p.Request(1);
    EXPECT_EQ(Word(setup, 7), 9);
    EXPECT_EQ(Word(setup, 8), 0);
    EXPECT_EQ(Slice(Area(setup), 0, 9), Bytes({'P', 'a', 's', 's', 'w', 'o', 'r', 'd', 0}));
  }
}

TEST(ClientNegotiate, ShareLevelTreePasswordIsTheLMResponse) {
  Negotiate share;
  share.secmode = 0x02;  // share level, encrypted
  Pair p;
  p.ScriptLogon(share);
  p.Start();
  ASSERT_EQ(p.Logon(), 0);
  p.End();
  const Bytes& tree = p.Request(2);
  EXPECT_EQ(Word(tree, 3), 24);
  EXPECT_EQ(Slice(Area(tree), 0, 24), kLMEmpty);
}

// Negotiate replies and what the client makes of them; a failing one ends
// the logon with ErrNegprot before anything else is sent.
TEST(ClientNegotiate, RepliesTable) {
  struct Case {
    const char* name;
    Negotiate reply;
    bool ok;
    uint16_t maxBuffer;
    uint16_t maxbufsize;
    const char* domain;
    bool unicode;
  };
  auto with = [](auto change) {
    Negotiate n;
    change(n);
    return n;
  };
  const Case cases[] = {
      {"no dialect", with([](Negotiate& n) { n.index = 0xFFFF; }), false, 0, 0, "", false},
      {"index 3", with([](Negotiate& n) { n.index = 3; }), false, 0, 0, "", false},
      {"buffer below 1024", with([](Negotiate& n) { n.maxbuf = 512; }), false, 0, 0, "", false},
      {"buffer 65536 saturates", with([](Negotiate& n) { n.maxbuf = 65536; }), true, 0xFFFF, 4096, "DOM", true},
      {"small buffer kept", with([](Negotiate& n) { n.maxbuf = 2000; }), true, 2000, 2000, "DOM", true},
      {"padded domain", with([](Negotiate& n) { n.domain = {0, 'D', 0, 'O', 0, 'M', 0, 0, 0}; }), true, 16644, 4096,
       "DOM", true},
      {"domain then server name",
       with([](Negotiate& n) { n.domain = {'D', 0, 'O', 0, 'M', 0, 0, 0, 'S', 0, 'V', 0, 0, 0}; }), true, 16644, 4096,
       "DOM", true},
      {"no domain", with([](Negotiate& n) { n.domain.clear(); }), true, 16644, 4096, "", true},
      {"no Unicode flag", with([](Negotiate& n) { n.unicode = false; }), true, 16644, 4096, "DOM", false},
      {"no Unicode capability", with([](Negotiate& n) { n.caps = 0; }), true, 16644, 4096, "DOM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.ok) {
      p.ScriptLogon(c.reply);
    } else {
      p.Add(c.reply.Make());
    }
    p.Start();
    const int result = p.Logon();
    p.End();
    if (!c.ok) {
      EXPECT_EQ(result, 2);
      EXPECT_EQ(p.client.Reason(), V::ErrNegprot);
      EXPECT_EQ(p.Requests().size(), 1u);
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(p.client.MaxBufferSize(), c.maxBuffer);
    EXPECT_EQ(p.client.Maxbufsize(), c.maxbufsize);
    EXPECT_TRUE(p.client.NegotiateDomain() == ZnUniString(c.domain));
    EXPECT_EQ(p.client.Unicode(), c.unicode);
    // The account name travels in the strings the negotiation chose.
    const Bytes area = Area(p.Request(1));
    const Bytes alice8 = {'a', 'l', 'i', 'c', 'e', 0};
    const Bytes alice16 = {'a', 0, 'l', 0, 'i', 0, 'c', 0, 'e', 0, 0, 0};
    const Bytes& name = c.unicode ? alice16 : alice8;
    EXPECT_NE(std::search(area.begin(), area.end(), name.begin(), name.end()), area.end());
  }
}

TEST(ClientNegotiate, ZoneEastOfUtcIsSigned) {
  Negotiate east;
  east.zone = -120;
  Pair p;
  p.ScriptLogon(east);
  p.Start();
  ASSERT_EQ(p.Logon(), 0);
  EXPECT_EQ(p.client.TimeZone(), -120);
}

// The Windows for Workgroups form: its own buffer field, no Unicode, and a
// session set-up of ten words with the LAN Manager response alone.
TEST(ClientNegotiate, WfWgReplyGivesTenWordSetupWithLMResponse) {
  canned_reply::Reply wfwg;
  using canned_reply::Put16;
  using canned_reply::Put32;
  Put16(wfwg.words, 1);     // index
  Put16(wfwg.words, 0x03);  // user level, encrypted
  Put16(wfwg.words, 1500);  // buffer
  Put16(wfwg.words, 2);     // mpx
  Put16(wfwg.words, 1);     // VCs
  Put16(wfwg.words, 0x03);  // raw reads and writes
  Put32(wfwg.words, 0x0BADF00D);
  Put16(wfwg.words, 0);       // time
  Put16(wfwg.words, 0);       // date
  Put16(wfwg.words, 0xFFC4);  // 60 minutes east
  Put32(wfwg.words, 0);
  wfwg.unicode = true;  // ignored: the dialect has no Unicode
  wfwg.data = scripted_session::Challenge();
  Pair q;
  q.Add(wfwg);
  q.Add(scripted_session::SessionSetup());
  q.Add(scripted_session::TreeConnectX(scripted_session::kIpcTid, "IPC"));
  q.Start();
  ASSERT_EQ(q.Logon(), 0);
  q.End();
  EXPECT_EQ(q.client.Dialect(), V::DialectWfWg);
  EXPECT_EQ(q.client.Maxbufsize(), 1500);
  EXPECT_EQ(q.client.TimeZone(), -60);
  EXPECT_FALSE(q.client.Unicode());
  const Bytes& setup = q.Request(1);
  ASSERT_EQ(setup[kWordCount], 10);
  EXPECT_EQ(Word(setup, 2), 1500);
  EXPECT_EQ(Word(setup, 7), 24);
  EXPECT_EQ(Slice(Area(setup), 0, 24), kLMPassword);
  EXPECT_EQ(q.Request(2)[4], 0x75);
}

// A core reply names nothing but its index: 1024 bytes, no encryption,
// 8-bit strings, the password in clear.
TEST(ClientNegotiate, CoreReplyMeansSmallBufferAndEightBitStrings) {
  canned_reply::Reply core;
  canned_reply::Put16(core.words, 0);
  Pair p;
  p.client.AllowClearText(true);
  p.Add(core);
  p.Add(scripted_session::Error(2, 2));
  p.Start();
  EXPECT_EQ(p.Logon(), 2);
  EXPECT_EQ(p.client.Reason(), V::ErrSMB);
  p.End();
  EXPECT_EQ(p.client.Dialect(), V::DialectCORE);
  EXPECT_EQ(p.client.Maxbufsize(), 1024);
  EXPECT_FALSE(p.client.Unicode());
  EXPECT_FALSE(p.client.Encrypted_passwords());
  // The log-on still comes first, its password in clear and 8-bit.
  const Bytes& setup = p.Request(1);
  EXPECT_EQ(setup[4], 0x73);
  const std::string area(reinterpret_cast<const char*>(Area(setup).data()), Area(setup).size());
  EXPECT_EQ(area.substr(0, 15), std::string("Password\0alice\0", 15));
}

}  // namespace client_negotiate_test
