// Lookups and the registration client over the transactions, on a fake
// clock, with every send caught before the socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netbios/ZnNBTNSManager.h"
#include "netbios/ZnNameRegClient.h"
#include "netbios/tests/nbtns_fake_loop.h"
#include "system/ZnInterface.h"

namespace nbtns_query_test {
namespace {

using nbtns_fake_loop::FakeLoop;

ZnInetAddr A(unsigned char a, unsigned char b, unsigned char c, unsigned char d) { return ZnInetAddr(a, b, c, d); }

struct Sent {
  ZnNBTNSDatagram packet;
  ZnTimeVal at;
};

// Replaces only the sending step of a lookup or registration, so its own logic runs unchanged
// while each packet is kept together with the time it was sent.
template <class Base>
class Caught : public Base {
 public:
  Caught(ZnNBTNSManager* manager, FakeLoop& loop) : Base(manager, nullptr), loop_(loop) {}
  bool Transmit(ZnNBTNSDatagram& packet) override {
    // Has to precede the copy, as tests read the record counts from the kept packet.
    packet.SetCountsFromLists();
    sent.push_back({packet, loop_.now});
    // A failed send is still recorded; the false return is what tells the base class about it.
    return !failSends;
  }
  std::vector<Sent> sent;
  bool failSends = false;

