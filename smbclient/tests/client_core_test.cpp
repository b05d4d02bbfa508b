// The SMB client's request cycle, session operations and synchronous mode
// against a scripted peer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ZnDList.h"
#include "smbclient/ZnSMBClient.h"
#include "smbclient/tests/fakeserver.h"
#include "system/ZnEventLoop.h"

namespace {

using fakeserver::Bytes;
using fakeserver::FakeServer;
using fakeserver::Message;
using fakeserver::Peer;
using fakeserver::Reply;
using V = ZnSMBClientValues;

// Records each result passed to AsynchronousEvent before handing it on to the base class, so the
// client still behaves as usual while a test counts what arrived outside its callbacks.
class CountingClient : public ZnSMBClient {
 public:
  using ZnSMBClient::ZnSMBClient;
  void AsynchronousEvent(Result result) override {
    events.push_back(result);
    ZnSMBClient::AsynchronousEvent(result);
  }
  std::vector<Result> events;
};

// The caller's callback: counts its calls and leaves the loop.
class Told : public ZnCallback<ZnSMBClient::Result> {
 public:
  explicit Told(ZnEventLoop& loop) : loop_(loop) {}
  // Leaves the loop with 0, so a RunFor that returns 0 was ended by the operation's callback and
  // one that returns 99 ran out of time.
  void Dispatch(ZnSMBClient::Result result) override {
    results.push_back(result);
    loop_.ExitEventLoop(0);
  }
  std::vector<ZnSMBClient::Result> results;

 private:
  ZnEventLoop& loop_;
};

// A timer event that leaves the loop with a chosen value. RunFor uses it as its time limit, and
// one test uses it to break into a synchronous call from outside.
class Exit : public ZnCallback<ZnEvent::cbdispatch> {
 public:
  Exit(ZnEventLoop& loop, int value) : loop_(loop), value_(value) {}
  void Dispatch(ZnEvent::cbdispatch event) override {
    if (event == ZnEvent::Happened) loop_.ExitEventLoop(value_);
  }

 private:
  ZnEventLoop& loop_;
  int value_;
};

// Runs the loop for at most ms milliseconds; 99 when the time ran out.
int RunFor(ZnEventLoop& loop, int ms) {
  // The guard lives on this stack frame while the loop holds its address, so it has to be taken
  // out of the loop before the function returns.
  Exit guard(loop, 99);
  ZnTimeVal due;
  due.now();
  // The delay goes in as microseconds: 800 ms becomes 800000 added to the present time.
  due = due + ZnTimeVal(0, static_cast<uint32_t>(ms) * 1000);
  loop.AddTimeoutEvent(due, &guard);
  const int value = loop.EnterEventLoop();
  // Removed by the same time and callback it was added with. When the loop was left early, a guard
  // still queued would otherwise fire later, into a dead object and in another run.
  loop.RemoveTimeoutEvent(due, &guard);
  return value;
}

// The loop is declared before the client because the client is built with its address; members are
// destroyed in reverse, so the client goes first.
struct Client {
  ZnEventLoop loop{nullptr};
  CountingClient client{&loop};

