// The request's view of a message and the reply it builds.

#include <gtest/gtest.h>

#include "smb/tests/smb_fixture.h"

namespace request_test {

// Loads hand-built SMB messages into a request and checks what it decodes, the reply bytes it
// builds and what reaches the session. Messages come from MessageBuilder through Load; replies are
// read in place with ReplyData or, after SendResponse, from session.sent. The session is declared
// before the request because the request is constructed from it. GoogleTest makes a new fixture
// for each test, so no session state or reply carries over between tests.
class RequestTest : public ::testing::Test {
 protected:
  FakeSession session;
  ZnSMBRequest request{session};

  bool Load(const MessageBuilder& b) { return request.AssignNewMessage(b.Message()); }
};

TEST_F(RequestTest, ParsesHeaderAndFirstBlock) {
  MessageBuilder b(0x2E, 0xC801);
  b.Block(Words({0xFF00, 0, 3, 4}), {1, 2, 3});
  ASSERT_TRUE(Load(b));
  EXPECT_EQ(request.Command(), 0x2E);
  EXPECT_EQ(request.Flags(), 0x18);
  EXPECT_EQ(request.Flags2(), 0xC801);
  EXPECT_EQ(request.Tid(), MessageBuilder::tid);
  EXPECT_EQ(request.Pid(), MessageBuilder::pid);
  EXPECT_EQ(request.Uid(), MessageBuilder::uid);
  EXPECT_EQ(request.Mid(), MessageBuilder::mid);
  EXPECT_EQ(request.WordCount(), 4);
  EXPECT_EQ(request.ByteCount(), 3);
  EXPECT_EQ(request.Bytes()[2], 3);
  // Word takes a byte offset into the words, not an index: offset 4 is the third word, 3. Four
  // words fill offsets 0 to 7, so offset 8 reads as 0.
  EXPECT_EQ(request.Word(4), 3);
  EXPECT_EQ(request.Word(8), 0);  // beyond the words
  EXPECT_EQ(request.MessageLength(), 32u + 1 + 8 + 2 + 3);
  EXPECT_EQ(request.AndXCommand(), 0xFF);
  EXPECT_TRUE(request.Unicode());
  // Both answers come from Flags2: 0xC801 has 0x8000 (Unicode strings) and 0x4000 (NT status
  // codes) set.
  EXPECT_TRUE(request.NTStatus());
}

TEST_F(RequestTest, UidIsZeroWithoutUserLevelSecurity) {
  // The header still carries UID 100; the request must report 0 because of the session's mode
  // alone.
  session.securityMode = 0;
  MessageBuilder b(0x2B);
  b.Block(Words({1}), {});
  ASSERT_TRUE(Load(b));
  EXPECT_EQ(request.Uid(), 0);
}

// A message that is short, unsigned, or whose counts run past its end is
// never read past: it is undecodable.
TEST_F(RequestTest, MalformedMessagesAreUndecodable) {
  MessageBuilder good(0x2B);
  // This makes 39 bytes: a 32-byte header, the word count, one word, the byte count 2 and two
  // bytes. The cases below cut or patch it.
  good.Block(Words({1}), {9, 9});
  struct Case {
    const char* what;
    Bytes message;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(good.Data().begin(), good.Data().begin() + 32)},
      {"no byte count", Bytes(good.Data().begin(), good.Data().begin() + 34)},
      {"bad signature",
       [&] {
         Bytes m = good.Data();
         m[1] = 's';
         return m;
       }()},
      {"word count past end",
       [&] {
         Bytes m = good.Data();
         // Byte 32 is the word count. 200 words would need 400 bytes, far more than the message
         // holds.
         m[32] = 200;
         return m;
       }()},
      {"byte count past end", Bytes(good.Data().begin(), good.Data().end() - 1)},
  };
  for (const Case& c : cases) {
    auto m = std::make_unique<ZnNetBIOSMessage>();
    m->Assign(c.message.data(), uint32_t(c.message.size()));
    EXPECT_FALSE(request.AssignNewMessage(std::move(m))) << c.what;
    // Process must give the same answer after a failed assignment, so a caller that ignores the
    // false result still learns of the bad message.
    EXPECT_EQ(request.Process(), ZnSMBRequest::kUndecodable) << c.what;
    EXPECT_TRUE(session.sent.empty()) << c.what;
  }
  // A run of rejected messages must not spoil the request for the next good one.
  EXPECT_TRUE(request.AssignNewMessage(good.Message()));
}

TEST_F(RequestTest, SetErrorOnFreshRequestGivesTheEmptyErrorReply) {
  MessageBuilder b(0x08, 0x0001);
  b.Data()[6] = 0x77;  // the reserved status byte is kept
  b.Block({}, {4, 'a', 0});
  ASSERT_TRUE(Load(b));
  // Set after loading, so the Unicode bit in the reply can only come from the session's state when
  // the reply is built.
  session.unicode = true;
  request.SetError(0x0501);
  // 35 is the 32-byte header, a zero word count and a two-byte zero byte count.
  ASSERT_EQ(request.HowBig(), 35u);
  request.SendResponse();
  ASSERT_EQ(session.sent.size(), 1u);
  const Bytes& r = session.sent[0];
  ASSERT_EQ(r.size(), 35u);
  Bytes expected(b.Data().begin(), b.Data().begin() + 32);
  // Clears flags through byte 23; the TID, PID, UID and MID in bytes 24 to 31 stay as the request
  // sent them.
  for (int i = 9; i < 24; ++i) expected[i] = 0;
  // The code is split around the reserved byte: 0x0501 puts its low byte, the class, in byte 5 and
  // the rest in bytes 7 and 8.
  expected[5] = 0x01;
  expected[7] = 0x05;
  expected[8] = 0x00;
  expected[9] = 0x80;
  expected[10] = 0x01;
  expected[11] = 0x80;  // the session negotiated Unicode
  expected.insert(expected.end(), {0, 0, 0});
  EXPECT_EQ(r, expected);
  EXPECT_FALSE(request.HasReply());
  EXPECT_FALSE(request.ReplyMode());
}

