// Dispatch of command blocks: the table's requirements, the results the
// session acts on, AndX chains and the refused commands.

#include <gtest/gtest.h>

#include "smb/ZnSMBDispatch.h"
#include "smb/tests/smb_fixture.h"

namespace dispatch_test {

// Every test gets a fresh FakeSession, a FakeTree owned by it and one ZnSMBRequest bound to it. A
// test builds message bytes, hands them to Run and then looks at the result code, at the replies
// collected in session.sent and at what the fakes recorded. The one request object is reused for
// each message in a test, so state left over from an earlier message would show up in a later one.
class DispatchTest : public ::testing::Test {
 protected:
  // The tree holds a reference back to the session that owns it, so it is made in the constructor
  // body, after the session member exists.
  DispatchTest() { session.tree = std::make_unique<FakeTree>(session); }

  // Loads and runs a message, following AndX links the way the session does.
  unsigned int Run(const MessageBuilder& b) {
    // A message that is not accepted still goes through one Process call, so the caller gets a
    // result code in this case too.
    if (!request.AssignNewMessage(b.Message())) return request.Process();
    unsigned int result;
    // Each Process call handles one command block. kNextAndX means that another block is linked,
    // and any other result ends the loop, including kWait and kPark. The loop can end because a
    // link has to point forward.
    while ((result = request.Process()) == ZnSMBRequest::kNextAndX) {
    }
    return result;
  }
  // The first reply since sent was last cleared. A test that runs several messages must clear sent
  // in between or index it itself; at() throws when nothing was sent instead of reading past the
  // vector.
  const Bytes& Reply() const { return session.sent.at(0); }
  // Packs the DOS-style error of the reply header into one number: the class from byte 5 in the
  // low 8 bits, the 16-bit code from bytes 7 and 8 above it. Byte 6 is skipped. Class 2 with code
  // 0x16 gives 0x02 | 0x16 << 8 = 0x1602.
  uint32_t ReplyError() const {
    const Bytes& r = Reply();
    return uint32_t(r[5]) | uint32_t(r[7]) << 8 | uint32_t(r[8]) << 16;
  }
  // Dereferences the owner directly, so a test that resets session.tree must put a new tree in
  // place before calling this.
  FakeTree& Tree() { return *session.tree; }

  // Declared before request, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  FakeSession session;
  ZnSMBRequest request{session};
};

// Builds the parameter words of a READ_ANDX. The word count picks the form: 10 words carry a
// 32-bit offset, 12 words add its high half, and 9 give a block that is one word short.
Bytes ReadAndX(uint8_t next, uint16_t nextOffset, uint32_t offset, int words = 10, uint32_t high = 0) {
  // The low byte of the first word is the next command, 0xFF for none. The 32-bit offset is split
  // low word first, so 0x80000000 becomes 0x0000, 0x8000.
  Bytes w =
      Words({uint16_t(next | 0x0000), nextOffset, 0x4000, uint16_t(offset), uint16_t(offset >> 16), 100, 100, 0, 0, 0});
  if (words == 12) {
    Bytes h = Words({uint16_t(high), uint16_t(high >> 16)});
    w.insert(w.end(), h.begin(), h.end());
  }
  // Cuts the block for 9 words, from 20 bytes to 18, and changes nothing for 10 or 12, which
  // already have 20 and 24 bytes.
  w.resize(2 * words, 0);
  return w;
}

// Counts the codes that Lookup finds and compares them with the table's own count, so a row that
// cannot be reached, or two rows for one code, would make the numbers differ.
TEST_F(DispatchTest, TableHoldsSeventyCommands) {
  EXPECT_EQ(ZnSMBDispatch::CommandCount(), 70u);
  uint32_t handled = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int code = 0; code < 256; ++code) {
    if (ZnSMBDispatch::Lookup(uint8_t(code)) != nullptr) ++handled;
  }
  EXPECT_EQ(handled, 70u);
  // Command 0x73 has two forms with different minimum sizes, and the second argument chooses
  // between them: 13 words for the NT form, 10 for the older one.
  EXPECT_EQ(ZnSMBDispatch::Lookup(0x73, true)->minWords, 13);
  EXPECT_EQ(ZnSMBDispatch::Lookup(0x73, false)->minWords, 10);
}

