// NT_CREATE_ANDX and NT_TRANSACT over a test share.

#include <gtest/gtest.h>

#include "smb/tests/trans2_fixture.h"

namespace ntcreate_test {

using namespace trans2test;

constexpr uint32_t kDelete = 0x00010000;
// Already contains the kDelete bit, so Create's default access permits deletion unless a test
// passes a narrower mask.
constexpr uint32_t kGenericAll = 0x001F01FF;
// Option bits of the create request: the name must be a directory, must not be one, or is deleted
// on close.
constexpr uint32_t kDirectoryOption = 0x0001;
constexpr uint32_t kNonDirectoryOption = 0x0040;
constexpr uint32_t kDeleteOnClose = 0x1000;

// The fields of a successful create reply. The defaults serve as "not received": words is 0 and
// byteCount is 0xFFFF, so a missing reply cannot pass for one with an empty byte area.
struct Reply {
  uint8_t words = 0;
  uint8_t andx = 0;
  uint8_t oplock = 0;
  uint16_t fid = 0;
  uint32_t action = 0;
  uint64_t created = 0, written = 0, changed = 0;
  uint32_t attributes = 0;
  uint64_t allocation = 0, endOfFile = 0;
  uint8_t directory = 0;
  uint16_t byteCount = 0xFFFF;
};

class NTCreateTest : public Trans2Test {
 protected:
  // Sends one create request and returns how the request ended, not its SMB error; that comes from
  // ReplyError or Parse. By default it asks for full access, shares reading and writing, and takes
  // the name from the share's root.
  unsigned int Create(const std::string& name, uint32_t disposition, uint32_t options = 0, uint32_t share = 3,
                      uint32_t access = kGenericAll, uint32_t root = 0, uint32_t flags = 0) {
    // These five bytes end the AndX chain (0xFF) and lead up to the name length. With the 43 bytes
    // appended below they make 48, or 24 words.
    Bytes w = {0xFF, 0, 0, 0, 0};
    const Bytes n = Path(name, true);
    for (const Bytes& part : {Le16(uint16_t(n.size())), Le32(flags), Le32(root), Le32(access), Le32(0), Le32(0),
                              Le32(0x20), Le32(share), Le32(disposition), Le32(options), Le32(2), Bytes{0}}) {
      w.insert(w.end(), part.begin(), part.end());
    }
    // The byte area starts at an odd offset: one pad byte before the name.
    MessageBuilder b(0xA2, 0x8001);
    // Header 32, count 1, words 48 and byte count 2 put the byte area at 83; the pad moves the
    // UTF-16 name to 84. The name length sent above does not include the pad.
    b.Block(w, Cat({Bytes{0}, n}));
    return Run(b);
  }
  // Decodes the single reply sent. Anything but one message with 34 words, an error reply
  // included, yields a Reply whose other fields keep their defaults, so tests check words or an
  // expected value.
  Reply Parse() {
    Reply r;
    if (session.sent.size() != 1) return r;
    const Bytes& m = session.sent[0];
    if (m.size() < 35) return r;
    r.words = m[32];
    // 34 words take 68 bytes; with the header, the count byte and the byte count that makes at
    // least 103, which covers every offset read below.
    if (r.words != 34 || m.size() < 32 + 1 + 68 + 2) return r;
    const size_t w = 33;
    r.andx = m[w];
    // The fields are packed without alignment: after the oplock byte at 4, the FID starts at 5 and
    // the action at 7. LE therefore reads them bytewise.
    r.oplock = m[w + 4];
    r.fid = static_cast<uint16_t>(LE(m, w + 5, 2));
    r.action = static_cast<uint32_t>(LE(m, w + 7, 4));
    r.created = LE(m, w + 11, 8);
    // The access time at offset 19 is passed over.
    r.written = LE(m, w + 27, 8);
    r.changed = LE(m, w + 35, 8);
    r.attributes = static_cast<uint32_t>(LE(m, w + 43, 4));
    r.allocation = LE(m, w + 47, 8);
    r.endOfFile = LE(m, w + 55, 8);
    // The last parameter byte, offset 67; the byte count follows at once.
    r.directory = m[w + 67];
    r.byteCount = static_cast<uint16_t>(LE(m, w + 68, 2));
    return r;
  }
  ZnSMBFile* File(uint16_t fid) { return tree->GetFile(fid); }
};

TEST_F(NTCreateTest, CreatesAndOpens) {
  ASSERT_EQ(Create("new.txt", 2), ZnSMBRequest::kDone);
  Reply r = Parse();
  ASSERT_EQ(r.words, 34);
  EXPECT_EQ(r.andx, 0xFF);
  EXPECT_EQ(r.fid, 1u);  // the first FID of a tree
  // The action is 1 for an existing file opened, 2 for one created and 3 for one overwritten.
  EXPECT_EQ(r.action, 2u);
  EXPECT_EQ(r.allocation, 0u);
  EXPECT_EQ(r.endOfFile, 0u);
  EXPECT_EQ(r.directory, 0);
  EXPECT_EQ(r.byteCount, 0u);
  const struct stat st = Status("new.txt");
  // NT time counts 100 ns steps from 1601, so the seconds are multiplied by 10000000 and the
  // distance from 1601 to 1970 is added.
  EXPECT_EQ(r.written, uint64_t(st.st_mtime) * 10000000 + 116444736000000000ULL);
  EXPECT_EQ(r.changed, r.written);

  MakeFile("old.txt", "12345");
  struct Case {
    uint32_t disposition;
    const char* name;
    uint32_t error;
    uint32_t action;
    uint64_t size;
  };
  // The order matters: old.txt keeps its 5 bytes until disposition 5 empties it, so the cases that
  // expect size 5 stand before it. Dispositions 0, 4 and 6 are refused even for an existing file.
  const Case cases[] = {
      {1, "old.txt", 0, 1, 5},
      {1, "absent.txt", ZnSMBErr::ERRDOS_ERRbadfile, 0, 0},
      {2, "old.txt", ZnSMBErr::ERRDOS_ERRfilexists, 0, 0},
      {3, "old.txt", 0, 1, 5},
      {3, "made.txt", 0, 2, 0},
      {5, "old.txt", 0, 3, 0},
      {0, "old.txt", ZnSMBErr::ERRSRV_ERRnosupport, 0, 0},
      {4, "old.txt", ZnSMBErr::ERRSRV_ERRnosupport, 0, 0},
      {6, "old.txt", ZnSMBErr::ERRSRV_ERRnosupport, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Create(c.name, c.disposition), ZnSMBRequest::kDone);
    // An error reply has no create fields, so the case ends with the error code.
    if (c.error != 0) {
      EXPECT_EQ(ReplyError(), c.error) << c.disposition << " " << c.name;
      continue;
    }
    r = Parse();
    EXPECT_EQ(r.action, c.action) << c.disposition << " " << c.name;
    EXPECT_EQ(r.endOfFile, c.size) << c.disposition << " " << c.name;
  }
}

TEST_F(NTCreateTest, ShareAccessGivesTheDOSSharing) {
  MakeFile("f.txt");
  // Share bit 1 allows others to read and bit 2 to write. The high digit of the DOS mode follows:
  // 1 denies all, 2 denies writing, 3 denies reading and 4 denies nothing. Bit 4, for deletion,
  // has no DOS counterpart, so 7 gives the same mode as 3.
  const std::pair<uint32_t, uint16_t> cases[] = {{0, 0x14}, {1, 0x24}, {2, 0x34}, {3, 0x44}, {7, 0x44}};
  for (const auto& [share, mode] : cases) {
    ASSERT_EQ(Create("f.txt", 1, 0, share), ZnSMBRequest::kDone);
    const Reply r = Parse();
    ASSERT_NE(File(r.fid), nullptr);
    EXPECT_EQ(File(r.fid)->Mode(), mode) << share;
  }
}

TEST_F(NTCreateTest, Directories) {
  ASSERT_EQ(Create("folder", 2, kDirectoryOption), ZnSMBRequest::kDone);
  Reply r = Parse();
  EXPECT_EQ(r.directory, 1);
  EXPECT_EQ(r.attributes, 0x10u);
  EXPECT_TRUE(S_ISDIR(Status("folder").st_mode));
  EXPECT_EQ(Create("folder", 2, kDirectoryOption), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRfilexists);
  // OPEN_IF makes one too, and then opens it; created counts the directory step.
  ASSERT_EQ(Create("maybe", 3, kDirectoryOption), ZnSMBRequest::kDone);
  r = Parse();
  // The open step finds the directory already there, but the reply must still say created. The
  // second request reports 1, opened.
  EXPECT_EQ(r.action, 2u);
  EXPECT_EQ(r.directory, 1);
  EXPECT_TRUE(S_ISDIR(Status("maybe").st_mode));
  ASSERT_EQ(Create("maybe", 3, kDirectoryOption), ZnSMBRequest::kDone);
  EXPECT_EQ(Parse().action, 1u);
  // A file asked for as a directory is not one.
  MakeFile("plain");
  // Both opening (1) and open-or-create (3) must refuse; the second must not replace the file with
  // a directory either.
  for (uint32_t disposition : {1u, 3u}) {
    ASSERT_EQ(Create("plain", disposition, kDirectoryOption), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRbadpath) << disposition;
  }
  EXPECT_TRUE(S_ISREG(Status("plain").st_mode));
  // Nor is a directory one asked for as a file; a file or a new name is.
  for (uint32_t disposition : {1u, 3u}) {
    // Directory and file alternate under the same option, so the refusal is shown to depend on
    // what the name is and not on the disposition.
    ASSERT_EQ(Create("folder", disposition, kNonDirectoryOption), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess) << disposition;
    ASSERT_EQ(Create("plain", disposition, kNonDirectoryOption), ZnSMBRequest::kDone);
    EXPECT_EQ(Parse().directory, 0) << disposition;
    ASSERT_NE(File(Parse().fid), nullptr) << disposition;
  }
  ASSERT_EQ(Create("fresh", 2, kNonDirectoryOption), ZnSMBRequest::kDone);
  EXPECT_EQ(Parse().action, 2u);
  EXPECT_TRUE(S_ISREG(Status("fresh").st_mode));
  EXPECT_TRUE(S_ISDIR(Status("folder").st_mode));
  // Nor is a directory asked for to be overwritten.
  ASSERT_EQ(Create("never", 5, kDirectoryOption), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0x5701u);
  // The refusal must come before anything is made on disk.
  EXPECT_FALSE(Exists("never"));

  // Names relative to an open directory.
  ASSERT_EQ(Create("folder", 1), ZnSMBRequest::kDone);
  const uint16_t dirFid = Parse().fid;
  ASSERT_EQ(Create("inner.txt", 2, 0, 3, kGenericAll, dirFid), ZnSMBRequest::kDone);
  EXPECT_EQ(Parse().words, 34);
  EXPECT_TRUE(Exists("folder/inner.txt"));
  // The stored path is counted from the share's root, not from the directory the request named.
  EXPECT_EQ(Utf8(File(Parse().fid)->SMBPathName()), "folder\\inner.txt");
  ASSERT_EQ(Create("plain", 1), ZnSMBRequest::kDone);
  const uint16_t fileFid = Parse().fid;
  // A file's FID, an unknown FID, and 0x10001, whose low 16 bits are 1, the first FID a tree gives
  // out. Cutting the root down to 16 bits would wrongly accept the last.
  for (uint32_t root : {uint32_t(fileFid), 999u, 0x10001u}) {
    EXPECT_EQ(Create("x.txt", 2, 0, 3, kGenericAll, root), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnofids) << root;
  }
  tree->writable = false;
  EXPECT_EQ(Create("other", 2, kDirectoryOption), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess);
}

TEST_F(NTCreateTest, DeleteOnCloseNeedsDeleteAccess) {
  // DELETE access is requested together with the two low bits for reading and writing.
  ASSERT_EQ(Create("temp.txt", 2, kDeleteOnClose, 3, kDelete | 0x3), ZnSMBRequest::kDone);
  const Reply r = Parse();
  ASSERT_NE(File(r.fid), nullptr);
  EXPECT_TRUE(File(r.fid)->DeleteOnClose());
  ASSERT_EQ(Create("plain.txt", 2), ZnSMBRequest::kDone);
  EXPECT_FALSE(File(Parse().fid)->DeleteOnClose());

  struct Case {
    const char* what;
    uint32_t access;
    bool writable;
    const char* rights;
  };
  // One obstacle per case: the first lacks DELETE access, while the other two ask for it and fail
  // on the share or on the user's rights.
  const Case cases[] = {{"no DELETE access", 0x3, true, "rw"},
                        {"read-only share", kDelete, false, "rw"},
                        {"no delete right", kDelete, true, "rwG"}};
  for (const Case& c : cases) {
    // Share state and rights are both set anew on each pass, so nothing carries over from the case
    // before.
    tree->writable = c.writable;
    tree->rights = ZnSMBRights(ZnUniString(c.rights));
    EXPECT_EQ(Create("refused.txt", 2, kDeleteOnClose, 3, c.access), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess) << c.what;
    // The checks must precede the creation, or a refused request would leave an empty file behind.
    EXPECT_FALSE(Exists("refused.txt")) << c.what;
  }
}

TEST_F(NTCreateTest, DeleteOnCloseThroughSetFileInformation) {
  ASSERT_EQ(Create("f.txt", 2, 0, 3, kDelete | 0x3), ZnSMBRequest::kDone);
  const uint16_t fid = Parse().fid;
  // Trans2 function 8 sets information on an open file: the parameters are the FID, level 0x102
  // and a reserved word, and the data block holds the flag.
  auto disposition = [&](const Bytes& block) { return Trans2(8, Cat({Le16(fid), Le16(0x102), Le16(0)}), block); };
  ASSERT_EQ(disposition({1}), ZnSMBRequest::kDone);
  ASSERT_EQ(tree->answers.size(), 1u);
  EXPECT_TRUE(File(fid)->DeleteOnClose());
  // The flag follows the value.
  ASSERT_EQ(disposition({0, 0, 0, 0}), ZnSMBRequest::kDone);
  EXPECT_FALSE(File(fid)->DeleteOnClose());
  // Without a data byte there is no value to read, so the request is an error and the flag stays
  // clear.
  EXPECT_EQ(disposition({}), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0x5701u);
  tree->rights = ZnSMBRights(ZnUniString("rwG"));
  EXPECT_EQ(disposition({1}), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess);
  // The flag was cleared earlier, so finding it still clear proves that the refused request did
  // not set it.
  EXPECT_FALSE(File(fid)->DeleteOnClose());
}

TEST_F(NTCreateTest, OplockLevel) {
  tree->grantOplock = true;
  // Flag 0x02 asks for an oplock. The grant shows twice in the reply: level 1, and bit 0x8000
  // added to action 2, giving 0x8002.
  ASSERT_EQ(Create("f.txt", 3, 0, 3, kGenericAll, 0, 0x02), ZnSMBRequest::kDone);
  const Reply r = Parse();
  EXPECT_EQ(r.oplock, 1);
  EXPECT_EQ(r.action, 0x8002u);
  // The tree would still grant one, but this request does not ask, so the level is 0.
  ASSERT_EQ(Create("f.txt", 3), ZnSMBRequest::kDone);
  EXPECT_EQ(Parse().oplock, 0);
}

TEST_F(NTCreateTest, WaitingOpensAndNoFreeFid) {
  MakeFile("f.txt");
  tree->waitOpen = true;
  // An open that must wait ends the request as parked, or as waiting once the tree holds the
  // pending open. Neither sends the client a FID.
  EXPECT_EQ(Create("f.txt", 1), ZnSMBRequest::kPark);
  tree->holdPending = true;
  EXPECT_EQ(Create("f.txt", 1), ZnSMBRequest::kWait);
  // The test frees the held open itself and then clears the tree's pointer, so that the tree is
  // not left pointing at freed memory.
  delete tree->PendingOpen();
  tree->SetPendingOpen(nullptr);
  EXPECT_EQ(tree->Files().Length(), 0u);
  tree->waitOpen = false;

  // Fills every FID from 1 to 65534 directly in the table, which is much quicker than sending that
  // many requests. The table entries own their files.
  for (uint32_t fid = 1; fid <= 65534; ++fid) {
    ZnDirectoryEntry entry;
    tree->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(
        static_cast<unsigned short>(fid),
        new TestFile(*tree, true, ZnUniString("x"), ZnCString(root.c_str()), entry, 0, 0, 1)));
  }
  EXPECT_EQ(Create("f.txt", 1), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnofids);
  // The file is opened before the lack of a FID is noticed, so it has to be closed again; one
  // close shows that it does not leak.
  EXPECT_EQ(TestFile::closes, 1);
}