TEST_F(RequestTest, SecondErrorRewritesOnlyTheStatus) {
  MessageBuilder b(0x08);
  b.Block({}, {});
  ASSERT_TRUE(Load(b));
  request.SetError(0x0501);
  request.SetError(0x0203);
  EXPECT_EQ(request.HowBig(), 35u);
  EXPECT_EQ(request.GetError(), 0x0203u);
  // An NT code fills all four status bytes, including the reserved one: 0x0199 becomes 0xC0000199,
  // stored low byte first.
  request.SetNTError(0x0199);
  const unsigned char* r = request.ReplyData();
  EXPECT_EQ(r[5], 0x99);
  EXPECT_EQ(r[6], 0x01);
  EXPECT_EQ(r[7], 0x00);
  EXPECT_EQ(r[8], 0xC0);
  EXPECT_EQ(request.HowBig(), 35u);
}

TEST_F(RequestTest, NoReplyMeansNoErrorAndNothingSent) {
  MessageBuilder b(0xA4);
  b.Block({}, {});
  ASSERT_TRUE(Load(b));
  EXPECT_EQ(request.GetError(), 0u);
  request.SendResponse();
  EXPECT_TRUE(session.sent.empty());
  ASSERT_TRUE(request.Alloc(4));
  EXPECT_EQ(request.HowBig(), 32u);  // the header; room made for 4 more
  const unsigned char* before = request.ReplyData();
  // Asking for no room must leave the reply where it is, so pointers already taken stay valid.
  EXPECT_TRUE(request.Alloc(0));
  EXPECT_EQ(request.ReplyData(), before);
}

TEST_F(RequestTest, ReplyHeaderFlagsFollowTheStateAtAllocation) {
  MessageBuilder b(0x72, 0xC001);
  b.Block({}, {});
  ASSERT_TRUE(Load(b));
  session.ntStatusRequest = true;
  request.SetReplyMode();
  ASSERT_TRUE(request.Alloc(3));
  const unsigned char* r = request.ReplyData();
  EXPECT_EQ(r[9], ZnSMBRequest::def_resp_flg);
  EXPECT_EQ(r[10], 0x01);
  EXPECT_EQ(r[11], 0x40);  // the session's state, not the request's
  // Building the header consumes the session's NT status request, so it marks one reply.
  EXPECT_FALSE(session.ntStatusRequest);
  EXPECT_EQ(request.EncPacket(), 30u);
  EXPECT_EQ(Get16(r + 24), MessageBuilder::tid);
  EXPECT_EQ(Get16(r + 30), MessageBuilder::mid);
}

TEST_F(RequestTest, OplockBitsDoNotCarryOverToTheNextRequest) {
  MessageBuilder b(0x2B);
  b.Block(Words({1}), {});
  ASSERT_TRUE(Load(b));
  request.SetReplyFlags(ZnSMBRequest::def_resp_flg | 0x20);
  // Loading the same bytes again is enough to put the reply flags back to their default.
  ASSERT_TRUE(Load(b));
  EXPECT_EQ(request.ReplyFlags(), ZnSMBRequest::def_resp_flg);
}

TEST_F(RequestTest, RawRepliesHaveNoHeader) {
  MessageBuilder b(0x1A);
  b.Block(Words({0, 0, 0, 0, 0, 0, 0, 0}), {});
  ASSERT_TRUE(Load(b));
  unsigned char* raw = request.GetRawMessage(100);
  ASSERT_NE(raw, nullptr);
  raw[0] = 0xAB;
  // GetRawMessage makes room for up to 100 bytes; SetRawMessage then fixes how many are sent, here
  // 10.
  ASSERT_TRUE(request.SetRawMessage(10));
  EXPECT_EQ(request.GetError(), 0u);
  request.SendResponse();
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].size(), 10u);
  EXPECT_EQ(session.sent[0][0], 0xAB);
}

TEST_F(RequestTest, ParkedMessageLeavesTheRequestEmpty) {
  MessageBuilder b(0x24);
  b.Block(Words({0xFF, 0, 0, 0, 0, 0, 0, 0}), {});
  ASSERT_TRUE(Load(b));
  std::unique_ptr<ZnNetBIOSMessage> parked = request.TakeMessage();
  ASSERT_NE(parked, nullptr);
  EXPECT_FALSE(request.HasMessage());
  EXPECT_EQ(request.Process(), ZnSMBRequest::kUndecodable);
  // The parked message is still whole and can be loaded again, which hands its ownership back to
  // the request.
  EXPECT_TRUE(request.AssignNewMessage(std::move(parked)));
}

}  // namespace request_test
