// Open, create and close handlers over the test tree.

#include <gtest/gtest.h>
#include <utime.h>

#include "smb/tests/test_tree.h"

namespace openclose_test {

using namespace testtree;

// Drives the SMB open, create, close and flush commands end to end: each test builds raw request
// messages, runs them through a TestSession, and checks both the reply words and what happened to
// the TestTree behind it. The tree serves real files on disk and exposes its FID table, close
// count and touched times, so a test can see side effects that the reply does not show. Switches
// on the tree make opens or closes stay incomplete, or deny rights. FIDs are handed out lowest
// free first from 1, and many expected values depend on the order of the opens and closes before
// them.
constexpr uint16_t kUnicode = 0x8001;

// Builds an OPEN_ANDX request with no chained command (0xFF in the first word). The default access
// 0x0042 asks for read/write with sharing mode 4, deny none, so several opens of one file can
// coexist. The name is sent as 8-bit text with its terminator and no format byte, unlike the names
// of the core commands.
Bytes OpenAndX(const std::string& name, uint16_t flags, uint16_t openFunction, uint16_t access = 0x0042) {
  return Message(0x2D).Block({0x00FF, 0, flags, access, 0x0016, 0x0020, 0, 0, openFunction, 0, 0, 0, 0, 0, 0},
                             Cat(Bytes(name.begin(), name.end()), Bytes{0}));
}

// Takes an explicit length so that embedded and trailing zero bytes stay in the result and can be
// compared.
std::string Text8(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// gtest builds a new fixture for each test, so every test starts with an empty FID table and its
// first open gets FID 1.
class OpenClose : public ::testing::Test {
 protected:
  TestSession session;
  // Must stay declared after session: members are initialised in declaration order, and the tree
  // is constructed from the session.
  TestTree tree{session};
};

TEST_F(OpenClose, OpenReportsTheFileAndMapsGrantedAccess) {
  tree.MakeFile("a.txt", "abc");
  // Access time first, then modification time. The two differ so that the reply check proves the
  // modification time is the one reported.
  struct utimbuf times {
    1000000000, 900000000
  };
  utime(tree.Path("a.txt").c_str(), &times);
  const uint16_t granted[] = {0, 1, 2, 0};  // by access mode; execute is reported as 0
  for (uint16_t access = 0; access < 4; ++access) {
    // The upper-case name must find a.txt, so this also covers case-insensitive lookup.
    const Reply r = session.RunOne(Message(0x02).Block({access, 0x16}, Name("A.TXT")));
    ASSERT_EQ(r.Error(), 0u) << access;
    ASSERT_EQ(r.WordCount(), 7);
    EXPECT_EQ(r.Word(0), access + 1);  // the lowest free FID
    EXPECT_EQ(r.Word(1), 0x20);
    EXPECT_EQ(r.DWord(2), 900000000u);
    EXPECT_EQ(r.DWord(4), 3u);
    EXPECT_EQ(r.Word(6), granted[access]) << access;
    EXPECT_EQ(r.ByteCount(), 0);
  }
  // A closed FID is the next one given out.
  EXPECT_EQ(session.RunOne(Message(0x04).Block({2, 0xFFFF, 0xFFFF})).Error(), 0u);
  // FIDs 1, 3 and 4 are still open, so the answer is 2 and not 5.
  EXPECT_EQ(session.RunOne(Message(0x02).Block({0, 0}, Name("a.txt"))).Word(0), 2);
}

TEST_F(OpenClose, OpenErrors) {
  tree.MakeDir("dir");
  tree.MakeFile("a.txt", "abc");
  struct Case {
    const char* what;
    Bytes message;
    uint32_t error;
  };
  const Case cases[] = {
      {"missing file", Message(0x02).Block({0, 0}, Name("nothere")), ZnSMBErr::ERRDOS_ERRbadfile},
      {"through a file", Message(0x02).Block({0, 0}, Name("a.txt\\b")), ZnSMBErr::ERRDOS_ERRbadpath},
      {"directory by OPEN_ANDX", OpenAndX("dir", 1, 0x01), ZnSMBErr::ERRDOS_ERRnoaccess},
      {"existing file, fail if present", OpenAndX("a.txt", 1, 0x10), ZnSMBErr::ERRDOS_ERRfilexists},
      {"CREATE_NEW of an existing file", Message(0x0F).Block({0x20, 0, 0}, Name("a.txt")),
       ZnSMBErr::ERRDOS_ERRfilexists},
      {"unknown user", Message(0x02, 1, 55).Block({0, 0}, Name("a.txt")), ZnSMBErr::ERRSRV_ERRbaduid},
  };
  for (const Case& c : cases) {
    const Reply r = session.RunOne(c.message);
    EXPECT_EQ(r.Error(), c.error) << c.what;
    EXPECT_EQ(r.WordCount(), 0) << c.what;
  }
  // A refused open must leave no entry in the FID table, and must not have truncated the file on
  // the way.
  EXPECT_EQ(tree.Files().Length(), 0u);
  EXPECT_EQ(tree.Content("a.txt"), "abc");
}

TEST_F(OpenClose, OpenAndXAlwaysAnswersFifteenWordsAndKeepsOplockFlags) {
  tree.MakeFile("a.txt", "abc");
  struct utimbuf times {
    1000000000, 900000000
  };
  utime(tree.Path("a.txt").c_str(), &times);
  // Without the additional-information flag (0x01) the reply is the same
  // full form: standard clients read all 15 words.
  const uint16_t flags[] = {0x06, 0x07};
  for (uint16_t f : flags) {
    const Reply r = session.RunOne(OpenAndX("a.txt", f, 0x01));
    ASSERT_EQ(r.Error(), 0u) << f;
    ASSERT_EQ(r.WordCount(), 15) << f;
    EXPECT_EQ(r.ByteCount(), 0) << f;
    EXPECT_EQ(r.Word(0) & 0xFF, 0xFF) << f;  // no AndX command follows
    const uint16_t fid = r.Word(2);
    ASSERT_NE(tree.GetFile(fid), nullptr) << f;
    EXPECT_EQ(r.Word(3), 0x20) << f;
    EXPECT_EQ(r.DWord(4), 900000000u) << f;
    EXPECT_EQ(r.DWord(6), 3u) << f;
    const uint8_t* granted = tree.GetFile(fid)->AccessAllowed();
    // The stored access is two bytes, low byte first, and the reply has to carry them unchanged.
    EXPECT_EQ(r.Word(8), granted[0] | granted[1] << 8) << f;
    EXPECT_EQ(r.Word(9), tree.GetFile(fid)->AdditionalType()) << f;
    EXPECT_EQ(r.Word(10), tree.GetFile(fid)->IPCState()) << f;
    EXPECT_EQ(r.Word(11), 1) << f;  // opened
    EXPECT_EQ(r.DWord(12), tree.GetFile(fid)->EntryUniqueServerId()) << f;
    EXPECT_EQ(r.Word(14), 0) << f;
    EXPECT_EQ(tree.GetFile(fid)->AdditionalFlags() & 0x06, 0x06) << f;
  }
  ASSERT_EQ(session.RunOne(Message(0x04).Block({2, 0xFFFF, 0xFFFF})).Error(), 0u);
  ASSERT_EQ(session.RunOne(Message(0x04).Block({1, 0xFFFF, 0xFFFF})).Error(), 0u);
  // FID 2 was released before 1, yet 1 comes back: the lowest free FID wins, not the one free
  // longest. The two opens below therefore get 2 and 3.
  ASSERT_EQ(session.RunOne(OpenAndX("a.txt", 0x06, 0x01)).Word(2), 1);

  // OPEN takes the oplock requests from the header flags.
  Bytes open = Message(0x02).Block({0, 0}, Name("a.txt"));
  // Byte 9 of the header is the flags byte, after the 4-byte signature, the command and the 4-byte
  // status. Its oplock bits land four places lower in the file's flags: 0x20 becomes 0x02, and
  // 0x40 becomes 0x04.
  open[9] = 0x20;
  ASSERT_EQ(session.RunOne(open).Error(), 0u);
  EXPECT_EQ(tree.GetFile(2)->AdditionalFlags() & 0x06, 0x02);
  open[9] = 0x40;
  ASSERT_EQ(session.RunOne(open).Error(), 0u);
  EXPECT_EQ(tree.GetFile(3)->AdditionalFlags() & 0x06, 0x04);
}

TEST_F(OpenClose, CreateTruncatesCreateNewDoesNot) {
  tree.MakeFile("a.txt", "abc");
  Reply r = session.RunOne(Message(0x03).Block({0x21, 0, 0}, Name("a.txt")));
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.WordCount(), 1);
  EXPECT_EQ(tree.Content("a.txt"), "");
  // The attribute comes from the request, even though the file already existed.
  EXPECT_EQ(tree.GetFile(r.Word(0))->CreationAttribute(), 0x21);

  r = session.RunOne(Message(0x0F).Block({0x20, 0, 0}, Name("new.txt")));
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_TRUE(tree.Exists("new.txt"));
  EXPECT_EQ(r.Word(0), 2);
}

TEST_F(OpenClose, CreateTemporaryTakesTheNextFreeNameOfItsSeries) {
  // Session key 123456: the six key digits are "0IO300".
  tree.MakeDir("sub");
  // Read as base-32 digits, lowest first, the key is 0 + 18*32 (I) + 24*1024 (O) + 3*32768 =
  // 123456. The two characters after it count 00, 10, 20, so occupying 00 forces the server on to
  // 10.
  tree.MakeFile("sub/0IO30000.TMP", "taken");
  Reply r = session.RunOne(Message(0x0E).Block({0, 0, 0}, Name("sub")));
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.WordCount(), 1);
  const std::string expected = "sub/0IO30010.TMP";
  // One format byte, 16 characters of name and the terminator: 18 bytes.
  ASSERT_EQ(r.ByteCount(), 1 + expected.size() + 1);
  EXPECT_EQ(r.ByteArea()[0], 4);
  EXPECT_EQ(Text8(r.ByteArea() + 1, expected.size() + 1), expected + std::string(1, '\0'));
  EXPECT_TRUE(tree.Exists("sub/0IO30010.TMP"));
  EXPECT_EQ(tree.Content("sub/0IO30000.TMP"), "taken");

