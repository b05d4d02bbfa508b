// Change notification and oplock-break requests of a disk share.

#include <cstring>

#include "shares/tests/openfile_fixture.h"

namespace {

class NotifyTest : public OpenFileFixture {
protected:
  // Puts the opened file under the FID in the tree's table.
  ZnSMBUnixFile* Enter(std::unique_ptr<ZnSMBUnixFile> file, unsigned short fid) {
    ZnSMBUnixFile* raw = file.release();
    tree_->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(fid, raw));
    return raw;
  }
};

TEST_F(NotifyTest, NotificationNeedsTheDaemonBitAndIsAnsweredOnAChange) {
  Dir("watched");
  Open();
  uint32_t error = 0;
  Enter(OpenFile("watched", 0, 0x01, error), 7);
  // The built-in lock behaviour 2: refused.
  EXPECT_EQ(tree_->smbntNotifyChange(*request_, 0x17, 7, 0), 1u);
  EXPECT_EQ(request_->GetError(), ZnSMBErr::ERRSRV_ERRnosupport);

  Open({{"lock/behavioursupported", "{(34)}"}});
  ZnSMBUnixFile* dir = Enter(OpenFile("watched", 0, 0x01, error), 7);
  ASSERT_NE(dir, nullptr) << error;
  request_ = MakeRequest(sending_, 1);
  EXPECT_EQ(tree_->smbntNotifyChange(*request_, 0x17, 7, 0), 1u);
  EXPECT_EQ(request_->GetError(), 0u);
  EXPECT_FALSE(request_->HasReply());
  EXPECT_TRUE(sending_.sent.empty());
  // A filter notice for a descriptor the tree does not have changes nothing.
  EXPECT_EQ(tree_->AddFilter(9999, 1), 0);
  EXPECT_TRUE(sending_.sent.empty());
  // The daemon's notice answers the waiting request: NT_TRANSACT, same MID.
  EXPECT_EQ(tree_->AddFilter(static_cast<unsigned int>(dir->FileHandle()), 1), 1);
  ASSERT_EQ(sending_.sent.size(), 1u);
  const std::vector<uint8_t>& reply = sending_.sent[0];
  ASSERT_EQ(reply.size(), 71u);
  EXPECT_EQ(reply[4], 0xA0);
  EXPECT_EQ(reply[5] | reply[6] | reply[7] | reply[8], 0);
  EXPECT_EQ(reply[30] | reply[31] << 8, 7);  // the MID of MakeRequest
  EXPECT_EQ(reply[32], 18);

  // A change that came while no request waited is told to the next one at once.
  EXPECT_EQ(tree_->AddFilter(static_cast<unsigned int>(dir->FileHandle()), 1), 1);
  EXPECT_EQ(tree_->smbntNotifyChange(*request_, 0x17, 7, 0), 1u);
  EXPECT_EQ(sending_.sent.size(), 2u);
  // Closing the directory never leaves a waiting request unanswered.
  EXPECT_EQ(tree_->smbntNotifyChange(*request_, 0x17, 7, 0), 1u);
  EXPECT_EQ(sending_.sent.size(), 2u);
  EXPECT_EQ(Close(*dir), 0u);
  EXPECT_EQ(sending_.sent.size(), 3u);
}

TEST_F(NotifyTest, TheBreakGoesToTheFileWithTheNoticesDescriptor) {
  File("shared", 0644, "x");
  Open({}, 0x0802);
  uint32_t error = 0;
  ZnSMBUnixFile* first = Enter(OpenFile("shared", 0, 0x01, error), 0x0001);
  ZnSMBUnixFile* second = Enter(OpenFile("shared", 0, 0x01, error), 0x1234);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->Inode(), second->Inode());
  ZnNetBIOSMessage block;
  EXPECT_EQ(tree_->BreakOpLock(second->Device(), second->Inode(), 4242, &block), 0);
  EXPECT_TRUE(block.Empty());
  ASSERT_EQ(tree_->BreakOpLock(second->Device(), second->Inode(), unsigned(second->FileHandle()), &block), 1);
  ASSERT_EQ(block.Size(), 51u);
  const unsigned char* m = block.Data();
  const unsigned char expected[] = {0xFF, 'S', 'M', 'B', 0x24};
  EXPECT_EQ(std::memcmp(m, expected, 5), 0);
  EXPECT_EQ(m[24], 0x02);
  EXPECT_EQ(m[25], 0x08);
  EXPECT_EQ(m[26] & m[27] & m[30] & m[31], 0xFF);
  EXPECT_EQ(m[32], 8);
  EXPECT_EQ(m[33], 0xFF);
  EXPECT_EQ(m[37], 0x34);
  EXPECT_EQ(m[38], 0x12);
  EXPECT_EQ(m[39], 2);
  EXPECT_EQ(m[49] | m[50], 0);
}

}  // namespace
