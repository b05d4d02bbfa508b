// The disk, printer and IPC share providers: which names and services each
// takes, the refusals of their checks, TIDs, and the on-connect script of a
// disk share with its verdict on the rerun.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/ZnLog.h"
#include "server/ZnIPCConnectionProvider.h"
#include "server/ZnPrintConnectionProvider.h"
#include "server/ZnUnixConnectionProvider.h"
#include "server/tests/share_fixture.h"
#include "system/ZnScopedIdentity.h"
#include "system/ZnUnixUser.h"

namespace providers_test {

// The refusals these tests expect from Connect. A result of 0 means the share was connected, and
// ZnSMBErr::Pending that the request waits for its on-connect script.
constexpr unsigned int kAccess = 0x0402;
constexpr unsigned int kInvNetName = 0x0602;
constexpr unsigned int kBadPermits = 0x4502;

// Each test gets its own fixture object and so its own three providers. They are handed shares_ as
// the session: it supplies the user, receives the trees by TID and records the script runs, so a
// test checks both the result of a connect and what it left in shares_.
class ProvidersTest : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    // User 1 is whom the tests connect as unless they set shares_.uid or replace the facts of that
    // user.
    shares_.LogOn(1, "root");
  }

  // The service goes in as the client asks for it and comes out as the provider answers it.
  // Callers hand in a null tree, so a refusal that leaves the pointer alone passes the check
  // below.
  unsigned int ConnectWith(ZnConnectionProvider& provider, const std::string& share, std::string& service,
                           ZnConnectionTree*& tree) {
    ZnUniString text = U(service);
    const unsigned int result = provider.Connect(shares_, U(share), ZnByteBuffer(), text, tree);
    service = S(text);
    // A tree comes with result 0 and with no other; Pending is not 0 either, so a connect waiting
    // for its script must not yield one.
    EXPECT_EQ(tree != nullptr, result == 0) << share;
    if (tree != nullptr) {
      // The tree must already be filed in the session under the TID it reports, since later
      // requests can name it only by that number.
      EXPECT_EQ(shares_.TreeAt(tree->Tid()), tree);
    }
    return result;
  }

  // For tests that need only the result. The service is copied because ConnectWith overwrites its
  // argument.
  unsigned int Disk(const std::string& share, const std::string& service = "A:") {
    std::string s = service;
    ZnConnectionTree* tree = nullptr;
    return ConnectWith(disk_, share, s, tree);
  }

  ZnUnixConnectionProvider disk_;
  ZnPrintConnectionProvider printer_;
  ZnIPCConnectionProvider ipc_;
};

TEST_F(ProvidersTest, DiskShareNamesAndServices) {
  Load({{"privileges", "{(*:*:1:*:*:rw)}"}},
       "[smbserver/server/shares/unix/disk/Public/path={(" + root_ +
           ")}]\n"
           "[smbserver/server/shares/unix/disk/Public/type={(0)}]\n"
           "[smbserver/server/shares/unix/disk/Public/privileges={(*:*:1:*:*:rw)}]\n");
  struct Case {
    const char* share;
    const char* service;
    unsigned int result;
  };
  const Case cases[] = {
      {"\\\\SERVER\\test", "A:", 0},
      {"test", "?????", 0},
      {"TeSt", "A:", 0},
      // Configured with capitals, asked for in any case.
      {"public", "A:", 0},
      {"\\\\SERVER\\PUBLIC", "A:", 0},
      {"test", "a:", kInvNetName},
      {"test", "LPT1:", kInvNetName},
      {"nosuchshare", "A:", kInvNetName},
  };
  for (const Case& c : cases) {
    shares_.trees.clear();
    std::string service = c.service;
    ZnConnectionTree* tree = nullptr;
    EXPECT_EQ(ConnectWith(disk_, c.share, service, tree), c.result) << c.share << " " << c.service;
    if (tree == nullptr) continue;
    EXPECT_EQ(service, "A:");
    EXPECT_EQ(tree->Type(), ZnConnectionTree::UnixTree);
    // The full name keeps the client's spelling, server part included: "\\\\SERVER\\PUBLIC" is not
    // turned into the profile's "Public".
    EXPECT_EQ(S(tree->FullShareName()), c.share);
  }
}

