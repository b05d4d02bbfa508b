// Read, write, lock and seek handlers, driven through the request engine with
// requests that impacket's SMB1 classes built (impacket_requests.inc) and
// with hand-built edge cases.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "smb/tests/impacket_requests.inc"
#include "smb/tests/test_tree.h"

namespace readwrite_test {

using namespace testtree;

constexpr uint64_t kHigh = uint64_t{1} << 32;

std::string ReadAt(const std::string& path, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  const ssize_t got = pread(fd, out.data(), n, off_t(offset));
  close(fd);
  out.resize(got < 0 ? 0 : size_t(got));
  return out;
}

std::string Data(const Reply& r, uint32_t offset, uint32_t n) {
  return std::string(reinterpret_cast<const char*>(&r.bytes[offset]), n);
}

class ReadWrite : public ::testing::Test {
 protected:
  TestSession session;
  TestTree tree{session};

  // Opens (creating) data.bin as FID 1 through impacket's OPEN_ANDX.
  void OpenData() {
    const Reply r = session.RunOne(kImpacketOpenXCreate);
    ASSERT_EQ(r.Error(), 0u);
    ASSERT_EQ(r.Word(2), 1);
  }
  TestFile* File(uint16_t fid = 1) { return static_cast<TestFile*>(tree.GetFile(fid)); }
};

TEST_F(ReadWrite, ImpacketOpenWriteReadAndClose) {
  Reply r = session.RunOne(kImpacketOpenXCreate);
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.WordCount(), 15);
  EXPECT_EQ(r.Word(0) & 0xFF, 0xFF);  // no AndX command follows
  EXPECT_EQ(r.Word(2), 1);            // FID
  EXPECT_EQ(r.Word(11), 2);           // created
  EXPECT_EQ(r.Word(8), 0x4002);       // read/write granted, as stored
  EXPECT_TRUE(tree.Exists("data.bin"));

  r = session.RunOne(kImpacketWriteXHello);
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.WordCount(), 6);
  EXPECT_EQ(r.Word(2), 12);
  EXPECT_EQ(tree.Content("data.bin"), "hello, world");

  // READ_ANDX chained with CLOSE: one reply, both blocks.
  r = session.RunOne(kImpacketReadXClose);
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.WordCount(0), 12);
  EXPECT_EQ(r.Word(0, 0) & 0xFF, 0x04);
  EXPECT_EQ(r.Word(5, 0), 12);
  // The byte area starts at an odd offset: one pad byte puts the data on an
  // even one.
  ASSERT_EQ((r.At(0) + 1 + 24 + 2) % 2, 1u);
  EXPECT_EQ(r.ByteCount(0), 1 + 12);
  EXPECT_EQ(Data(r, r.Word(6, 0), 12), "hello, world");
  EXPECT_EQ(r.Word(6, 0), r.At(0) + 1 + 24 + 2 + 1);
  EXPECT_EQ(r.WordCount(1), 0);
  EXPECT_EQ(r.ByteCount(1), 0);
  EXPECT_EQ(r.bytes.size(), r.At(1) + 3u);
  EXPECT_EQ(tree.GetFile(1), nullptr);
  EXPECT_EQ(tree.closes, 1);
}

TEST_F(ReadWrite, ReadAndWriteAboveFourGigabytesOnASparseFile) {
  OpenData();
  Reply r = session.RunOne(kImpacketWriteXHigh);
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(2), 8);
  EXPECT_EQ(tree.Size("data.bin"), kHigh + 5 + 8);
  EXPECT_EQ(ReadAt(tree.Path("data.bin"), kHigh + 5, 8), "far away");
  EXPECT_EQ(ReadAt(tree.Path("data.bin"), 5, 8), std::string(8, '\0'));

  r = session.RunOne(kImpacketReadXHigh);
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(5), 8);
  EXPECT_EQ(Data(r, r.Word(6), 8), "far away");

  // SEEK's 32-bit answer saturates.
  r = session.RunOne(Message(0x12).Block({1, 2, 0, 0}));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.DWord(0), 0xFFFFFFFFu);
}