class NTTransactTest : public NTCreateTest {
 protected:
  // Builds a request with setup words but no parameters or data, so the counts and offsets are all
  // 0 and the byte area is empty. The fixed part takes 38 bytes, or 19 words; four setup words
  // make 23.
  unsigned int NTTransact(uint16_t function, const std::vector<uint16_t>& setup) {
    Bytes w = {0};              // max setup count
    w.insert(w.end(), {0, 0});  // reserved
    for (int i = 0; i < 8; ++i) {
      const Bytes zero = Le32(0);
      w.insert(w.end(), zero.begin(), zero.end());  // counts and offsets
    }
    // The handler learns from this byte how many setup words follow the function code.
    w.push_back(static_cast<uint8_t>(setup.size()));
    const Bytes f = Le16(function);
    w.insert(w.end(), f.begin(), f.end());
    for (uint16_t s : setup) {
      const Bytes b = Le16(s);
      w.insert(w.end(), b.begin(), b.end());
    }
    MessageBuilder b(0xA0, 0x8001);
    b.Block(w, {});
    return Run(b);
  }
};

TEST_F(NTTransactTest, NotifyChangeReachesTheTree) {
  MakeDir("watched");
  ASSERT_EQ(Create("watched", 1), ZnSMBRequest::kDone);
  const uint16_t fid = Parse().fid;
  // The setup words are the filter, low word first, then the FID, then the flag for watching
  // subdirectories. 0x0017 reaches the tree as 23 in the recorded call.
  ASSERT_EQ(NTTransact(4, {0x0017, 0x0000, fid, 0x0001}), ZnSMBRequest::kDone);
  EXPECT_EQ(tree->calls, (std::vector<std::string>{"notify 23 " + std::to_string(fid) + " 1"}));
  EXPECT_TRUE(session.sent.empty());  // the answer waits for a change

  tree->calls.clear();
  // Three setup words leave out the last one. The request must be refused before the tree is
  // called, which the empty call list confirms.
  EXPECT_EQ(NTTransact(4, {0x0017, 0x0000, fid}), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0x5701u);
  EXPECT_TRUE(tree->calls.empty());
  for (uint16_t function : {1, 2, 3, 5, 6, 9}) {
    EXPECT_EQ(NTTransact(function, {0, 0, 0, 0}), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), ZnSMBErr::ERRSRV_ERRnosupport) << function;
  }
  // The base tree answers that it does not watch.
  TestTree plain(session, root);
  ZnConnectionTree& base = plain;
  // The qualified name calls the base class version directly, bypassing any override in TestTree.
  EXPECT_EQ(base.ZnConnectionTree::smbntNotifyChange(request, 1, 1, 0), 1u);
}

}  // namespace ntcreate_test