// 0xFF is the value that ends an AndX chain. As the command of a message it is finished without a
// reply, so kDone alone does not tell a caller that something was sent.
TEST_F(DispatchTest, CommandFFIsIgnored) {
  MessageBuilder b(0xFF);
  b.Block({}, {});
  EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
  EXPECT_TRUE(session.sent.empty());
}

// An unknown command is not a decoding failure: the result is kDone and the client gets an error
// reply that repeats its command byte. 0x1602 is class 2, code 0x16.
TEST_F(DispatchTest, UnlistedCommandsAnswerBadCommand) {
  for (uint8_t code : {0x26, 0x15, 0xC4, 0x30, 0xA5, 0xFE}) {
    // Reply reads the first entry of sent, so replies of earlier codes must go before each run.
    session.sent.clear();
    MessageBuilder b(code);
    b.Block({}, {});
    EXPECT_EQ(Run(b), ZnSMBRequest::kDone) << int(code);
    ASSERT_EQ(session.sent.size(), 1u) << int(code);
    EXPECT_EQ(ReplyError(), 0x1602u) << int(code);
    EXPECT_EQ(Reply()[4], code);
  }
  EXPECT_TRUE(Tree().calls.empty());
}

// A block with fewer words than its command needs stops before any handler runs and gets no reply.
TEST_F(DispatchTest, TooFewWordsIsUndecodable) {
  MessageBuilder nine(0x2E);
  // Nine words where 10 are needed, the nearest size that must fail.
  nine.Block(ReadAndX(0xFF, 0, 0, 9), {});
  EXPECT_EQ(Run(nine), ZnSMBRequest::kUndecodable);
  EXPECT_TRUE(Tree().calls.empty());
  // Refused commands still need their words.
  MessageBuilder copy(0x29);
  // Two words where 0x29 needs three. With three, the same command is answered with 0xFFFF02, so
  // the word count is checked ahead of the refusal.
  copy.Block(Words({0, 0}), {});
  EXPECT_EQ(Run(copy), ZnSMBRequest::kUndecodable);
  EXPECT_TRUE(session.sent.empty());
}

// The offset has its top bit set on purpose: the ten-word form must give 0x80000000 and not a
// sign-extended 64-bit value. With a high half of 1 the result is 1 << 32 | 0x80000000 =
// 0x180000000.
TEST_F(DispatchTest, ReadAndXUsesTheHighOffsetOfTheTwelveWordForm) {
  MessageBuilder ten(0x2E);
  ten.Block(ReadAndX(0xFF, 0, 0x80000000), {});
  EXPECT_EQ(Run(ten), ZnSMBRequest::kDone);
  EXPECT_EQ(Tree().readOffset, 0x80000000u);
  MessageBuilder twelve(0x2E);
  twelve.Block(ReadAndX(0xFF, 0, 0x80000000, 12, 1), {});
  EXPECT_EQ(Run(twelve), ZnSMBRequest::kDone);
  EXPECT_EQ(Tree().readOffset, 0x180000000u);
  // Both messages ran on the same tree, so the counter stands at two.
  EXPECT_EQ(Tree().startProcessing, 2u);
}

// The high half of the offset is in words 12 and 13, so 2 << 32 | 0x10 gives 0x200000010. The
// length is in word 10 and the data offset, measured from the header, in word 11.
TEST_F(DispatchTest, WriteAndXTakesDataByOffsetAndTheHighOffset) {
  // 14 words: the data follows the byte count at 32 + 1 + 28 + 2 = 63, and a
  // pad byte puts it at 64.
  Bytes w = Words({0x00FF, 0, 0x4000, 0x0010, 0, 0, 0, 0, 0, 0, 3, 64, 2, 0});
  MessageBuilder b(0x2F);
  b.Block(w, {0, 'x', 'y', 'z'});
  EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
  EXPECT_EQ(Tree().writeOffset, 0x200000010u);
  EXPECT_EQ(Tree().writeData, (Bytes{'x', 'y', 'z'}));
  // A block that runs past the byte area is empty, not read past.
  Bytes lying = w;
  // Byte 20 is the low byte of word 10. Nine bytes from offset 64 would end at 73, but the byte
  // area ends at 63 + 4 = 67.
  lying[20] = 9;  // DataLength 9
  MessageBuilder l(0x2F);
  l.Block(lying, {0, 'x', 'y', 'z'});
  EXPECT_EQ(Run(l), ZnSMBRequest::kDone);
  // writeData still held x, y, z from the first message, so finding it empty shows that the second
  // write replaced it with an empty block and was not dropped.
  EXPECT_TRUE(Tree().writeData.empty());
}

