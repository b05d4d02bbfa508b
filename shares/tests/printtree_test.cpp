// A printer share's queue through the real qlnprint: one listing at a time
// across trees (the lock file), stale locks, damaged dumps, the queue
// directory's owner, job removal as the requesting user, and who may use the
// share at all. Accounts are made in a private copy of the account files.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "shares/ZnPrintConnectionTree.h"
#include "shares/tests/disk_fixture.h"
#include "smb/ZnSMBError.h"
#include "system/tests/free_ids.h"
#include "system/tests/private_accounts.h"

namespace printtree_test {

// The first free block at or above 47430.
const gid_t kPrinting = gid_t(qlntest::FreeIdBlock(47430, 3));
const uid_t kAnn = kPrinting + 1;
const uid_t kQueue = kPrinting + 2;
const std::string kAccounts = "groupadd -g " + std::to_string(kPrinting) + " qlnprt && useradd -M -N -l -u " +
                              std::to_string(kAnn) + " -g qlnprt qlnann && useradd -M -N -l -u " +
                              std::to_string(kQueue) + " -g qlnprt qlnq";

// What CUPS's lpq says of a stopped queue of three jobs.
const char* const kLpq =
    "test is not ready\n"
    "Rank    Owner   Job     File(s)                         Total Size\n"
    "1st     root    1       report.txt                      1024 bytes\n"
    "2nd     root    2       second job                      1024 bytes\n"
    "3rd     nobody  3       job.txt                         1024 bytes\n";

int64_t fakeNow = 1000;
int64_t FakeClock() { return fakeNow; }

std::string Helper() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  path = path.substr(0, path.rfind('/'));                    // <build>/shares
  return path.substr(0, path.rfind('/')) + "/bin/qlnprint";  // <build>/bin
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PrintTreeTest : public DiskFixture {
 protected:
  void SetUp() override {
    DiskFixture::SetUp();
    ZnPrintConnectionTree::clock = &FakeClock;
    ZnPrintCommand::SetHelperPath(Helper());
  }
  void TearDown() override {
    ZnPrintCommand::SetHelperPath("");
    DiskFixture::TearDown();
  }

  // Everything below `files`, made by root; the queue directory belongs to
  // the listing account.
  void Prepare(const std::string& files, bool removal = true) {
    base_ = files;
    for (const char* dir : {"/spool", "/log", "/queue"}) ASSERT_EQ(mkdir((base_ + dir).c_str(), 0755), 0);
    chmod((base_ + "/spool").c_str(), 01777);
    chmod((base_ + "/log").c_str(), 01777);
    ASSERT_EQ(chown((base_ + "/queue").c_str(), kQueue, kPrinting), 0);
    std::ofstream(base_ + "/lpq.txt") << kLpq;
    // Slow enough that a second tree meets the running listing.
    std::ofstream(base_ + "/list.sh") << "sleep 1\ncat " << base_ << "/lpq.txt\n";
    std::ofstream(base_ + "/remove.sh") << "{ id -u; printf '%s\\n' \"$@\"; } >> " << base_ << "/log/removed\n";
    chmod((base_ + "/log").c_str(), 01777);
    const std::string share = "[smbserver/server/shares/unix/printer/test/";
    Load({}, share + "spool/dir={(" + base_ + "/spool)}]\n" + share + "command/listjobs={(/bin/sh " + base_ +
                 "/list.sh)}]\n" +
                 (removal ? share + "command/removejob={(/bin/sh " + base_ + "/remove.sh %ji%)}]\n" : "") + share +
                 "queue/dir={(" + base_ + "/queue)}]\n" + share + "queue/account={(qlnq)}]\n" +
                 "[smbserver/server/diagnostics/dir={(" + base_ + "/log)}]\n");
    session_.users = {1, 2};
    session_.facts[1] = {U("qlnann"), true, U("qlnann")};
    session_.facts[2] = {U("visitor"), false, U("visitor")};
  }

  std::unique_ptr<ZnPrintConnectionTree> Tree() {
    auto tree = std::make_unique<ZnPrintConnectionTree>(session_, 1, U("\\\\SERVER\\test"), U("test"),
                                                        ZnCString((base_ + "/spool").c_str()));
    tree->PopulateUsers(nullptr);
    return tree;
  }

  std::string Dump() const { return base_ + "/queue/test"; }
  std::string Lock() const { return Dump() + ".lck"; }
  std::string Stamp() const { return Dump() + ".time"; }
  // Sets the shared listing time that many seconds from now.
  void StampAt(int64_t seconds) {
    ZnUnixConnectionTree::ReleaseIdentity();
    const time_t when = time(nullptr) + seconds;
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(Stamp().c_str(), times), 0);
  }
  bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }
  // Waits for the listings and removals started so far.
  void Finish() {
    ZnUnixConnectionTree::ReleaseIdentity();
    session_.ReapUnwaited();
  }

  std::string base_;
};

