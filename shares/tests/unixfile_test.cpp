// The data operations of an open Unix file: positions, 64-bit offsets,
// truncation, pending errors and the file-type check.

#include <fcntl.h>
#include <sys/stat.h>

#include "shares/ZnLockManager.h"
#include "shares/ZnLockManagerHost.h"
#include "shares/tests/openfile_fixture.h"
#include "system/ZnEventLoop.h"

namespace unixfile_test {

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

// A directory, or an open of the attributes only, has no data: every data
// operation is refused without reaching a descriptor, and nothing changes.
TEST_F(UnixFileTest, DataOperationsWithoutDataAreRefused) {
  Dir("folder");
  File("data", 0644, "0123456789");
  Open();
  struct Case {
    const char* what;
    const char* name;
    uint16_t mode;
    uint32_t mask;
    uint64_t length;  // what the open shows: a directory has none
  } cases[] = {
      {"directory opened for reading", "folder", 0, 0, 0},
      {"directory by NT access mask", "folder", 0, 0x00120089, 0},
      {"directory, attributes only", "folder", 4, 0x80, 0},
      {"file, attributes only", "data", 4, 0x80, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t error = 0;
    auto file = OpenFile(c.name, c.mode, 0x01, error, c.mask);
    ASSERT_NE(file, nullptr) << error;
    file->UpdateEntry();
    EXPECT_EQ(file->ShadowFileLength(), c.length);
    EXPECT_EQ(file->DirectoryEntry().filesize, c.length);
    uint32_t readError = 0;
    EXPECT_EQ(Get(*file, 0, 4, &readError), "");
    EXPECT_EQ(readError, ZnSMBErr::ERRDOS_ERRnoaccess);
    uint32_t written = 0;
    EXPECT_EQ(file->Write(1, 3, "abc", 0, written), ZnSMBErr::ERRDOS_ERRnoaccess);
    EXPECT_EQ(written, 0u);
    int64_t at = -1;
    EXPECT_EQ(file->Seek(0, 5, at), ZnSMBErr::ERRDOS_ERRnoaccess);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(file->Truncate(0), ZnSMBErr::ERRDOS_ERRnoaccess);
    EXPECT_EQ(Close(*file), 0u);
    EXPECT_EQ(file->FileHandle(), -1);
  }
  EXPECT_EQ(Content("data"), "0123456789");
  struct stat status {};
  ASSERT_EQ(stat(Path("folder").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
}

// Every refusal of a lock, an unlock or an access check is ERRDOS/ERRlock,
// whatever the manager's answer (an unlock of a range that is not locked
// too); an oplock release fails only on answer 4.
TEST_F(UnixFileTest, TheLockManagersAnswersBecomeTheFilesResults) {
  File("data", 0644, "0123456789");
  Open();  // the built-in lock behaviour 2: the daemon, no local locks
  uint32_t error = 0;
  auto file = OpenFile("data", 2, 0x01, error);  // opened before the manager exists
  ASSERT_NE(file, nullptr) << error;

  enum Op { Lock, Unlock, Access, Release };
  struct Case {
    Op op;
    uint32_t answer;
    uint32_t expect;
  };
  std::vector<Case> cases;
  for (uint32_t answer : {0u, 1u, 2u, 3u, 4u, 5u, 9u}) {
    const uint32_t refused = answer == 0 ? 0u : ZnSMBErr::ERRDOS_ERRlock;
    cases.push_back({Lock, answer, refused});
    cases.push_back({Unlock, answer, refused});
    cases.push_back({Access, answer, refused});
    cases.push_back({Release, answer, answer == 4 ? ZnSMBErr::ERRDOS_ERRlock : 0u});
  }
  const uint32_t types[] = {ZnLockPacket::Lock, ZnLockPacket::Unlock, ZnLockPacket::AttemptAccess,
                            ZnLockPacket::ReleaseOplock};
  std::vector<std::pair<uint32_t, uint32_t>> script;
  for (const Case& c : cases) script.emplace_back(types[c.op], c.answer);
  pid_t child = 0;
  const uint16_t port = ScriptedDaemon(script, child);
  ASSERT_GT(child, 0);

  QuietHost host;
  {
    ZnLockManager manager(host);
    ASSERT_TRUE(manager.Initialise(port, ZnLockManager::UseDaemon, 5));
    // The file finds the process's manager; it is taken away again before
    // the file is closed, so that the close asks nothing.
    struct Installed {
      explicit Installed(ZnLockManager* m) { the_lock_manager = m; }
      ~Installed() { the_lock_manager = nullptr; }
    } installed(&manager);
    const SMB_LOCKING_TYPE exclusive(0, 0);
    for (const Case& c : cases) {
      uint32_t got = 0;
      switch (c.op) {
        case Lock: got = file->Lock(1, 10, 5, exclusive); break;
        case Unlock: got = file->Unlock(1, 10, 5); break;
        case Access: got = file->AttemptAccess(1, 0, 4, exclusive); break;
        case Release: got = file->ReleaseOplock(); break;
      }
      EXPECT_EQ(got, c.expect) << "operation " << c.op << ", answer " << c.answer;
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Close(*file), 0u);
}

}  // namespace unixfile_test