// The two commands keep the offset in different places, words 1 and 2 for 0x1A and words 3 and 4
// for 0x1D. The long forms have two more words at the end, which makes 10 and 14 words.
TEST_F(DispatchTest, RawReadAndWriteTakeTheHighOffsetOfTheLongForm) {
  // Offset 0x80000010; the long forms add a high half of 2.
  const Bytes readRaw = Words({1, 0x0010, 0x8000, 100, 0, 0, 0, 0});
  const Bytes writeRaw = Words({1, 100, 0, 0x0010, 0x8000, 0, 0, 0, 0, 0, 0, 0});
  const Bytes high = Words({2, 0});
  // words refers to the vectors above instead of copying them, so those must outlive the table.
  struct Case {
    uint8_t command;
    const Bytes& words;
    bool longForm;
    uint64_t offset;
  };
  const Case cases[] = {
      {0x1A, readRaw, false, 0x80000010u},
      {0x1A, readRaw, true, 0x280000010u},
      {0x1D, writeRaw, false, 0x80000010u},
      {0x1D, writeRaw, true, 0x280000010u},
  };
  for (const Case& c : cases) {
    // A copy, because the long form appends to it and the short and long cases share one source
    // vector.
    Bytes w = c.words;
    if (c.longForm) w.insert(w.end(), high.begin(), high.end());
    MessageBuilder b(c.command);
    b.Block(w, {});
    // Cleared so that an offset left by the previous case cannot satisfy this one.
    Tree().rawOffset = 0;
    EXPECT_EQ(Run(b), ZnSMBRequest::kDone) << int(c.command) << " " << c.longForm;
    EXPECT_EQ(Tree().rawOffset, c.offset) << int(c.command) << " " << c.longForm;
  }
}

// One message of 12 words is run under two dialects. The NT form needs 13 words, so it fails
// there; after the switch to LANMAN 2.1 ten are enough and the very same bytes are accepted.
TEST_F(DispatchTest, SessionSetupFormFollowsTheDialect) {
  MessageBuilder twelve(0x73);
  twelve.Block(Bytes(24, 0), {});
  // Byte 32 is the word count and byte 33 the next command. Left at zero it would link to command
  // 0 instead of ending the chain.
  twelve.Data()[33] = 0xFF;
  EXPECT_EQ(Run(twelve), ZnSMBRequest::kUndecodable);
  session.dialect = SMB_DialectLANMAN21;
  EXPECT_EQ(Run(twelve), ZnSMBRequest::kDone);
  // A single entry: the undecodable first run did not reach the session.
  EXPECT_EQ(session.calls, (std::vector<std::string>{"sesssetupx"}));
}

// The password lengths are in words 7 and 8, bytes 14 and 16 of the block. The account starts
// right after both passwords, so a wrong length would move the start of every name.
TEST_F(DispatchTest, NTSessionSetupDecodesPasswordsAndNames) {
  // Passwords: 2 case-insensitive bytes, 3 case-sensitive bytes, then the account.
  Bytes w(26, 0);
  w[0] = 0xFF;
  w[14] = 2;
  w[16] = 3;
  MessageBuilder b(0x73);
  // Two bytes, three bytes, then "bob" and its NUL. The zeros that follow serve as empty strings
  // for the remaining names.
  b.Block(w, {1, 2, 7, 8, 9, 'b', 'o', 'b', 0, 0, 0, 0, 0});
  session.authServer = true;
  session.authServerEncrypts = true;
  EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
  EXPECT_EQ(session.ntPassword, (Bytes{7, 8, 9}));
  EXPECT_EQ(session.account, "bob");
  // In clear text the case-sensitive password takes its length too, so its
  // bytes are never read as the account.
  session.authServerEncrypts = false;
  MessageBuilder plain(0x73);
  // The same lengths, 2 and 3, now over a clear-text password whose terminator counts as its third
  // byte.
  plain.Block(w, {1, 2, 'p', 'w', 0, 'b', 'o', 'b', 0, 0, 0, 0});
  EXPECT_EQ(Run(plain), ZnSMBRequest::kDone);
  EXPECT_EQ(session.ntPassword, (Bytes{'p', 'w', 0}));
  EXPECT_EQ(session.account, "bob");
}

