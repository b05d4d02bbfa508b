// One print job of a printer share: its placeholders in a print command, an
// empty job dropped at close, and an error an earlier command left.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "shares/ZnPrintConnectionTree.h"
#include "shares/ZnPrintFile.h"
#include "shares/tests/disk_fixture.h"
#include "smb/ZnSMBError.h"

namespace printjob_test {

class PrintJobTest : public DiskFixture {
 protected:
  std::unique_ptr<ZnPrintConnectionTree> Printer(const std::string& lpname) {
    Load({}, "[smbserver/server/shares/unix/printer/laserjet/spool/dir={(" + root_ +
                 ")}]\n[smbserver/server/shares/unix/printer/laserjet/lpname={(" + lpname + ")}]\n");
    return std::make_unique<ZnPrintConnectionTree>(session_, 1, U("\\\\SERVER\\laserjet"), U("laserjet"),
                                                   ZnCString(root_.c_str()));
  }

  std::string Command(ZnSMBPrintFile& job, const std::string& command) {
    std::string list, why;
    EXPECT_TRUE(ZnPrintCommand::Build(U(command), job.LoadCommandSubstitutions(), list, why)) << why;
    return list;
  }
};

TEST_F(PrintJobTest, PlaceholdersOfTheJob) {
  auto tree = Printer("laser");
  ZnSMBPrintFile job(*tree, ZnCString("/var/spool/q"), ZnCString("AB12345"));
  job.UserName(U("ann"));
  job.ClientMachineName(U("DESK7"));
  EXPECT_EQ(Command(job, "print %bf% in %pf% on %pn%"), "print AB12345 in /var/spool/q on laser");
  EXPECT_EQ(Command(job, "lp %ff% %ff%"), "lp /var/spool/q/AB12345 /var/spool/q/AB12345");
  EXPECT_EQ(Command(job, "x %un%/%cn%/%sn%/%ji%/%cd%%pd%"), "x ann/DESK7/laserjet/AB12345/");
  EXPECT_EQ(Command(job, "50% off %zz%"), "50% off %zz%");
}

TEST_F(PrintJobTest, EmptyJobIsDroppedAndPendingErrorsComeFirst) {
  auto tree = Printer("laser");
  auto request = MakeRequest(session_, 1);
  File("AA000001");
  auto* job = new ZnSMBPrintFile(*tree, ZnCString(root_.c_str()), ZnCString("AA000001"));
  job->SetFileHandle(open(Path("AA000001").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(job->FileHandle(), 0);

  // The error an earlier command left is the close's answer; the job stays.
  job->SetReturnErrorOnNextAccess(ZnSMBErr::ERRDOS_ERRdiskfull);
  EXPECT_EQ(job->Close(*request), ZnSMBErr::ERRDOS_ERRdiskfull);
  EXPECT_FALSE(job->Finished());
  EXPECT_TRUE(Exists("AA000001"));

  // Nothing written: nothing printed, no spool file left.
  EXPECT_EQ(job->Close(*request), 0u);
  EXPECT_TRUE(job->Finished());
  EXPECT_FALSE(Exists("AA000001"));
  EXPECT_EQ(session_.started, 0);
  delete job;

  // A job its session leaves open is removed, never printed.
  File("AA000002", 0600, "pages");
  job = new ZnSMBPrintFile(*tree, ZnCString(root_.c_str()), ZnCString("AA000002"));
  job->SetFileHandle(open(Path("AA000002").c_str(), O_RDWR | O_CLOEXEC));
  delete job;
  EXPECT_FALSE(Exists("AA000002"));
  EXPECT_EQ(session_.started, 0);
}

// The helper never runs as root: the hand-over fails, the close says so, and
// the document stays in the spool directory while the job itself ends.
TEST_F(PrintJobTest, FailedHandOverAnswersAnErrorAndKeepsTheSpoolFile) {
  auto tree = Printer("laser");
  session_.facts[1] = {U("root"), true, U("root")};
  tree->PopulateUsers(nullptr);
  auto request = MakeRequest(session_, 1);
  File("AA000003", 0600, "pages");
  ZnSMBPrintFile job(*tree, ZnCString(root_.c_str()), ZnCString("AA000003"));
  job.SetFileHandle(open(Path("AA000003").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(job.Close(*request), ZnSMBErr::ERRSRV_ERRerror);
  EXPECT_TRUE(job.Finished());
  EXPECT_TRUE(Exists("AA000003"));
  EXPECT_EQ(session_.started, 0);
}

}  // namespace printjob_test