TEST_F(ProvidersTest, TidsAreTheLowestFree) {
  Load({{"privileges", "{(*:*:1:*:*:rw)}"}});
  ASSERT_EQ(Disk("test"), 0u);
  ASSERT_EQ(Disk("test"), 0u);
  EXPECT_EQ(shares_.trees.count(0), 1u);
  EXPECT_EQ(shares_.trees.count(1), 1u);
  // With TIDs 0 and 1 in use, freeing 0 makes the next connect take 0 again and not go on to 2.
  shares_.trees.erase(0);
  ASSERT_EQ(Disk("test"), 0u);
  EXPECT_EQ(shares_.trees.count(0), 1u);
}

// Each row changes only a few keys of the share "test", so the result can be traced to them. A
// value out of bounds, such as active 2, does not count as switched on.
TEST_F(ProvidersTest, DiskShareRefusals) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> keys;
    unsigned int result;
  };
  const Case cases[] = {
      {"inactive", {{"active", "{(0)}"}, {"privileges", "{(*:*:1:*:*:rw)}"}}, kInvNetName},
      {"active out of bounds", {{"active", "{(2)}"}, {"privileges", "{(*:*:1:*:*:rw)}"}}, kInvNetName},
      // No rights: refused; a share that is not listed is not named either.
      {"no rights, browsable", {{"privileges", "{(nobody:*:1:*:*:r)}"}, {"browsable", "{(1)}"}}, kAccess},
      {"no rights, hidden", {{"privileges", "{(nobody:*:1:*:*:r)}"}, {"browsable", "{(0)}"}}, kInvNetName},
      {"a script that cannot be found",
       {{"privileges", "{(*:*:1:*:*:rw)}"}, {"event/onconnect/script", "{(/nonexistent/script)}"}},
       kInvNetName},
      {"an empty script name", {{"privileges", "{(*:*:1:*:*:rw)}"}, {"event/onconnect/script", "{()}"}}, kInvNetName},
  };
  for (const Case& c : cases) {
    shares_.trees.clear();
    Load(c.keys);
    EXPECT_EQ(Disk("test"), c.result) << c.what;
    // The rows that name a script must be refused before anything is started, so they are not
    // Pending either.
    EXPECT_TRUE(shares_.runs.empty()) << c.what;
  }

  // An active share without any path, its own or a default; the default
  // profile's empty default path is the root directory.
  const std::string noPath =
      "[smbserver/server/shares/unix/disk/nopath/active={(1)}]\n"
      "[smbserver/server/shares/unix/disk/nopath/type={(0)}]\n";
  Load({}, noPath);
  EXPECT_EQ(Disk("nopath"), 0u);
  // The last case above was refused after the trees were cleared, so begin() is the tree of
  // "nopath".
  EXPECT_EQ(S(shares_.trees.begin()->second->RootDirName()), "");
  shares_.trees.clear();
  Load({}, noPath + "[smbserver/server/shares/unix/defaults/folder/path={}]\n");
  // Here the default path key lists no value at all, which is a different refusal from that of a
  // path that cannot be reached.
  EXPECT_EQ(Disk("nopath"), kBadPermits);

  // The share's directory must be reachable.
  Load({{"privileges", "{(*:*:1:*:*:rw)}"}});
  // The directory goes after the profile is loaded, so the check has to happen at the connect.
  // rmdir() needs it to be empty, and nothing after this point in the test can use root_.
  ASSERT_EQ(rmdir(root_.c_str()), 0);
  EXPECT_EQ(Disk("test"), kInvNetName);
  EXPECT_TRUE(shares_.trees.empty());
}

