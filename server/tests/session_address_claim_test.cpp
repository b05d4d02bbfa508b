// The claim on the session address file: one server at a time holds it, the
// session manager keeps it and engines do not, and lock files that are not
// the server's own are refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/ZnSysEncoding.h"
#include "server/ZnSessionAddressFile.h"

namespace session_address_claim_test {

// Converts to the file system's encoding, so that messages can be searched for the paths the tests
// built as plain strings.
std::string Text(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

// Gives an empty string if the file cannot be opened, so a missing lock file shows up as a failed
// comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every test has a directory of its own. The claim is asked for by the session path, but the file
// it locks is that path with ".lock" added, and that is the one the tests inspect or prepare.
class SessionClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so this must be a writable array, and dir can be set
    // only afterwards.
    char pattern[] = "/tmp/qln-claim-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    session = dir + "/session";
    lock = session + ".lock";
  }
  // rmdir() removes only an empty directory, so each file a test may leave has to be unlinked
  // first. Unlinking one that was never made just fails and does no harm.
  void TearDown() override {
    unlink(lock.c_str());
    unlink((dir + "/elsewhere").c_str());
    rmdir(dir.c_str());
  }
  ZnUniString Session() const { return ZnUniString(session.c_str()); }

  std::string dir, session, lock;
};

TEST_F(SessionClaim, OneServerAtATime) {
  ZnError why;
  {
    ZnSessionAddressClaim first;
    ASSERT_EQ(first.Take(Session(), why), ZnSessionAddressClaim::kTaken) << Text(why.Reason());
    EXPECT_TRUE(first.Held());
    EXPECT_EQ(Read(lock), std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    // Others may read the process number but not write to the file.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Both claims belong to this one process, and the second must still be refused. The record
    // locks of fcntl() would not do that, as they never conflict within a process.
    ZnSessionAddressClaim second;
    EXPECT_EQ(second.Take(Session(), why), ZnSessionAddressClaim::kHeld);
    EXPECT_FALSE(second.Held());
    const std::string reason = Text(why.Reason());
    EXPECT_NE(reason.find(session + " is the session address file of a running server (qlnd process " +
                          std::to_string(getpid()) + " holds " + lock + ")"),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find("each server needs its own session address file, by its own QUORLE_DIR"), std::string::npos)
        << reason;
    // What may be shared is said to be a choice, not a need.
    EXPECT_NE(reason.find("may be the running server's, for one list of users, or its own"), std::string::npos)
        << reason;
  }
  // Let go with the holder, and a lock file left behind is no obstacle.
  ZnSessionAddressClaim next;
  EXPECT_EQ(next.Take(Session(), why), ZnSessionAddressClaim::kTaken) << Text(why.Reason());
}

// A session manager keeps the claim after the connection manager lets go of
// it; an engine does not, so that one still ending never blocks a restart.
TEST_F(SessionClaim, ForkedChildrenKeepItUnlessTheyLetGo) {
  for (const bool letGo : {false, true}) {
    SCOPED_TRACE(letGo ? "engine" : "session manager");
    ZnError why;
    auto parent = std::make_unique<ZnSessionAddressClaim>();
    ASSERT_EQ(parent->Take(Session(), why), ZnSessionAddressClaim::kTaken) << Text(why.Reason());
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Must come before the write to ready, or the parent could try the claim while this child
      // still holds it.
      if (letGo) ZnSessionAddressClaim::LetGoInChild();
      char byte = 0;
      if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) < 0) _exit(1);
      // _exit() ends the child without running destructors or the rest of the tests in a second
      // process.
      _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // From here only the child can be holding the lock: the session manager does, so the next Take
    // gives kHeld, and the engine does not, so it gives kTaken.
    parent.reset();
    ZnSessionAddressClaim again;
    EXPECT_EQ(again.Take(Session(), why),
              letGo ? ZnSessionAddressClaim::kTaken : ZnSessionAddressClaim::kHeld);
    ASSERT_EQ(write(done[1], &byte, 1), 1);
    int status = 0;
    // Once the child has ended, its inherited hold is gone too, and the next round can take the
    // same lock file.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
}

TEST_F(SessionClaim, LockFilesThatAreNotTheServersOwnAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&, const std::string&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"symbolic link", [](const std::string& lock, const std::string& dir) {
         // The link's target does not exist, so opening the lock file through the link would
         // create it; the access() check below looks for that.
         ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), lock.c_str()), 0);
       }, "(40) "},
      {"FIFO", [](const std::string& lock, const std::string&) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
       " is not a regular file"},
      {"another user's file", [](const std::string& lock, const std::string&) {
         const int fd = open(lock.c_str(), O_CREAT | O_WRONLY, 0644);
         ASSERT_GE(fd, 0);
         close(fd);
         ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
       }, " belongs to user 65534, not to the server's user 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file away needs root, and the expected message names user 0 as the server's.
    if (std::string(c.what) == "another user's file" && geteuid() != 0) continue;
    c.make(lock, dir);
    ZnSessionAddressClaim claim;
    ZnError why;
    EXPECT_EQ(claim.Take(Session(), why), ZnSessionAddressClaim::kFailed);
    EXPECT_NE(Text(why.Reason()).find(c.says), std::string::npos) << Text(why.Reason());
    EXPECT_NE(access((dir + "/elsewhere").c_str(), F_OK), 0) << "nothing made through the link";
    // The next case makes its own file under the same name, which would fail if this one were
    // still there.
    unlink(lock.c_str());
  }

  ZnSessionAddressClaim claim;
  ZnError why;
  EXPECT_EQ(claim.Take(ZnUniString((dir + "/missing/session").c_str()), why), ZnSessionAddressClaim::kFailed);
  EXPECT_NE(Text(why.Reason()).find("open(" + dir + "/missing/session.lock): (2) "), std::string::npos)
      << Text(why.Reason());
}

TEST_F(SessionClaim, AWritableLockFileIsMadeTheServersAlone) {
  const int fd = open(lock.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // The mode given to open() is cut down by the umask; fchmod() sets 0666 exactly, so the file
  // really is writable by all before the claim.
  ASSERT_EQ(fchmod(fd, 0666), 0);
  close(fd);
  ZnSessionAddressClaim claim;
  ZnError why;
  ASSERT_EQ(claim.Take(Session(), why), ZnSessionAddressClaim::kTaken) << Text(why.Reason());
  struct stat st;
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  // The file belongs to the server's own user, so it is not refused; taking the claim removes the
  // write permission of group and others.
  EXPECT_EQ(st.st_mode & 022, 0u);
}

}  // namespace session_address_claim_test
