// The name-service transactions on a fake clock: ids, matching of answers,
// deadlines, and the asker's side.
#include <gtest/gtest.h>

#include <vector>

#include "netbios/ZnNBTNSManager.h"
#include "netbios/tests/nbtns_fake_loop.h"
#include "system/ZnInterface.h"

namespace nbtns_manager_test {
namespace {

using nbtns_fake_loop::FakeLoop;

// What a dispatch saw, copied at that moment so that the checks need not follow the callback's
// data pointer later.
struct Outcome {
  bool ok;
  uint16_t id;
  uint32_t sender;
};

// Records every dispatch; optionally cancels its transaction from inside.
class Recorder : public ZnNBTNSCallback {
 public:
  Recorder() : ZnNBTNSCallback(nullptr) {}
  void Dispatch(bool ok) override {
    // Without a datagram the id and sender are recorded as 0.
    seen.push_back({ok, data ? data->transactionId : uint16_t{0}, data ? data->sender.AsUint32() : 0u});
    if (cancelInside != nullptr) cancelInside->Cancel(cancelId);
  }
  std::vector<Outcome> seen;
  ZnNBTNSManager* cancelInside = nullptr;
  uint16_t cancelId = 0;
};

ZnInetAddr Addr(unsigned char a, unsigned char b, unsigned char c, unsigned char d) { return ZnInetAddr(a, b, c, d); }

// Sets just the header fields that matching looks at; there are no records, so these tests cover
// the manager and not the reading of answers.
ZnNBTNSDatagram Answer(uint16_t id, uint8_t opcode, bool response = true, bool broadcast = false) {
  ZnNBTNSDatagram p;
  p.trn_id(id);
  p.response(response ? 1 : 0);
  p.opcode(opcode);
  p.b(broadcast ? 1 : 0);
  return p;
}

class NbtnsManager : public ::testing::Test {
 protected:
  // A deadline is an absolute time on the fake clock: 1500 ms becomes now plus 1 s and 500000 us.
  ZnTimeVal In(uint32_t ms) const { return loop.now + ZnTimeVal(ms / 1000, (ms % 1000) * 1000); }