// Without a valid type no share defaults apply and the share is never
// active: error.log names the share and the key, where a name the profile
// does not hold, or a share switched off, is refused without a report.
TEST_F(ProvidersTest, AShareWithoutAValidTypeIsRefusedWithAReport) {
  const std::string logs = scratch_ + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  ZnLog::InitLogs(U(logs));
  ZnLog::the_logger->AddLogFile(U("error"), 46, false, false);
  ZnLog::the_logger->SetEventRate(0);
  // Returns the whole log so far. Without the flush, a report still held by the logger would be
  // missed.
  auto errors = [&]() {
    ZnLog::the_logger->Flush();
    std::ostringstream text;
    text << std::ifstream(logs + "/error.log").rdbuf();
    return text.str();
  };
  const std::string key = "smbserver/server/shares/unix/disk/";
  // The profile text leaves out its first "[", because key has none; the loop puts it in front
  // unless the text is empty.
  struct Case {
    const char* what;
    std::string profile;
    const char* share;
    const char* report;  // empty: none
  };
  // In the first row the report quotes the share as the client sent it, "\\\\SERVER\\DOCS", but
  // the key as the profile spells it, "docs".
  const Case cases[] = {
      {"no type", key + "docs/path={(" + root_ + ")}]\n", "\\\\SERVER\\DOCS",
       "share/config/failure\nThe access rights for share \\\\SERVER\\DOCS are invalid: No such configuration key: "
       "smbserver/server/shares/unix/disk/docs/type\n"},
      {"type out of bounds", key + "docs/path={(" + root_ + ")}]\n[" + key + "docs/type={(2)}]\n", "docs",
       "Config value (2) more than maximum (1) for config key: smbserver/server/shares/unix/disk/docs/type"},
      {"not in the profile", "", "nosuchshare", ""},
      {"switched off", key + "docs/type={(0)}]\n[" + key + "docs/active={(0)}]\n", "docs", ""},
  };
  for (const Case& c : cases) {
    Load({}, c.profile.empty() ? "" : "[" + c.profile);
    // Taken after Load, so that anything logged while loading is not counted as a report of the
    // connect. The log only grows, and cutting off the old length leaves what the connect added.
    const std::string before = errors();
    EXPECT_EQ(Disk(c.share), kInvNetName) << c.what;
    const std::string added = errors().substr(before.size());
    if (*c.report == '\0') {
      EXPECT_EQ(added, "") << c.what;
    } else {
      EXPECT_NE(added.find(c.report), std::string::npos) << c.what << ": " << added;
    }
  }
  // the_logger is global: left set, it would go on writing to this test's directory from later
  // tests in the same process.
  delete ZnLog::the_logger;
  ZnLog::the_logger = nullptr;
}