TEST_F(ReadWrite, ImpacketLockingAndX) {
  OpenData();
  Reply r = session.RunOne(kImpacketLockTen);
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.WordCount(), 2);
  ASSERT_EQ(tree.locks.size(), 1u);
  EXPECT_EQ(tree.locks[0].offset, 10u);
  EXPECT_EQ(tree.locks[0].length, 5u);

  EXPECT_EQ(session.RunOne(kImpacketLockOtherPid).Error(), ZnSMBErr::ERRDOS_ERRlock);
  EXPECT_EQ(session.RunOne(kImpacketUnlockTen).Error(), 0u);
  EXPECT_TRUE(tree.locks.empty());
  EXPECT_EQ(session.RunOne(kImpacketLockOtherPid).Error(), 0u);

  // Large-file ranges carry 64-bit offsets and lengths.
  EXPECT_EQ(session.RunOne(kImpacketLockLarge).Error(), 0u);
  ASSERT_EQ(tree.locks.size(), 2u);
  EXPECT_EQ(tree.locks[1].offset, kHigh + 0x80000000u);
  EXPECT_EQ(tree.locks[1].length, kHigh);

  // Three ranges, the second held by the other PID: the first is given back,
  // the third never tried.
  r = session.RunOne(kImpacketLockThree);
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRDOS_ERRlock);
  EXPECT_EQ(r.WordCount(), 2);
  EXPECT_EQ(r.Word(0) & 0xFF, 0xFF);
  EXPECT_EQ(tree.locks.size(), 2u);
}

TEST_F(ReadWrite, ImpacketReadRaw) {
  tree.MakeFile("data.bin", "0123456789abcdef");
  ASSERT_EQ(session.RunOne(kImpacketOpenXUnicode).Error(), 0u);

  Reply r = session.RunOne(kImpacketReadRaw);
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "789ab");  // the data alone
  // Fewer bytes left than the minimum asked: what there is, up to the end.
  std::vector<Reply> replies = session.Run(kImpacketReadRawShort);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(std::string(replies[0].bytes.begin(), replies[0].bytes.end()), "789abcdef");
  // A bad FID also answers an empty message.
  Bytes bad = kImpacketReadRaw;
  bad[33] = 9;
  replies = session.Run(bad);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].bytes.empty());
}

TEST_F(ReadWrite, ImpacketWriteRawInTwoMessages) {
  OpenData();
  Reply r = session.RunOne(kImpacketWriteRawThrough);
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Command(), 0x1D);  // the go-ahead
  EXPECT_EQ(r.WordCount(), 1);
  EXPECT_EQ(r.Word(0), 0xFFFF);
  EXPECT_TRUE(session.WriteRawHeld());
  EXPECT_EQ(ReadAt(tree.Path("data.bin"), 100, 4), "ABCD");

  // The raw data: more than announced, of which only the announced total goes in.
  const std::string raw = "EFGHIJKLMNOP";
  r = session.RunOne(Bytes(raw.begin(), raw.end()));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Command(), 0x20);  // WRITE_COMPLETE
  EXPECT_EQ(r.Word(0), 6);
  EXPECT_FALSE(session.WriteRawHeld());
  EXPECT_EQ(tree.Size("data.bin"), 110u);
  EXPECT_EQ(ReadAt(tree.Path("data.bin"), 100, 10), "ABCDEFGHIJ");

  // Without write-through the raw data is not answered.
  ASSERT_EQ(session.RunOne(kImpacketWriteRawQuiet).Command(), 0x1D);
  EXPECT_TRUE(session.Run(Bytes{'x', 'y', 'z'}).empty());
  EXPECT_EQ(ReadAt(tree.Path("data.bin"), 200, 3), "xyz");
  EXPECT_FALSE(session.WriteRawHeld());
}

TEST_F(ReadWrite, WriteRawRefusedUpFrontHoldsNothing) {
  OpenData();
  Bytes bad = kImpacketWriteRawThrough;
  bad[33] = 9;  // FID 9
  const Reply r = session.RunOne(bad);
  EXPECT_EQ(r.Command(), 0x20);
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRDOS_ERRbadfid);
  EXPECT_EQ(r.WordCount(), 1);
  EXPECT_EQ(r.Word(0), 0);
  EXPECT_FALSE(session.WriteRawHeld());
  EXPECT_EQ(tree.Size("data.bin"), 0u);
}