// UTF-16 strings, NUL-terminated, each aligned on an even offset from the
// header when aligned is set.
Bytes Wide(uint32_t at, std::initializer_list<const char*> strings, bool aligned = true) {
  // The terminator is part of the output, and each character is widened with a zero byte, so this
  // suits ASCII text. For "secret" at offset 61 the result is 1 pad byte + 12 + 2 = 15 bytes.
  Bytes out;
  for (const char* s : strings) {
    // Parity is taken from the offset in the message, not in the vector. After one pad the later
    // strings stay even, since each takes an even number of bytes.
    if (aligned && (at + out.size()) % 2 != 0) out.push_back(0);
    for (const char* c = s;; ++c) {
      out.push_back(uint8_t(*c));
      out.push_back(0);
      // Tested after both pushes, so the NUL goes out as two zero bytes before the loop ends.
      if (*c == 0) break;
    }
  }
  return out;
}

// Debian's smbclient with clear-text passwords and Unicode on: an empty
// case-insensitive password, then the password in the case-sensitive field
// (a pad byte, UTF-16, its terminator), then the four names.
TEST_F(DispatchTest, ClearTextUnicodeSetupReadsTheNamesAfterThePassword) {
  // 61: the header, the count byte, 13 words and the byte count. It is odd, so the password needs
  // a pad byte in front.
  constexpr uint32_t kBytesAt = 32 + 1 + 26 + 2;
  const Bytes password = Wide(kBytesAt, {"secret"});
  ASSERT_EQ(password.size(), 15u);
  ASSERT_EQ(password[0], 0);
  // The names start at 61 + 15 = 76, which is even, so no second pad byte appears between password
  // and names.
  const Bytes names = Wide(kBytesAt + uint32_t(password.size()), {"alice", "WORKGROUP", "Unix", "Samba"});
  Bytes data = password;
  data.insert(data.end(), names.begin(), names.end());

  struct Case {
    const char* what;
    bool encrypted;
    uint16_t lengthInWords;
    Bytes ntPassword;
    std::vector<std::string> names;
  };
  const std::vector<std::string> sent = {"alice", "WORKGROUP", "Unix", "Samba"};
  // The pad byte is counted in the password length and handed on as part of the password, in clear
  // text and encrypted alike. The last case claims one byte more than the byte area holds.
  const Case cases[] = {
      {"clear text", false, uint16_t(password.size()), password, sent},
      {"encrypted", true, uint16_t(password.size()), password, sent},
      // A length past the byte area takes nothing and reads nothing beyond it.
      {"lying length", false, uint16_t(data.size() + 1), {}, {}},
  };
  session.authServer = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session.authServerEncrypts = c.encrypted;
    Bytes w(26, 0);
    w[0] = 0xFF;
    // Word 8, the case-sensitive length. Word 7 stays zero, so the case-insensitive password is
    // empty.
    w[16] = uint8_t(c.lengthInWords);
    w[17] = uint8_t(c.lengthInWords >> 8);
    w[22] = 0x04;  // CAP_UNICODE
    MessageBuilder b(0x73, 0xC001);
    b.Block(w, data);
    // Emptied so that a case is compared with its own names and not with those of the case before.
    session.names.clear();
    EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
    EXPECT_EQ(session.ntPassword, c.ntPassword);
    // With the lying length just the empty password is checked; which names come out of such a
    // block is left open.
    if (!c.names.empty()) {
      EXPECT_EQ(session.names, c.names);
    }
  }
}