  // Without a callback the call runs the loop itself and returns the final result; with one it
  // returns kPending and the result comes through the callback.
  ZnSMBClient::Result Open(FakeServer& server, ZnSMBClient::Callback* cb = nullptr) {
    return client.OpenSession(server.Machine(), ZnUniString("CLIENT"), ZnUniString("user"), ZnUniString("secret"), cb);
  }
};

// Turns the client's reason into text for a failed assertion. The length is passed along, so the
// bytes need no closing NUL.
std::string Why(const ZnSMBClient& client) {
  const ZnByteBuffer b = client.ReasonAsString().AsEncoding(30, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

std::vector<Bytes> One(const Bytes& reply) { return {reply}; }

// Names a share on the scripted server. Its tid is filled in by a successful TreeConnect and stays
// at kNoTid when that fails.
ZnSMBCTreeObject Share(FakeServer& server, const char* name) {
  return ZnSMBCTreeObject(server.Machine(), ZnUniString(name));
}

TEST(SMBClientCore, HeaderRulesAndALogonToIPC) {
  FakeServer server;
  server.Logon().ExpectClose();
  server.Start();
  Client c;
  ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
  ASSERT_NE(c.client.IPCTree(), nullptr);
  EXPECT_EQ(c.client.IPCTree()->tid, 1);
  EXPECT_EQ(c.client.Uid(), 100);
  EXPECT_EQ(c.client.Dialect(), V::DialectNT);
  EXPECT_EQ(c.client.OperationState(), V::StateSleeping);
  c.client.Disconnect();
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");

  const std::vector<Message> sent = server.Requests();
  // One request each for negotiation, session setup and the connection to IPC$.
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    // Message ids start at 0x4002 and go up by two, so the three requests carry 0x4002, 0x4004 and
    // 0x4006.
    EXPECT_EQ(sent[i].Mid(), 0x4002 + 2 * i);
    EXPECT_EQ(sent[i].Pid(), static_cast<uint16_t>(getpid()));
  }
  // Before the log-on there is no server-given uid, and the field carries the low 16 bits of the
  // process's effective user id. From the request after session setup on, it is the 100 the server
  // handed out.
  EXPECT_EQ(sent[0].Uid(), static_cast<uint16_t>(geteuid()));
  EXPECT_EQ(sent[2].Uid(), 100);
  EXPECT_EQ(sent[2].Command(), 0x75);
}

// Replies that do not answer the request outstanding (another MID, another
// command) are dropped and the client waits on for the right one.
TEST(SMBClientCore, RepliesToOtherRequestsAreDropped) {
  FakeServer server;
  // The first decoy has a MID two higher than the request's, the second has command 0x73 instead
  // of 0x75. Both carry tid 9, so a client that took either would not end with the 7 of the proper
  // reply.
  server.Logon().On(0x75, [](const Message& m) {
    return std::vector<Bytes>{
        Reply(m).Mid(static_cast<uint16_t>(m.Mid() + 2)).Tid(9).Words({0xFF, 0, 0}).Build(),
        Reply(m).Command(0x73).Tid(9).Words({0xFF, 0, 0}).Build(),
        fakeserver::TreeConnectX(m, 7, "A:"),
    };
  });
  server.ExpectClose().Start();
  Client c;
  ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
  ZnSMBCTreeObject tree = Share(server, "data");
  ASSERT_EQ(c.client.TreeConnect(tree, ZnUniString(), nullptr), ZnSMBClient::kDone) << Why(c.client);
  EXPECT_EQ(tree.tid, 7);
  EXPECT_EQ(tree.service, static_cast<uint32_t>(V::ServiceDisk));
  ZnSMBCTreeObject known;
  // A connected tree can be looked up again by its tid. The stored share name is upper case
  // although "data" was asked for.
  EXPECT_EQ(c.client.GetTreeContext(known, 7), ZnSMBClient::kDone);
  EXPECT_EQ(known.sharename, ZnUniString("DATA"));
  c.client.Disconnect();
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
}

// A reply that comes after its time-out is dropped while the client is idle;
// the next operation gets its own answer.
TEST(SMBClientCore, LateReplyAfterTimeOutThenAGoodOperation) {
  FakeServer server;
  // The first answer is sent after 1.5 seconds with tid 5, half a second past the client's
  // one-second time-out. The second request is answered with tid 6, so the tid tells which reply
  // was used.
  server.Logon().Then([](Peer& p) {
    Message m;
    if (!p.ReadRequest(m)) return false;
    p.Quiet(1500);
    if (!p.Send(fakeserver::kMessage, fakeserver::TreeConnectX(m, 5, "A:"))) return false;
    Message next;
    if (!p.ReadRequest(next)) return false;
    return p.Send(fakeserver::kMessage, fakeserver::TreeConnectX(next, 6, "A:"));
  });
  server.ExpectClose().Start();
  Client c;
  ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
  // Shortened only after the log-on, which therefore runs with the default delay.
  c.client.TimeoutDelay(1);
  ZnSMBCTreeObject tree = Share(server, "data");
  EXPECT_EQ(c.client.TreeConnect(tree, ZnUniString(), nullptr), ZnSMBClient::kFailed);
  EXPECT_EQ(c.client.Reason(), V::ErrTimedOut);
  // A reply time-out ends the operation but not the connection, which is what lets the second
  // TreeConnect below go out on the same session.
  EXPECT_EQ(c.client.State(), ZnNBTSession::NBTEstablished);
  EXPECT_EQ(tree.tid, ZnSMBCTreeObject::kNoTid);
  // Let the late reply arrive while nothing is outstanding.
  RunFor(c.loop, 800);
  EXPECT_EQ(c.client.TreeConnect(tree, ZnUniString(), nullptr), ZnSMBClient::kDone) << Why(c.client);
  EXPECT_EQ(tree.tid, 6);
  c.client.Disconnect();
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
}

// However an operation ends, the callback is told once; events that come
// after the end (the connection dropping after a time-out) change nothing
// but still reach AsynchronousEvent.
TEST(SMBClientCore, EveryOperationEndsOnce) {
  struct Case {
    const char* what;
    // What the peer does after the log-on. The first two steps start with the request already
    // read; the refusing one reads it itself, because it needs the message to build its reply.
    std::function<bool(Peer&)> peer;
    V::Reason reason;
  };
  const Case cases[] = {
      {"silent peer", [](Peer& p) { return p.Quiet(1500), p.Close(), true; }, V::ErrTimedOut},
      {"peer closes", [](Peer& p) { return p.Close(), true; }, V::ErrDisconnect},
      {"refused",
       [](Peer& p) {
         Message m;
         return p.ReadRequest(m) && p.Send(fakeserver::kMessage, Reply(m).Error(2, 6).Build()) && p.WaitClosed();
       },
       V::ErrSMB},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeServer server;
    server.Logon().Then([&k](Peer& p) {
      // The refusing step has its own ReadRequest, so reading here as well would make it wait for
      // a second request that never comes.
      if (k.reason == V::ErrSMB) return k.peer(p);
      Message m;
      return p.ReadRequest(m) && k.peer(p);
    });
    server.Start();
    Client c;
    ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
    c.client.TimeoutDelay(1);
    // Drops whatever the log-on recorded, so that the check at the end sees only events from this
    // operation.
    c.client.events.clear();
    Told told(c.loop);
    ZnSMBCTreeObject tree = Share(server, "data");
    ASSERT_EQ(c.client.TreeConnect(tree, ZnUniString(), &told), ZnSMBClient::kPending);
    ZnSMBCTreeObject other = Share(server, "other");
    // One operation at a time: the second is turned away at once with ErrBusy, and its callback is
    // not called, as the single entry in told.results shows later.
    EXPECT_EQ(c.client.TreeConnect(other, ZnUniString(), &told), ZnSMBClient::kFailed);
    EXPECT_EQ(c.client.Reason(), V::ErrBusy);
    ASSERT_EQ(RunFor(c.loop, 4000), 0);
    // Whatever follows must not end it again.
    RunFor(c.loop, 1000);
    EXPECT_EQ(told.results, (std::vector<ZnSMBClient::Result>{ZnSMBClient::kFailed}));
    // The refused second call had set the reason to ErrBusy; the end of the first operation puts
    // its own reason there.
    EXPECT_EQ(c.client.Reason(), k.reason);
    EXPECT_EQ(c.client.OperationState(), V::StateSleeping);
    if (k.reason == V::ErrTimedOut) {
      // The operation ends after one second and the peer closes after 1.5, so the one event here
      // is that later drop of the connection.
      EXPECT_EQ(c.client.events, (std::vector<ZnSMBClient::Result>{ZnSMBClient::kFailed}));
    }
    c.client.Disconnect();
    ASSERT_TRUE(server.Finish());
  }
}

TEST(SMBClientCore, ErrorTextsKeepTheWholeCode) {
  struct Case {
    uint8_t errclass;
    uint16_t code;
    // Null where the exact wording is not checked; such a case must still have the common prefix
    // and some text after it.
    const char* text;
  };
  const Case cases[] = {
      {1, 5, "Error: ErrSMB - ERRDOS__ERRnoaccess\nAccess denied"},
      {2, 6, nullptr},
      {1, 0x1234, nullptr},
  };
  for (const Case& k : cases) {
    FakeServer server;
    server.Logon().On(0x75, [&k](const Message& m) { return One(Reply(m).Error(k.errclass, k.code).Build()); });
    server.ExpectClose().Start();
    Client c;
    ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
    ZnSMBCTreeObject tree = Share(server, "data");
    EXPECT_EQ(c.client.TreeConnect(tree, ZnUniString(), nullptr), ZnSMBClient::kFailed);
    EXPECT_EQ(c.client.Reason(), V::ErrSMB);
    // The class sits in the low byte and the code in the 16 bits above it: class 1 with code
    // 0x1234 gives 0x123401, class 2 with code 6 gives 0x602.
    EXPECT_EQ(c.client.SMBError(), k.errclass | uint32_t{k.code} << 8);
    EXPECT_EQ(c.client.SMBErrorCode(), k.code);
    const ZnUniString text = c.client.ReasonAsString();
    if (k.text != nullptr) {
      EXPECT_EQ(text, ZnUniString(k.text));
    }
    EXPECT_EQ(text.SubString(0, 16), ZnUniString("Error: ErrSMB - "));
    // The prefix is exactly 16 characters long, so a longer text means that something was said
    // about the code even when it has no known name.
    EXPECT_GT(text.Length(), 16u);
    c.client.Disconnect();
    ASSERT_TRUE(server.Finish());
  }
}

TEST(SMBClientCore, PreconditionsAndAccessors) {
  // No server is started here: each result comes from the client's own checks and conversions.
  Client c;
  EXPECT_EQ(c.client.TimeoutDelay(0), 10u);
  // Setting a reason also returns the matching result: kDone for ErrNone, kFailed for ErrBusy. The
  // ErrBusy left behind makes the ErrNotConnected checked next a newly set value.
  EXPECT_EQ(c.client.Reason(V::ErrNone), ZnSMBClient::kDone);
  EXPECT_EQ(c.client.Reason(V::ErrBusy), ZnSMBClient::kFailed);
  EXPECT_EQ(c.client.OpenSessionRetry(ZnUniString("u"), ZnUniString("p"), nullptr), ZnSMBClient::kFailed);
  EXPECT_EQ(c.client.Reason(), V::ErrNotConnected);
  ZnSMBCTreeObject tree;
  EXPECT_EQ(c.client.TreeConnect(tree, ZnUniString(), nullptr), ZnSMBClient::kFailed);
  EXPECT_EQ(c.client.Reason(), V::ErrNotConnected);
  EXPECT_EQ(c.client.ReasonAsString(), ZnUniString("Error: ErrNotConnected"));
  // No tree was ever connected under 42, so the switch is refused, and the header keeps tid 0.
  EXPECT_EQ(c.client.SetTreeContext(42), ZnSMBClient::kFailed);
  EXPECT_EQ(c.client.Reason(), V::ErrBadTID);
  EXPECT_EQ(c.client.Header().tid(), 0);

  ZnPacket bytes;
  bytes.data = ZnByteBuffer("abc", 3);
  EXPECT_EQ(c.client.From8Bit(bytes), ZnUniString("abc"));
  // The conversion stops at the first NUL: of these four bytes only "ab" is kept, though the
  // length covers the "c" too.
  bytes.data = ZnByteBuffer("ab\0c", 4);
  EXPECT_EQ(c.client.From8Bit(bytes), ZnUniString("ab"));

  // RAP string offsets, converter 0x100.
  const ZnByteBuffer block("xyhello\0tail", 12);
  struct Offset {
    uint16_t offset;
    ZnSMBClient::Result result;
    const char* text;
  };
  // The converter is subtracted to get a position in the 12-byte block: 0x102 gives 2, just after
  // "xy", and 0x108 gives 8, where "tail" runs to the end of the block without a NUL. 0x10C gives
  // 12, which is already past the last byte, and 0xFF lies below the converter, so both fail.
  // Offset 0 is no error but an empty string.
  for (const Offset& o : {Offset{0, ZnSMBClient::kDone, ""}, Offset{0xFF, ZnSMBClient::kFailed, ""},
                          Offset{0x102, ZnSMBClient::kDone, "hello"}, Offset{0x108, ZnSMBClient::kDone, "tail"},
                          Offset{0x10C, ZnSMBClient::kFailed, ""}}) {
    ZnUniString text;
    EXPECT_EQ(c.client.DecodeStringOffset(text, block, o.offset, 0x100), o.result) << o.offset;
    if (o.result == ZnSMBClient::kDone) {
      EXPECT_EQ(text, ZnUniString(o.text)) << o.offset;
    }
  }
}

// A synchronous call that something else drags out of the loop ends with
// ErrInternal and leaves nothing outstanding behind.
TEST(SMBClientCore, SynchronousWaitLeftFromOutside) {
  FakeServer server;
  // The answer with tid 5 comes only after 600 ms, well after the loop is left at 200 ms, so the
  // request is still outstanding when the wait is broken off.
  server.Logon().Then([](Peer& p) {
    Message m;
    if (!p.ReadRequest(m)) return false;
    p.Quiet(600);
    if (!p.Send(fakeserver::kMessage, fakeserver::TreeConnectX(m, 5, "A:"))) return false;
    Message next;
    return p.ReadRequest(next) && p.Send(fakeserver::kMessage, fakeserver::TreeConnectX(next, 6, "A:"));
  });
  server.ExpectClose().Start();
  Client c;
  ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
  Exit leave(c.loop, 0);
  ZnTimeVal due;
  due.now();
  due = due + ZnTimeVal(0, 200000);
  // The synchronous TreeConnect below runs this same loop, so the timer fires inside its wait and
  // takes it out before any reply is there.
  c.loop.AddTimeoutEvent(due, &leave);
  ZnSMBCTreeObject tree = Share(server, "data");
  EXPECT_EQ(c.client.TreeConnect(tree, ZnUniString(), nullptr), ZnSMBClient::kFailed);
  EXPECT_EQ(c.client.Reason(), V::ErrInternal);
  EXPECT_EQ(c.client.OperationState(), V::StateSleeping);
  // Long enough for the reply sent at 600 ms to arrive while nothing is outstanding. It must be
  // dropped, so the next call gets tid 6 and not 5.
  RunFor(c.loop, 800);
  EXPECT_EQ(c.client.TreeConnect(tree, ZnUniString(), nullptr), ZnSMBClient::kDone) << Why(c.client);
  EXPECT_EQ(tree.tid, 6);
  c.client.Disconnect();
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
}

// The connection already up refuses a second OpenSession; a retry logs on
// again on the same connection; after Disconnect the IPC$ tree is made anew.
TEST(SMBClientCore, SessionLifecycle) {
  FakeServer server;
  // After the log-on the script expects a session setup that it refuses, then one that it grants
  // with uid 101, then a fresh connection to IPC$ with tid 2.
  server.Logon()
      .On(0x73, [](const Message& m) { return One(Reply(m).Error(2, 2).Build()); })
      .On(0x73, [](const Message& m) { return One(fakeserver::SessionSetup(m, 101, false)); })
      .On(0x75, [](const Message& m) { return One(fakeserver::TreeConnectX(m, 2, "IPC")); })
      .ExpectClose();
  server.Start();
  Client c;
  ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
  // Kept to show that a retry updates the same tree object in place: the pointer stays equal while
  // its tid goes from 1 to 2. It is not read after Disconnect, when IPCTree() is null.
  const ZnSMBCTreeObject* ipc = c.client.IPCTree();
  EXPECT_EQ(c.Open(server), ZnSMBClient::kFailed);
  EXPECT_EQ(c.client.Reason(), V::ErrConnected);
  // A refused log-on leaves the connection up, so the next retry can use it without a new
  // OpenSession.
  EXPECT_EQ(c.client.OpenSessionRetry(ZnUniString("other"), ZnUniString("wrong"), nullptr), ZnSMBClient::kFailed);
  EXPECT_EQ(c.client.Reason(), V::ErrSMB);
  EXPECT_EQ(c.client.OpenSessionRetry(ZnUniString("other"), ZnUniString("right"), nullptr), ZnSMBClient::kDone)
      << Why(c.client);
  EXPECT_EQ(c.client.Uid(), 101);
  EXPECT_EQ(c.client.IPCTree(), ipc);
  EXPECT_EQ(ipc->tid, 2);
  c.client.Disconnect();
  EXPECT_EQ(c.client.IPCTree(), nullptr);
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");

  FakeServer again;
  again.Logon().ExpectClose().Start();
  // The same client object opens a new session on another server after its Disconnect; tid 1 shows
  // that IPC$ was connected again.
  ASSERT_EQ(c.Open(again), ZnSMBClient::kDone) << Why(c.client);
  ASSERT_NE(c.client.IPCTree(), nullptr);
  EXPECT_EQ(c.client.IPCTree()->tid, 1);
  c.client.Disconnect();
  ASSERT_TRUE(again.Finish());
}

// The server's maximum buffer size: saturated when it does not fit 16 bits,
// refused when too small to carry a request.
TEST(SMBClientCore, MaximumBufferSizes) {
  // The size kept and the size used differ: 65536 does not fit 16 bits and is kept as 0xFFFF,
  // while at most 4096 is used here. 2048 is kept and used as it is, and 512 fails the opening
  // with ErrNegprot.
  struct Case {
    uint32_t announced;
    ZnSMBClient::Result result;
    uint16_t kept;
    uint16_t used;
  };
  for (const Case& k : {Case{65536, ZnSMBClient::kDone, 0xFFFF, 4096}, Case{2048, ZnSMBClient::kDone, 2048, 2048},
                        Case{512, ZnSMBClient::kFailed, 0, 0}}) {
    SCOPED_TRACE(k.announced);
    fakeserver::NegotiateReply reply;
    reply.maxBuffer = k.announced;
    FakeServer server;
    if (k.result == ZnSMBClient::kDone) {
      server.Logon(reply).ExpectClose();
    } else {
      // A refused size ends the opening right after negotiation, so the script answers 0x72 alone
      // and then waits for the close.
      server.Session()
          .On(0x72, [reply](const Message& m) { return One(fakeserver::Negotiate(m, reply)); })
          .ExpectClose();
    }
    server.Start();
    Client c;
    EXPECT_EQ(c.Open(server), k.result) << Why(c.client);
    if (k.result == ZnSMBClient::kDone) {
      EXPECT_EQ(c.client.MaxBufferSize(), k.kept);
      EXPECT_EQ(c.client.Maxbufsize(), k.used);
      EXPECT_EQ(c.client.MaxRawSize(), 0xFFFF);
    } else {
      EXPECT_EQ(c.client.Reason(), V::ErrNegprot);
    }
    c.client.Disconnect();
    ASSERT_TRUE(server.Finish());
    EXPECT_EQ(server.Failure(), "");
  }
}

}  // namespace

namespace {

// Builds the fixed part of a level 11 user record: the name area takes 22 bytes, three 32-bit
// values bring it to 34, where the privilege stands, and the rest ends at 86. That total is the
// count sent with the reply, so a field added here changes it there too.
Bytes UserInfo11(uint16_t privilege) {
  Bytes b = fakeserver::Ascii("alice", false);
  b.resize(22, 0);  // 21-byte name and a pad byte
  for (uint32_t v : {0x10u, 0x11u, 0x12u}) fakeserver::Put32(b, v);
  fakeserver::Put16(b, privilege);
  for (uint32_t v : {0u, 3600u, 0x13u, 0x14u, 1700000000u, 0u}) fakeserver::Put32(b, v);
  fakeserver::Put16(b, 2);
  fakeserver::Put16(b, 42);
  fakeserver::Put32(b, 0x15);
  fakeserver::Put16(b, 0);
  fakeserver::Put32(b, 0x16);
  fakeserver::Put32(b, 0xFFFFFFFF);
  fakeserver::Put16(b, 168);
  fakeserver::Put32(b, 0x17);
  fakeserver::Put16(b, 850);
  return b;
}

// Passthrough log-on: the privilege comes from the user-information call,
// and every failure of that call still ends in success.
TEST(SMBClientPassthru, PrivilegeFromTheUserInformation) {
  // The status and privilege feed the scripted user-information reply; a guest log-on never gets
  // that far, so both are zero and unused in its case.
  struct Case {
    const char* what;
    bool guest;
    uint16_t status;
    uint16_t privilege;
    uint32_t expected;
  };
  const Case cases[] = {
      {"guest log-on", true, 0, 0, V::PrivGuest},
      {"no such user", false, 2221, 0, V::PrivGuest},
      {"refused", false, 5, 0, V::PrivUser},
      {"administrator", false, 0, 2, V::PrivAdmin},
      {"privilege out of range", false, 0, 3, V::PrivGuest},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeServer server;
    server.Session().On(0x72,
                        [](const Message& m) { return One(fakeserver::Negotiate(m, fakeserver::NegotiateReply())); });
    server.On(0x73, [&k](const Message& m) { return One(fakeserver::SessionSetup(m, 100, k.guest)); });
    // A guest's privilege is settled by the session setup reply, so neither the IPC$ connection
    // nor the transaction is scripted for it.
    if (!k.guest) {
      server.On(0x75, [](const Message& m) { return One(fakeserver::TreeConnectX(m, 3, "IPC")); });
      server.On(0x25, [&k](const Message& m) {
        Bytes params;
        fakeserver::Put16(params, k.status);
        fakeserver::Put16(params, 0);
        // A refused call carries only the status and a zero word, with no record; the third word
        // announces the 86 bytes of UserInfo11.
        if (k.status == 0) fakeserver::Put16(params, 86);
        return One(fakeserver::Transaction(m, params, k.status == 0 ? UserInfo11(k.privilege) : Bytes()));
      });
    }
    server.ExpectClose().Start();
    Client c;
    c.client.NativeDomain(ZnUniString("CONF"));
    // Stops after negotiation, which gives the 8-byte challenge. The log-on itself waits for
    // PassthruSetup, called with the user's responses to it.
    ASSERT_EQ(c.client.PassthruConnect(server.Machine(), ZnUniString("CLIENT"), nullptr), ZnSMBClient::kDone)
        << Why(c.client);
    EXPECT_EQ(c.client.Challenge().data.Length(), 8u);
    ZnSMBCUserObject user;
    user.name = ZnUniString("alice");
    // Set beforehand to a value the cases do not expect, so that a PassthruSetup that left the
    // field alone would be noticed.
    user.privilege = 77;
    EXPECT_EQ(c.client.PassthruSetup(user, ZnByteBuffer("0123456789abcdefghijklmn", 24),
                                     ZnByteBuffer("ABCDEFGHIJKLMNOPQRSTUVWX", 24), nullptr),
              ZnSMBClient::kDone)
        << Why(c.client);
    EXPECT_EQ(user.privilege, k.expected);
    if (!k.guest) {
      EXPECT_EQ(c.client.Domain(), ZnUniString("CONF"));
      EXPECT_EQ(c.client.OEMDomain(), ZnUniString("WORKGROUP"));
      EXPECT_EQ(c.client.IPCTree()->tid, 3);
    }
    c.client.Disconnect();
    ASSERT_TRUE(server.Finish());
    EXPECT_EQ(server.Failure(), "");
    const std::vector<Message> sent = server.Requests();
    // Negotiation and session setup for a guest; the others add the IPC$ connection and the
    // transaction, which has to go out on the tid 3 just received.
    ASSERT_EQ(sent.size(), k.guest ? 2u : 4u);
    if (!k.guest) {
      EXPECT_EQ(sent[3].Tid(), 3);
    }
  }
}

// OpenSession through a retarget: one reconnection to the address given.
TEST(SMBClientPassthru, OpenSessionFollowsARetarget) {
  FakeServer second;
  // Started first because its port number goes into the retarget answer of the other server.
  second.Logon().ExpectClose().Start();
  FakeServer first;
  const uint16_t port = second.Port();
  first.Then([port](Peer& p) {
    uint8_t type = 0;
    Bytes body;
    if (!p.Accept() || !p.Read(type, body)) return false;
    // The body is four address bytes and the port with its high byte first: port 8080, or 0x1F90,
    // would be sent as 31 and 144.
    return p.Send(fakeserver::kRetarget, {127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}) &&
           p.WaitClosed();
  });
  first.Start();
  Client c;
  ASSERT_EQ(c.Open(first), ZnSMBClient::kDone) << Why(c.client);
  EXPECT_EQ(c.client.IPCTree()->tid, 1);
  c.client.Disconnect();
  ASSERT_TRUE(first.Finish());
  ASSERT_TRUE(second.Finish());
  EXPECT_EQ(second.Failure(), "");
}

}  // namespace

namespace {

// The callback of an operation that lost its connection may open a new
// session on the same client at once.
class Reconnect : public ZnCallback<ZnSMBClient::Result> {
 public:
  Reconnect(ZnEventLoop& loop, ZnSMBClient& client, FakeServer& next) : loop_(loop), client_(client), next_(next) {}
  // Called twice: first with the failure of the lost operation, where it opens the new session
  // with itself as the callback, then with that session's result. It stays in the loop while the
  // opening is pending, and leaves at once if the opening could not start.
  void Dispatch(ZnSMBClient::Result result) override {
    results.push_back(result);
    if (results.size() == 1) {
      client_.Disconnect();
      opened = client_.OpenSession(next_.Machine(), ZnUniString("CLIENT"), ZnUniString("u"), ZnUniString("p"), this);
      if (opened == ZnSMBClient::kPending) return;
    }
    loop_.ExitEventLoop(0);
  }
  std::vector<ZnSMBClient::Result> results;
  ZnSMBClient::Result opened = ZnSMBClient::kFailed;