// A pattern's first field is matched with the time-out, the second with the exit status, and the
// last is the verdict: 0 admits, 1 refuses. The first pattern that matches decides, and if none
// does the share is refused. With "0:1:*:1(0:*:*:0)", status 1 meets the first pattern and is
// refused although the second would admit it; status 2 passes on to the second.
TEST_F(ProvidersTest, ScriptVerdicts) {
  struct Case {
    const char* patterns;
    bool timedOut;
    int status;
    int signal;
    bool admitted;
  };
  const Case cases[] = {
      {"*:*:*:0", false, 3, 0, true},
      {"*:*:*:0", true, 0, 0, true},
      {"0:0:*:0", false, 0, 0, true},
      {"0:0:*:0", false, 1, 0, false},
      {"0:0:*:0", true, 0, 6, false},
      {"0:1:*:1(0:*:*:0)", false, 1, 0, false},
      {"0:1:*:1(0:*:*:0)", false, 2, 0, true},
      // Two numbers refuse, and so does a pattern that is too short.
      {"*:*:*:0:0", false, 0, 0, false},
      {"*:*:*", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    ZnDList<ZnUniString> patterns(4);
    std::string text = c.patterns;
    // "a(b)" lists two patterns.
    const std::string::size_type open = text.find('(');
    if (open == std::string::npos) {
      patterns.Insert(U(text));
    } else {
      patterns.Insert(U(text.substr(0, open)));
      // For "0:1:*:1(0:*:*:0)", 16 characters with the bracket at 7, this takes 16 - 7 - 2 = 7
      // characters from position 8: "0:*:*:0", without the closing bracket.
      patterns.Insert(U(text.substr(open + 1, text.size() - open - 2)));
    }
    EXPECT_EQ(ZnUnixConnectionProvider::JudgeScript(patterns, c.timedOut, c.status, c.signal), c.admitted)
        << c.patterns << " " << c.timedOut << " " << c.status;
  }
}

// Adds a script that may run and a user it may run for. The script's outcome is not read from the
// file, which exits with 0, but from shares_.child and shares_.timedOut, which the tests set
// between the first run and the rerun.
class ScriptTest : public ProvidersTest {
 protected:
  void SetUp() override {
    ProvidersTest::SetUp();
    // Replaces the root user that the base SetUp logged on, so it has to follow that call.
    shares_.facts[1] = DiskSession::UserFacts{U("nobody"), true, U("nobody")};
    script_ = scratch_ + "/onconnect.sh";
    // The name is taken from one directory below scratch_, so "../onconnect.sh" is the file
    // script_ names. Mode 0755 keeps it from being writable by others, which would get it refused.
    File("../onconnect.sh", 0755, "#!/bin/sh\nexit 0\n");
  }

  // The default result admits only a script that ended in time with status 0. The time-out of 7 is
  // what the first test looks for among the recorded runs.
  void LoadScript(const std::string& script, const std::string& result = "{(0:0:*:0)}") {
    Load({{"privileges", "{(*:*:1:*:*:rw)}"},
          {"event/onconnect/script", "{(" + script + ")}"},
          {"event/onconnect/result", result},
          {"event/onconnect/scripttimeout", "{(7)}"}});
  }

  // Connects as the user's identity, as tree connect does.
  unsigned int AsUser(const std::string& share) {
    ZnUnixUser nobody(U("nobody"), true);
    // The identity lasts until this function returns, so a test that calls Disk directly
    // afterwards is back to the process's own. Taking it requires the tests to run as root.
    ZnScopedIdentity identity(*the_current_process, nobody);
    EXPECT_TRUE(identity.IsHeld());
    return Disk(share);
  }

  std::string script_;
};

TEST_F(ScriptTest, FirstRunStartsTheScriptAndTheRerunJudgesIt) {
  LoadScript(script_);
  ASSERT_EQ(AsUser("TEST"), ZnSMBErr::Pending);
  ASSERT_EQ(shares_.runs.size(), 1u);
  // The script is told the share's name as the profile has it, "test", although the client asked
  // for "TEST".
  EXPECT_EQ(shares_.runs[0], (std::vector<std::string>{script_, "nobody", "test", script_}));
  // The start happens under the user's id, never under root's.
  EXPECT_NE(shares_.runUids[0], 0);
  EXPECT_EQ(shares_.runTimeouts[0], 7u);
  EXPECT_TRUE(shares_.trees.empty());

  // The rerun of the same request: exit status 0 admits.
  EXPECT_EQ(AsUser("TEST"), 0u);
  EXPECT_EQ(shares_.runs.size(), 1u);
  EXPECT_EQ(shares_.trees.size(), 1u);

  // A new request runs the script again; exit status 1 is refused.
  shares_.requestNumber = 2;
  ASSERT_EQ(AsUser("test"), ZnSMBErr::Pending);
  // Set between the two connects, as if the script had ended meanwhile. Status 1 does not match
  // "0:0:*:0", and no other pattern is left to admit it.
  shares_.child.exitStatus = 1;
  EXPECT_EQ(AsUser("test"), kInvNetName);
  EXPECT_EQ(shares_.runs.size(), 2u);

  // A time-out is judged with the timed-out subject "1".
  shares_.requestNumber = 3;
  ASSERT_EQ(AsUser("test"), ZnSMBErr::Pending);
  // Clears the exit status 1 of the step before, so that the time-out alone causes the refusal.
  shares_.child = {};
  shares_.timedOut = true;
  EXPECT_EQ(AsUser("test"), kInvNetName);
}

// Between the two connects a mark in the session says that the script was started and for which
// request. Only a connect that fits the mark may be judged; any other has to start the script for
// itself.
TEST_F(ScriptTest, TheMarkServesOnlyItsOwnRequestAndShare) {
  LoadScript(script_);
  ASSERT_EQ(AsUser("test"), ZnSMBErr::Pending);
  // Another request of the session does not inherit the verdict.
  shares_.requestNumber = 9;
  EXPECT_EQ(AsUser("test"), ZnSMBErr::Pending);
  EXPECT_EQ(shares_.runs.size(), 2u);
  // A failed start leaves no mark: the rerun would start again.
  shares_.requestNumber = 10;
  // A run result of 0 stands for a start that failed. The connect is refused at once, because no
  // script will end and bring a rerun.
  shares_.runResult = 0;
  EXPECT_EQ(AsUser("test"), kInvNetName);
  EXPECT_FALSE(shares_.OnConnectMark().set);
}

// Refused are a script others can write, one not owned by root, one without an absolute path and
// one that does not exist. The connect is then refused as well; it does not go ahead without the
// script.
TEST_F(ScriptTest, OnlyTrustedScriptsRun) {
  const std::string writable = scratch_ + "/writable.sh";
  File("../writable.sh", 0757, "#!/bin/sh\nexit 0\n");
  const std::string owned = scratch_ + "/owned.sh";
  File("../owned.sh", 0755, "#!/bin/sh\nexit 0\n");
  // The mode is the same as that of the script that does run, so only the owner can be the cause.
  // chown() to another user needs root.
  ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
  for (const std::string& script : {writable, owned, std::string("onconnect.sh"), scratch_ + "/../" + "nothere"}) {
    LoadScript(script);
    EXPECT_EQ(AsUser("test"), kInvNetName) << script;
  }
  EXPECT_TRUE(shares_.runs.empty());
  // Never as root.
  LoadScript(script_);
  // The session's user is still "nobody", but without AsUser the process acts as root, and that
  // alone stops the same script that runs in the other tests.
  EXPECT_EQ(Disk("test"), kInvNetName);
  EXPECT_TRUE(shares_.runs.empty());
}

TEST_F(ScriptTest, NoUserRunsNoScript) {
  LoadScript(script_);
  // Nobody is logged on as user 5. The process still has the identity of "nobody", so the refusal
  // comes from the session's user and precedes the script.
  shares_.uid = 5;
  EXPECT_EQ(AsUser("test"), kAccess);
  EXPECT_TRUE(shares_.runs.empty());
}

TEST_F(ProvidersTest, PrinterShares) {
  const std::string spool = scratch_ + "/spool";
  ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
  // Each share lacks one thing: "gone" names a missing directory, "off" has a good one but is
  // switched off, and "nospool" has no directory key. The access list comes from the printer
  // defaults, as none of them has its own.
  Load({}, "[smbserver/server/shares/unix/printer/Laser/spool/dir={(" + spool +
               ")}]\n"
               "[smbserver/server/shares/unix/printer/gone/spool/dir={(" +
               scratch_ +
               "/missing)}]\n"
               "[smbserver/server/shares/unix/printer/off/active={(0)}]\n"
               "[smbserver/server/shares/unix/printer/off/spool/dir={(" +
               spool +
               ")}]\n"
               "[smbserver/server/shares/unix/printer/nospool/active={(1)}]\n"
               "[smbserver/server/shares/unix/defaults/printer/privileges={(*:*:1:*:*:rw)}]\n");
  struct Case {
    const char* share;
    const char* service;
    unsigned int result;
  };
  const Case cases[] = {
      {"\\\\SERVER\\laser", "LPT1:", 0}, {"LASER", "?????", 0},         {"Laser", "A:", kInvNetName},
      {"gone", "LPT1:", kInvNetName},    {"off", "LPT1:", kInvNetName}, {"nospool", "LPT1:", kBadPermits},
  };
  for (const Case& c : cases) {
    std::string service = c.service;
    ZnConnectionTree* tree = nullptr;
    EXPECT_EQ(ConnectWith(printer_, c.share, service, tree), c.result) << c.share;
    if (tree == nullptr) continue;
    EXPECT_EQ(service, "LPT1:");
    EXPECT_EQ(tree->Type(), ZnConnectionTree::PrintTree);
    // Whatever case the client used, the short name is the profile's "Laser".
    EXPECT_EQ(S(tree->ShareName()), "Laser");
  }
}

// Whom a disk or printer share's access list admits gets a tree; anybody
// else is refused at the connect, never given a tree on which every request
// fails.
TEST_F(ProvidersTest, AUserNoEntryAdmitsIsRefusedAtTheConnect) {
  const std::string spool = scratch_ + "/spool";
  ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
  struct Case {
    const char* what;
    const char* privileges;
    uint16_t uid;  // 1 root, checked; 2 a guest; 3 daemon, checked; 9 no user
    unsigned int result;
  };
  // The first entry that fits the user decides. For daemon, "daemon:*:*:-:*:rw" fits and its "-"
  // refuses, so the entry for everybody behind it is not reached. A list with no fitting entry
  // refuses too.
  const Case cases[] = {
      {"checked users only, a checked user", "*:*:1:*:*:rw", 1, 0},
      {"checked users only, a guest", "*:*:1:*:*:rw", 2, kAccess},
      {"checked users only, no user", "*:*:1:*:*:rw", 9, kAccess},
      {"guests admitted, a guest", "*:*:0:*:*:r", 2, 0},
      {"guests admitted, a checked user", "*:*:0:*:*:r", 1, kAccess},
      {"everybody, a guest", "*:*:*:*:*:r", 2, 0},
      {"one named user, another user", "root:*:1:*:*:rw", 3, kAccess},
      {"one named user, that user", "root:*:1:*:*:rw", 1, 0},
      {"a user kept out by name", "!daemon:*:*:*:*:rw", 3, kAccess},
      {"a user kept out by a '-' account", "daemon:*:*:-:*:rw(*:*:*:*:*:rw)", 3, kAccess},
  };
  // The last argument makes the visitor a guest, whom entries with 1 in the third field do not
  // admit. User 9 is never logged on.
  shares_.LogOn(2, "visitor", false);
  shares_.LogOn(3, "daemon");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string list = c.privileges;
    // "a(b)" is two entries.
    const std::string::size_type open = list.find('(');
    // Each entry needs its own brackets: "a(b)" becomes "(a)(b)", where the second pair is already
    // in the text, and a single "a" becomes "(a)".
    list = open == std::string::npos ? "(" + list + ")" : "(" + list.substr(0, open) + ")" + list.substr(open);
    // Both shares get the same list, so one expected result serves both providers. The disk share
    // is browsable because a hidden one would answer kInvNetName and not kAccess.
    Load({{"privileges", "{" + list + "}"}, {"browsable", "{(1)}"}},
         "[smbserver/server/shares/unix/printer/laser/spool/dir={(" + spool + ")}]\n" +
             "[smbserver/server/shares/unix/printer/laser/privileges={" + list + "}]\n");
    shares_.uid = c.uid;
    ZnConnectionProvider* const providers[] = {&disk_, &printer_};
    for (ZnConnectionProvider* provider : providers) {
      shares_.trees.clear();
      std::string service = "?????";
      ZnConnectionTree* tree = nullptr;
      EXPECT_EQ(ConnectWith(*provider, provider == &disk_ ? "test" : "laser", service, tree), c.result);
      EXPECT_EQ(shares_.trees.empty(), c.result != 0) << "a refusal files no tree";
    }
    // The print services judge each caller themselves: their tree is made
    // for anybody.
    shares_.trees.clear();
    ZnUniString service("LPT1:");
    ZnConnectionTree* tree = nullptr;
    EXPECT_EQ(printer_.ConnectForServices(shares_, U("laser"), service, tree), 0u);
    EXPECT_NE(tree, nullptr);
  }
}

// "ipc$" connects without any entry in the text loaded here, while "quiet$" is refused for being
// switched off and "other" for being unknown. The tree's short name is in lower case however the
// client wrote it.
TEST_F(ProvidersTest, IPCShare) {
  Load({}, "[smbserver/server/shares/ipc/bass/quiet$/active={(0)}]\n");
  struct Case {
    const char* share;
    const char* service;
    unsigned int result;
  };
  const Case cases[] = {
      {"IPC$", "IPC", 0},
      {"\\\\SERVER\\IPC$", "?????", 0},
      {"ipc$", "A:", kInvNetName},
      {"quiet$", "IPC", kInvNetName},
      {"other", "IPC", kInvNetName},
  };
  for (const Case& c : cases) {
    std::string service = c.service;
    ZnConnectionTree* tree = nullptr;
    EXPECT_EQ(ConnectWith(ipc_, c.share, service, tree), c.result) << c.share;
    if (tree == nullptr) continue;
    EXPECT_EQ(service, "IPC");
    EXPECT_EQ(tree->Type(), ZnConnectionTree::IPCTree);
    EXPECT_EQ(S(tree->ShareName()), "ipc$");
  }
}

}  // namespace providers_test
