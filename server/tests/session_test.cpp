// The session's message handling: what is taken before a negotiate, the
// queue of a blocked session, undecodable requests, UIDs and TIDs, and the
// child processes a session waits for.

#include <signal.h>
#include <sys/wait.h>

#include "server/ZnServerProcess.h"
#include "server/tests/session_fixture.h"

namespace sessiontest {
namespace {

// Drives one session with raw SMB messages and checks what it answers, keeps and ends. A test
// first calls Start, which loads the profile and makes the session, then negotiates, then hands
// over more bytes with Deliver or Exchange; replies pile up in the recording circuit, where tests
// count them from a size noted beforehand. ChildTest adds scripts run as child processes, with an
// ECHO told to wait as the request that the child's end or time-out resumes; those tests run the
// controller's loop until the awaited state shows.
std::string Echo(uint16_t mid, const std::string& data = "ping", uint16_t count = 1) {
  Message m(kEcho, mid);
  m.Block(Le16(count), data);
  return m.Bytes();
}

TEST_F(SessionTest, OnlyANegotiateIsTakenBeforeTheFirstNegotiate) {
  Start();
  // A result of 0 means the session left the message to the caller, and Deliver then deletes it; 1
  // means the session took it over, as with the ECHO below.
  EXPECT_EQ(Deliver(NTSetup("someone", "").Bytes()), 0);
  EXPECT_FALSE(session->Negotiated());
  EXPECT_TRUE(circuit->sent.empty());

  EXPECT_EQ(NegotiateNT().Word(0), 0);
  EXPECT_TRUE(session->Negotiated());
  EXPECT_EQ(Deliver(Echo(2)), 1);
}

TEST_F(SessionTest, NegotiateWithoutACommonDialectLeavesTheSessionOpenToAnother) {
  Start();
  EXPECT_EQ(Exchange(NegotiateBytes({"LANMAN1.0"})).Word(0), 0xFFFF);
  EXPECT_FALSE(session->Negotiated());
  // The index counts the passed-over dialects of the client's list too: NT LM 0.12 stands second,
  // hence 1.
  EXPECT_EQ(Exchange(NegotiateBytes({"LANMAN1.0", "NT LM 0.12"})).Word(0), 1);
  EXPECT_TRUE(session->Negotiated());
}

TEST_F(SessionTest, AnUndecodableRequestEndsTheConnectionWithoutAnswer) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  Message shortWords(kLogoff, 3);
  shortWords.Block("", "");
  std::string lying = Echo(4);
  // In an ECHO the word count is at 32, its single word at 33 and the byte count at 35. The count
  // becomes 500 while only the four bytes of "ping" follow.
  Put16(lying, 35, 500);  // a byte count past the end
  const Case cases[] = {{"too few words", shortWords.Bytes()},
                        {"byte count past the end", lying},
                        {"no SMB signature", std::string("\xFESMB") + std::string(40, '\0')}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case ends its connection, so the next needs a session of its own. Start stays outside
    // the loop, and the counter read at the end covers all three cases.
    NewSession();
    NegotiateNT();
    const size_t before = circuit->sent.size();
    EXPECT_EQ(Deliver(c.bytes), 1);
    EXPECT_EQ(circuit->sent.size(), before);
    EXPECT_EQ(circuit->shutdowns, 1);
    EXPECT_TRUE(circuit->Ended());
  }
  EXPECT_EQ(Count("session/request/unabletodecode"), 3u);
}

TEST_F(SessionTest, AnUnknownCommandIsAnsweredAndTheConnectionStays) {
  Start();
  NegotiateNT();
  Message unknown(0xE0, 2);
  unknown.Block("", "");
  const size_t before = circuit->sent.size();
  EXPECT_EQ(Deliver(unknown.Bytes()), 1);
  ASSERT_EQ(circuit->sent.size(), before + 1);
  // The class is in the low byte and the code above it: class 2, code 0x16, which is 22.
  EXPECT_EQ(Reply(circuit->sent.back()).Error(), 0x1602u);  // ERRSRV/ERRbadcmd
  EXPECT_EQ(circuit->shutdowns, 0);
  EXPECT_FALSE(circuit->Ended());
}

TEST_F(SessionTest, ABlockedSessionQueuesAndCatchesUpAsSoonAsTheBlockEnds) {
  Start();
  NegotiateNT();
  // The next ECHO returns 2 from smbecho instead of answering, which blocks the session. The flag
  // clears itself, so the second run of the same request answers normally.
  session->waitOnce = true;
  Deliver(Echo(10));
  ASSERT_TRUE(session->Blocked());
  for (uint16_t mid = 11; mid <= 13; ++mid) EXPECT_EQ(Deliver(Echo(mid)), 1);
  EXPECT_EQ(session->PendingCount(), 3u);
  const size_t before = circuit->sent.size();

  // One call runs the waiting ECHO again and, as that lifts the block, works off the queue too:
  // four replies, with MIDs 10 to 13 in order of arrival.
  session->DoPendingRequest();
  EXPECT_FALSE(session->Blocked());
  EXPECT_EQ(session->PendingCount(), 0u);
  ASSERT_EQ(circuit->sent.size(), before + 4);
  for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(Reply(circuit->sent[before + i]).Mid(), 10 + i);
  Deliver(Echo(14));
  EXPECT_EQ(Reply(circuit->sent.back()).Mid(), 14);
}

TEST_F(SessionTest, EchoAnswersOncePerCountAndRefusesAnUnknownTree) {
  Start();
  NegotiateNT();
  const size_t before = circuit->sent.size();
  Deliver(Echo(5, "abc", 3));
  ASSERT_EQ(circuit->sent.size(), before + 3);
  for (uint16_t i = 0; i < 3; ++i) {
    const Reply r(circuit->sent[before + i]);
    EXPECT_EQ(r.Word(0), i + 1) << "sequence numbers count from 1";
    EXPECT_EQ(r.Bytes(), "abc") << "the data comes back as it was sent";
    EXPECT_EQ(r.Error(), 0u);
  }
  std::string onTree = Echo(6);
  Put16(onTree, 24, 7);
  EXPECT_EQ(Exchange(onTree).Error(), 0x0502u);
  // A count of 0 asks for no reply: three from the first ECHO and the one refusal make the four.
  Deliver(Echo(7, "", 0));
  EXPECT_EQ(circuit->sent.size(), before + 4);
}

TEST_F(SessionTest, ARequestOnATreeThatIsNotConnectedGetsInvalidTid) {
  Start();
  NegotiateNT();
  Message close(kClose, 9);
  close.tid = 3;
  close.Block(std::string(6, '\0'), "");
  const Reply r = Exchange(close.Bytes());
  EXPECT_EQ(r.Error(), 0x0502u);
  EXPECT_EQ(r.Mid(), 9);
}

TEST_F(SessionTest, LogoffFreesTheUidForTheNextLogon) {
  Start();
  NegotiateNT();
  EXPECT_EQ(Exchange(NTSetup("first", "").Bytes()).Uid(), 1);
  EXPECT_EQ(Exchange(NTSetup("second", "").Bytes()).Uid(), 2);

  Message logoff(kLogoff);
  logoff.uid = 1;
  logoff.Block(std::string("\xFF\0\0\0", 4), "");
  const Reply r = Exchange(logoff.Bytes());
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.WordCount(), 2);
  EXPECT_FALSE(session->IsUser(1));
  EXPECT_TRUE(session->IsUser(2));
  // The lowest free UID is given out again, 1 and not 3, although 2 is still in use.
  EXPECT_EQ(Exchange(NTSetup("third", "").Bytes()).Uid(), 1);