  // In a Unicode session the name is UTF-16, with a pad byte when its start
  // would be odd.
  session.unicode = true;
  // The three words put the byte area at 32 + 1 + 6 + 2 = 41, so the string behind the format byte
  // starts at 42, already even, and needs no pad.
  r = session.RunOne(Message(0x0E, kUnicode).Block({0, 0, 0}, {4, 's', 0, 'u', 0, 'b', 0, 0, 0}));
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_NE(r.Flags2() & 0x8000, 0);
  // Skips the word count and single word (3), the byte count (2) and the format byte (1). With the
  // block at 32 the name starts at 38, so pad is 0 and the byte count is 1 + 32 + 2 = 35.
  const uint32_t nameAt = r.At(0) + 3 + 2 + 1;
  const uint32_t pad = nameAt & 1;
  ZnUniString back = ZnUniString::CreateFrom(r.ByteArea() + 1 + pad, r.ByteCount() - 1 - pad - 2, 44, 0);
  EXPECT_EQ(Text(back), "sub/0IO30020.TMP");
  EXPECT_EQ(r.ByteCount(), 1 + pad + 2 * 16 + 2);
}

TEST_F(OpenClose, CreateTemporaryThatWaitsIsNotEntered) {
  tree.MakeDir("sub");
  tree.leaveIncomplete = true;
  const struct {
    bool keepPending;
    unsigned int result;
  } cases[] = {{false, ZnSMBRequest::kPark}, {true, ZnSMBRequest::kWait}};
  for (const auto& c : cases) {
    tree.keepPending = c.keepPending;
    EXPECT_TRUE(session.Run(Message(0x0E).Block({0, 0, 0}, Name("sub"))).empty()) << c.keepPending;
    EXPECT_EQ(session.lastResult, c.result) << c.keepPending;
    EXPECT_EQ(tree.Files().Length(), 0u) << c.keepPending;
    EXPECT_EQ(tree.PendingOpen() != nullptr, c.keepPending);
    // Deleting null is harmless in the round that keeps nothing. The pointer has to be cleared
    // afterwards, or the tree would go on holding a deleted object.
    delete tree.PendingOpen();
    tree.SetPendingOpen(nullptr);
  }
}