// Core WRITE and WRITE_ANDX with empty or broken data blocks.
TEST_F(ReadWrite, EmptyAndBrokenDataBlocks) {
  tree.MakeFile("data.bin", "0123456789");
  ASSERT_EQ(session.RunOne(kImpacketOpenXUnicode).Error(), 0u);
  // WRITE with a count of 0 sets the length to the offset.
  Reply r = session.RunOne(Message(0x0B).Block({1, 0, 100, 0, 0}, {1, 0, 0}));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.WordCount(), 1);
  EXPECT_EQ(r.Word(0), 0);
  EXPECT_EQ(tree.Size("data.bin"), 100u);
  r = session.RunOne(Message(0x0B).Block({1, 0, 4, 0, 0}, {1, 0, 0}));
  EXPECT_EQ(tree.Size("data.bin"), 4u);

  // A data block longer than its message: an error, the file untouched.
  r = session.RunOne(Message(0x0B).Block({1, 10, 0, 0, 0}, {1, 10, 0, 'a', 'b'}));
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRSRV_ERRerror);
  EXPECT_EQ(tree.Content("data.bin"), "0123");

  // WRITE_ANDX of no bytes writes nothing, also at an offset beyond the end.
  const std::vector<uint16_t> noData{0xFF, 0, 1, 50, 0, 0, 0, 0, 0, 0, 0, 0};
  r = session.RunOne(Message(0x2F).Block(noData));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(2), 0);
  EXPECT_EQ(tree.Content("data.bin"), "0123");
  // A DataLength the message does not hold.
  const std::vector<uint16_t> lying{0xFF, 0, 1, 0, 0, 0, 0, 0, 0, 0, 500, 63};
  r = session.RunOne(Message(0x2F).Block(lying, {0, 'z', 'z'}));
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRSRV_ERRerror);
  EXPECT_EQ(tree.Content("data.bin"), "0123");

  // WRITE_AND_CLOSE of no bytes truncates and closes.
  r = session.RunOne(Message(0x2C).Block({1, 0, 2, 0, 0, 0}, {0}));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(0), 0);
  EXPECT_EQ(tree.Content("data.bin"), "01");
  EXPECT_EQ(tree.GetFile(1), nullptr);
}

TEST_F(ReadWrite, WriteAndCloseWritesThenCloses) {
  OpenData();
  const Reply r = session.RunOne(Message(0x2C).Block({1, 3, 2, 0, 0, 0}, {0, 'x', 'y', 'z'}));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(0), 3);
  EXPECT_EQ(tree.Content("data.bin"), std::string("\0\0xyz", 5));
  EXPECT_EQ(tree.GetFile(1), nullptr);
  EXPECT_EQ(tree.closes, 1);
}

TEST_F(ReadWrite, ReadAndXAfterAnOddBlockNeedsNoPad) {
  // OPEN_ANDX's 33-byte reply block puts READ_ANDX's byte area at 92: the
  // data follows the byte count at once.
  tree.MakeFile("data.bin", "0123456789");
  const Bytes name = Name("data.bin", 0);
  const uint16_t readAt = uint16_t(32 + 1 + 30 + 2 + name.size() - 1);
  const Bytes chain = Message(0x2D)
                          .Block({0x002E, readAt, 1, 0x0042, 0x16, 0x20, 0, 0, 0x01, 0, 0, 0, 0, 0, 0},
                                 Bytes(name.begin() + 1, name.end()))
                          .Block({0x00FF, 0, 1, 2, 0, 4, 4, 0, 0, 0});
  const Reply r = session.RunOne(chain);
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.WordCount(0), 15);
  ASSERT_EQ(r.WordCount(1), 12);
  EXPECT_EQ(r.At(1) + 1 + 24 + 2, 92u);
  EXPECT_EQ(r.Word(5, 1), 4);
  EXPECT_EQ(r.Word(6, 1), 92);
  EXPECT_EQ(r.ByteCount(1), 4);
  EXPECT_EQ(Data(r, r.Word(6, 1), 4), "2345");
}

TEST_F(ReadWrite, CoreReadAndReadErrors) {
  tree.MakeFile("data.bin", "0123456789");
  ASSERT_EQ(session.RunOne(kImpacketOpenXUnicode).Error(), 0u);

  Reply r = session.RunOne(Message(0x0A).Block({1, 4, 3, 0, 0}));
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.WordCount(), 5);
  EXPECT_EQ(r.Word(0), 4);
  EXPECT_EQ(r.ByteCount(), 7);
  EXPECT_EQ(r.ByteArea()[0], 1);
  EXPECT_EQ(testtree::Get16(r.ByteArea() + 1), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.ByteArea() + 3), 4), "3456");

  // READ_ANDX whose read fails: 12 words, nothing read, the error.
  File()->failRead = ZnSMBErr::ERRHRD_ERRgeneral;
  r = session.RunOne(Message(0x2E).Block({0x0004, 0, 1, 0, 0, 8, 0, 0, 0, 0}).Block({3, 0, 0, 0}));
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRHRD_ERRgeneral);
  ASSERT_EQ(r.WordCount(), 12);
  EXPECT_EQ(r.Word(0) & 0xFF, 0xFF);  // the chained CLOSE did not run
  EXPECT_EQ(r.Word(5), 0);
  EXPECT_EQ(r.ByteCount(), 0);
  EXPECT_NE(tree.GetFile(1), nullptr);
}

