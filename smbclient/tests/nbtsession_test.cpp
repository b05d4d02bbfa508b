// The calling side of the NetBIOS session against a scripted peer.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "smbclient/ZnNBTSession.h"
#include "smbclient/tests/fakeserver.h"
#include "system/ZnEventLoop.h"

namespace {

using fakeserver::Bytes;
using fakeserver::FakeServer;
using fakeserver::Peer;

// Drives a client session against scripted servers and checks the events, states and bytes that
// result. Each test scripts and starts a server, places a call through Fixture and then runs the
// event loop, which Owner leaves when an event of interest arrives. Owner keeps a list of the
// events with the state at that moment, and the tests compare it with what they expect. RunLoop
// adds a time limit, so a session that stays silent fails the test instead of hanging it. What the
// peer's script recorded is checked after the server has finished.
struct Seen {
  int event;
  int state;  // the session state while the owner ran
};

// Records the session's events and leaves the loop on the ones asked for.
class Owner : public ZnCallback<ZnNBTSession::cbdispatch> {
 public:
  explicit Owner(ZnEventLoop& loop) : loop_(loop) {}
  void Dispatch(ZnNBTSession::cbdispatch event) override {
    // The entry is made before onEvent runs, because that handler may disconnect and so change the
    // state.
    seen.push_back({event, session->State()});
    if (onEvent) onEvent(event);
    // Events other than a message end the loop in any case; a message ends it only while
    // stopOnMessage is set.
    if (event != ZnNBTSession::NBTEventMessage || stopOnMessage) loop_.ExitEventLoop(0);
  }

  // Dispatch uses this without a check, so it must be set before the loop runs; Fixture does so in
  // its constructor.
  ZnNBTSession* session = nullptr;
  std::vector<Seen> seen;
  std::function<void(int)> onEvent;
  bool stopOnMessage = true;

 private:
  ZnEventLoop& loop_;
};

class Guard : public ZnCallback<ZnEvent::cbdispatch> {
 public:
  explicit Guard(ZnEventLoop& loop) : loop_(loop) {}
  void Dispatch(ZnEvent::cbdispatch event) override {
    // The value 99 differs from the 0 that Owner leaves with, so the tests can tell a timeout from
    // an event.
    if (event == ZnEvent::Happened) loop_.ExitEventLoop(99);
  }

 private:
  ZnEventLoop& loop_;
};

// Runs the loop until the owner leaves it; 99 when 5 seconds pass first.
int RunLoop(ZnEventLoop& loop) {
  Guard guard(loop);
  ZnTimeVal due;
  due.now();
  // The timeout is a point in time, not a duration, hence the current time plus five seconds.
  due = due + ZnTimeVal(5, 0);
  loop.AddTimeoutEvent(due, &guard);
  const int value = loop.EnterEventLoop();
  // The guard lives on this stack frame, so the loop must let go of it before the function
  // returns. The event is named by the same time and callback it was added with, so due must not
  // change in between.
  loop.RemoveTimeoutEvent(due, &guard);
  return value;
}

struct Fixture {
  // Owner and session need each other: the session takes the owner's address when it is built, and
  // the owner gets the session's afterwards.
  Fixture() : owner(loop), session(&loop, &owner) { owner.session = &session; }

  // Returns 0 when binding fails, otherwise what Connect returns; the tests go on only if that is
  // 1.
  int Call(FakeServer& server) {
    ZnMachine me(ZnUniString("CLIENT"), ZnMachine::kWorkstation);
    ZnInetAddr any;
    me.Name(any);
    if (session.Bind(me) != 1) return 0;
    return session.Connect(server.Machine());
  }