TEST_F(OpenClose, CloseSetsTheWriteTimeInTheClientsZone) {
  tree.MakeFile("a.txt", "abc");
  session.zone = ZnTimeZone(300);
  ASSERT_EQ(session.RunOne(Message(0x02).Block({2, 0}, Name("a.txt"))).Error(), 0u);
  ASSERT_EQ(session.RunOne(Message(0x02).Block({2, 0}, Name("a.txt"))).Error(), 0u);

  // A time of 0xFFFFFFFF means the client sets none, so the file must not be touched.
  Reply r = session.RunOne(Message(0x04).Block({1, 0xFFFF, 0xFFFF}));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.WordCount(), 0);
  EXPECT_TRUE(tree.touched.empty());

  r = session.RunOne(Message(0x04).Block({2, 1000, 0}));
  EXPECT_EQ(r.Error(), 0u);
  ASSERT_EQ(tree.touched.size(), 1u);
  // The client sends local seconds, and a zone of 300 lies 300 minutes behind GMT: 1000 + 300 * 60
  // = 19000.
  EXPECT_EQ(tree.touched[0], "a.txt 19000");
  EXPECT_EQ(tree.Files().Length(), 0u);
  EXPECT_EQ(tree.closes, 2);

  EXPECT_EQ(session.RunOne(Message(0x04).Block({2, 0, 0})).Error(), ZnSMBErr::ERRDOS_ERRbadfid);
}