TEST_F(PrintTreeTest, ListingsRefreshTheQueueOnceAtATime) {
  ASSERT_TRUE(qlntest::InPrivateAccounts(kAccounts, [this](const std::string& files) {
    Prepare(files);
    auto first = Tree();
    auto second = Tree();
    auto ann = MakeRequest(session_, 1);
    EXPECT_EQ(first->RefreshQueue(*ann), 0u);
    EXPECT_EQ(session_.started, 1);
    EXPECT_EQ(first->Queue().Count(), 0u);  // nothing listed yet
    // Another tree (of this server or another) meets the lock file.
    EXPECT_EQ(second->RefreshQueue(*ann), 0u);
    EXPECT_EQ(session_.started, 1);
    struct stat st {};
    ASSERT_EQ(lstat(Lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kQueue);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    Finish();
    EXPECT_FALSE(Exists(Lock()));

    // The dump is read back; within the update time no listing starts.
    EXPECT_EQ(first->RefreshQueue(*ann), 0u);
    EXPECT_EQ(session_.started, 1);
    EXPECT_EQ(first->Queue().Count(), 3u);
    ZnPrintQueueItemInfo job;
    ZnPrintQueue walk = first->Queue();
    ASSERT_TRUE(walk.Next(job));
    const uint16_t id = job->job_id;

    // Removal runs as the requester with the print system's job id.
    EXPECT_EQ(first->RemoveJob(*ann, id), 0u);
    EXPECT_EQ(first->RemoveJob(*ann, static_cast<uint16_t>(id + 1000)), ZnSMBErr::ERRSRV_ERRinvid);
    Finish();
    EXPECT_EQ(Slurp(base_ + "/log/removed"),
              std::to_string(kAnn) + "\n" + std::string(job->comment.Value().Data()) + "\n");

    // A guest is no user of the share.
    auto visitor = MakeRequest(session_, 2);
    EXPECT_EQ(first->RefreshQueue(*visitor), ZnSMBErr::Value(ZnSMBErr::ERRSRV, 4));
    EXPECT_EQ(first->RemoveJob(*visitor, id), ZnSMBErr::Value(ZnSMBErr::ERRSRV, 4));
  }));
}

// Each session engine has trees of its own; the listing time they share
// keeps them all to one listing per update time (10 s by default).
TEST_F(PrintTreeTest, EnginesShareOneListingPerUpdateTime) {
  ASSERT_TRUE(qlntest::InPrivateAccounts(kAccounts, [this](const std::string& files) {
    Prepare(files);
    auto ann = MakeRequest(session_, 1);
    EXPECT_EQ(Tree()->RefreshQueue(*ann), 0u);
    EXPECT_EQ(session_.started, 1);
    Finish();
    struct stat st {};
    ASSERT_EQ(lstat(Stamp().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kQueue);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Fresh trees, as other engines make them, read the dump and list nothing.
    for (int i = 0; i < 3; ++i) {
      auto tree = Tree();
      EXPECT_EQ(tree->RefreshQueue(*ann), 0u);
      EXPECT_EQ(tree->Queue().Count(), 3u);
    }
    EXPECT_EQ(session_.started, 1);

    struct Case {
      const char* what;
      int64_t stamped;  // seconds from now
      bool lists;
    };
    const Case cases[] = {
        {"within the update time", -8, false},
        {"once it has passed", -10, true},
        {"a stamp from the future (the clock went back)", 3600, true},
    };
    for (const Case& c : cases) {
      StampAt(c.stamped);
      const int before = session_.started;
      EXPECT_EQ(Tree()->RefreshQueue(*ann), 0u);
      EXPECT_EQ(session_.started, before + (c.lists ? 1 : 0)) << c.what;
      Finish();
    }
  }));
}

// A share with no removal command prints and lists; a removal is refused
// and nothing runs.
TEST_F(PrintTreeTest, NoRemovalCommandRefusesRemovals) {
  ASSERT_TRUE(qlntest::InPrivateAccounts(kAccounts, [this](const std::string& files) {
    Prepare(files, false);
    auto tree = Tree();
    auto ann = MakeRequest(session_, 1);
    EXPECT_EQ(tree->RefreshQueue(*ann), 0u);
    Finish();
    EXPECT_EQ(tree->RefreshQueue(*ann), 0u);
    ZnPrintQueueItemInfo job;
    ZnPrintQueue walk = tree->Queue();
    ASSERT_TRUE(walk.Next(job));
    const int before = session_.started;
    EXPECT_EQ(tree->RemoveJob(*ann, job->job_id), ZnSMBErr::ERRSRV_ERRnosupport);
    EXPECT_EQ(session_.started, before);
    EXPECT_EQ(tree->RemoveJob(*ann, job->job_id + 1000u), ZnSMBErr::ERRSRV_ERRinvid);
  }));
}

TEST_F(PrintTreeTest, StaleLocksDamagedDumpsAndUnsafeDirectories) {
  ASSERT_TRUE(qlntest::InPrivateAccounts(kAccounts, [this](const std::string& files) {
    Prepare(files);
    auto tree = Tree();
    auto ann = MakeRequest(session_, 1);

    // A fresh lock blocks the listing; one left long ago does not.
    ZnUnixConnectionTree::ReleaseIdentity();
    ASSERT_TRUE(std::ofstream(Lock()).good());
    EXPECT_EQ(tree->RefreshQueue(*ann), 0u);
    EXPECT_EQ(session_.started, 0);
    const struct timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ZnUnixConnectionTree::ReleaseIdentity();
    ASSERT_EQ(utimes(Lock().c_str(), old), 0);
    fakeNow += 100;
    EXPECT_EQ(tree->RefreshQueue(*ann), 0u);
    EXPECT_EQ(session_.started, 1);
    Finish();

    // Damaged or huge dumps show no jobs and harm nothing.
    ASSERT_TRUE(std::ofstream(Lock()).good());  // no listing replaces them
    for (const std::string& garbage :
         {std::string("\x05\x00\x00\x00\x00\x00\x00\x00\x09", 9), std::string(40, '\xFF'), std::string()}) {
      ZnUnixConnectionTree::ReleaseIdentity();
      std::ofstream(Dump(), std::ios::binary | std::ios::trunc) << garbage;
      fakeNow += 100;
      EXPECT_EQ(tree->RefreshQueue(*ann), 0u);
      EXPECT_EQ(tree->Queue().Count(), 0u);
    }
    ZnUnixConnectionTree::ReleaseIdentity();
    ASSERT_EQ(truncate(Dump().c_str(), 64 << 20), 0);
    EXPECT_EQ(tree->RefreshQueue(*ann), 0u);
    EXPECT_EQ(tree->Queue().Count(), 0u);
    ZnUnixConnectionTree::ReleaseIdentity();
    ASSERT_EQ(unlink(Lock().c_str()), 0);

    // A queue directory others may write gets no listing.
    ZnUnixConnectionTree::ReleaseIdentity();
    ASSERT_EQ(chmod((base_ + "/queue").c_str(), 0777), 0);
    const int before = session_.started;
    fakeNow += 100;
    EXPECT_EQ(tree->RefreshQueue(*ann), 0u);
    EXPECT_EQ(session_.started, before);
    EXPECT_FALSE(Exists(Lock()));
  }));
}

}  // namespace printtree_test