  // Must be declared before the manager, whose destructor still disarms timeouts on it. The
  // recorder is destroyed before the manager, so a dispatch from that destructor would reach a
  // dead object.
  FakeLoop loop;
  ZnNBTNSManager manager{loop};
  Recorder recorder;
  ZnNetworkInterface eth0{ZnUniString("eth0"), Addr(10, 1, 0, 5), Addr(10, 1, 255, 255), Addr(255, 255, 0, 0), 0};
  ZnNBTNSPeer wins{Addr(10, 9, 9, 9), false};
  ZnNBTNSPeer subnet{Addr(10, 1, 255, 255), true};
};

TEST_F(NbtnsManager, IdsStartAt1001AndWrapAfter65535) {
  uint16_t id = 0;
  ASSERT_EQ(manager.Outgoing(&recorder, In(1000), id, 0, true, wins), 1);
  EXPECT_EQ(id, 1001);
  // Set by hand to reach the 16-bit wrap: the next ids are 65535 and then 0, which is an ordinary
  // id.
  manager.lastId = 65534;
  ASSERT_EQ(manager.Outgoing(&recorder, In(1000), id, 0, true, wins), 1);
  EXPECT_EQ(id, 65535);
  ASSERT_EQ(manager.Outgoing(&recorder, In(1000), id, 0, true, wins), 1);
  EXPECT_EQ(id, 0);
  // Ids still open are skipped.
  manager.lastId = 1000;
  // The next candidate, 1001, is still open from the first call, so 1002 is handed out. Open are
  // then 1001, 65535, 0 and 1002, each with its own timeout.
  ASSERT_EQ(manager.Outgoing(&recorder, In(1000), id, 0, true, wins), 1);
  EXPECT_EQ(id, 1002);
  EXPECT_EQ(manager.Open(), 4u);
  EXPECT_EQ(loop.Timers(), 4u);
}

TEST_F(NbtnsManager, NoIdWhenEveryIdIsOpen) {
  // Entries without a request stand in for 65536 open transactions.
  for (uint32_t i = 0; i < 65536; ++i) {
    auto* entry = new ZnNBTNSManager::Request;
    entry->id = static_cast<uint16_t>(i);
    manager.requests.Insert(entry);
  }
  uint16_t id = 7;
  // The search for a free id must stop after one full turn. A failure leaves the caller's id as it
  // was and arms no deadline.
  EXPECT_EQ(manager.Outgoing(&recorder, In(1000), id, 0, true, wins), 0);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(loop.Timers(), 0u);
}

TEST_F(NbtnsManager, OnlyMatchingResponsesFromThePeerAnswer) {
  uint16_t id = 0;
  ASSERT_EQ(manager.Outgoing(&recorder, In(1000), id, ZnNBTNSDatagram::kRegistration, true, wins), 1);
  // Each case departs from the accepted answer further down in one respect, so a case that matches
  // names the check that was lost.
  struct Case {
    const char* what;
    ZnNBTNSDatagram packet;
    ZnInetAddr sender;
  } cases[] = {
      {"request, not response", Answer(id, 5, false), wins.address},
      {"B flag set", Answer(id, 5, true, true), wins.address},
      {"other opcode", Answer(id, 0), wins.address},
      {"other id", Answer(static_cast<uint16_t>(id + 1), 5), wins.address},
      {"sender not asked", Answer(id, 5), Addr(10, 9, 9, 8)},
  };
  for (Case& c : cases) EXPECT_EQ(manager.IncomingNS(c.packet, c.sender, eth0), 0) << c.what;
  EXPECT_TRUE(recorder.seen.empty());
  EXPECT_EQ(manager.Open(), 1u);

  ZnNBTNSDatagram good = Answer(id, 5);
  ZnInetAddr from = wins.address;
  // The peer was given without a port, so senders are compared by address alone.
  from.Port(137);
  EXPECT_EQ(manager.IncomingNS(good, from, eth0), 1);
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_TRUE(recorder.seen[0].ok);
  EXPECT_EQ(recorder.seen[0].id, id);
  // Closed at its first answer, deadline disarmed; a second answer is not matched.
  EXPECT_EQ(manager.Open(), 0u);
  EXPECT_EQ(loop.Timers(), 0u);
  EXPECT_EQ(manager.IncomingNS(good, from, eth0), 0);
}

TEST_F(NbtnsManager, BroadcastCollectsFromItsSubnetUntilTheDeadline) {
  uint16_t id = 0;
  // Passing false keeps the transaction open after an answer; only the deadline or a cancel closes
  // it.
  ASSERT_EQ(manager.Outgoing(&recorder, In(2000), id, 0, false, subnet), 1);
  ZnNBTNSDatagram answer = Answer(id, 0);
  EXPECT_EQ(manager.IncomingNS(answer, Addr(10, 1, 3, 4), eth0), 1);
  EXPECT_EQ(manager.IncomingNS(answer, Addr(10, 1, 7, 8), eth0), 1);
  EXPECT_EQ(manager.IncomingNS(answer, Addr(10, 2, 0, 1), eth0), 0) << "off the queried subnet";
  ZnNetworkInterface other{ZnUniString("eth1"), Addr(10, 2, 0, 5), Addr(10, 2, 255, 255), Addr(255, 255, 0, 0), 0};
  EXPECT_EQ(manager.IncomingNS(answer, Addr(10, 2, 0, 1), other), 0) << "heard on another subnet";
  EXPECT_EQ(manager.Open(), 1u);
  // One millisecond short of the deadline, to pin the exact edge. The closing dispatch reports
  // false even though two answers came, so it means the end of collecting and the asker must
  // remember what it got.
  loop.AdvanceMs(1999);
  EXPECT_EQ(recorder.seen.size(), 2u);
  loop.AdvanceMs(1);
  ASSERT_EQ(recorder.seen.size(), 3u);
  EXPECT_FALSE(recorder.seen[2].ok);
  EXPECT_EQ(manager.Open(), 0u);
  EXPECT_EQ(loop.Timers(), 0u);
}

TEST_F(NbtnsManager, DeadlinesPostponeAndCancel) {
  uint16_t a = 0;
  uint16_t b = 0;
  ASSERT_EQ(manager.Outgoing(&recorder, In(500), a, 0, true, wins), 1);
  ASSERT_EQ(manager.Outgoing(&recorder, In(500), b, 0, true, wins), 1);
  // Both deadlines were 500 ms, so a postponement that did not take effect would fire within the
  // 2999 ms below. A cancelled transaction is never dispatched, and its id is unknown from then
  // on.
  EXPECT_EQ(manager.Postpone(a, In(3000)), 1);
  EXPECT_EQ(manager.Cancel(b), 1);
  EXPECT_EQ(manager.Cancel(b), 0);
  EXPECT_EQ(manager.Postpone(b, In(3000)), 0);
  EXPECT_EQ(loop.Timers(), 1u);
  loop.AdvanceMs(2999);
  EXPECT_TRUE(recorder.seen.empty());
  loop.AdvanceMs(1);
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_FALSE(recorder.seen[0].ok);
  EXPECT_EQ(manager.Open(), 0u);
}

TEST_F(NbtnsManager, AskerMayCancelInsideItsCallback) {
  uint16_t id = 0;
  ASSERT_EQ(manager.Outgoing(&recorder, In(500), id, 0, false, wins), 1);
  // The request disappears while the manager is still delivering to it, first from an incoming
  // answer and then from the deadline. After a dispatch the manager must not touch the request
  // without finding it again.
  recorder.cancelInside = &manager;
  recorder.cancelId = id;
  ZnNBTNSDatagram answer = Answer(id, 0);
  EXPECT_EQ(manager.IncomingNS(answer, wins.address, eth0), 1);
  EXPECT_EQ(manager.Open(), 0u);
  EXPECT_EQ(loop.Timers(), 0u);
  ASSERT_EQ(manager.Outgoing(&recorder, In(500), id, 0, false, wins), 1);
  // The second transaction has a new id, so the recorder has to be told which one to cancel.
  recorder.cancelId = id;
  loop.AdvanceMs(500);
  EXPECT_EQ(recorder.seen.size(), 2u);
  EXPECT_EQ(manager.Open(), 0u);
}

TEST_F(NbtnsManager, DestroyedManagerDisarmsEveryDeadline) {
  {
    ZnNBTNSManager local(loop);
    uint16_t id = 0;
    ASSERT_EQ(local.Outgoing(&recorder, In(500), id, 0, true, wins), 1);
    ASSERT_EQ(local.Outgoing(&recorder, In(900), id, 0, true, subnet), 1);
    EXPECT_EQ(loop.Timers(), 2u);
  }
  EXPECT_EQ(loop.Timers(), 0u);
  // Passes both deadlines; a timeout left behind would call into the destroyed manager.
  loop.AdvanceMs(1000);
  EXPECT_TRUE(recorder.seen.empty());
}

}  // namespace
}  // namespace nbtns_manager_test