TEST_F(OpenClose, CloseWithoutTheWriteRightStillCloses) {
  tree.MakeFile("a.txt", "abc");
  ASSERT_EQ(session.RunOne(Message(0x02).Block({2, 0}, Name("a.txt"))).Error(), 0u);
  // Denied only after the open, which therefore succeeds; the close then drops the time update
  // silently instead of failing.
  tree.deniedRights = 1u << ZnSMBRights::WriteFile;
  EXPECT_EQ(session.RunOne(Message(0x04).Block({1, 1000, 0})).Error(), 0u);
  EXPECT_TRUE(tree.touched.empty());
  EXPECT_EQ(tree.Files().Length(), 0u);
}

TEST_F(OpenClose, Flush) {
  tree.MakeFile("a.txt", "abc");
  ASSERT_EQ(session.RunOne(Message(0x02).Block({2, 0}, Name("a.txt"))).Error(), 0u);
  // FID 0xFFFF asks for all open files to be flushed, so it is valid although no file has that
  // number.
  EXPECT_EQ(session.RunOne(Message(0x05).Block({0xFFFF})).Error(), 0u);
  EXPECT_EQ(session.RunOne(Message(0x05).Block({1})).Error(), 0u);
  EXPECT_EQ(session.RunOne(Message(0x05).Block({2})).Error(), ZnSMBErr::ERRDOS_ERRbadfid);
}

TEST_F(OpenClose, NoFreeFidClosesTheOpenedFile) {
  tree.MakeFile("a.txt", "abc");
  // Fills every FID that can be given out; 0 and 0xFFFF are not among them. Entries go straight
  // into the table, without 65534 real opens.
  for (unsigned int fid = 1; fid <= 65534; ++fid) {
    tree.Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(
        static_cast<unsigned short>(fid),
        new TestFile(tree, true, ZnUniString("x"), ZnCString("/"), ZnDirectoryEntry(), 0, 0, 0, false)));
  }
  const Reply r = session.RunOne(OpenAndX("a.txt", 1, 0x01));
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRDOS_ERRnofids);
  EXPECT_EQ(r.WordCount(), 0);
  // The tree had already opened the file when no FID was found, so the handler has to close it
  // again or it would leak.
  EXPECT_EQ(tree.closes, 1);
  EXPECT_EQ(tree.Files().Length(), 65534u);
}

