// Errno mapping from real failed calls, and share rights texts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "smb/ZnErrnoMap.h"
#include "smb/ZnSMBRights.h"

namespace errno_test {

// Gives each test an empty directory of its own, so the system calls fail for the reason the test
// sets up and not because of files left by another run.
class ErrnoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/qln-errno-XXXXXX";
    // A failure ends SetUp here and dir stays empty; TearDown still runs, then with nothing to
    // remove.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string dir;
};

// The error to convert is not an argument: it is read from errno. Call this straight after the
// failing call, before anything else can change errno.
uint32_t MapPath(const std::string& path) {
  return ZnConvertErrnoToSMBErrorUnixPath(SMB_DialectNTLM012, ZnCString(path.c_str()), nullptr, false);
}

// The system reports ENOENT for both cases, so the mapping has to tell them apart by the path. If
// the parent directory exists the answer is 0x0201, class 1 code 2; if it is missing too, 0x0301,
// class 1 code 3.
TEST_F(ErrnoTest, MissingFileVersusMissingDirectory) {
  const std::string file = dir + "/absent.txt";
  ASSERT_EQ(open(file.c_str(), O_RDONLY), -1);
  ASSERT_EQ(errno, ENOENT);
  EXPECT_EQ(MapPath(file), 0x0201u);
  // Looking at the path must not disturb errno, since a caller may still want to report or test
  // it.
  EXPECT_EQ(errno, ENOENT);

  const std::string deep = dir + "/nodir/absent.txt";
  ASSERT_EQ(open(deep.c_str(), O_RDONLY), -1);
  EXPECT_EQ(MapPath(deep), 0x0301u);
  EXPECT_EQ(errno, ENOENT);

  errno = ENOENT;
  // A name without a slash shows no parent directory and gets the missing-path answer.
  EXPECT_EQ(MapPath("relative-name"), 0x0301u);
}

TEST_F(ErrnoTest, NotEmptyAndInvalid) {
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // If open fails, close gets -1 and fails as well, so this one check covers both calls.
  ASSERT_EQ(close(open((sub + "/f").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(rmdir(sub.c_str()), -1);
  ASSERT_EQ(errno, ENOTEMPTY);
  // Both functions read the same errno. The second comparison works because the first conversion
  // leaves ENOTEMPTY in place.
  EXPECT_EQ(ZnConvertErrnoToSMBError(SMB_DialectNTLM012), 0x5001u);
  EXPECT_EQ(MapPath(sub), 0x5001u);
  // An unknown whence value is a simple way to get a real EINVAL.
  ASSERT_EQ(lseek(0, 0, 12345), -1);
  EXPECT_EQ(ZnConvertErrnoToSMBError(SMB_DialectPCNET10), 0x0101u);
}

// Root is not held back by file modes, so a real EACCES needs another user. That user lives in a
// child process, because a process that has given up root cannot take it back for the later tests.
TEST_F(ErrnoTest, PermissionDeniedForAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const std::string secret = dir + "/secret";
  ASSERT_EQ(close(open(secret.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  // mkdtemp makes the directory with mode 0700. Opening it to others means that the refusal comes
  // from the file's own mode, 0600.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user ID has changed, the process may no longer set its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    if (open(secret.c_str(), O_RDONLY) != -1) _exit(3);
    // _exit leaves without running the test framework or TearDown in the child, which would remove
    // the parent's directory. Status 2 means the IDs did not change, 3 that the open succeeded,
    // and 1 a wrong mapping or a changed errno.
    _exit(MapPath(secret) == 0x0501u && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The values have the error class in the low byte and the code above it: 0x7001 for ENOSPC is
// class 1, code 0x70. Several errno values share one answer, so the mapping cannot be reversed.
TEST(ErrnoTable, Values) {
  const struct {
    int error;
    uint32_t value;
  } rows[] = {{0, 0},
              {EPERM, 0x0501},
              {EROFS, 0x0501},
              {ENOENT, 0x0201},
              {EINTR, 0x5802},
              {EMLINK, 0x1F03},
              {ENOTBLK, 0x1403},
              {EAGAIN, 0x5902},
              {ENOMEM, 0x0801},
              {EBUSY, 0x1503},
              {EISDIR, 0x5001},
              {EXDEV, 0x1101},
              {ENOTTY, 0x0702},
              {EMFILE, 0x0401},
              {ENFILE, 0x0401},
              {ENOSPC, 0x7001},
              {ESPIPE, 0x1903},
              {EPIPE, 0xE901},
              {ENOLCK, 0x2101},
              {ENAMETOOLONG, 0x4302},
              {ESTALE, 0x0601},
              {ENOSYS, 0xFFFF02},
              {EINVAL, 0x0101}};
  for (const auto& row : rows) EXPECT_EQ(ZnErrnoToSMBError(row.error), row.value) << row.error;
  // A link the share will not follow is refused like one that leads out.
  EXPECT_EQ(ZnErrnoToSMBError(ELOOP), ZnErrnoToSMBError(EACCES));
}

// A lower-case letter adds rights and its upper-case form takes them away, in reading order. "rwG"
// therefore loses g, while in "Grw" the later letters set it again. "rE" leaves d and i, so r
// stands for d, e and i. Unknown letters change nothing.
TEST(Rights, TextsApplyLeftToRight) {
  const struct {
    const char* text;
    const char* set;  // the letters of the rights that end up set
  } cases[] = {
      {"rw", "abcdefghijk"}, {"rwG", "abcdefhijk"}, {"Grw", "abcdefghijk"}, {"wR", "abcfghjk"}, {"e", "e"}, {"", ""},
      {"xyz", ""},           {"rE", "di"}};
  for (const auto& c : cases) {
    ZnSMBRights rights{ZnUniString(c.text)};
    std::string got;
    for (uint32_t r = 0; r < ZnSMBRights::kCount; ++r) {
      // Right number r is written as the letter r places after 'a', which turns the set into a
      // string in fixed order.
      if (rights.Has(static_cast<ZnSMBRights::rights>(r))) got += char('a' + r);
    }
    EXPECT_EQ(got, c.set) << c.text;
  }
}

}  // namespace errno_test
