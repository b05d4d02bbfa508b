// Change notification and oplock-break requests of a disk share.

#include <cstring>

#include "shares/tests/openfile_fixture.h"

namespace notify_test {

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

// An ECHO-shaped request of UID 1 whose header carries the flags2 and MID.
std::unique_ptr<ZnSMBRequest> HeaderRequest(ZnSessionServices& session, uint16_t flags2, uint16_t mid) {
  std::vector<uint8_t> bytes = {0xFF, 'S', 'M', 'B', 0xA4, 0, 0, 0, 0, 0x18, uint8_t(flags2), uint8_t(flags2 >> 8)};
  bytes.resize(24, 0);
  for (uint16_t word : {uint16_t{1}, uint16_t{0x1234}, uint16_t{1}, mid}) {
    bytes.push_back(uint8_t(word));
    bytes.push_back(uint8_t(word >> 8));
  }
  bytes.insert(bytes.end(), {0, 0, 0});  // no words, no bytes
  auto message = std::make_unique<ZnNetBIOSMessage>();
  message->Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
  auto request = std::make_unique<ZnSMBRequest>(session);
  request->AssignNewMessage(std::move(message));
  return request;
}

TEST_F(NotifyTest, ACancelAnswersItsWaitingNotifyWithTheCancelledStatus) {
  struct Case {
    const char* name;
    uint16_t flags2;
    uint8_t status[4];  // bytes 5 to 8 of the answer
  };
  const Case cases[] = {
      {"NT status asked for", 0xC001, {0x20, 0x01, 0x00, 0xC0}},
      {"DOS errors", 0x8001, {0x01, 0x00, 0xE3, 0x03}},  // ERRDOS, ERROR_OPERATION_ABORTED
  };
  for (const Case& c : cases) {
    Dir(std::string("w") + c.name);
    Open({{"lock/behavioursupported", "{(34)}"}});
    sending_.sent.clear();
    uint32_t error = 0;
    Enter(OpenFile(std::string("w") + c.name, 0, 0x01, error), 7);
    auto notify = HeaderRequest(sending_, c.flags2, 40);
    ASSERT_EQ(tree_->smbntNotifyChange(*notify, 0x17, 7, 0), 1u) << c.name;
    ASSERT_TRUE(sending_.sent.empty()) << c.name;
    // A cancel naming another request leaves the notify waiting.
    auto other = HeaderRequest(sending_, c.flags2, 41);
    EXPECT_EQ(tree_->smbntcancel(*other), 1u) << c.name;
    EXPECT_FALSE(other->HasReply()) << c.name;
    EXPECT_TRUE(sending_.sent.empty()) << c.name;
    auto cancel = HeaderRequest(sending_, c.flags2, 40);
    EXPECT_EQ(tree_->smbntcancel(*cancel), 1u) << c.name;
    EXPECT_FALSE(cancel->HasReply()) << c.name;
    ASSERT_EQ(sending_.sent.size(), 1u) << c.name;
    const std::vector<uint8_t>& answer = sending_.sent[0];
    ASSERT_EQ(answer.size(), 35u) << c.name;
    EXPECT_EQ(answer[4], 0xA0) << c.name;
    EXPECT_EQ(std::memcmp(&answer[5], c.status, 4), 0) << c.name;
    EXPECT_EQ(answer[30] | answer[31] << 8, 40) << c.name;
    EXPECT_EQ(answer[32] | answer[33] | answer[34], 0) << c.name;
    // Answered once: a second cancel and the close send nothing more.
    EXPECT_EQ(tree_->smbntcancel(*cancel), 1u) << c.name;
    EXPECT_EQ(sending_.sent.size(), 1u) << c.name;
  }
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

}  // namespace notify_test