TEST_F(OpenClose, OpensAndClosesThatWait) {
  tree.MakeFile("a.txt", "abc");
  // An open the tree does not keep waiting is parked and run again whole.
  tree.leaveIncomplete = true;
  EXPECT_TRUE(session.Run(OpenAndX("a.txt", 1, 0x01)).empty());
  EXPECT_EQ(session.lastResult, ZnSMBRequest::kPark);
  EXPECT_EQ(tree.Files().Length(), 0u);
  // One it keeps blocks the session until it completes.
  tree.keepPending = true;
  EXPECT_TRUE(session.Run(OpenAndX("a.txt", 1, 0x01)).empty());
  EXPECT_EQ(session.lastResult, ZnSMBRequest::kWait);
  ASSERT_NE(tree.PendingOpen(), nullptr);
  delete tree.PendingOpen();
  tree.SetPendingOpen(nullptr);

  tree.leaveIncomplete = false;
  ASSERT_EQ(session.RunOne(OpenAndX("a.txt", 1, 0x01)).Error(), 0u);
  tree.deferClose = true;
  EXPECT_TRUE(session.Run(Message(0x04).Block({1, 0, 0})).empty());
  EXPECT_EQ(session.lastResult, ZnSMBRequest::kWait);
  // The FID stays in the table while its close is still outstanding.
  EXPECT_NE(tree.GetFile(1), nullptr);
}

// A command chained behind an open acts on the file just opened, whatever FID
// its own words carry; a request without an open in its chain keeps its FID.
TEST_F(OpenClose, ChainedCommandsActOnTheFileTheChainOpened) {
  tree.MakeFile("other.txt", "OTHER");
  tree.MakeFile("wanted.txt", "WANTED");
  ASSERT_EQ(session.RunOne(OpenAndX("other.txt", 1, 0x01)).Word(2), 1);

  // FID 1 is the telling case: it is open on other.txt, so a read that trusted its own words would
  // return OTHER.
  for (uint16_t fidInRead : {0, 1, 0xFFFF}) {
    const std::string name = "wanted.txt";
    // Offset of the READ_ANDX block from the header: 32 header, 1 word count, 30 for 15 words, 2
    // byte count, 10 name and 1 terminator make 76.
    const uint16_t readAt = uint16_t(32 + 1 + 30 + 2 + name.size() + 1);
    Message m(0x2D);
    m.Block({0x002E, readAt, 1, 0x0040, 0x0016, 0x0020, 0, 0, 0x01, 0, 0, 0, 0, 0, 0},
            Cat(Bytes(name.begin(), name.end()), Bytes{0}));
    m.Block({0x00FF, 0, fidInRead, 0, 0, 100, 0, 0, 0, 0, 0});
    const Reply r = session.RunOne(m);
    ASSERT_EQ(r.Error(), 0u) << fidInRead;
    const uint16_t opened = r.Word(2);
    EXPECT_NE(opened, 1);
    ASSERT_EQ(r.WordCount(1), 12);
    const uint16_t count = r.Word(5, 1);
    const uint16_t dataAt = r.Word(6, 1);
    ASSERT_EQ(count, 6u) << fidInRead;
    // The data offset counts from the start of the message, not of the block, so it indexes the
    // reply bytes directly.
    EXPECT_EQ(Text8(&r.bytes[dataAt], count), "WANTED") << fidInRead;
    // Frees the FID for the next round and leaves only FID 1 open for the plain read at the end.
    EXPECT_EQ(session.RunOne(Message(0x04).Block({opened, 0xFFFF, 0xFFFF})).Error(), 0u);
  }
  // Without an open before it, READ_ANDX reads the FID it names.
  const Reply plain = session.RunOne(Message(0x2E).Block({0x00FF, 0, 1, 0, 0, 100, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plain.Error(), 0u);
  EXPECT_EQ(Text8(&plain.bytes[plain.Word(6)], plain.Word(5)), "OTHER");
}

}  // namespace openclose_test