// Two commands in one message give one reply. Its first block must link to the second with offsets
// of the reply, which differ from those of the request: 59 here, where the request had 55.
TEST_F(DispatchTest, AndXChainBuildsOneReply) {
  // READ_ANDX (10 words) chained to CLOSE at the block that follows it.
  const uint16_t next = 32 + 1 + 20 + 2;
  MessageBuilder b(0x2E);
  b.Block(ReadAndX(0x04, next, 0), {});
  b.Block(Words({5, 0, 0}), {});
  EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
  EXPECT_EQ(Tree().calls, (std::vector<std::string>{"readx", "close"}));
  ASSERT_EQ(session.sent.size(), 1u);
  const Bytes& r = Reply();
  // The READ_ANDX block takes 27 bytes, a count byte, 12 words and a byte count. CLOSE adds 3, a
  // zero count byte and a zero byte count.
  ASSERT_EQ(r.size(), 32u + 27 + 3);
  EXPECT_EQ(r[4], 0x2E);
  EXPECT_EQ(r[33], 0x04);              // the next command
  EXPECT_EQ(Get16(&r[35]), 32u + 27);  // and where its block starts
  EXPECT_EQ(r[32 + 27], 0);            // CLOSE: no words
}

// When a block fails, the blocks linked after it are not run, so CLOSE is missing from the calls.
// The reply shrinks to the header and one empty block, 32 + 3 bytes, with the error in the header.
TEST_F(DispatchTest, FailedBlockEndsTheChain) {
  const uint16_t next = 32 + 1 + 20 + 2;
  MessageBuilder b(0x2E);
  b.Block(ReadAndX(0x04, next, 0), {});
  b.Block(Words({5, 0, 0}), {});
  Tree().failRead = true;
  EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
  EXPECT_EQ(Tree().calls, (std::vector<std::string>{"readx"}));
  EXPECT_EQ(Reply().size(), 35u);
  EXPECT_EQ(ReplyError(), 0x0601u);
}

// The failure comes in the second block, so the 27 bytes of the READ_ANDX answer stay and an empty
// 3-byte block follows. The header has room for one error and it carries that of FLUSH, although
// the read succeeded.
TEST_F(DispatchTest, ErrorInAChainedBlockKeepsTheEarlierBlocks) {
  // READ_ANDX then FLUSH of a FID that is not open.
  const uint16_t next = 32 + 1 + 20 + 2;
  MessageBuilder b(0x2E);
  b.Block(ReadAndX(0x05, next, 0), {});
  b.Block(Words({5}), {});
  EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
  ASSERT_EQ(Reply().size(), 32u + 27 + 3);
  EXPECT_EQ(ReplyError(), 0x0601u);
}

// The setup block has four data bytes, which puts the logoff at 32 + 1 + 26 + 2 + 4 = 65. That
// fits in one byte, so setting the low byte of the offset word is enough.
TEST_F(DispatchTest, LogoffChainedAfterSessionSetup) {
  Bytes w(26, 0);
  w[0] = 0x74;
  const uint16_t next = 32 + 1 + 26 + 2 + 4;
  w[2] = uint8_t(next);
  MessageBuilder b(0x73);
  b.Block(w, {0, 0, 0, 0});
  // The low byte 0xFF makes the logoff the last block of the chain.
  b.Block(Words({0x00FF, 0}), {});
  EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"sesssetupx_nt_lm", "uloggoffx"}));
  EXPECT_EQ(session.sent.size(), 1u);
}

// SESSION_SETUP_ANDX, TREE_CONNECT_ANDX and CHECK_DIRECTORY in one message,
// or the last two alone.
MessageBuilder LogonChain(bool withSetup, uint16_t headerUid) {
  // The setup block is 33 bytes long. With it the tree connect starts at 65 and the directory
  // check at 78; without it they start at 32 and 45. These sizes must match the blocks built
  // below, or the links point into the wrong place.
  const uint16_t setupSize = 1 + 26 + 2 + 4;
  const uint16_t tconxAt = withSetup ? 32 + setupSize : 32;
  const uint16_t checkAt = tconxAt + 1 + 8 + 2 + 2;
  Bytes setup(26, 0);
  setup[0] = 0x75;
  setup[2] = uint8_t(tconxAt);
  MessageBuilder b(withSetup ? 0x73 : 0x75);
  if (withSetup) b.Block(setup, {0, 0, 0, 0});
  // The low byte 0x10 links to CHECK_DIRECTORY. Four words and two data bytes are the 13 bytes
  // counted in checkAt.
  b.Block(Words({0x0010, checkAt, 0, 0}), {0, 0});
  // A buffer-format byte of 4, then the path "\" with its NUL.
  b.Block({}, {4, '\\', 0});
  // Bytes 28 and 29 of the header hold the UID, low byte first.
  b.Data()[28] = uint8_t(headerUid);
  b.Data()[29] = uint8_t(headerUid >> 8);
  return b;
}

