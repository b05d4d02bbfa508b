// The opener of log files: what it makes is root's with the mode asked for,
// whatever effective ids the process has taken on, and those ids are in
// force again afterwards. Each open runs in a child that takes on the ids.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "system/ZnLogFile.h"
#include "system/tests/free_ids.h"

namespace logfile_test {

// Ids no account holds: a client's identity as an engine keeps it.
const long kBase = qlntest::FreeIdBlock(47700, 2);
const uid_t kClient = uid_t(kBase);
const gid_t kGroup = gid_t(kBase + 1);

class Dir {
 public:
  explicit Dir(mode_t mode, gid_t group = 0) {
    char pattern[] = "/tmp/qlnlogfile.XXXXXX";
    path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    EXPECT_EQ(chown(path_.c_str(), 0, group), 0);
    EXPECT_EQ(chmod(path_.c_str(), mode), 0);
  }
  ~Dir() { (void)!std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Outcome {
  int fd = -1;
  int error = 0;
  uid_t euid = 0;
  gid_t egid = 0;
  bool written = false;
};

// Opens path in a child acting as uid/gid: only the effective ids (real ids
// root's, as in a session engine), or wholly when dropped.
Outcome OpenAs(const std::string& path, mode_t mode, ZnLogFileMake make, uid_t uid, gid_t gid, bool dropped = false) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    umask(077);
    const bool ok = dropped ? setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0
                            : setegid(gid) == 0 && seteuid(uid) == 0;
    if (!ok) _exit(2);
    Outcome out;
    out.fd = ZnOpenLogFile(path.c_str(), mode, make);
    out.error = out.fd < 0 ? errno : 0;
    out.euid = geteuid();
    out.egid = getegid();
    out.written = out.fd >= 0 && write(out.fd, "x", 1) == 1;
    _exit(write(ends[1], &out, sizeof out) == sizeof out ? 0 : 3);
  }
  close(ends[1]);
  Outcome out;
  EXPECT_EQ(read(ends[0], &out, sizeof out), ssize_t(sizeof out));
  close(ends[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

struct Stat {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Stat&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stat& s) {
  return os << s.uid << ":" << s.gid << " 0" << std::oct << s.mode << std::dec;
}

Stat StatOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {uid_t(-1), gid_t(-1), 0};
  return {st.st_uid, st.st_gid, mode_t(st.st_mode & 07777)};
}

void MakeFile(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  close(fd);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take on other ids";
  }
};

TEST_F(LogFile, MadeAsRootWhateverIdsAreInForce) {
  const struct {
    const char* what;
    mode_t dirmode;
    gid_t dirgroup;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } cases[] = {
      {"engine idle as a client", 0755, 0, kClient, kGroup, 0640},
      {"group only", 0755, 0, 0, kGroup, 0644},
      {"set-group-id directory of the client's group", 02775, kGroup, kClient, kGroup, 0640},
      {"root", 0755, 0, 0, 0, 0666},
  };
  for (const auto& c : cases) {
    Dir dir(c.dirmode, c.dirgroup);
    const std::string path = dir / "se1.log";
    const Outcome out = OpenAs(path, c.mode, ZnLogFileMake::kIfMissing, c.uid, c.gid);
    EXPECT_GE(out.fd, 0) << c.what << ": " << out.error;
    EXPECT_TRUE(out.written) << c.what;
    EXPECT_EQ(out.euid, c.uid) << c.what;
    EXPECT_EQ(out.egid, c.gid) << c.what;
    EXPECT_EQ(StatOf(path), (Stat{0, 0, c.mode})) << c.what;
  }
}

TEST_F(LogFile, WhatIsAlreadyThere) {
  const std::string target = "target";
  const struct {
    const char* what;
    std::function<void(const std::string&)> before;
    ZnLogFileMake make;
    int error;  // 0: opened
    Stat after;
  } cases[] = {
      // Left by a process that made it as a client: root's alone again.
      {"root's file of a client's group",
       [](const std::string& p) { MakeFile(p, 0, kGroup, 0660); },
       ZnLogFileMake::kIfMissing,
       0,
       {0, 0, 0640}},
      // An administrator's choice: kept, with the log's mode.
      {"another user's file",
       [](const std::string& p) { MakeFile(p, kClient, kGroup, 0600); },
       ZnLogFileMake::kIfMissing,
       0,
       {kClient, kGroup, 0640}},
      {"a link",
       [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
       ZnLogFileMake::kIfMissing,
       ELOOP,
       {0, 0, 0777}},
      // Without a reader: refused at once, never waited on.
      {"a FIFO",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       ZnLogFileMake::kIfMissing,
       ENXIO,
       {0, 0, 0600}},
      {"only new, but there",
       [](const std::string& p) { MakeFile(p, 0, 0, 0600); },
       ZnLogFileMake::kOnlyNew,
       EEXIST,
       {0, 0, 0600}},
      {"only new, and missing", [](const std::string&) {}, ZnLogFileMake::kOnlyNew, 0, {0, 0, 0640}},
  };
  for (const auto& c : cases) {
    Dir dir(0755);
    const std::string path = dir / "error.log";
    c.before(path);
    const Outcome out = OpenAs(path, 0640, c.make, kClient, kGroup);
    EXPECT_EQ(out.error, c.error) << c.what;
    EXPECT_EQ(out.fd >= 0, c.error == 0) << c.what;
    EXPECT_EQ(StatOf(path), c.after) << c.what;
    EXPECT_NE(access((dir / target).c_str(), F_OK), 0) << c.what;
  }
}

// errprint.log is writable by all, so it must be root's.
TEST_F(LogFile, AnotherUsersFileIsNeverMadeWritableByAll) {
  Dir dir(0755);
  const std::string path = dir / "errprint.log";
  MakeFile(path, kClient, kGroup, 0600);
  const Outcome out = OpenAs(path, 0666, ZnLogFileMake::kIfMissing, kClient, kGroup);
  EXPECT_EQ(out.error, EPERM);
  EXPECT_LT(out.fd, 0);
  EXPECT_EQ(StatOf(path), (Stat{kClient, kGroup, 0600}));
}

TEST_F(LogFile, AProcessThatIsNotRootMakesItsOwn) {
  Dir dir(0777);
  const std::string path = dir / "clerr.log";
  const Outcome out = OpenAs(path, 0644, ZnLogFileMake::kIfMissing, kClient, kGroup, true);
  EXPECT_GE(out.fd, 0) << out.error;
  EXPECT_EQ(StatOf(path), (Stat{kClient, kGroup, 0644}));
}

}  // namespace logfile_test
