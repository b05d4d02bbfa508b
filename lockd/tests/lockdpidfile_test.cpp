// qlnlockd's pid file: what counts as a pid, the file's mode, and removal
// only while it names the remover.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lockd/ZnLockdPidFile.h"

namespace lockdpidfile_test {

class PidFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qln-pidfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/qlnlockd.pid";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Put(const std::string& text) { std::ofstream(path_) << text; }

  std::string dir_, path_;
};

TEST_F(PidFile, ReadsOnlyAPidLine) {
  EXPECT_EQ(ZnLockdPidFile::Read(path_), 0);  // missing
  const struct {
    const char* text;
    pid_t pid;
  } cases[] = {
      {"1234\n", 1234}, {"1234", 1234}, {"", 0},     {"\n", 0},          {"abc\n", 0},
      {"12ab\n", 0},    {"-5\n", 0},    {"1\n", 0},  {"99999999999\n", 0}, {"12 34\n", 0},
  };
  for (const auto& c : cases) {
    Put(c.text);
    EXPECT_EQ(ZnLockdPidFile::Read(path_), c.pid) << c.text;
  }
}

TEST_F(PidFile, WritesAtomicallyWithMode0644AndRemovesOnlyItsOwn) {
  std::string failed;
  ASSERT_TRUE(ZnLockdPidFile::Write(path_, 4321, failed)) << failed;
  EXPECT_EQ(ZnLockdPidFile::Read(path_), 4321);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ZnLockdPidFile::RemoveIfNames(path_, 4322);
  EXPECT_EQ(access(path_.c_str(), F_OK), 0);
  ZnLockdPidFile::RemoveIfNames(path_, 4321);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  // Only the file itself is left: no temporary file beside it.
  EXPECT_EQ(rmdir(dir_.c_str()), 0);
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  EXPECT_FALSE(ZnLockdPidFile::Write(dir_ + "/missing/qlnlockd.pid", 1, failed));
  EXPECT_EQ(failed, "mkostemp");
}

TEST_F(PidFile, OnlyARunningQlnlockdOtherThanSelfCounts) {
  // This test program is running but is no qlnlockd; nor is a pid that is free.
  Put(std::to_string(getpid()) + "\n");
  EXPECT_FALSE(ZnLockdPidFile::IsRunningDaemon(getpid()));
  EXPECT_EQ(ZnLockdPidFile::NamesOtherDaemon(path_, 1), 0);
  EXPECT_EQ(ZnLockdPidFile::NamesOtherDaemon("", 1), 0);
  EXPECT_FALSE(ZnLockdPidFile::IsRunningDaemon(0x3ffffffe));
}

}  // namespace lockdpidfile_test