// The UID the fake session setup creates.
constexpr uint16_t kCreated = 5;

// The message arrives with UID 0, so the tree connect and the directory check can have UID 5 from
// nowhere but the session setup that ran before them in the chain.
TEST_F(DispatchTest, CommandsChainedAfterSessionSetupActUnderItsUid) {
  session.onSessionSetup = [this](ZnSMBRequest& r) {
    // The new UID must also be among the known users, or the directory check would end in
    // ERRbaduid.
    session.users.push_back(kCreated);
    FakeSession::AndXReply(r, 3);
    // The cursor stands behind what has been written and HowBig is that length, so the difference
    // is the first byte of the reply header. The UID written there is what the later blocks act
    // under.
    unsigned char* header = r.ReplyCursor() - r.HowBig();
    header[28] = uint8_t(kCreated);
    header[29] = 0;
    // A handler result of 1 means finished, whether or not an error was set; the tests below use 2
    // for waiting and 3 for parking.
    return 1u;
  };
  EXPECT_EQ(Run(LogonChain(true, 0)), ZnSMBRequest::kDone);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"sesssetupx_nt_lm", "tconx"}));
  EXPECT_EQ(session.tconxUids, (std::vector<uint16_t>{kCreated}));
  EXPECT_EQ(Tree().contextUids, (std::vector<uint16_t>{kCreated}));
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(Get16(&Reply()[28]), kCreated);
  // The user check passed: the fake tree then has no directory to give.
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnomem);

  // The next message on the same request is back to its own UID.
  MessageBuilder check(0x10);
  check.Block({}, {4, '\\', 0});
  check.Data()[28] = 0;
  check.Data()[29] = 0;
  EXPECT_EQ(Run(check), ZnSMBRequest::kDone);
  EXPECT_EQ(Tree().contextUids, (std::vector<uint16_t>{kCreated, 0}));
  ASSERT_EQ(session.sent.size(), 2u);
  // The second reply is unpacked by hand because ReplyError reads the first entry of sent.
  const Bytes& refused = session.sent[1];
  EXPECT_EQ(uint32_t(refused[5]) | uint32_t(refused[7]) << 8 | uint32_t(refused[8]) << 16, ZnSMBErr::ERRSRV_ERRbaduid);
}

