// The open-file base: its initial state, shadow files and oplock bits.

#include <gtest/gtest.h>
#include <unistd.h>

#include "smb/tests/smb_fixture.h"

namespace file_test {

// The smallest class that can be created from ZnSMBFile. Its operations return 0 and leave their
// output arguments as they were, so tests here should not read those. Lock, Unlock and
// ReleaseOplock are not overridden, which lets the tests see what the base answers.
class PlainFile : public ZnSMBFile {
 public:
  using ZnSMBFile::ZnSMBFile;
  uint32_t Seek(uint8_t, int64_t, int64_t&) override { return 0; }
  uint32_t Flush() override { return 0; }
  uint32_t Read(unsigned int, uint32_t, uint32_t, void*, uint32_t, uint32_t&) override { return 0; }
  uint32_t NotifyChange(unsigned int, uint16_t, uint16_t, bool) override { return 0; }
  uint32_t Truncate(uint64_t) override { return 0; }
  uint32_t Write(unsigned int, uint32_t, const void*, uint32_t, uint32_t&) override { return 0; }
  uint32_t Close(ZnSMBRequest&) override { return 0; }
};

// The entry's fields have different values, so an accessor that returned the wrong one would be
// noticed.
class FileTest : public ::testing::Test {
 protected:
  // tree is a member beside the session and not the session's own tree; it needs the session to be
  // built first, as the order of the members ensures.
  FileTest() : tree(session) {
    entry.filesize = 1234;
    entry.modtime = 1000;
    entry.accesstime = 2000;
    entry.createtime = 900;
    entry.fileid = 77;
  }
  FakeSession session;
  FakeTree tree;
  ZnDirectoryEntry entry;
};

// Covers what holds right after construction, before any read, write or shadow: sizes and times
// come from the directory entry, and no flag is set.
TEST_F(FileTest, NewFileState) {
  PlainFile file(tree, true, ZnUniString("a\\b"), ZnCString("/tmp"), entry, 0x42, 0x12019F, 0x11);
  EXPECT_TRUE(file.IsComplete());
  EXPECT_FALSE(file.DeleteOnClose());
  EXPECT_FALSE(file.IsShadow());
  EXPECT_FALSE(file.IsShadowModified());
  EXPECT_EQ(file.EntryLength(), 1234u);
  EXPECT_EQ(file.EntryLastmod(), 1000u);
  EXPECT_EQ(file.EntryLastaccess(), 2000u);
  EXPECT_EQ(file.EntryUniqueServerId(), 77u);
  EXPECT_EQ(file.AccessAllowed()[1], 0x40);
  EXPECT_EQ(file.AccessAllowed(SMB_DialectNTLM012), 0);
  // The reference returned here writes into the file's own access bytes. For the NT dialect the
  // low bits are reported: 0x12 gives 2 with the higher bit dropped, while 0x03 is reported as 0.
  file.ReferenceAccessAllowed()[0] = 0x12;
  EXPECT_EQ(file.AccessAllowed(SMB_DialectNTLM012), 2);
  file.ReferenceAccessAllowed()[0] = 0x03;
  EXPECT_EQ(file.AccessAllowed(SMB_DialectNTLM012), 0);
  // -1 stands for no count known, which differs from 0 bytes left.
  EXPECT_EQ(file.BytesRemainingToBeRead(), -1);
  // The base refuses locks and oplock release with class 2, code 0xFFFF, so a file type that
  // supports them has to override them.
  EXPECT_EQ(file.Lock(1, 0, 1, SMB_LOCKING_TYPE()), 0xFFFF02u);
  EXPECT_EQ(file.Unlock(1, 0, 1), 0xFFFF02u);
  EXPECT_EQ(file.ReleaseOplock(), 0xFFFF02u);
}

// Having a shadow and having changed it are separate states. SetShadow keeps the entry's time of
// 1000; ModifyShadow moves the time on, while the length still comes from the entry.
TEST_F(FileTest, ShadowTimes) {
  PlainFile file(tree, true, ZnUniString("x"), ZnCString("/tmp"), entry, 0, 0, 1);
  file.SetShadow(ZnCString("/tmp/shadow"));
  EXPECT_TRUE(file.IsShadow());
  EXPECT_EQ(file.EntryLastmod(), 1000u);
  // Lets the clock move past the open time. The comparison below is in whole seconds and accepts
  // equality, since both may fall in one second.
  usleep(2000);
  file.ModifyShadow();
  EXPECT_TRUE(file.IsShadowModified());
  EXPECT_GE(file.EntryLastmod(), file.OpenTime().Seconds());
  EXPECT_EQ(file.EntryLength(), 1234u);
}

// The two oplock bits are cleared independently: with both set, clearing the first leaves the
// batch bit, 0x04. Only the low four bits are kept, so 0xFF becomes 0x0F, and without 0x04 it is
// 0x0B.
TEST_F(FileTest, OplockBits) {
  PlainFile file(tree, false, ZnUniString("x"), ZnCString("/tmp"), entry, 0, 0, 1);
  file.SetOpLock();
  file.SetBatchOpLock();
  file.ClrOpLock();
  EXPECT_EQ(file.AdditionalFlags(), 0x04);
  file.SetAdditionalFlags(0xFF);
  file.ClrBatchOpLock();
  EXPECT_EQ(file.AdditionalFlags(), 0x0B);
}

}  // namespace file_test