  logoff.uid = 40;  // never given
  EXPECT_EQ(Exchange(logoff.Bytes()).Error(), 0u);
}

// What lifts the circuit's logon time-out: a session setup that succeeds,
// guests included, or in the core dialect a tree connect; a logoff does not
// bring it back.
TEST_F(SessionTest, ALogonIsASessionSetupOrACoreTreeConnect) {
  const std::string core = "[smbserver/session/dialects={(NT LM 0.12)(PC NETWORK PROGRAM 1.0)}]\n";
  auto tcon = [](const std::string& share) {
    Message m(0x70);
    // In the core form each of the three strings, path, password and service, is led by a byte of
    // 4 and ended by a zero byte.
    m.Block("", std::string("\x04\\\\SERVER\\") + share + '\0' + "\x04" + '\0' + "\x04?????" + '\0');
    return m.Bytes();
  };
  // With failtoguest at 0 the wrong password is refused; at 1 it would log on as a guest, and
  // there would be no refused setup to check.
  Start(core + "[smbserver/server/authentication/failtoguest={(0)}]\n");
  AddPassword("daemon", "secret");
  NegotiateNT();
  EXPECT_FALSE(session->LoggedOn()) << "a negotiate is no logon";
  EXPECT_NE(Exchange(NTSetup("daemon", Response("wrong")).Bytes()).Error(), 0u);
  EXPECT_FALSE(session->LoggedOn()) << "nor a refused setup";
  EXPECT_EQ(Exchange(NTSetup("visitor", "").Bytes()).Error(), 0u);
  EXPECT_TRUE(session->LoggedOn()) << "a guest is logged on";
  Message logoff(kLogoff);
  logoff.uid = 1;
  logoff.Block(std::string("\xFF\0\0\0", 4), "");
  EXPECT_EQ(Exchange(logoff.Bytes()).Error(), 0u);
  EXPECT_TRUE(session->LoggedOn());

  NewSession();
  EXPECT_EQ(Exchange(NegotiateBytes({"PC NETWORK PROGRAM 1.0"})).Word(0), 0);
  EXPECT_NE(Exchange(tcon("NOSUCHSHARE")).Error(), 0u);
  EXPECT_FALSE(session->LoggedOn());
  EXPECT_EQ(Exchange(tcon("IPC$")).Error(), 0u);
  EXPECT_TRUE(session->LoggedOn());
}