 private:
  FakeLoop& loop_;
};

class TestLookup : public Caught<ZnNBTLookup> {
 public:
  using Caught<ZnNBTLookup>::Caught;
  void Result(bool ok) override { results.push_back(ok); }
  // A list instead of a flag, so that a second outcome for the same lookup shows up.
  std::vector<bool> results;
};

class Registration : public Caught<ZnNBTRegister> {
 public:
  using Caught<ZnNBTRegister>::Caught;
  void Result(bool ok) override { results.push_back(ok); }
  std::vector<bool> results;
};

struct Outcomes : ZnCallback<bool> {
  void Dispatch(bool ok) override { seen.push_back(ok); }
  std::vector<bool> seen;
};

// An answer from sender to the request: positive entries (address, group)
// or a negative RCODE.
ZnNBTNSDatagram Answer(const ZnNBTNSDatagram& request, uint8_t rcode,
                       std::vector<std::pair<uint32_t, int>> entries = {}) {
  ZnNBTNSDatagram p;
  // Id, opcode and name are taken from the request, so the answer matches the open transaction.
  // The request must hold at least one question.
  p.trn_id(request.trn_id());
  p.response(1);
  p.opcode(request.opcode());
  p.rcode(rcode);
  ZnNBTNSDatagramResource r;
  r.name(Member(0, request.questions())->name());
  r.rrtype(ZnNBTNSDatagramResource::kNB);
  r.rrclass(ZnNBTNSDatagramResource::kIN);
  ZnStructList<ZnNBTNSDatagramAddress> list;
  for (auto [address, group] : entries) {
    ZnNBTNSDatagramAddress a;
    a.address(address);
    a.group(static_cast<uint8_t>(group));
    list.Insert(a);
  }
  r.addresses(list);
  // An address entry is six bytes, two of flags and four of address, so two entries give 12.
  r.rdlength(static_cast<uint16_t>(6 * entries.size()));
  r.address(entries.empty() ? 0 : entries[0].first);
  ZnNBTNSDatagram::Resources rs;
  rs.Insert(r);
  p.answers(rs);
  p.SetCountsFromLists();
  return p;
}

class NbtnsQuery : public ::testing::Test {
 protected:
  FakeLoop loop;
  ZnNBTNSManager manager{loop};
  ZnNetworkInterface eth0{ZnUniString("eth0"), A(10, 1, 0, 5), A(10, 1, 255, 255), A(255, 255, 0, 0), 0};
  ZnName name{ZnUniString("WG"), ZnMachine::kBrowserServer, true};
};

TEST_F(NbtnsQuery, BroadcastLookupCollectsEveryAnswerOnce) {
  TestLookup lookup(&manager, loop);
  lookup.Configure(A(10, 1, 255, 255), true, ZnTimeVal(2, 0));
  ASSERT_EQ(lookup.Lookup(name, true), 1);
  ASSERT_EQ(lookup.sent.size(), 1u);
  // Refers into the sent list, so it holds only as long as no further packet is recorded.
  const ZnNBTNSDatagram& q = lookup.sent[0].packet;
  EXPECT_EQ(q.b(), 1);
  EXPECT_EQ(q.rd(), 1);
  EXPECT_EQ(q.opcode(), 0);
  // The configured address had no port; the lookup fills in the name-service port.
  EXPECT_EQ(lookup.Dest().GetPort(), 137u);
  ZnNBTNSDatagram groupOnly = Answer(q, 0, {{0x0A010007, 1}, {0x0A010008, 1}});
  ZnNBTNSDatagram same = Answer(q, 0, {{0x0A010008, 1}});
  ZnNBTNSDatagram negative = Answer(q, 3);
  // The manager returns 1 for each answer it could match, the negative one included; what the
  // answer means is up to the lookup.
  EXPECT_EQ(manager.IncomingNS(groupOnly, A(10, 1, 0, 7), eth0), 1u);
  EXPECT_EQ(manager.IncomingNS(same, A(10, 1, 0, 8), eth0), 1u);
  EXPECT_EQ(manager.IncomingNS(negative, A(10, 1, 0, 9), eth0), 1u);
  EXPECT_TRUE(lookup.results.empty());
  loop.AdvanceMs(2000);
  EXPECT_EQ(lookup.results, std::vector<bool>{true});
  EXPECT_EQ(lookup.Addresses().Length(), 2u);
  EXPECT_EQ(lookup.outstanding, 0u);
}

TEST_F(NbtnsQuery, LookupOutcomes) {
  struct Case {
    const char* what;
    bool collectAll;
    std::vector<std::pair<int, std::vector<std::pair<uint32_t, int>>>> answers;  // rcode, entries
    // Zero means that the result must already be there when the answer has been handled, without
    // any time passing.
    uint32_t advanceMs;
    std::vector<bool> results;
  } cases[] = {
      {"only negatives: fails at the deadline", true, {{3, {}}, {3, {}}}, 2000, {false}},
      {"a unique answer ends a collecting lookup at once", true, {{0, {{0x0A010007, 0}}}}, 0, {true}},
      {"first answer decides: negative", false, {{3, {}}}, 0, {false}},
      {"first answer decides: positive", false, {{0, {{0x0A010007, 1}}}}, 0, {true}},
      {"nobody answers", false, {}, 2000, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestLookup lookup(&manager, loop);
    lookup.Configure(A(10, 1, 255, 255), true, ZnTimeVal(2, 0));
    // With collectAll a negative answer leaves the lookup waiting for others, while without it the
    // first answer settles the matter either way.
    ASSERT_EQ(lookup.Lookup(name, c.collectAll), 1);
    for (const auto& [rcode, entries] : c.answers) {
      ZnNBTNSDatagram a = Answer(lookup.sent[0].packet, static_cast<uint8_t>(rcode), entries);
      manager.IncomingNS(a, A(10, 1, 0, 7), eth0);
    }
    loop.AdvanceMs(c.advanceMs);
    EXPECT_EQ(lookup.results, c.results);
    EXPECT_EQ(lookup.sent.size(), 1u) << "never resent";
    EXPECT_EQ(manager.Open(), 0u);
  }
}

TEST_F(NbtnsQuery, FailedSendOrDeletedLookupLeavesNothingOpen) {
  {
    TestLookup lookup(&manager, loop);
    lookup.failSends = true;
    lookup.Configure(A(10, 1, 0, 7), false, ZnTimeVal(1, 0));
    // The transaction is opened to get an id before the packet goes out, so a failed send must
    // close it again.
    EXPECT_EQ(lookup.Lookup(name, false), 0);
    EXPECT_EQ(manager.Open(), 0u);
  }
  {
    TestLookup lookup(&manager, loop);
    lookup.Configure(A(10, 1, 0, 7), false, ZnTimeVal(1, 0));
    ASSERT_EQ(lookup.Lookup(name, false), 1);
    // Destroyed while its query is open: the lookup has to cancel it, or the deadline would later
    // call a dead object.
    EXPECT_EQ(manager.Open(), 1u);
  }
  EXPECT_EQ(manager.Open(), 0u);
  EXPECT_EQ(loop.Timers(), 0u);
}

TEST_F(NbtnsQuery, RegistrationSendsAndOutcomes) {
  struct Case {
    const char* what;
    bool broadcast;
    uint32_t retries;
    int answerAfter;  // send count after which a negative answer comes; -1 none
    // The aa flag expected in each send, and by its length the number of sends. With two retries a
    // broadcast sends three times, the last with the flag set, and succeeds after 3 * 250 = 750 ms
    // of silence; a unicast sends twice and fails at 500 ms.
    std::vector<int> aa;
    std::vector<bool> results;
    uint32_t endMs;  // when the outcome came, from the first send
  } cases[] = {
      {"broadcast, nobody objects", true, 2, -1, {0, 0, 1}, {true}, 3 * 250},
      {"unicast, no answer", false, 2, -1, {0, 0}, {false}, 2 * 250},
      {"owner objects", true, 2, 1, {0}, {false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registration reg(&manager, loop);
    reg.Configure(A(10, 1, 255, 255), c.broadcast, c.retries, ZnTimeVal(0, 250000));
    ZnDList<ZnInetAddr> addresses(2);
    addresses.Insert(A(10, 1, 0, 5));
    const ZnTimeVal start = loop.now;
    ASSERT_NE(reg.Register(name, addresses, false), 0u);
    uint32_t ended = 0;
    // The 50 ms step divides the 250 ms timeout, so the outcome falls exactly on a step. The 5000
    // ms limit ends the loop if no outcome comes.
    for (uint32_t ms = 0; ms <= 5000 && reg.results.empty(); ms += 50) {
      // Register sends at once, so one packet is there in the first round and the objection
      // arrives at 0 ms. Testing the sign first keeps -1 from being cast to a huge count.
      if (c.answerAfter >= 0 && reg.sent.size() == static_cast<size_t>(c.answerAfter)) {
        // RCODE 6 is the active error: another node owns the name.
        ZnNBTNSDatagram no = Answer(reg.sent[0].packet, 6, {{0x0A010009, 0}});
        manager.IncomingNS(no, A(10, 1, 0, 9), eth0);
        ended = ms;
        break;
      }
      loop.AdvanceMs(50);
      // The clock has already moved by this round's step, hence the extra 50.
      ended = ms + 50;
    }
    EXPECT_EQ(reg.results, c.results);
    std::vector<int> aa;
    for (const Sent& s : reg.sent) aa.push_back(s.packet.aa());
    EXPECT_EQ(aa, c.aa);
    for (const Sent& s : reg.sent) {
      // Repeats keep the id of the first send, so an answer to any of them finds the same
      // transaction.
      EXPECT_EQ(s.packet.trn_id(), reg.sent[0].packet.trn_id());
      EXPECT_EQ(s.packet.b(), c.broadcast ? 1 : 0);
      EXPECT_EQ(s.packet.arcount(), 1);
    }
    EXPECT_EQ(ended, c.endMs);
    // Silence is read in two ways: status 1 for a broadcast, where nobody objected, and 2 for a
    // unicast, where the server did not reply. A refusal gives 0.
    EXPECT_EQ(reg.status, c.answerAfter >= 0 ? 0 : (c.broadcast ? 1 : 2));
    // Runs well past the remaining deadlines, so a late second outcome or an open transaction
    // would show.
    loop.AdvanceMs(5000);
    EXPECT_EQ(reg.results.size(), 1u) << "one outcome";
    EXPECT_EQ(manager.Open(), 0u);
    (void)start;
  }
}

TEST_F(NbtnsQuery, RegistrationOpcodes) {
  Registration reg(&manager, loop);
  ZnDList<ZnInetAddr> one(2);
  one.Insert(A(10, 1, 0, 5));
  // A copy, so adding the second address leaves the first list with one.
  ZnDList<ZnInetAddr> two(one);
  two.Insert(A(10, 2, 0, 5));
  struct Case {
    bool broadcast;
    const ZnDList<ZnInetAddr>* addresses;
    bool refresh;
    // A unicast registration of several addresses uses opcode 15; a single address or a broadcast
    // uses 5. Refresh comes before the address count, so two addresses still give 8.
    uint8_t opcode;
  } cases[] = {{false, &two, false, 15}, {false, &one, false, 5}, {true, &two, false, 5}, {false, &two, true, 8}};
  for (const Case& c : cases) {
    reg.Configure(A(10, 9, 0, 1), c.broadcast, 0, ZnTimeVal(1, 0));
    // The clock stands still between the cases, so the same object is configured and started again
    // without the earlier round having timed out.
    ASSERT_NE(reg.Register(name, *c.addresses, c.refresh), 0u);
    EXPECT_EQ(reg.Opcode(), c.opcode);
    EXPECT_EQ(reg.sent.back().packet.opcode(), c.opcode);
  }
  const ZnNBTNSDatagramResource* mh = Member(0, reg.sent[0].packet.additionals());
  ASSERT_NE(mh, nullptr);
  EXPECT_EQ(mh->mh_addresses().Length(), 2u);
  // The multihomed form has one flags field for all addresses: 2 + 2 * 4 = 10 bytes, not the 12 of
  // two separate entries.
  EXPECT_EQ(mh->rdlength(), 10);
}

TEST_F(NbtnsQuery, CallbackFormsOfTheRegistration) {
  ZnDList<ZnInetAddr> addresses(2);
  addresses.Insert(A(10, 1, 0, 5));
  Outcomes once;
  {
    Caught<ZnNBTRegisterWithCallback> reg(&manager, loop);
    reg.Configure(A(10, 1, 255, 255), true, 0, ZnTimeVal(1, 0));
    ASSERT_NE(reg.Register(name, addresses, &once, false), 0u);
    loop.AdvanceMs(3000);
    EXPECT_EQ(once.seen, std::vector<bool>{true});
    // The callback of the earlier round must not carry over to one started without any.
    ASSERT_NE(reg.Register(name, addresses, nullptr, false), 0u);
    loop.AdvanceMs(3000);
    EXPECT_EQ(once.seen, std::vector<bool>{true}) << "no callback given, none called";
  }
  // Declared before the registration that points to it, so it is destroyed after it.
  Outcomes refreshes;
  Caught<ZnNBTRefreshWithCallback> reg(&manager, loop);
  reg.Configure(A(10, 1, 255, 255), true, 0, ZnTimeVal(1, 0));
  ASSERT_NE(reg.Register(name, addresses, &refreshes), 0u);
  loop.AdvanceMs(3000);
  EXPECT_EQ(refreshes.seen, std::vector<bool>{true});
  EXPECT_EQ(reg.sent.size(), 1u);
  // Success came after the 1 s timeout, so the refresh is due at 306001 s. The clock stands at 3
  // s, and this step takes it to 306000.9 s, just short; the next 200 ms cross it.
  loop.AdvanceMs(306000u * 1000u - 2100);
  EXPECT_EQ(reg.sent.size(), 1u);
  loop.AdvanceMs(200);
  EXPECT_EQ(reg.sent.size(), 2u) << "registered again 306000 s after the success";
  // Refused this time: false, and the callback is dropped.
  ZnNBTNSDatagram no = Answer(reg.sent.back().packet, 6, {{0x0A010009, 0}});
  manager.IncomingNS(no, A(10, 1, 0, 9), eth0);
  EXPECT_EQ(refreshes.seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(reg.callback, nullptr);
  // Longer than a whole refresh interval, so a refresh still scheduled after the refusal would
  // have sent a third packet.
  loop.AdvanceMs(400000u * 1000u);
  EXPECT_EQ(reg.sent.size(), 2u);
  EXPECT_EQ(loop.Timers(), 0u);
}

}  // namespace
}  // namespace nbtns_query_test