 private:
  ZnEventLoop& loop_;
  ZnSMBClient& client_;
  FakeServer& next_;
};

TEST(SMBClientChaining, NewSessionFromTheCallbackOfALostOne) {
  FakeServer first;
  first.Logon().Then([](Peer& p) {
    Message m;
    // The request is read before the close, so the connection drops while the operation is under
    // way.
    return p.ReadRequest(m) && (p.Close(), false);
  });
  first.Start();
  FakeServer second;
  second.Logon().ExpectClose().Start();
  Client c;
  ASSERT_EQ(c.Open(first), ZnSMBClient::kDone) << Why(c.client);
  Reconnect reconnect(c.loop, c.client, second);
  ZnSMBCTreeObject tree = Share(first, "data");
  ASSERT_EQ(c.client.TreeConnect(tree, ZnUniString(), &reconnect), ZnSMBClient::kPending);
  ASSERT_EQ(RunFor(c.loop, 4000), 0);
  EXPECT_EQ(reconnect.opened, ZnSMBClient::kPending);
  EXPECT_EQ(reconnect.results, (std::vector<ZnSMBClient::Result>{ZnSMBClient::kFailed, ZnSMBClient::kDone}));
  EXPECT_EQ(c.client.State(), ZnNBTSession::NBTEstablished);
  c.client.Disconnect();
  ASSERT_TRUE(first.Finish());
  ASSERT_TRUE(second.Finish());
  EXPECT_EQ(second.Failure(), "");
}

}  // namespace

namespace {

// With the core dialect the log-on still comes first; IPC$ and further shares
// are then connected with TREE_CONNECT, the service asked for kept.
TEST(SMBClientChaining, CoreDialectLogsOnThenUsesTreeConnect) {
  fakeserver::NegotiateReply core;
  core.dialect = 0;
  FakeServer server;
  // The TREE_CONNECT reply has two words, a buffer size of 4096 and the tid 4. It names no
  // service, so the one set in the tree by the caller has to survive.
  server.Logon(core).On(0x70, [](const Message& m) { return One(Reply(m).Words({4096, 4}).Build()); });
  server.ExpectClose().Start();
  Client c;
  c.client.AllowClearText(true);
  ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
  EXPECT_EQ(c.client.Dialect(), V::DialectCORE);
  EXPECT_EQ(c.client.Uid(), 100);
  ZnSMBCTreeObject tree = Share(server, "data");
  tree.service = V::ServiceDisk;
  ASSERT_EQ(c.client.TreeConnect(tree, ZnUniString("pw"), nullptr), ZnSMBClient::kDone) << Why(c.client);
  EXPECT_EQ(tree.tid, 4);
  EXPECT_EQ(tree.service, static_cast<uint32_t>(V::ServiceDisk));
  c.client.Disconnect();
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
  const std::vector<Message> sent = server.Requests();
  // Negotiation, session setup, IPC$ and the share; the last still carries the uid from the
  // log-on.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].Uid(), 100);
}

}  // namespace

namespace {

// Disconnect while an operation runs ends it at once, once.
TEST(SMBClientChaining, DisconnectEndsTheRunningOperation) {
  FakeServer server;
  server.Logon().Then([](Peer& p) {
    Message m;
    return p.ReadRequest(m) && p.WaitClosed();
  });
  server.Start();
  Client c;
  ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
  Told told(c.loop);
  ZnSMBCTreeObject tree = Share(server, "data");
  ASSERT_EQ(c.client.TreeConnect(tree, ZnUniString(), &told), ZnSMBClient::kPending);
  c.client.Disconnect();
  // Checked before the loop runs again: the callback is told from within Disconnect itself. The
  // short run further down shows that no second call follows.
  EXPECT_EQ(told.results, (std::vector<ZnSMBClient::Result>{ZnSMBClient::kFailed}));
  EXPECT_EQ(c.client.Reason(), V::ErrDisconnect);
  EXPECT_EQ(c.client.State(), ZnNBTSession::NBTIdle);
  EXPECT_EQ(c.client.IPCTree(), nullptr);
  RunFor(c.loop, 100);
  EXPECT_EQ(told.results.size(), 1u);
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
}

}  // namespace

namespace {

// A peer that never answers the session request: after the 10-second connect
// time-out the operation ends once with ErrTimedOut; the disconnection that
// follows changes nothing but is still reported to AsynchronousEvent.
TEST(SMBClientChaining, SilentSessionPeerTimesOutOnce) {
  FakeServer server(15000);
  server.Then([](Peer& p) {
    uint8_t type = 0;
    Bytes body;
    return p.Accept() && p.Read(type, body) && p.WaitClosed();
  });
  server.Start();
  Client c;
  Told told(c.loop);
  ASSERT_EQ(c.Open(server, &told), ZnSMBClient::kPending);
  // Leaves three seconds beyond the connect time-out; a return of 0 means that Told ended the
  // wait.
  ASSERT_EQ(RunFor(c.loop, 13000), 0);
  RunFor(c.loop, 100);
  EXPECT_EQ(told.results, (std::vector<ZnSMBClient::Result>{ZnSMBClient::kFailed}));
  EXPECT_EQ(c.client.Reason(), V::ErrTimedOut);
  EXPECT_EQ(c.client.events, (std::vector<ZnSMBClient::Result>{ZnSMBClient::kFailed}));
  // Unlike a reply time-out, which keeps the connection, a time-out while connecting leaves the
  // session idle.
  EXPECT_EQ(c.client.State(), ZnNBTSession::NBTIdle);
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
}

}  // namespace

namespace {

// The reply time-out counts from the request outstanding, not from an
// earlier one: a time-out armed by the log-on must not end a later request
// early.
TEST(SMBClientChaining, TimeOutCountsFromTheLastRequest) {
  FakeServer server;
  server.Logon().Then([](Peer& p) {
    Message m;
    return p.ReadRequest(m) && p.WaitClosed();
  });
  server.Start();
  Client c;
  // Set before the opening, so that the log-on's own requests arm one-second time-outs.
  c.client.TimeoutDelay(1);
  ASSERT_EQ(c.Open(server), ZnSMBClient::kDone) << Why(c.client);
  // With 600 ms gone, a time-out left over from the log-on would end the next request after about
  // 400 ms instead of a full second.
  RunFor(c.loop, 600);
  ZnTimeVal start;
  start.now();
  ZnSMBCTreeObject tree = Share(server, "data");
  EXPECT_EQ(c.client.TreeConnect(tree, ZnUniString(), nullptr), ZnSMBClient::kFailed);
  ZnTimeVal end;
  end.now();
  EXPECT_EQ(c.client.Reason(), V::ErrTimedOut);
  const ZnTimeVal waited = end - start;
  // The wait in milliseconds, with 50 ms of slack below the one-second delay; 1 second and 2000
  // microseconds count as 1002.
  EXPECT_GE(waited.Seconds() * 1000 + waited.Micro() / 1000, 950u);
  c.client.Disconnect();
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
}

}  // namespace