// A setup whose header names a user of the session logs on one more user:
// it never replaces, re-authenticates or drops the user it names.
TEST_F(SessionTest, ASetupCarryingAnExistingUidAddsAUserUnderANewUid) {
  Start();
  NegotiateNT();
  ASSERT_EQ(Exchange(NTSetup("first", "").Bytes()).Uid(), 1);
  // The pointer is kept to prove identity: the same address after the second setup shows that the
  // first user's object was not replaced.
  const ZnSMBUser* first = session->User(1);
  ASSERT_NE(first, nullptr);

  Message again = NTSetup("second", "");
  again.uid = 1;
  const Reply r = Exchange(again.Bytes());
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Uid(), 2);
  ASSERT_EQ(session->User(1), first);
  EXPECT_TRUE(first->AccountName() == U("first"));
  ASSERT_NE(session->User(2), nullptr);
  EXPECT_TRUE(session->User(2)->AccountName() == U("second"));
}

TEST_F(SessionTest, UidsRunOutTenAboveTheHighestGiven) {
  Start();
  unsigned short uid = 0;
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(session->GetNextFreeUID(uid), 0u);
    EXPECT_EQ(uid, i);
    ASSERT_EQ(session->CreateNewUser(uid, U("u"), U("nobody"), false), 0u);
  }
  EXPECT_EQ(session->HighestUID(), 10);
}

// Only a command chained behind the setup acts under the UID the setup
// created; a later message needs that UID in its header.
TEST_F(SessionTest, ACommandChainedBehindASessionSetupActsUnderItsNewUid) {
  Start();
  NegotiateNT();
  Message chained = NTSetup("chain", "", 0, 0, kLogoff);
  // The second block starts where the first ends. The setup's block takes 1 + 26 + 2 + 19 = 48
  // bytes, so the LOGOFF lies at 80 from the header.
  const size_t next = 32 + chained.blocks.size();
  // The offset goes into the second AndX word, behind the word count byte, the command and a
  // reserved byte. It must be set before the next block is appended, while next still marks the
  // end.
  Put16(chained.blocks, 1 + 2, uint16_t(next));
  chained.Block(std::string("\xFF\0\0\0", 4), "");
  const Reply r = Exchange(chained.Bytes());
  EXPECT_EQ(r.Uid(), 1);
  EXPECT_EQ(r.Word(0), kLogoff);
  const size_t second = r.Word(2);
  EXPECT_EQ(r.WordCount(second), 2);
  EXPECT_FALSE(session->IsUser(1));

  // The new user takes the freed UID 1. The LOGOFF after it keeps the default UID 0 in its header,
  // so it ends nobody, although user 1 has just logged on.
  Exchange(NTSetup("again", "").Bytes());
  Message logoff(kLogoff);
  logoff.Block(std::string("\xFF\0\0\0", 4), "");
  Exchange(logoff.Bytes());
  EXPECT_TRUE(session->IsUser(1));
}

TEST_F(SessionTest, LockDaemonNoticesForAnotherSessionOrAnUnknownKeyDoNothing) {
  Start();
  NegotiateNT();
  const size_t before = circuit->sent.size();
  // Notices name a session by its key, and key + 1 stands for another session. With the right key
  // they still find nothing here, as no tree is connected and no request waits.
  const unsigned int key = session->GetValues().sessionKey;
  session->BreakOplock(key + 1, 1, 2, 3);
  session->BreakOplock(key, 1, 2, 3);  // no tree takes it
  session->LockWakeup(key, 77);
  session->AddFilter(key, 1, 5, 3);
  EXPECT_EQ(circuit->sent.size(), before);
  EXPECT_EQ(session->ParkedCount(), 0u);
}