TEST_F(ReadWrite, LockAndReadGivesTheLockBackWhenTheReadFails) {
  tree.MakeFile("data.bin", "0123456789");
  ASSERT_EQ(session.RunOne(kImpacketOpenXUnicode).Error(), 0u);
  Reply r = session.RunOne(Message(0x13).Block({1, 4, 2, 0, 0}));
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(0), 4);
  ASSERT_EQ(tree.locks.size(), 1u);
  EXPECT_EQ(tree.locks[0].offset, 2u);
  EXPECT_EQ(tree.locks[0].length, 4u);

  File()->failRead = ZnSMBErr::ERRHRD_ERRgeneral;
  r = session.RunOne(Message(0x13).Block({1, 4, 6, 0, 0}));
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRHRD_ERRgeneral);
  EXPECT_EQ(tree.locks.size(), 1u);
}

TEST_F(ReadWrite, CoreLocksWidenAllOnes) {
  OpenData();
  Reply r = session.RunOne(Message(0x0C).Block({1, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(tree.locks.size(), 1u);
  EXPECT_EQ(tree.locks[0].offset, ~uint64_t{0});
  EXPECT_EQ(tree.locks[0].length, ~uint64_t{0});
  r = session.RunOne(Message(0x0C).Block({1, 4, 0, 0xFFFE, 0xFFFF}));
  ASSERT_EQ(tree.locks.size(), 2u);
  EXPECT_EQ(tree.locks[1].offset, 0xFFFFFFFEu);
  EXPECT_EQ(session.RunOne(Message(0x0D).Block({1, 4, 0, 0xFFFE, 0xFFFF})).Error(), 0u);
  EXPECT_EQ(session.RunOne(Message(0x0D).Block({1, 4, 0, 0xFFFE, 0xFFFF})).Error(), ZnSMBErr::ERRDOS_ERRlock);

  // A failing unlock range keeps every lock range from being tried.
  const std::vector<uint16_t> words{0xFF, 0, 1, 0, 0, 0, 1, 1};
  const Bytes ranges{0x34, 0x12, 50, 0, 0, 0, 1, 0, 0, 0, 0x34, 0x12, 60, 0, 0, 0, 1, 0, 0, 0};
  r = session.RunOne(Message(0x24).Block(words, ranges));
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRDOS_ERRlock);
  EXPECT_EQ(tree.locks.size(), 1u);
}

TEST_F(ReadWrite, AnOplockReleaseWithoutRangesIsNotAnswered) {
  OpenData();
  // Lock type 2 (oplock release), no unlocks, no locks.
  EXPECT_TRUE(session.Run(Message(0x24).Block({0xFF, 0, 1, 2, 0, 0, 0, 0}, Bytes{})).empty());
  // With a range it is an ordinary LOCKING_ANDX and is answered.
  const Bytes range{0x34, 0x12, 50, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(session.Run(Message(0x24).Block({0xFF, 0, 1, 2, 0, 0, 0, 1}, range)).size(), 1u);
}

// Cancelling a pending lock (there never is one) and changing a lock's type
// in place are refused, and neither takes or gives back a lock.
TEST_F(ReadWrite, LockingAndXCancelAndChangeTypeNeverLock) {
  OpenData();
  const Bytes range{0x34, 0x12, 50, 0, 0, 0, 4, 0, 0, 0};
  ASSERT_EQ(session.RunOne(Message(0x24).Block({0xFF, 0, 1, 0, 0, 0, 0, 1}, range)).Error(), 0u);
  struct Case {
    uint16_t type;
    uint16_t unlocks;
    uint16_t locks;
    uint32_t error;
  };
  const uint32_t kCancelViolation = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 173);
  const uint32_t kNoAtomicLocks = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 174);
  const Case cases[] = {
      {0x08, 0, 1, kCancelViolation}, {0x09, 0, 1, kCancelViolation}, {0x08, 1, 0, kCancelViolation},
      {0x04, 0, 1, kNoAtomicLocks},   {0x05, 1, 0, kNoAtomicLocks},   {0x0C, 0, 1, kNoAtomicLocks},
  };
  const Bytes other{0x34, 0x12, 80, 0, 0, 0, 4, 0, 0, 0};
  for (const Case& c : cases) {
    const Bytes& ranges = c.unlocks != 0 ? range : other;
    const Reply r = session.RunOne(Message(0x24).Block({0xFF, 0, 1, c.type, 0, 0, c.unlocks, c.locks}, ranges));
    EXPECT_EQ(r.Error(), c.error) << c.type;
    EXPECT_EQ(r.WordCount(), 2) << c.type;
    ASSERT_EQ(tree.locks.size(), 1u) << c.type;
    EXPECT_EQ(tree.locks[0].offset, 50u);
  }
}

// WRITE_AND_UNLOCK unlocks the range it wrote; writing nothing unlocks nothing.
TEST_F(ReadWrite, WriteAndUnlockWithNothingToWriteKeepsTheLock) {
  OpenData();
  const Bytes range{0x34, 0x12, 0, 0, 0, 0, 4, 0, 0, 0};
  ASSERT_EQ(session.RunOne(Message(0x24).Block({0xFF, 0, 1, 0, 0, 0, 0, 1}, range)).Error(), 0u);
  Reply r = session.RunOne(Message(0x14).Block({1, 0, 0, 0, 0}, Bytes{1, 0, 0}));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(0), 0);
  EXPECT_EQ(tree.locks.size(), 1u);
  r = session.RunOne(Message(0x14).Block({1, 4, 0, 0, 0}, Bytes{1, 4, 0, 'a', 'b', 'c', 'd'}));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(0), 4);
  EXPECT_TRUE(tree.locks.empty());
  EXPECT_EQ(tree.Content("data.bin"), "abcd");
}

