// Passthrough logons: which server a failed connection moves to and when a
// cycle through the list ends; what the probe's answer makes of a logon; and
// the refusals a session gives before any server is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ZnAuthServer.h"
#include "server/ZnAuthentication.h"
#include "server/ZnSMBPassthru.h"
#include "server/ZnSession.h"
#include "server/tests/session_fixture.h"
#include "system/ZnEventLoop.h"

namespace passthrough_test {
namespace {

void SetList(const std::vector<std::string>& names) {
  ZnAuthServer::authserverlist.Flush();
  unsigned char last = 1;
  for (const std::string& n : names) {
    ZnAuthServer::AuthMachine m;
    m.name = ZnUniString(n.c_str());
    m.machine = ZnMachine(ZnUniString(n.c_str()), ZnMachine::kServer);
    ZnInetAddr a(192, 0, 2, last++);
    a.Port(139);
    m.machine.Name(a);
    ZnAuthServer::authserverlist.Insert(m);
  }
}

std::string Current() {
  std::string out;
  const ZnUniString& n = ZnAuthServer::authservername;
  for (uint32_t i = 0; i < n.Length(); ++i) out.push_back(static_cast<char>(n.CharAt(i)));
  return out;
}

struct CycleCase {
  const char* what;
  int mode;
  const char* start;
  // Each call's result and the server current after it.
  std::vector<std::pair<int, std::string>> steps;
};

class AuthServerCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(AuthServerCycle, MovesThroughTheList) {
  const CycleCase& c = GetParam();
  const int savedMode = ZnAuthentication::cyclemode;
  ZnAuthentication::cyclemode = c.mode;
  SetList({"A", "B", "C"});
  ZnAuthServer::firstserver = Member(0, ZnAuthServer::authserverlist)->machine;
  ZnAuthServer::firstservername = ZnUniString("A");
  ZnAuthServer::authservername = ZnUniString(c.start);
  ZnAuthServer::endcycle = ZnUniString();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const int result = ZnAuthServer::AuthserverCycle();
    EXPECT_EQ(result, c.steps[i].first) << "step " << i;
    if (result == 1) {
      EXPECT_EQ(Current(), c.steps[i].second) << "step " << i;
      EXPECT_EQ(ZnAuthServer::authserver.TrimmedName(), ZnUniString(c.steps[i].second.c_str())) << "step " << i;
    }
  }
  ZnAuthentication::cyclemode = savedMode;
  ZnAuthServer::endcycle = ZnUniString();
}

INSTANTIATE_TEST_SUITE_P(Modes, AuthServerCycle,
                         ::testing::Values(
                             // Mode 0 goes on from the current server, wraps to the first one
                             // located, and ends when it is back where it started.
                             CycleCase{"wrap_from_first", 0, "A", {{1, "B"}, {1, "C"}, {0, "A"}}},
                             CycleCase{"wrap_from_middle", 0, "B", {{1, "C"}, {1, "A"}, {0, "B"}}},
                             // Mode 1 tries the whole list from its head, then stops.
                             CycleCase{"list_from_head", 1, "B", {{1, "A"}, {1, "B"}, {1, "C"}, {0, ""}}}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(AuthServerList, SameAddressIsRecordedOnce) {
  SetList({});
  ZnAuthServer::authservername = ZnUniString("TESTWG");
  ZnAuthServer::authserver = ZnMachine(ZnUniString("DC1"), ZnMachine::kServer);
  ZnInetAddr a(192, 0, 2, 7);
  a.Port(139);
  ZnAuthServer::authserver.Name(a);
  ZnAuthServer::AddToAuthMachineList();
  ZnAuthServer::authservername = ZnUniString("TESTWG1");
  ZnAuthServer::AddToAuthMachineList();
  ASSERT_EQ(ZnAuthServer::authserverlist.Length(), 1u);
  EXPECT_EQ(Member(0, ZnAuthServer::authserverlist)->name, ZnUniString("TESTWG"));
}

TEST(AuthServerList, EmptyListFindsNoServerAndEndsTheCycle) {
  SetList({});
  ZnAuthServer::endcycle = ZnUniString();
  EXPECT_EQ(ZnAuthServer::LookForAServer(), 0);
  const int savedMode = ZnAuthentication::cyclemode;
  ZnAuthentication::cyclemode = 1;
  EXPECT_EQ(ZnAuthServer::AuthserverCycle(), 0);
  ZnAuthentication::cyclemode = savedMode;
  ZnAuthServer::endcycle = ZnUniString();
}

// A server configured by address that does not tell its name (smbd without
// a name service) is called by the name every server answers to; no name
// query can find that name, so the connection alone decides.
TEST(AuthServerList, AServerKnownByAddressAloneIsCalledAsAnyServer) {
  const int savedMethod = ZnAuthentication::authmethod;
  ZnAuthentication::authmethod = ZnAuthentication::kAuthServer;
  SetList({});
  ZnDList<ZnUniString> names(1);
  names.Insert(ZnUniString("127.0.0.9"));  // nothing answers its node status
  ASSERT_EQ(ZnAuthServer::LocateAll(names), 1);
  ZnAuthentication::authmethod = savedMethod;
  ASSERT_EQ(ZnAuthServer::authserverlist.Length(), 1u);
  const ZnMachine& found = Member(0, ZnAuthServer::authserverlist)->machine;
  EXPECT_EQ(found.TrimmedName(), ZnUniString("*SMBSERVER"));
  EXPECT_EQ(found.Type(), ZnMachine::kServer);
  EXPECT_EQ(found.Address().AsString(false), ZnUniString("127.0.0.9"));
  EXPECT_EQ(found.Address().GetPort(), 139u);

  ZnAuthServer::authserver = ZnMachine();
  ZnAuthServer::authservername = ZnUniString();
  EXPECT_EQ(ZnAuthServer::LookForAServer(), 1);
  EXPECT_EQ(ZnAuthServer::authserver.TrimmedName(), ZnUniString("*SMBSERVER"));
  EXPECT_EQ(ZnAuthServer::authservername, ZnUniString("127.0.0.9"));
  SetList({});
}

TEST(SMBPassthru, EachClientObjectCallsWithItsOwnName) {
  const ZnUniString host("fileserver");
  const ZnUniString a = ZnSMBPassthru::CallingName(4242, 1, host);
  const ZnUniString b = ZnSMBPassthru::CallingName(4242, 2, host);
  const ZnUniString c = ZnSMBPassthru::CallingName(4243, 1, host);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  // Digits of a 23-bit number, then the host name.
  const uint32_t digits = a.Length() - host.Length();
  ASSERT_GE(digits, 1u);
  ASSERT_LE(digits, 7u);
  EXPECT_EQ(a.SubString(digits, host.Length()), host);
  for (uint32_t i = 0; i < digits; ++i) EXPECT_TRUE(a.CharAt(i) >= '0' && a.CharAt(i) <= '9');
  // The names stay distinct once cut to a NetBIOS name.
  EXPECT_FALSE(ZnMachine(a, ZnMachine::kClient).PaddedName() == ZnMachine(b, ZnMachine::kClient).PaddedName());
}

TEST(SMBPassthru, UserLevelBeforeAnyAnswer) {
  ZnEventLoop loop(nullptr);
  ZnSMBPassthru passthru(&loop);
  // Level 3 until a setup: neither a guest nor a guest logon.
  EXPECT_FALSE(passthru.Guest());
  EXPECT_FALSE(passthru.RealGuest());
  passthru.SetAsUser();
  EXPECT_FALSE(passthru.Guest());
  // A server that never negotiated has no domain: just the terminator.
  EXPECT_EQ(passthru.Oemdomain().Length(), 2u);
}

TEST(PassthroughProbe, OnlyARefusedProbeMakesAUser) {
  // Accepted (0) is a guest logon and never reaches this check; a refusal
  // of the random response makes the logon a user logon; anything else is
  // the logon's error.
  const struct {
    uint32_t answer;
    bool user;
  } cases[] = {
      {0x0402, true},   // ERRSRV/ERRaccess
      {0x0501, true},   // ERRDOS/ERRnoaccess
      {0x0202, false},  // ERRSRV/ERRbadpw
      {0x0102, false},  // ERRSRV/ERRerror
      {0x4502, false},  // ERRSRV/ERRbadpermits
      {0x0401, false},  // ERRDOS class with the access code of ERRSRV
  };
  for (const auto& c : cases) EXPECT_EQ(ZnSession::IsProbeRefusal(c.answer), c.user) << std::hex << c.answer;
}

class PassthroughSession : public sessiontest::SessionTest {
 protected:
  void TearDown() override {
    ZnAuthentication::authmethod = ZnAuthentication::kPasswordFile;
    ZnAuthServer::authserverlist.Flush();
    sessiontest::SessionTest::TearDown();
  }
  // An NT setup naming its native LAN manager.
  static std::string Setup(const std::string& account, const std::string& lanman) {
    sessiontest::Message m(sessiontest::kSessionSetup);
    m.Block(sessiontest::SetupWords(sessiontest::kNoAndX, 0, 0, 0, 0),
            account + '\0' + "WG" + '\0' + "Unix" + '\0' + lanman + '\0');
    return m.Bytes();
  }
};

TEST_F(PassthroughSession, NoServerLeftFailsTheNegotiate) {
  Start();
  ZnAuthentication::authmethod = ZnAuthentication::kAuthServer;
  ZnAuthServer::authserverlist.Flush();
  const sessiontest::Reply r = NegotiateNT();
  EXPECT_EQ(r.WordCount(), 1);
  EXPECT_EQ(r.Word(0), 0xFFFF);
  EXPECT_FALSE(session->Negotiated());
}

TEST_F(PassthroughSession, AnotherServerOfThisKindIsRefused) {
  // Only "alice" is mapped, so any other name is a guest without asking a
  // server: what is refused is refused before that.
  Start("[smbserver/server/authentication/names={(alice:0::0:)}]\n");
  NegotiateNT();
  ZnAuthentication::authmethod = ZnAuthentication::kAuthServer;
  const struct {
    const char* lanman;
    bool refused;
  } cases[] = {
      {"Ryk Quillfen 3.00.925 Server", true}, {"QuillfenServer", false},  {"Quillfen File Server 2", true},
      {"Ryk Quillfen Client", false},         {"Server Quillfen", false}, {"Samba", false},
  };
  for (const auto& c : cases) {
    const sessiontest::Reply r = Exchange(Setup("stranger", c.lanman));
    if (c.refused) {
      EXPECT_EQ(r.Error(), 0x0102u) << c.lanman;
    } else {
      EXPECT_EQ(r.Error(), 0u) << c.lanman;
      EXPECT_EQ(r.Word(4), 1) << c.lanman << ": a guest";
    }
  }
  // A mapped name needs the server this session never reached.
  EXPECT_EQ(Exchange(Setup("alice", "Samba")).Error(), 0x0102u);
}

}  // namespace
}  // namespace passthrough_test