// A TREE CONNECT ANDX of the share for the UID; with disconnectFirst the
// request's own TID is let go before the connect.
std::string TreeConnect(uint16_t uid, const std::string& share, uint16_t tid = 0xFFFF, bool disconnectFirst = false) {
  Message m(kTreeConnectAndX);
  m.uid = uid;
  m.tid = tid;
  // The words are an AndX pair with no further command, the flags with bit 0 for disconnecting
  // first, and a password length of 1, which matches the single zero byte ahead of the path.
  m.Block(std::string("\xFF\0\0\0", 4) + Le16(disconnectFirst ? 1 : 0) + Le16(1),
          std::string(1, '\0') + "\\\\SERVER\\" + share + '\0' + "?????" + '\0');
  return m.Bytes();
}

std::string TreeDisconnect(uint16_t uid, uint16_t tid) {
  Message m(0x71);
  m.uid = uid;
  m.tid = tid;
  m.Block("", "");
  return m.Bytes();
}

constexpr uint32_t kNoResource = 0x5902;  // ERRSRV/ERRnoresource

// The trees one session holds are bounded; the bound counts trees held, not
// connects made.
TEST_F(SessionTest, TreesPerSessionAreBoundedByTheSetting) {
  Start("[smbserver/session/maxtrees={(3)}]\n");
  NegotiateNT();
  ASSERT_EQ(Exchange(NTSetup("visitor", "").Bytes()).Uid(), 1);
  std::vector<uint16_t> tids;
  for (int i = 0; i < 3; ++i) {
    const Reply r = Exchange(TreeConnect(1, "IPC$"));
    ASSERT_EQ(r.Error(), 0u) << i;
    tids.push_back(Get16(r.raw, 24));
  }
  const Reply over = Exchange(TreeConnect(1, "IPC$"));
  EXPECT_EQ(over.Error(), kNoResource);
  EXPECT_EQ(over.WordCount(), 0);
  // The core form is held to the same bound.
  Message core(0x70);
  core.uid = 1;
  core.Block("", std::string("\x04\\\\SERVER\\IPC$") + '\0' + "\x04" + '\0' + "\x04?????" + '\0');
  EXPECT_EQ(Exchange(core.Bytes()).Error(), kNoResource);
  for (uint16_t tid : tids) EXPECT_NE(session->ConnectionTree(tid), nullptr);

  // A connect that lets its own tree go first has the room it frees.
  const Reply swapped = Exchange(TreeConnect(1, "IPC$", tids[2], true));
  // All three places are taken, so this passes only because the request's own tree is released
  // before the bound is checked: 3 - 1 + 1 stays within 3.
  ASSERT_EQ(swapped.Error(), 0u);
  tids[2] = Get16(swapped.raw, 24);

  // Three trees less one leave room for exactly one more, so the next connect passes and the one
  // after it is refused.
  EXPECT_EQ(Exchange(TreeDisconnect(1, tids[0])).Error(), 0u);
  EXPECT_EQ(Exchange(TreeConnect(1, "IPC$")).Error(), 0u);
  EXPECT_EQ(Exchange(TreeConnect(1, "IPC$")).Error(), kNoResource);
}

TEST_F(SessionTest, TheBuiltInTreeBoundHoldsWithoutASetting) {
  Start();
  NegotiateNT();
  ASSERT_EQ(Exchange(NTSetup("visitor", "").Bytes()).Uid(), 1);
  // The loop may go one past the bound: if the bound did not hold, held would stop at
  // kDefaultMaxTrees + 1 and fail the comparison instead of running on.
  int held = 0;
  while (held <= ZnSession::kDefaultMaxTrees && Exchange(TreeConnect(1, "IPC$")).Error() == 0) ++held;
  EXPECT_EQ(held, ZnSession::kDefaultMaxTrees);
  EXPECT_EQ(Exchange(TreeConnect(1, "IPC$")).Error(), kNoResource);
}