TEST_F(ReadWrite, SeekOffsetIsSigned) {
  tree.MakeFile("data.bin", "0123456789");
  ASSERT_EQ(session.RunOne(kImpacketOpenXUnicode).Error(), 0u);
  struct Case {
    uint16_t mode;
    int32_t offset;
    uint32_t position;
    uint32_t error;
  };
  const Case cases[] = {
      {0, 4, 4, 0},
      {1, -3, 1, 0},                              // backwards from the current position
      {2, -2, 8, 0},                              // from the end
      {1, -100, 0, ZnSMBErr::ERRDOS_ERRbadfunc},  // before the start: refused, position 0
  };
  for (const Case& c : cases) {
    const Reply r = session.RunOne(
        Message(0x12).Block({1, c.mode, uint16_t(uint32_t(c.offset)), uint16_t(uint32_t(c.offset) >> 16)}));
    EXPECT_EQ(r.Error(), c.error) << c.offset;
    ASSERT_EQ(r.WordCount(), 2);
    EXPECT_EQ(r.DWord(0), c.position) << c.offset;
  }
}

TEST_F(ReadWrite, ChecksComeFirst) {
  OpenData();
  struct Case {
    const char* what;
    Bytes message;
    uint32_t error;
  };
  const Case cases[] = {
      {"unknown FID", Message(0x0A).Block({9, 4, 0, 0, 0}), ZnSMBErr::ERRDOS_ERRbadfid},
      {"unknown user", Message(0x0A, 1, 55).Block({1, 4, 0, 0, 0}), ZnSMBErr::ERRSRV_ERRbaduid},
      {"unknown FID", Message(0x2F).Block({0xFF, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ZnSMBErr::ERRDOS_ERRbadfid},
      {"unknown FID", Message(0x12).Block({9, 0, 0, 0}), ZnSMBErr::ERRDOS_ERRbadfid},
  };
  for (const Case& c : cases) {
    const Reply r = session.RunOne(c.message);
    EXPECT_EQ(r.Error(), c.error) << c.what;
    EXPECT_EQ(r.WordCount(), 0) << c.what;
  }
  tree.deniedRights = 1u << ZnSMBRights::WriteFile;
  EXPECT_EQ(session.RunOne(kImpacketWriteXHello).Error(), ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_EQ(tree.Size("data.bin"), 0u);
}

}  // namespace readwrite_test
