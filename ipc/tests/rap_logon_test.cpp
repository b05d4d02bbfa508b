/*
 * Sends logon, logoff and user-info requests through a RapBench and checks the replies byte by
 * byte. A test builds the parameter block with Logon or Params, sets fields of the bench's session
 * to choose the outcome, then calls Run and reads status, counts and record offsets. The fixture
 * loads a profile that lists carol as administrator and prepares one bench; the tests that loop
 * over a table prepare a new bench for each case, so that one case's settings cannot reach the
 * next.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "config/ZnSMBConfig.h"
#include "system/ZnUnixProcess.h"
#include "ipc/tests/rap_fixture.h"

namespace {

using rap_fixture::AddText;
using rap_fixture::AddWord;
using rap_fixture::Bytes;
using rap_fixture::Params;
using rap_fixture::Pointed;
using rap_fixture::Word;

// The b54 in the descriptor is a fixed 54-byte block after the level word: the user starts at byte
// 0, the workstation at byte 38. The rest stays zero, which ends both names. The copies are
// unchecked, so keep a user below 38 characters and a workstation below 16.
Bytes Logon(const std::string& user, const std::string& workstation, const char* paramDesc = "OOWb54WrLh",
            uint16_t level = 1) {
  Bytes p = Params(132, paramDesc, "WB21BWDWWDDDDDDDzzzD");
  AddWord(p, level);
  Bytes block(54, 0);
  std::copy(user.begin(), user.end(), block.begin());
  std::copy(workstation.begin(), workstation.end(), block.begin() + 38);
  p.insert(p.end(), block.begin(), block.end());
  return p;
}

// A logon server whose UID 1 is alice, mapped to root.
void Prepare(rap_fixture::RapBench& bench) {
  // The four netlogon fields supply the logon server, domain and script that the replies are
  // checked against. The account must be set before PopulateUsers; tests that want another account
  // set it and populate again.
  bench.session.netlogonDomain = ZnUniString("DOM");
  bench.session.netlogonServer = ZnUniString("SERVER");
  bench.session.netlogonPath = ZnUniString("\\\\SERVER\\netlogon\\alice");
  bench.session.netlogonScript = ZnUniString("alice.bat");
  bench.session.account = ZnUniString("root");
  bench.tree->PopulateUsers(nullptr);
}

// Takes the request by value, so only the copy loses its last byte: the block then has 53 of the
// 54 bytes its descriptor promises. The input must not be empty.
Bytes Shortened(Bytes b) {
  b.pop_back();
  return b;
}

class RapLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ipc_fixture::LoadProfile("[smbserver/server/admin={(carol)}]\n"));
    Prepare(bench);
  }
  void TearDown() override { ZnSMBConfig::Uninitialise(); }
  rap_fixture::RapBench bench;
};

// Each setup runs after Prepare, so it overrides a session that would otherwise let alice log on.
// A null setup means that the request itself is the cause of the refusal.
TEST_F(RapLogon, RefusalsAndTheirStatus) {
  struct Case {
    const char* what;
    Bytes params;
    uint16_t status;
    void (*setup)(ipc_fixture::PipeSession&);
  } const cases[] = {
      {"no logon server", Logon("alice", "PC1"), 50, [](ipc_fixture::PipeSession& s) { s.netlogonServer = {}; }},
      {"workstation refused", Logon("alice", "PC1"), 2240,
       [](ipc_fixture::PipeSession& s) { s.machineAllowed = false; }},
      {"another user's name", Logon("bob", "PC1"), 5, nullptr},
      {"other descriptor empties the name", Logon("alice", "PC1", "OOWb54WrLhX"), 5, nullptr},
      {"guest logon", Logon("alice", "PC1"), 5, [](ipc_fixture::PipeSession& s) { s.authenticated = false; }},
      {"unknown to the probe", Logon("alice", "PC1"), 5, [](ipc_fixture::PipeSession& s) { s.probeResult = 1; }},
      {"locked", Logon("alice", "PC1"), 5, [](ipc_fixture::PipeSession& s) { s.probeResult = 2; }},
      {"short block", Shortened(Logon("alice", "PC1")), 50, nullptr},
  };
  for (const Case& c : cases) {
    rap_fixture::RapBench b;
    Prepare(b);
    if (c.setup != nullptr) c.setup(b.session);
    const rap_fixture::Reply reply = b.Run(c.params);
    ASSERT_TRUE(reply.sent) << c.what;
    // The status goes low byte first: 2240 is 0x08C0, sent as C0 08. The two words after it stay
    // zero, as no record follows.
    EXPECT_EQ(reply.params, (Bytes{uint8_t(c.status), uint8_t(c.status >> 8), 0, 0, 0, 0})) << c.what;
    EXPECT_TRUE(reply.data.empty()) << c.what;
    // A refusal has to come before the prescript is started.
    EXPECT_EQ(b.session.prescriptRuns, 0) << c.what;
  }
}

TEST_F(RapLogon, UserWithoutAUnixIdentityIsRefused) {
  // The switch back to the caller has no user to switch to.
  bench.session.account = ZnUniString("nosuchaccount-qln");
  bench.tree->PopulateUsers(nullptr);
  EXPECT_EQ(bench.Run(Logon("alice", "PC1")).Status(), 5);
}

// Switching the effective user needs root, so the test skips itself elsewhere.
TEST_F(RapLogon, ProbeRunsAsRootAndTheCallerIsTakenUpAgain) {
  const struct passwd* entry = getpwnam("nobody");
  if (geteuid() != 0 || entry == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  // getpwnam returns static storage that a later lookup may overwrite, so the UID is copied at
  // once.
  const uid_t nobody = entry->pw_uid;
  bench.session.account = ZnUniString("nobody");
  bench.tree->PopulateUsers(nullptr);
  // With the prescript already done, a single Run gives the answer instead of a pending result.
  bench.session.prescriptDone = true;
  ZnUnixProcess process;
  the_current_process = &process;
  ASSERT_EQ(process.BecomeUser(*bench.tree->User(1)), 1);
  EXPECT_EQ(bench.Run(Logon("alice", "PC1")).Status(), 0);
  // The effective UID seen during the probe must be root's, although the caller was nobody before
  // it and is nobody again after it.
  EXPECT_EQ(bench.session.probeEuid, 0);
  EXPECT_EQ(geteuid(), nobody);
  // Refused after the probe too: still the caller.
  bench.session.probeResult = 2;
  EXPECT_EQ(bench.Run(Logon("alice", "PC1")).Status(), 5);
  EXPECT_EQ(geteuid(), nobody);
  process.BecomeRoot();
  // The global points at a local object, so it must be cleared before that object goes out of
  // scope.
  the_current_process = nullptr;
}

// A zero probe gives privilege 1, or 2 for carol, who is in the profile's administrator list.
// Probe result 5 still logs on with status 0 but drops alice to privilege 0.
TEST_F(RapLogon, PrivilegeFollowsTheProbeAndTheAdministrators) {
  struct Case {
    int probe;
    const char* user;
    uint16_t privilege;
  } const cases[] = {{0, "alice", 1}, {0, "carol", 2}, {5, "alice", 0}};
  for (const Case& c : cases) {
    rap_fixture::RapBench b;
    Prepare(b);
    b.session.probeResult = c.probe;
    b.session.prescriptDone = true;
    // The UID's own name is the one logged on.
    b.session.smbName = ZnUniString(c.user);
    const rap_fixture::Reply reply = b.Run(Logon(c.user, "PC1"));
    EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0, 78, 0})) << c.user;
    ASSERT_EQ(reply.data.size() > 78, true) << c.user;
    // W, B21 and B come before the privilege word: 2 + 21 + 1 = 24.
    EXPECT_EQ(Word(reply.data, 24), c.privilege) << c.user;
  }
}

TEST_F(RapLogon, LogonWaitsForThePrescriptOnceAndAnswers) {
  bench.session.prescriptResult = ZnSMBErr::Pending;
  rap_fixture::Reply reply = bench.Run(Logon("Alice", "PC1"));
  // The first call only starts the prescript and sends nothing. The same request is then repeated
  // and answered, with the run count still at 1.
  EXPECT_EQ(reply.result, 2u);
  EXPECT_FALSE(reply.sent);
  reply = bench.Run(Logon("Alice", "PC1"));
  EXPECT_EQ(bench.session.prescriptRuns, 1);
  ASSERT_TRUE(reply.sent);
  EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0, 78, 0}));
  ASSERT_GT(reply.data.size(), 78u);
  EXPECT_EQ(rap_fixture::TextAt(reply.data, 2), "alice");
  EXPECT_EQ(rap_fixture::DWord(reply.data, 34), 0xFFFFFFFFu);
  // The server is the part of netlogonPath before the first backslash that follows the server
  // name.
  EXPECT_EQ(Pointed(reply.data, 62), "\\\\SERVER");
  EXPECT_EQ(Pointed(reply.data, 66), "DOM");
  EXPECT_EQ(Pointed(reply.data, 70), "alice.bat");
}

TEST_F(RapLogon, LogonServerIsEmptyWithoutABackslashAfterTheServer) {
  bench.session.netlogonPath = ZnUniString("\\\\SERVER");
  bench.session.prescriptDone = true;
  const rap_fixture::Reply reply = bench.Run(Logon("alice", "PC1"));
  ASSERT_GT(reply.data.size(), 78u);
  EXPECT_EQ(Pointed(reply.data, 62), "");
}

// The accepted logoff returns a record of W, D and W: code 0, duration 1 and 0xFFFF logons. The
// second request carries just the word 2 after its descriptors and gets status 50 with no record.
TEST_F(RapLogon, LogoffAcknowledges) {
  Bytes p = Params(133, "zzWb38WrLh", "WDW");
  AddText(p, "alice");
  AddText(p, "PC1");
  AddWord(p, 1);
  rap_fixture::Reply reply = bench.Run(p);
  EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0, 8, 0}));
  EXPECT_EQ(reply.data, (Bytes{0, 0, 1, 0, 0, 0, 0xFF, 0xFF}));
  p = Params(133, "zzWb38WrLh", "WDW");
  AddWord(p, 2);
  EXPECT_EQ(bench.Run(p).params, (Bytes{50, 0, 0, 0, 0, 0}));
}

TEST_F(RapLogon, UserGetInfo) {
  const auto request = [](const char* name, uint16_t level) {
    Bytes p = Params(56, "zWrLh", "B21BzzzWDDzzDDWWzWzDWb21W");
    AddText(p, name);
    AddWord(p, level);
    return p;
  };
  rap_fixture::Reply reply = bench.Run(request("ROOT", 11));
  EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0, 86, 0}));
  ASSERT_GT(reply.data.size(), 86u);
  // The account is found whatever the case, and the reply repeats the name as the client spelled
  // it.
  EXPECT_EQ(rap_fixture::TextAt(reply.data, 0), "ROOT");
  EXPECT_EQ(Word(reply.data, 34), 1);
  EXPECT_EQ(Word(reply.data, 78), 168);
  EXPECT_EQ(rap_fixture::DWord(reply.data, 52), 0xFFFFFFFFu);
  EXPECT_EQ(rap_fixture::DWord(reply.data, 74), 0xFFFFFFFFu);
  EXPECT_EQ(Pointed(reply.data, 22), "Comment");
  EXPECT_EQ(Pointed(reply.data, 26), "User Comment");
  EXPECT_EQ(Pointed(reply.data, 44), "\\\\SERVER\\netlogon\\alice");

  EXPECT_EQ(bench.Run(request("nosuchaccount-qln", 11)).Status(), 2221);
  EXPECT_EQ(bench.Run(request("root", 10)).Status(), 50);
  // This setting stays on the shared bench, so the check without authentication comes last.
  bench.session.authenticated = false;
  EXPECT_EQ(bench.Run(request("root", 11)).Status(), 5);
}

}  // namespace