// Children of a session.
class ChildTest : public SessionTest {
 protected:
  void Script(const std::string& name, const std::string& body) {
    const std::string path = root + "/" + name;
    nbt::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0700);
  }
  // Starts the script as a waited child while an ECHO waits for it.
  int Run(const std::string& name, uint32_t seconds) {
    // The ECHO has to be waiting before the child starts, since the child's end resumes the
    // blocked request. The result is 1 when the child was started and 0 when it was refused.
    session->waitOnce = true;
    Deliver(Echo(20));
    program = root + "/" + name;
    argv[0] = program.c_str();
    argv[1] = nullptr;
    ZnUnixProcess::ForkParams params;
    params.argv = argv;
    return session->RunProcess(params, ZnTimeVal(seconds, 0), true);
  }
  // A zombie left to a parent that does not reap counts as gone.
  static bool Alive(pid_t pid) {
    // The state letter stands two places after the last closing parenthesis; searching from the
    // end copes with a program name that holds one itself. In "42 (sleep) S" the parenthesis is at
    // 9 and the S at 11.
    const std::string stat = nbt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }
  bool RunUntil(const std::function<bool()>& done, int millis = 5000) { return controller->RunUntil(done, millis); }

  std::string program;
  const char* argv[2] = {};
};

TEST_F(ChildTest, AWaitedChildResumesTheRequestWithItsExitStatus) {
  Start();
  NegotiateNT();
  Script("three", "exit 3\n");
  ASSERT_EQ(Run("three", 30), 1);
  EXPECT_TRUE(session->Blocked());
  ZnUnixProcess::ForkParams second;
  EXPECT_EQ(session->RunProcess(second, ZnTimeVal(1, 0), true), 0) << "a second waited child while one runs";
  const size_t before = circuit->sent.size();
  ASSERT_TRUE(RunUntil([&] { return session->ChildFinished(); }));
  EXPECT_FALSE(session->Blocked());
  EXPECT_FALSE(session->ChildTimedOut());
  EXPECT_EQ(session->LastChild().exitStatus, 3);
  // The first run left the ECHO waiting; the second, after the child's end, sent the one reply
  // counted below.
  EXPECT_EQ(session->echoRuns, 2);
  EXPECT_EQ(circuit->sent.size(), before + 1);
}

TEST_F(ChildTest, ATimeOutStopsTheChildsWholeGroupWithoutWaitingForIt) {
  Start();
  NegotiateNT();
  const std::string marker = root + "/grandchild";
  // The grandchild ignores SIGABRT, so only the escalation ends it.
  Script("slow", "trap '' ABRT\n(trap '' ABRT; exec sleep 30) &\necho $! > " + marker + "\nwait\n");
  ASSERT_EQ(Run("slow", 1), 1);
  ASSERT_TRUE(RunUntil([&] { return nbt::ReadFile(marker).size() > 1; }));
  const pid_t grandchild = pid_t(std::stol(nbt::ReadFile(marker)));
  ASSERT_TRUE(RunUntil([&] { return session->ChildTimedOut(); }, 3000));
  EXPECT_FALSE(session->Blocked()) << "the request goes on at once";
  EXPECT_EQ(session->echoRuns, 2);
  // The grandchild is no child of this process and cannot be waited for, so its state is read from
  // /proc. The script itself does have to be reaped, which the child count shows afterwards.
  ASSERT_TRUE(RunUntil([&] { return !Alive(grandchild); }, 6000));
  ASSERT_TRUE(RunUntil([&] { return process->NumberOfChildren() == 0; }, 3000));
}

TEST_F(ChildTest, ACallbackOfADeletedSessionNeverRuns) {
  Start();
  NegotiateNT();
  Script("sleeper", "exec sleep 30\n");
  // The one-second time-out and the child's exit are both outstanding when the session goes, so
  // neither may still refer to it once the circuit is destroyed.
  ASSERT_EQ(Run("sleeper", 1), 1);
  circuit->Shutdown(ZnNetBIOSController::graceful);
  circuit.reset();
  // The child is stopped and reaped; the time-out was withdrawn.
  ASSERT_TRUE(RunUntil([&] { return process->NumberOfChildren() == 0; }, 5000));
  controller->RunFor(50);
}

TEST_F(ChildTest, AProgramThatCannotRunEndsTheChildWithStatusOne) {
  Start();
  NegotiateNT();
  // No script of this name was written. The start still gives 1, because the failure happens in
  // the child and shows only as its exit status.
  ASSERT_EQ(Run("missing", 30), 1);
  ASSERT_TRUE(RunUntil([&] { return session->ChildFinished(); }));
  EXPECT_EQ(session->LastChild().exitStatus, 1);
}

}  // namespace
}  // namespace sessiontest
