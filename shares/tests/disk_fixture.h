#pragma once
// A disk share on a scratch directory with a profile of its own, a session
// double and requests that carry a UID, for the disk-share tests.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ZnSMBConfig.h"
#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCString.h"
#include "foundation/ZnUniString.h"
#include "shares/ZnDiskShareHost.h"
#include "shares/ZnUnixConnectionTree.h"
#include "shares/ZnUnixDirectory.h"
#include "shares/tests/session_double.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnUnixProcess.h"

inline ZnUniString U(const std::string& text) { return ZnUniString(text.c_str()); }

inline std::string S(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

inline std::string S(const ZnCString& text) { return std::string(text.Data(), text.Length()); }

// The session of the tests: user-level security, the UIDs in `users`, and
// what it tells the shares about them in `facts`.
class DiskSession : public session_double::SessionDouble, public ZnDiskShareHost {
 public:
  uint8_t securityMode = 1;
  std::vector<uint16_t> users{1};
  std::map<uint16_t, UserFacts> facts;
  ZnConnectionTree* tree = nullptr;  // under every TID

  bool ShareUser(uint16_t uid, UserFacts& out) const override {
    const auto found = facts.find(uid);
    if (found == facts.end()) return false;
    out = found->second;
    return true;
  }
  uint16_t HighestUid() const override {
    uint16_t highest = 0;
    for (uint16_t u : users) highest = u > highest ? u : highest;
    return highest;
  }
  unsigned int LockSessionNumber() const override { return 5; }

  // Children as the session runs them: forked and run at once, waited for
  // only when the test finishes them (FinishChild), as the session's event
  // loop would.
  int RunProcess(ZnUnixProcess::ForkParams& params, const ZnTimeVal& timeout, bool wait) override {
    if (the_current_process == nullptr || (wait && waitedPid > 0)) return 0;
    ++started;
    const pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
      setpgid(0, 0);
      the_current_process->Exec(params.argv, params);
      _exit(1);
    }
    setpgid(pid, pid);
    if (!wait) {
      unwaited.push_back(pid);
      return 1;
    }
    waitedPid = pid;
    waitedTimeout = timeout.Seconds();
    timedOut = false;
    return 1;
  }
  bool ChildTimedOut() const override { return timedOut; }
  ZnUnixProcess::child_info LastChild() const override { return lastChild; }

  // Waits for the waited child up to its time-out, then stops its group;
  // false when none runs.
  bool FinishChild() {
    if (waitedPid <= 0) return false;
    const pid_t pid = waitedPid;
    waitedPid = 0;
    int status = 0;
    for (uint32_t waited = 0;; waited += 10) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (waited >= waitedTimeout * 1000) {
        timedOut = true;
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      usleep(10000);
    }
    lastChild = ZnUnixProcess::child_info();
    lastChild.pid = pid;
    if (!timedOut && WIFEXITED(status)) lastChild.exitStatus = WEXITSTATUS(status);
    if (!timedOut && WIFSIGNALED(status)) lastChild.signal = WTERMSIG(status);
    return true;
  }
  // Waits for the children that ran unwaited.
  void ReapUnwaited() {
    for (pid_t pid : unwaited) waitpid(pid, nullptr, 0);
    unwaited.clear();
  }

  int started = 0;
  pid_t waitedPid = 0;
  uint32_t waitedTimeout = 0;
  bool timedOut = false;
  ZnUnixProcess::child_info lastChild;
  std::vector<pid_t> unwaited;

  uint8_t SecurityMode() const override { return securityMode; }
  uint16_t ClientMaxBuffer() const override { return 4356; }
  bool IsUser(uint16_t uid) const override {
    for (uint16_t u : users) {
      if (u == uid) return true;
    }
    return false;
  }
  ZnConnectionTree* ConnectionTree(uint16_t) override { return tree; }
};

// An ECHO request of the UID, enough for the operations that read the UID
// and set an error.
inline std::unique_ptr<ZnSMBRequest> MakeRequest(ZnSessionServices& session, uint16_t uid) {
  return session_double::EchoRequest(session, uid, 0x0001);
}

class DiskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qlndiskXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    root_ = scratch_ + "/share";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    chmod(scratch_.c_str(), 0755);
    unsetenv("QUORLE_DIR");
    if (the_current_process == nullptr) {
      process_ = std::make_unique<ZnUnixProcess>();
      the_current_process = process_.get();
    }
  }

  void TearDown() override {
    ZnUnixConnectionTree::ReleaseIdentity();
    ShortHelper::ReleaseAll();
    LongHelper::ReleaseAll();
    ZnSMBConfig::Uninitialise();
    if (process_ && the_current_process == process_.get()) the_current_process = nullptr;
    std::system(("rm -rf '" + scratch_ + "'").c_str());
  }

  // Loads a profile whose share "test" lies on the scratch share directory,
  // with the given share keys and further profile lines.
  void Load(const std::map<std::string, std::string>& shareKeys = {}, const std::string& more = "") {
    // The profile is written as root, whoever the last request acted as.
    ZnUnixConnectionTree::ReleaseIdentity();
    std::string text = "[smbserver/server/shares/unix/disk/test/path={(" + root_ +
                       ")}]\n"
                       "[smbserver/server/shares/unix/disk/test/type={(0)}]\n";
    for (const auto& [key, value] : shareKeys) {
      text += "[smbserver/server/shares/unix/disk/test/" + key + "=" + value + "]\n";
    }
    text += more;
    const std::string profile = scratch_ + "/current.prf";
    std::ofstream(profile, std::ios::trunc) << text;
    ASSERT_EQ(ZnSMBConfig::Initialise(U(profile), U("")), 1) << S(ZnSMBConfig::lasterror);
  }

  std::unique_ptr<ZnUnixConnectionTree> Connect(const std::string& share = "test") {
    return std::make_unique<ZnUnixConnectionTree>(session_, 1, U("\\\\SERVER\\" + share), U(share),
                                                  ZnCString(root_.c_str()));
  }

  std::string Path(const std::string& relative) const { return relative.empty() ? root_ : root_ + "/" + relative; }
  ZnCString CPath(const std::string& relative) const { return ZnCString(Path(relative).c_str()); }

  void File(const std::string& relative, mode_t mode = 0644, const std::string& content = "") {
    const std::string path = Path(relative);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    if (!content.empty()) {
      ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    }
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  void Dir(const std::string& relative, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(Path(relative).c_str(), mode), 0) << relative;
    ASSERT_EQ(chmod(Path(relative).c_str(), mode), 0);
  }

  void Link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(symlink(target.c_str(), Path(relative).c_str()), 0) << relative;
  }

  bool Exists(const std::string& relative) const {
    struct stat st;
    return lstat(Path(relative).c_str(), &st) == 0;
  }

  mode_t Mode(const std::string& relative) const {
    struct stat st;
    if (lstat(Path(relative).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string scratch_;
  std::string root_;
  DiskSession session_;
  std::unique_ptr<ZnUnixProcess> process_;
};