// Outside that chain a request acts under its own UID, known or not.
TEST_F(DispatchTest, OtherRequestsActUnderTheirOwnUid) {
  struct Case {
    const char* what;
    bool withSetup;
    bool setupFails;
    uint16_t headerUid;
    std::vector<uint16_t> uids;  // of the tree connect, then of the check
    uint32_t error;
  };
  // User 5 is known in every row. Alone with UID 0 the chain fails the user check, and with UID 5
  // it passes and ends at the fake tree's missing directory. After a failed setup neither later
  // command runs, so no UID is recorded.
  const Case cases[] = {
      {"a later message, UID 0", false, false, 0, {0, 0}, ZnSMBErr::ERRSRV_ERRbaduid},
      {"a later message, the new UID", false, false, kCreated, {kCreated, kCreated}, ZnSMBErr::ERRDOS_ERRnomem},
      {"a failed setup ends the chain", true, true, 0, {}, ZnSMBErr::ERRSRV_ERRbadpw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A session and a request of its own for each row keep UIDs and replies of one case out of the
    // next.
    FakeSession fresh;
    fresh.tree = std::make_unique<FakeTree>(fresh);
    fresh.users.push_back(kCreated);
    fresh.onSessionSetup = [](ZnSMBRequest& r) {
      r.SetError(ZnSMBErr::ERRSRV_ERRbadpw);
      return 1u;
    };
    ZnSMBRequest req(fresh);
    ASSERT_TRUE(req.AssignNewMessage(LogonChain(c.withSetup, c.headerUid).Message()));
    unsigned int result;
    while ((result = req.Process()) == ZnSMBRequest::kNextAndX) {
    }
    EXPECT_EQ(result, ZnSMBRequest::kDone);
    std::vector<uint16_t> uids = fresh.tconxUids;
    uids.insert(uids.end(), fresh.tree->contextUids.begin(), fresh.tree->contextUids.end());
    EXPECT_EQ(uids, c.uids);
    ASSERT_EQ(fresh.sent.size(), 1u);
    const Bytes& r = fresh.sent[0];
    EXPECT_EQ(uint32_t(r[5]) | uint32_t(r[7]) << 8 | uint32_t(r[8]) << 16, c.error);
  }
}

// Links must move forward and stay inside the message.
TEST_F(DispatchTest, BadAndXLinksAreUndecodable) {
  // 55, where the second block starts. The offsets tried are the header, the block itself, one
  // byte before its end, one byte into the next block and far past the message.
  const uint16_t end = 32 + 1 + 20 + 2;
  for (uint16_t offset : {uint16_t(0), uint16_t(32), uint16_t(end - 1), uint16_t(end + 1), uint16_t(0xFFFF)}) {
    MessageBuilder b(0x2E);
    b.Block(ReadAndX(0x2E, offset, 0), {});
    b.Block(Words({5, 0, 0}), {});
    session.sent.clear();
    EXPECT_EQ(Run(b), ZnSMBRequest::kUndecodable) << offset;
  }
  // A self-link at the start of the same block cannot loop.
  MessageBuilder self(0x2E);
  // Offset 32 is this block's own start. Following it would run the same command again and again,
  // and Run would not return.
  self.Block(ReadAndX(0x2E, 32, 0), {});
  EXPECT_EQ(Run(self), ZnSMBRequest::kUndecodable);
}

// A missing tree and a waiting handler both leave the request without a reply, but with different
// results: kNoTree for the first, kWait for handler result 2 and kPark for 3.
TEST_F(DispatchTest, MissingTreeAndWaits) {
  MessageBuilder b(0x2E);
  b.Block(ReadAndX(0xFF, 0, 0), {});
  session.tree.reset();
  EXPECT_EQ(Run(b), ZnSMBRequest::kNoTree);
  EXPECT_TRUE(session.sent.empty());
  session.tree = std::make_unique<FakeTree>(session);
  Tree().handlerResult = 2;
  EXPECT_EQ(Run(b), ZnSMBRequest::kWait);
  EXPECT_TRUE(session.sent.empty());
  // Resumed, the same block runs again from its start.
  Tree().handlerResult = 3;
  ZnSMBRequest& r = request;
  // Process is called without assigning the message again: the request has kept its block. The
  // second "readx" shows that the handler runs from the beginning, so whatever it did before
  // waiting is done twice.
  EXPECT_EQ(r.Process(), ZnSMBRequest::kPark);
  EXPECT_EQ(Tree().calls.size(), 2u);
}

TEST_F(DispatchTest, Transaction2Subcommands) {
  // QUERY_PATH_INFORMATION level 0x101, name "a\b" in ASCII.
  auto build = [](uint16_t sub, const Bytes& params) {
    // 65: header, count byte, 15 words and byte count. The parameters follow at once, without a
    // pad byte.
    const uint16_t paramOffset = 32 + 1 + 30 + 2;
    Bytes w =
        Words({uint16_t(params.size()), 0, 10, 500, 0, 0, 0, 0, 0, uint16_t(params.size()), paramOffset, 0, 0, 1, sub});
    MessageBuilder b(0x32);
    b.Block(w, params);
    return b;
  };
  // Two bytes of level, four reserved bytes and the name with its NUL make 10 bytes. The log shows
  // the level in decimal, 0x101 = 257, and the 500 bytes of data the client allows.
  EXPECT_EQ(Run(build(5, {0x01, 0x01, 0, 0, 0, 0, 'a', '\\', 'b', 0})), ZnSMBRequest::kDone);
  EXPECT_EQ(Tree().calls, (std::vector<std::string>{"qpathinfo 257 500 a\\b"}));
  EXPECT_EQ(request.Trans2ParametersLength(), 10u);
  session.sent.clear();
  // Unknown subcommand; a parameter block too short for its fields.
  EXPECT_EQ(Run(build(14, {0, 0})), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0x0101u);
  session.sent.clear();
  // Three bytes cannot hold the level and the reserved bytes, six in all. This is a decoding
  // failure without a reply, unlike the unknown subcommand above, which is answered.
  EXPECT_EQ(Run(build(5, {0x01, 0x01, 0})), ZnSMBRequest::kUndecodable);
  EXPECT_TRUE(session.sent.empty());
  // Refused subcommands answer with an error.
  EXPECT_EQ(Run(build(9, {})), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0xFFFF02u);
  session.sent.clear();
  EXPECT_EQ(Run(build(4, {0, 0})), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0x0501u);
}

// The words needed depend on the message itself: 14 fixed words plus the setup count, so a count
// of 2 needs 16. Fifteen words lack one setup word, and 13 do not even reach the count.
TEST_F(DispatchTest, TransactionNeedsItsSetupWords) {
  auto build = [](uint8_t setupCount, int words) {
    Bytes w(2 * words, 0);
    // Thirteen words are 26 bytes, so index 26 would lie outside the vector.
    if (w.size() > 26) w[26] = setupCount;
    MessageBuilder b(0x25);
    b.Block(w, {'\\', 'P', 0});
    return b;
  };
  EXPECT_EQ(Run(build(2, 15)), ZnSMBRequest::kUndecodable);
  EXPECT_EQ(Run(build(2, 13)), ZnSMBRequest::kUndecodable);
  EXPECT_EQ(Run(build(2, 16)), ZnSMBRequest::kDone);
  EXPECT_EQ(Tree().calls, (std::vector<std::string>{"trans setup=2 name=\\P params=0 data=0"}));
}

// Each command gets enough words to pass the size check, so the result is the refusal and not
// kUndecodable. The low byte is the class and the rest the code: 0xFB02 is class 2, code 251. The
// reply is 35 bytes, the header and an empty block.
TEST_F(DispatchTest, RefusedCommandsAnswerTheirErrors) {
  struct Case {
    uint8_t code;
    int words;
    uint32_t error;
  } cases[] = {
      {0x1B, 8, 0xFB02},   {0x1C, 0, 0xFB02},   {0x1E, 12, 0xFB02},  {0x1F, 0, 0xFB02},   {0x27, 14, 0xFFFF02},
      {0x28, 8, 0xFFFF02}, {0x29, 3, 0xFFFF02}, {0x2A, 3, 0xFFFF02}, {0x33, 9, 0xFFFF02}, {0x35, 1, 0xFFFF02},
      {0xD0, 0, 0xFFFF02}, {0xD4, 0, 0xFFFF02}, {0xD7, 1, 0xFFFF02}, {0xC0, 2, 0x0101},   {0xC3, 2, 0x0101},
  };
  for (const Case& c : cases) {
    session.sent.clear();
    MessageBuilder b(c.code);
    b.Block(Bytes(2 * c.words, 0), {});
    EXPECT_EQ(Run(b), ZnSMBRequest::kDone) << int(c.code);
    ASSERT_EQ(session.sent.size(), 1u) << int(c.code);
    EXPECT_EQ(ReplyError(), c.error) << int(c.code);
    EXPECT_EQ(Reply().size(), 35u);
  }
}

// The result is kDone as for an answered command, yet no reply may go out.
TEST_F(DispatchTest, NTCancelIsNeverAnswered) {
  MessageBuilder b(0xA4);
  b.Block({}, {});
  EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(DispatchTest, NegotiateAndEcho) {
  MessageBuilder n(0x72);
  // Each dialect is a format byte of 2 and a NUL-terminated string; the format bytes must not end
  // up in the names.
  n.Block({}, {2, 'L', 'M', '1', 0, 2, 'N', 'T', ' ', 'L', 'M', ' ', '0', '.', '1', '2', 0});
  EXPECT_EQ(Run(n), ZnSMBRequest::kDone);
  EXPECT_EQ(session.dialects, (std::vector<std::string>{"LM1", "NT LM 0.12"}));
  MessageBuilder e(0x2B);
  // One word, the number of echoes asked for. It reaches the session as one call with the count.
  e.Block(Words({3}), {});
  EXPECT_EQ(Run(e), ZnSMBRequest::kDone);
  EXPECT_EQ(session.calls.back(), "echo 3");
}

}  // namespace dispatch_test
