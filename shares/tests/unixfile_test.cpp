// The data operations of an open Unix file: positions, 64-bit offsets,
// truncation, pending errors and the file-type check.

#include <fcntl.h>
#include <sys/stat.h>

#include "shares/tests/openfile_fixture.h"

namespace {

class UnixFileTest : public OpenFileFixture {};

TEST_F(UnixFileTest, WritesAndReadsFollowTheKeptPosition) {
  File("data", 0644, "0123456789");
  Open();
  uint32_t error = 0;
  auto file = OpenFile("data", 2, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_EQ(Get(*file, 2, 3), "234");
  EXPECT_EQ(file->Position(), 5);
  // A read past the end gives nothing and leaves the position alone.
  EXPECT_EQ(Get(*file, 20, 4), "");
  EXPECT_EQ(file->Position(), 20);
  EXPECT_EQ(Put(*file, 8, "XYZ"), 0u);
  EXPECT_EQ(file->Position(), 11);
  EXPECT_EQ(Content("data"), "01234567XYZ");
  int64_t at = -1;
  // Before the start: mode 2 stays at 0, modes 0 and 1 take 0; mode 5 is mode 0.
  EXPECT_EQ(file->Seek(2, -100, at), 0u);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(file->Seek(1, -100, at), 0u);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(file->Seek(5, 7, at), 0u);
  EXPECT_EQ(at, 7);
  EXPECT_EQ(file->Seek(2, -1, at), 0u);
  EXPECT_EQ(at, 10);
}

TEST_F(UnixFileTest, OffsetsBeyondFourGigabytesReadAndWriteTheRightBytes) {
  File("sparse", 0644, "");
  Open();
  uint32_t error = 0;
  auto file = OpenFile("sparse", 2, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  const int64_t offsets[] = {(int64_t{1} << 31) + 5, (int64_t{3} << 30), (int64_t{1} << 32) + 7};
  for (int64_t offset : offsets) {
    const std::string tag = "at" + std::to_string(offset);
    ASSERT_EQ(Put(*file, offset, tag), 0u) << offset;
    EXPECT_EQ(file->Position(), offset + int64_t(tag.size()));
  }
  for (int64_t offset : offsets) {
    const std::string tag = "at" + std::to_string(offset);
    EXPECT_EQ(Get(*file, offset, uint32_t(tag.size())), tag);
    // Straight from the disk, too: nothing wrapped to a low offset.
    std::string disk(tag.size(), '\0');
    const int fd = open(Path("sparse").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(pread(fd, disk.data(), disk.size(), offset), ssize_t(disk.size()));
    close(fd);
    EXPECT_EQ(disk, tag);
  }
  EXPECT_EQ(Get(*file, 0, 4), std::string(4, '\0'));
  // A relative seek that overflows is refused, not clamped.
  int64_t at = 0;
  ASSERT_EQ(file->Seek(0, 10, at), 0u);
  EXPECT_NE(file->Seek(1, INT64_MAX, at), 0u);
  EXPECT_EQ(file->Position(), 10);
}

TEST_F(UnixFileTest, TruncateExtendsWithoutRewritingAndStandsAtTheNewSize) {
  File("grow", 0644, "abc");
  Open();
  uint32_t error = 0;
  auto file = OpenFile("grow", 2, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  const ino_t inode = Inode("grow");
  EXPECT_EQ(file->Truncate(uint64_t{5} << 30), 0u);
  struct stat st {};
  ASSERT_EQ(stat(Path("grow").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{5} << 30);
  EXPECT_EQ(st.st_ino, inode);
  // Sparse: the extension allocated nothing.
  EXPECT_LT(st.st_blocks, 64);
  EXPECT_EQ(file->Truncate(1), 0u);
  EXPECT_EQ(Content("grow"), "a");
  EXPECT_NE(file->Truncate(uint64_t{1} << 63), 0u);
  EXPECT_EQ(Content("grow"), "a");
}

TEST_F(UnixFileTest, APendingErrorIsDeliveredOnceByTheNextOperation) {
  File("data", 0644, "xyz");
  Open();
  uint32_t error = 0;
  auto file = OpenFile("data", 2, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  file->SetReturnErrorOnNextAccess(ZnSMBErr::ERRDOS_ERRlock);
  int64_t at = 0;
  EXPECT_EQ(file->Seek(0, 2, at), ZnSMBErr::ERRDOS_ERRlock);
  EXPECT_EQ(file->Position(), 0);
  EXPECT_EQ(Get(*file, 1, 2), "yz");
}

TEST_F(UnixFileTest, ReadingADirectoryIsRefused) {
  Dir("folder");
  Open();
  uint32_t error = 0;
  auto file = OpenFile("folder", 0, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  uint32_t readError = 0;
  Get(*file, 0, 4, &readError);
  EXPECT_EQ(readError, ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_EQ(Close(*file), 0u);
  EXPECT_EQ(file->FileHandle(), -1);
}

}  // namespace