  // The order of these members matters. The session is declared last, so it is destroyed first,
  // while the loop and the owner it points to still exist.
  ZnEventLoop loop{nullptr};
  Owner owner;
  ZnNBTSession session;
};

TEST(NBTSessionClient, SessionRequestNamesBothEndsAndEstablishes) {
  FakeServer server;
  server.Session().Then([](Peer& p) { return p.Quiet(200); });
  server.Start();
  Fixture f;
  ASSERT_EQ(f.Call(server), 1);
  // Connect only queues the call; the state moves on once the loop runs.
  EXPECT_EQ(f.session.State(), ZnNBTSession::NBTCallQueued);
  ASSERT_EQ(RunLoop(f.loop), 0);
  ASSERT_EQ(f.owner.seen.size(), 1u);
  EXPECT_EQ(f.owner.seen[0].event, ZnNBTSession::NBTEventEstablished);
  EXPECT_EQ(f.session.State(), ZnNBTSession::NBTEstablished);
  f.session.Disconnect();
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");

  const std::vector<Bytes> requests = server.SessionRequests();
  ASSERT_EQ(requests.size(), 1u);
  const Bytes& body = requests[0];
  // Each name takes 34 bytes, a length of 32, 32 letters and a closing zero, so two names make 68.
  ASSERT_EQ(body.size(), 68u);
  // Called "FAKESRV" type 0x20, then calling "CLIENT" type 0, first-level
  // encoded: 'F' is 0x46, letters 'E' 'G'; a blank is "CA".
  EXPECT_EQ(body[0], 32);
  EXPECT_EQ(body[1], 'E');
  EXPECT_EQ(body[2], 'G');
  // Each character becomes two letters, 'A' plus the high and then the low half of its code. Bytes
  // 29 and 30 are the fifteenth character, a padding blank (0x20, "CA"), and bytes 31 and 32 are
  // the type 0x20, which looks the same.
  EXPECT_EQ(body[29], 'C');
  EXPECT_EQ(body[30], 'A');
  EXPECT_EQ(body[31], 'C');
  EXPECT_EQ(body[32], 'A');
  EXPECT_EQ(body[33], 0);
  EXPECT_EQ(body[34], 32);
  EXPECT_EQ(body[35], 'E');
  // 'C' is 0x43, so its halves 4 and 3 give 'E' and 'D'. The type 0 at the end of this name gives
  // "AA" in bytes 65 and 66.
  EXPECT_EQ(body[36], 'D');
  EXPECT_EQ(body[65], 'A');
  EXPECT_EQ(body[66], 'A');
  EXPECT_EQ(body[67], 0);
}

// Messages of the largest sizes cross intact; one byte more is refused and
// nothing is queued. What the peer sends that does not fit the state is
// dropped; an empty message arrives as one.
TEST(NBTSessionClient, MessagesOfEverySizeAndStrayPackets) {
  std::vector<size_t> received;
  FakeServer server;
  server.Session().Then([&received](Peer& p) {
    for (int i = 0; i < 3; ++i) {
      uint8_t type = 0;
      Bytes body;
      if (!p.Read(type, body) || type != 0) {
        p.failure = "message missing";
        return false;
      }
      received.push_back(body.size());
    }
    // The keepalive, the positive response and the retarget have no meaning once the session is
    // established. The empty message comes last, so the event it raises shows that the three
    // before it were passed over.
    return p.Send(fakeserver::kKeepalive, {}) && p.Send(fakeserver::kPositive, {}) &&
           p.Send(fakeserver::kRetarget, {127, 0, 0, 1, 0, 1}) && p.Send(fakeserver::kMessage, {}) && p.WaitClosed();
  });
  server.Start();
  Fixture f;
  ASSERT_EQ(f.Call(server), 1);
  ASSERT_EQ(RunLoop(f.loop), 0);
  ASSERT_EQ(f.session.State(), ZnNBTSession::NBTEstablished);

  // The length field has 17 bits, so 131071 is the most it can hold and 131072 must be refused.
  EXPECT_EQ(f.session.WriteMessage(ZnByteBuffer(std::vector<uint8_t>(131072).data(), 131072)), 0);
  EXPECT_EQ(f.session.WriteQueueLength(), 0u);
  // 65536 is the first size that needs the seventeenth bit, with the lower sixteen all zero;
  // 131071 has all seventeen set.
  for (uint32_t n : {0u, 65536u, 131071u}) {
    std::vector<uint8_t> bytes(n, static_cast<uint8_t>(n));
    EXPECT_NE(f.session.WriteMessage(ZnByteBuffer(bytes.data(), n)), 0);
  }
  EXPECT_EQ(f.session.ReadQueueLength(), 0u);
  ASSERT_EQ(RunLoop(f.loop), 0);
  // One event for the established session and one for the message; a stray packet that was
  // reported would add a third.
  ASSERT_EQ(f.owner.seen.size(), 2u);
  EXPECT_EQ(f.owner.seen[1].event, ZnNBTSession::NBTEventMessage);
  EXPECT_EQ(f.session.State(), ZnNBTSession::NBTEstablished);
  // The queue counts messages, not bytes, so an empty one still makes it 1 and has to be read to
  // bring it back to 0.
  EXPECT_EQ(f.session.ReadQueueLength(), 1u);
  EXPECT_EQ(f.session.ReadMessage().Length(), 0u);
  EXPECT_EQ(f.session.ReadQueueLength(), 0u);
  f.session.Disconnect();
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
  EXPECT_EQ(received, (std::vector<size_t>{0, 65536, 131071}));
}

// The answers that end a call before it is established: the owner is told
// once, and sees the state the session had.
TEST(NBTSessionClient, RefusedOrDroppedCallsEndWithOneEvent) {
  struct Case {
    const char* what;
    std::function<bool(Peer&)> answer;
    int stateSeen;
  };
  // In each case the request has gone out and no positive answer has come, hence the same expected
  // state. The short retarget holds four address bytes but lacks the two for the port.
  const Case cases[] = {
      {"negative response", [](Peer& p) { return p.Send(fakeserver::kNegative, {0x82}); }, ZnNBTSession::NBTCallSent},
      {"closed unanswered", [](Peer& p) { return p.Close(), true; }, ZnNBTSession::NBTCallSent},
      {"retarget under 6 bytes",
       [](Peer& p) {
         return p.Send(fakeserver::kRetarget, {127, 0, 0, 1});
       },
       ZnNBTSession::NBTCallSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    // Session() is left out because it would answer the request itself; this script accepts and
    // reads the request, then gives the answer of the case.
    server.Then([&c](Peer& p) {
      uint8_t type = 0;
      Bytes body;
      if (!p.Accept() || !p.Read(type, body)) return false;
      return c.answer(p);
    });
    server.Start();
    Fixture f;
    ASSERT_EQ(f.Call(server), 1);
    ASSERT_EQ(RunLoop(f.loop), 0);
    ASSERT_EQ(f.owner.seen.size(), 1u);
    EXPECT_EQ(f.owner.seen[0].event, ZnNBTSession::NBTEventDisconnected);
    // The owner runs before the session is reset, so the event is recorded with the old state
    // while the check below finds it idle.
    EXPECT_EQ(f.owner.seen[0].state, c.stateSeen);
    EXPECT_EQ(f.session.State(), ZnNBTSession::NBTIdle);
    EXPECT_EQ(f.session.FileDescriptor(), -1);
    ASSERT_TRUE(server.Finish());
  }
}

// A retarget is followed once, to the address and port it names, with the
// same names; a second one ends the session.
TEST(NBTSessionClient, RetargetIsFollowedOnce) {
  for (bool secondRetarget : {false, true}) {
    SCOPED_TRACE(secondRetarget ? "second retarget" : "positive after retarget");
    // The second server is started before the first is scripted, because the retarget has to carry
    // its port.
    FakeServer second;
    second.Then([secondRetarget](Peer& p) {
      uint8_t type = 0;
      Bytes body;
      if (!p.Accept() || !p.Read(type, body)) return false;
      // The script reads the request itself, so it must also record it for the comparison at the
      // end of the test.
      p.sessionRequests.push_back(body);
      if (secondRetarget) return p.Send(fakeserver::kRetarget, {127, 0, 0, 1, 0, 9}) && p.WaitClosed();
      return p.Send(fakeserver::kPositive, {}) && p.WaitClosed();
    });
    second.Start();
    FakeServer first;
    const uint16_t port = second.Port();
    first.Then([port](Peer& p) {
      uint8_t type = 0;
      Bytes body;
      if (!p.Accept() || !p.Read(type, body)) return false;
      p.sessionRequests.push_back(body);
      // The body is the four address bytes and the port, high byte first: port 5000 is 0x1388 and
      // goes out as 0x13, 0x88.
      return p.Send(fakeserver::kRetarget,
                    {127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}) &&
             p.WaitClosed();
    });
    first.Start();

    Fixture f;
    ASSERT_EQ(f.Call(first), 1);
    ASSERT_EQ(RunLoop(f.loop), 0);
    // Following a retarget raises no event of its own, so the owner hears one event although two
    // connections were made.
    ASSERT_EQ(f.owner.seen.size(), 1u);
    if (secondRetarget) {
      EXPECT_EQ(f.owner.seen[0].event, ZnNBTSession::NBTEventDisconnected);
      EXPECT_EQ(f.owner.seen[0].state, ZnNBTSession::NBTRecallSent);
      EXPECT_EQ(f.session.State(), ZnNBTSession::NBTIdle);
    } else {
      EXPECT_EQ(f.owner.seen[0].event, ZnNBTSession::NBTEventEstablished);
      EXPECT_EQ(f.session.State(), ZnNBTSession::NBTEstablished);
    }
    f.session.Disconnect();
    ASSERT_TRUE(first.Finish());
    ASSERT_TRUE(second.Finish());
    EXPECT_EQ(first.Failure(), "");
    EXPECT_EQ(second.Failure(), "");
    ASSERT_EQ(first.SessionRequests().size(), 1u);
    ASSERT_EQ(second.SessionRequests().size(), 1u);
    // Equal bodies show that the second request carried the same called and calling names as the
    // first.
    EXPECT_EQ(first.SessionRequests()[0], second.SessionRequests()[0]);
  }
}

}  // namespace

namespace {

// Keepalives go out at the interval set, empty, whatever else flows.
TEST(NBTSessionClient, KeepalivesAtTheIntervalSet) {
  int keepalives = 0;
  FakeServer server;
  server.Session().Then([&keepalives](Peer& p) {
    for (int i = 0; i < 2; ++i) {
      uint8_t type = 0;
      Bytes body;
      if (!p.Read(type, body) || type != fakeserver::kKeepalive || !body.empty()) {
        p.failure = "no keepalive";
        return false;
      }
      ++keepalives;
    }
    return p.Send(fakeserver::kMessage, {1}) && p.WaitClosed();
  });
  server.Start();
  Fixture f;
  // The interval is a tenth of a second, so two keepalives fit easily into the five seconds that
  // RunLoop allows.
  f.session.KeepAliveInterval(ZnTimeVal(0, 100000));
  ASSERT_EQ(f.Call(server), 1);
  ASSERT_EQ(RunLoop(f.loop), 0);
  // The first run ends when the session is established, this one on the message, which the peer
  // sends only after it has read two keepalives.
  ASSERT_EQ(RunLoop(f.loop), 0);
  EXPECT_EQ(f.owner.seen.back().event, ZnNBTSession::NBTEventMessage);
  f.session.Disconnect();
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
  EXPECT_EQ(keepalives, 2);
}

}  // namespace

// Packets that share a segment, and one split across segments and larger
// than the receive buffer starts out, arrive whole and in order; an owner
// that disconnects on a packet hears nothing of the ones buffered behind it.
TEST(NBTSessionClient, PacketsSharingAndSpanningSegments) {
  // The header is the type, the top bit of the length in a byte of its own, then the lower sixteen
  // bits, high byte first: 131071 is 0x1FFFF and becomes 1, 0xFF, 0xFF.
  auto packet = [](uint8_t type, size_t length, uint8_t fill) {
    Bytes b = {type, static_cast<uint8_t>((length >> 16) & 1), static_cast<uint8_t>(length >> 8),
               static_cast<uint8_t>(length)};
    b.insert(b.end(), length, fill);
    return b;
  };
  Bytes together = packet(fakeserver::kKeepalive, 0, 0);
  for (const Bytes& more : {packet(fakeserver::kMessage, 3, 1), packet(fakeserver::kMessage, 0, 0),
                            packet(fakeserver::kMessage, 131071, 2)}) {
    together.insert(together.end(), more.begin(), more.end());
  }
  const Bytes last = packet(fakeserver::kMessage, 5, 3);
  // The packets are 4, 7, 4 and 131075 bytes long, 131090 in all, so the cut falls at 61090. The
  // first part holds the three small packets and the first 61075 bytes of the large one.
  const size_t cut = together.size() - 70000;
  FakeServer server;
  server.Session().Then([&](Peer& p) {
    // The pauses keep the pieces apart, so the session meets an incomplete packet. The packet in
    // last is split after two bytes, in the middle of its header. The packets of 7 and 9 bytes
    // follow at once, so the second may already be buffered when the first is handled.
    return p.SendRaw(Bytes(together.begin(), together.begin() + static_cast<long>(cut))) && p.Quiet(50) &&
           p.SendRaw(Bytes(together.begin() + static_cast<long>(cut), together.end())) && p.Quiet(50) &&
           p.SendRaw(Bytes(last.begin(), last.begin() + 2)) && p.Quiet(50) &&
           p.SendRaw(Bytes(last.begin() + 2, last.end())) && p.SendRaw(packet(fakeserver::kMessage, 7, 4)) &&
           p.SendRaw(packet(fakeserver::kMessage, 9, 5)) && p.WaitClosed();
  });
  server.Start();
  Fixture f;
  // Messages must not end the loop here, as several are expected in one run.
  f.owner.stopOnMessage = false;
  std::vector<std::pair<uint32_t, int>> got;
  f.owner.onEvent = [&f, &got](int event) {
    if (event != ZnNBTSession::NBTEventMessage) return;
    const ZnByteBuffer body = f.session.ReadMessage();
    // Length and last byte identify each packet; an empty body has no last byte and is noted as
    // -1.
    got.emplace_back(body.Length(), body.Length() != 0 ? body.Data()[body.Length() - 1] : -1);
    if (body.Length() != 7) return;
    // The handler disconnects while the session is still delivering, then leaves the loop itself
    // because stopOnMessage is off.
    f.session.Disconnect();
    f.loop.ExitEventLoop(0);
  };
  ASSERT_EQ(f.Call(server), 1);
  ASSERT_EQ(RunLoop(f.loop), 0);  // established
  ASSERT_EQ(RunLoop(f.loop), 0);  // the disconnection
  ASSERT_TRUE(server.Finish());
  EXPECT_EQ(server.Failure(), "");
  // The keepalive at the front leaves no entry, and neither may the 9-byte packet sent after the
  // one that caused the disconnection.
  const std::vector<std::pair<uint32_t, int>> expected = {{3, 1}, {0, -1}, {131071, 2}, {5, 3}, {7, 4}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(f.session.State(), ZnNBTSession::NBTIdle);
}
