// Netlogon names, logon paths and scripts, machine accounts, and the
// pre-script a logon runs.

#include <sys/stat.h>

#include "server/ZnSessionErrors.h"
#include "server/tests/session_fixture.h"

namespace sessiontest {
namespace {

// Drops trailing NULs, so that a result compares equal to a plain literal whether or not the
// encoding ends in a terminator.
std::string Text(const ZnUniString& s) {
  ZnByteBuffer b = s.AsEncoding(46, 0);
  std::string out(reinterpret_cast<const char*>(b.Data()), b.Length());
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

class NetlogonTest : public SessionTest {
 protected:
  std::string Path(const std::string& user) {
    ZnUniString path;
    session->NetlogonPath(U(user), path);
    return Text(path);
  }
  std::string Script(const std::string& user) {
    ZnUniString script;
    session->NetlogonScript(U(user), script);
    return Text(script);
  }
};

TEST_F(NetlogonTest, TheNamesEntryFlaggedForNetlogonGivesServerAndDomain) {
  struct Case {
    std::string names;
    bool found;
    const char* server;
    const char* domain;
  };
  // An entry gives the server, the domain and, in its fourth field, a flag value whose bit 0 marks
  // it for netlogon: 2 is passed over, 3 is taken, and g:h with 1 comes too late, as the first
  // match wins. Names come back in upper case.
  const Case cases[] = {
      {"(srv:wg:*:1::comment)", true, "SRV", "WG"},
      {"(a:b:*:::c)(c:d:*:2::)(e:f:*:3::)(g:h:*:1::)", true, "E", "F"},
      {"(*:wg:*:1::)", true, "*", "WG"},
      {"(a:b:*:::c)", false, "", ""},
  };
  Start();
  EXPECT_FALSE(session->GetNetlogonNames()) << "the default profile flags no entry";
  EXPECT_EQ(session->PolicyHandle().Length(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    Restart("[smbserver/netbios/ip/naming/names={" + c.names + "}]\n");
    EXPECT_EQ(session->GetNetlogonNames(), c.found);
    EXPECT_EQ(Text(session->NetlogonServerName()), c.server);
    EXPECT_EQ(Text(session->NetlogonDomain()), c.domain);
    EXPECT_EQ(session->PolicyHandle().Length(), c.found ? 20u : 0u);
  }
}

TEST_F(NetlogonTest, LogonPathsAndScriptsNameTheUser) {
  Start(
      "[smbserver/netbios/ip/naming/names={(srv:wg:*:1::)}]\n"
      "[smbserver/server/netlogon/netlogonpath={()}]\n");
  EXPECT_EQ(Path("fred"), "\\\\SRV\\netlogon\\fred");
  EXPECT_EQ(Script("fred"), "fred.bat");

  // The C++ literal halves the backslashes once and the profile again, so four here make one in
  // the path. Both occurrences of the user name marker are replaced, while a script name without
  // one is used as it stands.
  Restart(
      "[smbserver/server/netlogon/netlogonpath={(h:\\\\%%USERNAME%%\\\\%%USERNAME%%)}]\n"
      "[smbserver/server/netlogon/netlogonscript={(logon.cmd)}]\n");
  EXPECT_EQ(Path("fred"), "h:\\fred\\fred");
  EXPECT_EQ(Script("fred"), "logon.cmd");
}

TEST_F(NetlogonTest, MachineAccountsAreAdmittedByTheFirstMatchingEntry) {
  Start();
  EXPECT_TRUE(session->AllowMachineNetlogon(U("ws1$")));
  // ws1$ is refused although *:1 further on would admit it, and WS1$ matches it in spite of the
  // case.
  Restart("[smbserver/server/netlogon/machineaccess={(ws1$:0)(*:1)}]\n");
  EXPECT_FALSE(session->AllowMachineNetlogon(U("WS1$")));
  EXPECT_TRUE(session->AllowMachineNetlogon(U("ws2$")));
  Restart("[smbserver/server/netlogon/machineaccess={}]\n");
  EXPECT_FALSE(session->AllowMachineNetlogon(U("ws2$")));
}

class PrescriptTest : public NetlogonTest {
 protected:
  void SetUp() override {
    NetlogonTest::SetUp();
    scripts = root + "/scripts";
    share = root + "/share";
    mkdir(scripts.c_str(), 0755);
    mkdir(share.c_str(), 0755);
    output = root + "/arguments";
  }
  // Sets up two shares: pub covers a directory where a pre-script must not lie, and netlogon
  // supplies the path that the script receives as an argument.
  std::string Profile(const std::string& script, int timeout = 5) {
    return "[smbserver/server/netlogon/prescript={(" + script + ")}]\n" +
           "[smbserver/server/netlogon/scripttimeout={(" + std::to_string(timeout) + ")}]\n" +
           "[smbserver/server/shares/unix/disk/netlogon/path={(" + root + "/netlogon)}]\n" +
           "[smbserver/server/shares/unix/disk/pub/active={(1)}]\n" + "[smbserver/server/shares/unix/disk/pub/path={(" +
           share + ")}]\n";
  }
  // chmod sets the exact mode, which the umask cannot narrow, so that 0770 really leaves the
  // script group-writable.
  std::string Write(const std::string& path, const std::string& body, mode_t mode = 0700) {
    nbt::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), mode);
    return path;
  }
  // Calls the pre-script from a request that waits, as the logon handlers do.
  unsigned int Prescript(const std::string& user, const std::string& unixName, bool flag) {
    NegotiateNT();
    // Set before the echo is delivered, so that its first run waits and leaves a request for the
    // pre-script to hold; the rerun brings echoRuns to 2.
    session->waitOnce = true;
    Message echo(kEcho, 5);
    echo.Block(Le16(1), "");
    Deliver(echo.Bytes());
    return session->process_prescript(ZnSMBRequest(*session), U(user), U(unixName), flag);
  }

  std::string scripts;
  std::string share;
  std::string output;
};

TEST_F(PrescriptTest, ThePrescriptRunsWithTheLogonsArgumentsWhileTheLogonWaits) {
  // printf repeats its format for each argument, so the bars show where one ends, even an empty
  // one. Expected are both names in lower case, the script name with the user's own capitals, and
  // the flag as a word.
  const std::string script = Write(scripts + "/pre.sh", "printf '%s|' \"$@\" > " + output + "\n");
  Start(Profile(script));
  EXPECT_EQ(Prescript("Fred", "FRED_U", false), ZnSMBErr::Pending);
  EXPECT_TRUE(session->PrescriptStarted());
  EXPECT_TRUE(session->Blocked());
  ASSERT_TRUE(controller->RunUntil([&] { return session->ChildFinished(); }, 5000));
  EXPECT_FALSE(session->Blocked());
  EXPECT_EQ(session->echoRuns, 2) << "the waiting request ran again";
  EXPECT_EQ(session->LastChild().exitStatus, 0);
  // The default logon path is a UNC path, so the netlogon share's directory
  // comes fifth.
  EXPECT_EQ(nbt::ReadFile(output), "fred|fred_u|Fred.bat|" + root + "/netlogon|false|");
}

TEST_F(PrescriptTest, APrescriptThatOverrunsItsTimeOutIsStopped) {
  // exec puts sleep in the shell's place, so stopping the child stops the sleep too. Thirty
  // seconds is far beyond the waits below, so the test cannot pass by the script ending on its
  // own.
  const std::string script = Write(scripts + "/slow.sh", "exec sleep 30\n");
  Start(Profile(script, 0));
  ASSERT_EQ(Prescript("fred", "fred", true), ZnSMBErr::Pending);
  ASSERT_TRUE(controller->RunUntil([&] { return session->ChildTimedOut(); }, 2000));
  EXPECT_FALSE(session->Blocked());
  EXPECT_EQ(session->echoRuns, 2);
  // The request resumes at the time-out itself; the child's exit is awaited separately.
  ASSERT_TRUE(controller->RunUntil([&] { return process->NumberOfChildren() == 0; }, 5000));
}

TEST_F(PrescriptTest, OnlyARootOwnedScriptOutsideTheSharesIsRun) {
  struct Case {
    const char* what;
    std::string script;
    const char* logged;
  };
  const Case cases[] = {
      {"missing", scripts + "/none.sh", "stat("},
      {"group-writable", Write(scripts + "/open.sh", "exit 0\n", 0770), "writable by root alone"},
      {"relative", "scripts/pre.sh", "not an absolute path"},
      {"inside a share", Write(share + "/pre.sh", "exit 0\n"), "inside the share pub"},
      {"through a link into a share", scripts + "/link.sh", "inside the share pub"},
  };
  // Made after the table, whose Write call creates the target. The link itself lies outside the
  // share, so this case depends on links being followed before the path is judged.
  symlink((share + "/pre.sh").c_str(), (scripts + "/link.sh").c_str());
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart(Profile(c.script));
    // 0 instead of Pending: a refused script does not hold up the logon.
    EXPECT_EQ(Prescript("fred", "fred", false), 0u);
    EXPECT_FALSE(session->PrescriptStarted());
    EXPECT_EQ(process->NumberOfChildren(), 0u);
    EXPECT_NE(ErrorLog().find(c.logged), std::string::npos);
  }
  // One event for each row, summed over the restarts, so a new row raises the number.
  EXPECT_EQ(Count("session/unixconnprov/badexec"), 5u);
}

}  // namespace
}  // namespace sessiontest
