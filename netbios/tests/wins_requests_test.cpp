// The WINS server's decisions: registrations, multi-homed registrations,
// releases and queries over a small database, one table of cases on a fake
// clock, and the owner checks that finish a contested registration.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnWinsServerLimits.h"
#include "netbios/ZnWinsServerRequests.h"
#include "system/ZnInterface.h"

namespace wins_requests_test {
namespace {

using Resource = ZnNBTNSDatagramResource;

// Hosts: .1 holds the names, .2 claims them, 10.1.0.5 is off the segment.
const ZnInetAddr kHolder(10, 0, 0, 1);
const ZnInetAddr kClaimant(10, 0, 0, 2);
const ZnInetAddr kThird(10, 0, 0, 3);
const ZnInetAddr kRemote(10, 1, 0, 5);

// The port matters for where the answer goes, not for who is asking: a release sent from port 1024
// is matched with a source that was stored without a port.
ZnInetAddr At(const ZnInetAddr& a, unsigned port) {
  ZnInetAddr s(a);
  s.Port(port);
  return s;
}

std::string Dotted(uint32_t a) { return std::to_string(a & 0xFF); }

// Keeps what the server would have sent and counts the owner checks it asks for. No check runs by
// itself: a test that wants a result calls OwnerCheckResult with the id given out here.
class FakeEnv : public ZnWINSRequests::Env {
 public:
  ZnTimeVal now{100000, 0};
  std::vector<ZnNBTNSDatagram> sent;
  std::vector<ZnInetAddr> to;
  int checks = 0;
  bool checkStarts = true;
  // The first check of a new environment gets 500, which is the id the owner check tests hand
  // back.
  uint16_t nextId = 500;
  ZnTimeVal due;
  Own own;

  ZnTimeVal Now() const override { return now; }
  void Send(ZnNBTNSDatagram& answer, const ZnInetAddr& where) override {
    // Through the wire image, as a peer would read it.
    const unsigned char* cursor = answer.Where();
    uint32_t remaining = answer.HowBig();
    ZnNBTNSDatagram back;
    // The read has to succeed and use up every byte. An answer whose counts or record length
    // disagree with its contents fails here, whichever case sent it.
    EXPECT_NE(back.Read(cursor, remaining), 0u);
    EXPECT_EQ(remaining, 0u);
    sent.push_back(back);
    to.push_back(where);
  }
  bool StartOwnerCheck(const ZnWINSEntry& entry, const ZnNBTNSDatagram&, const ZnInetAddr&, uint16_t& id) override {
    EXPECT_TRUE(entry.Addr() != nullptr);
    ++checks;
    id = nextId++;
    return checkStarts;
  }
  bool OnSubnet(const ZnNetworkInterface&, const ZnInetAddr& a) const override {
    return (a.AsUint32() & 0xFFFFFF00) == (kHolder.AsUint32() & 0xFFFFFF00);
  }
  // The name is not looked at, so a case that sets own.held makes whichever name it asks about one
  // of the server's own.
  Own OwnName(const ZnName&, const ZnNetworkInterface&) const override { return own; }
  void ExpiryDue(const ZnTimeVal& when) override { due = when; }
};

struct Held {
  const char* name;
  uint8_t type;
  bool group;
  std::vector<ZnInetAddr> addresses;
  ZnInetAddr source;  // 0.0.0.0: static
  bool broadcast;
};

// The sender is kept apart from the claimed addresses, so a case can let one host release or claim
// what belongs to another. A ttl of 0 leaves the choice of lifetime to the server.
struct Ask {
  uint8_t opcode;
  const char* name;
  uint8_t type;
  bool group;
  std::vector<ZnInetAddr> addresses;  // several for opcode 15
  bool b;
  bool rd;
  uint32_t ttl;
  ZnInetAddr from;
};

// Builds the datagram, then returns what a reader makes of its bytes, so the server under test
// gets a parsed packet as it would from the network. An opcode other than a query needs at least
// one address, since the first one is taken without a check.
ZnNBTNSDatagram Request(const Ask& ask) {
  ZnNBTNSDatagram p;
  p.trn_id(0x1234);
  p.opcode(ask.opcode);
  p.rd(ask.rd ? 1 : 0);
  p.b(ask.b ? 1 : 0);
  ZnNBTNSDatagramQuestion q;
  q.name(ZnNBTName(ZnUniString(ask.name), static_cast<ZnMachine::nameType>(ask.type)));
  q.qtype(ZnNBTNSDatagramQuestion::kNB);
  q.qclass(ZnNBTNSDatagramQuestion::kIN);
  ZnStructList<ZnNBTNSDatagramQuestion> qs;
  qs.Insert(q);
  p.questions(qs);
  // A query carries the question alone. The other opcodes add a record with the claimed name,
  // flags and addresses, which is where the server finds the claim.
  if (ask.opcode != ZnNBTNSDatagram::kQuery) {
    Resource r(&p);
    r.name(q.name());
    r.rrtype(Resource::kNB);
    r.rrclass(Resource::kIN);
    r.ttl(ask.ttl);
    r.group(ask.group ? 1 : 0);
    r.ont(1);
    if (ask.opcode == ZnNBTNSDatagram::kMultiHomedRegistration) {
      ZnStructList<ZnInetAddr> mh;
      for (const auto& a : ask.addresses) mh.Insert(a);
      r.mh_addresses(mh);
      // Two bytes of flags come once, followed by four for each address, so two addresses give 10.
      // The single-address form below is the same sum for one, 6.
      r.rdlength(static_cast<uint16_t>(2 + 4 * ask.addresses.size()));
    } else {
      r.rdlength(6);
      r.address(ask.addresses.front().AsUint32());
    }
    ZnNBTNSDatagram::Resources rs;
    rs.Insert(r);
    p.additionals(rs);
  }
  // The counts must match the lists before the bytes are taken, or the read below would miss the
  // question or the record.
  p.SetCountsFromLists();
  const unsigned char* cursor = p.Where();
  uint32_t remaining = p.HowBig();
  ZnNBTNSDatagram read;
  EXPECT_NE(read.Read(cursor, remaining), 0u);
  return read;
}

// One server with its own clock, table and interface, made anew for each case so that nothing
// carries over. The request handler is built from env and table, so both have to be declared
// before it.
struct Bench {
  FakeEnv env;
  ZnWINSEntryTable table;
  ZnWINSRequests wins{env, table};
  ZnNetworkInterface iface{ZnUniString("eth0"), kHolder, ZnInetAddr(10, 0, 0, 255), ZnInetAddr(255, 255, 255, 0), 0};

  // Puts the entry straight into the table, past the server's decisions, so a case can start from
  // a state that registrations alone would not give, such as a static name.
  void Hold(const Held& h) {
    ZnDList<ZnInetAddr> list(2);
    for (const auto& a : h.addresses) list.Insert(a);
    ZnWINSEntry e(ZnName(ZnUniString(h.name), static_cast<ZnMachine::nameType>(h.type), h.group), list, h.source, 4,
                  h.broadcast);
    // Despite its name, created holds the time at which the entry ends. A held entry ends at
    // 100000 + 600 = 100600.
    e.created = env.now + ZnTimeVal(600, 0);
    table.Append(e);
  }
  // "op rcode [type] addresses ttl" of the one answer, "-" for none.
  std::string Answer() const {
    if (env.sent.empty()) return "-";
    const ZnNBTNSDatagram& a = env.sent.back();
    std::string s = std::to_string(a.opcode()) + " rc" + std::to_string(a.rcode());
    if (a.answers().Length() == 0) return s + " ?";
    const Resource& r = *Member(0, a.answers());
    if (r.rrtype() == Resource::kNULL) s += " null";
    if (a.opcode() == ZnNBTNSDatagram::kWack) return s + " ttl" + std::to_string(r.ttl());
    // An answer to a query lists the addresses found, while answers to registrations and releases
    // show one. A claim of .1 and .3 that is accepted reads "5 rc0 1" although both are stored.
    if (a.opcode() == ZnNBTNSDatagram::kQuery) {
      for (uint32_t i = 0; i < r.addresses().Length(); ++i) s += " " + Dotted(Member(i, r.addresses())->address());
    } else {
      s += " " + Dotted(r.address());
    }
    return s + " ttl" + std::to_string(r.ttl());
  }
  // "NAME<type>:addresses[b]" of every entry in list order.
  std::string Database() const {
    std::string s;
    for (const auto& n : table.Entries()) {
      if (!s.empty()) s += " ";
      for (uint32_t i = 0; i < n.entry.TrimmedName().Length(); ++i) s.push_back(char(n.entry.TrimmedName().CharAt(i)));
      // The type is printed in decimal, so 0x20 shows as 32 and 0x1C as 28. The marks follow the
      // addresses: b for an entry learnt by broadcast, g for a group.
      s += "<" + std::to_string(n.entry.Type()) + ">";
      for (uint32_t i = 0; i < n.entry.addresses.Length(); ++i) {
        s += (i == 0 ? ":" : ",") + Dotted(Member(i, n.entry.addresses)->AsUint32());
      }
      if (n.entry.broadcast) s += "b";
      if (n.entry.group) s += "g";
    }
    return s;
  }
};

const ZnInetAddr kNone;
// An empty list, for a check in which the holder named no addresses. The 1 is a constructor
// argument, not an element.
const ZnDList<ZnInetAddr> kNoAnswer(1);
constexpr uint8_t kReg = ZnNBTNSDatagram::kRegistration;
constexpr uint8_t kRel = ZnNBTNSDatagram::kRelease;
constexpr uint8_t kMH = ZnNBTNSDatagram::kMultiHomedRegistration;
constexpr uint8_t kQ = ZnNBTNSDatagram::kQuery;
constexpr uint8_t kRef = ZnNBTNSDatagram::kRefresh;

// The value consumed is what Incoming returns: 1 when the server has dealt with the packet, even
// by dropping it in silence, and 0 when it leaves it to others. A bqb of 9 is no behaviour but a
// mark for a name that the name register holds.
struct Case {
  const char* what;
  std::vector<Held> held;
  Ask ask;
  uint32_t bqb;  // broadcast query behaviour
  uint32_t consumed;
  std::string answer;
  std::string database;
  int checks;
};

// Result codes tell the refusals apart: 6 for a name held by another, 3 for a query that finds
// nothing. A WACK, opcode 7, means that an owner check was started and the database stays as it
// was. A requested TTL of 600 is kept, while 0 and 999999 both become 300000. For a group over a
// held unique name the check decides as well, but a static entry is refused at once, with no check
// and no change.
const std::vector<Case>& Cases() {
  // clang-format off
  static const std::vector<Case> cases = {
      // Registration and refresh.
      {"new unique name", {}, {kReg, "FOO", 0x20, false, {kClaimant}, false, true, 600, At(kClaimant, 137)}, 1, 1,
       "5 rc0 2 ttl600", "FOO<32>:2", 0},
      {"TTL 0 and TTL above the refresh interval get the interval", {},
       {kRef, "FOO", 0x20, false, {kClaimant}, false, true, 999999, At(kClaimant, 137)}, 1, 1, "8 rc0 2 ttl300000",
       "FOO<32>:2", 0},
      {"1D and 1E are answered, never stored", {},
       {kReg, "WG", 0x1E, true, {kClaimant}, false, true, 0, kClaimant}, 1, 1, "5 rc0 2 ttl300000", "", 0},
      {"broadcast 1E is ignored", {}, {kReg, "WG", 0x1E, true, {kClaimant}, true, false, 0, kClaimant}, 1, 0, "-", "",
       0},
      {"broadcast with RD: nothing stored, nothing sent", {},
       {kReg, "FOO", 0x20, false, {kClaimant}, true, true, 0, kClaimant}, 1, 0, "-", "", 0},
      {"broadcast without RD: stored as broadcast, not answered", {},
       {kReg, "FOO", 0x20, false, {kClaimant}, true, false, 0, kClaimant}, 1, 0, "-", "FOO<32>:2b", 0},
      {"unique over group: refused", {{"WG", 0x20, true, {kHolder}, kHolder, false}},
       {kReg, "WG", 0x20, false, {kClaimant}, false, true, 0, kClaimant}, 1, 1, "5 rc6 1 ttl0", "WG<32>:1g", 0},
      {"the holder re-registers: replaced, moved to the end",
       {{"FOO", 0x20, false, {kHolder}, kHolder, false}, {"BAR", 0x20, false, {kThird}, kThird, false}},
       {kReg, "FOO", 0x20, false, {kHolder}, false, true, 60, kHolder}, 1, 1, "5 rc0 1 ttl60", "BAR<32>:3 FOO<32>:1",
       0},
      {"a multi-homed holder's refresh from one address keeps the other",
       {{"FOO", 0x20, false, {kHolder, kThird}, kHolder, false}},
       {kRef, "FOO", 0x20, false, {kThird}, false, true, 0, kThird}, 1, 1, "8 rc0 3 ttl300000", "FOO<32>:1,3", 0},
      {"so does its broadcast registration", {{"FOO", 0x20, false, {kHolder, kThird}, kHolder, false}},
       {kReg, "FOO", 0x20, false, {kThird}, true, true, 0, kThird}, 1, 0, "-", "FOO<32>:1,3", 0},
      {"the holder's broadcast keeps its direct registration", {{"FOO", 0x20, false, {kHolder}, kHolder, false}},
       {kReg, "FOO", 0x20, false, {kHolder}, true, false, 0, kHolder}, 1, 0, "-", "FOO<32>:1", 0},
      {"another host claims a held unique name: WACK, owner check",
       {{"FOO", 0x20, false, {kHolder}, kHolder, false}},
       {kReg, "FOO", 0x20, false, {kClaimant}, false, true, 0, kClaimant}, 1, 1, "7 rc0 null ttl4", "FOO<32>:1", 1},
      {"a static unique name is refused without a check", {{"FOO", 0x20, false, {kHolder, kThird}, kNone, false}},
       {kReg, "FOO", 0x20, false, {kClaimant}, false, true, 0, kClaimant}, 1, 1, "5 rc6 1 ttl0", "FOO<32>:1,3", 0},
      {"a registration equal to a static entry is answered, not stored",
       {{"FOO", 0x20, false, {kHolder}, kNone, false}},
       {kReg, "FOO", 0x20, false, {kHolder}, false, true, 60, kHolder}, 1, 1, "5 rc0 1 ttl60", "FOO<32>:1", 0},
      {"broadcast claim over a broadcast name, RD set: nothing changes",
       {{"FOO", 0x20, false, {kHolder}, kHolder, true}},
       {kReg, "FOO", 0x20, false, {kClaimant}, true, true, 0, kClaimant}, 1, 0, "-", "FOO<32>:1b", 0},
      {"broadcast claim over a broadcast name, RD clear: taken over",
       {{"FOO", 0x20, false, {kHolder}, kHolder, true}},
       {kReg, "FOO", 0x20, false, {kClaimant}, true, false, 0, kClaimant}, 1, 0, "-", "FOO<32>:2b", 0},
      {"broadcast claim over a directly registered name: refused",
       {{"FOO", 0x20, false, {kHolder}, kHolder, false}},
       {kReg, "FOO", 0x20, false, {kClaimant}, true, false, 0, kClaimant}, 1, 1, "5 rc6 1 ttl0", "FOO<32>:1", 0},
      {"group joins group: a second entry", {{"WG", 0x1C, true, {kHolder}, kHolder, false}},
       {kReg, "WG", 0x1C, true, {kClaimant}, false, true, 0, kClaimant}, 1, 1, "5 rc0 2 ttl300000",
       "WG<28>:1g WG<28>:2g", 0},
      {"group over static unique: refused", {{"FOO", 0x20, false, {kHolder}, kNone, false}},
       {kReg, "FOO", 0x20, true, {kClaimant}, false, true, 0, kClaimant}, 1, 1, "5 rc6 1 ttl0", "FOO<32>:1", 0},
      {"group over held unique: owner check", {{"FOO", 0x20, false, {kHolder}, kHolder, false}},
       {kReg, "FOO", 0x20, true, {kClaimant}, false, true, 0, kClaimant}, 1, 1, "7 rc0 null ttl4", "FOO<32>:1", 1},
      {"a name the name register answered is left alone", {},
       {kReg, "SELF", 0x20, false, {kClaimant}, false, true, 0, kClaimant}, 9, 0, "-", "", 0},

      // Multi-homed registration: answered with opcode 5.
      {"multi-homed new name", {}, {kMH, "MH", 0x20, false, {kHolder, kThird}, false, true, 0, kHolder}, 1, 1,
       "5 rc0 1 ttl300000", "MH<32>:1,3", 0},
      {"multi-homed subset of the holder's addresses", {{"MH", 0x20, false, {kHolder, kThird}, kHolder, false}},
       {kMH, "MH", 0x20, false, {kThird}, false, true, 0, kThird}, 1, 1, "5 rc0 3 ttl300000", "MH<32>:1,3", 0},
      {"multi-homed over a static name missing an address: refused",
       {{"MH", 0x20, false, {kHolder}, kNone, false}},
       {kMH, "MH", 0x20, false, {kHolder, kClaimant}, false, true, 0, kClaimant}, 1, 1, "5 rc6 1 ttl0", "MH<32>:1",
       0},
      {"multi-homed unique over group: refused", {{"MH", 0x20, true, {kHolder}, kHolder, false}},
       {kMH, "MH", 0x20, false, {kClaimant}, false, true, 0, kClaimant}, 1, 1, "5 rc6 1 ttl0", "MH<32>:1g", 0},
      {"multi-homed new address of a held name: owner check", {{"MH", 0x20, false, {kHolder}, kHolder, false}},
       {kMH, "MH", 0x20, false, {kClaimant}, false, true, 0, kClaimant}, 1, 1, "7 rc0 null ttl4", "MH<32>:1", 1},
      {"multi-homed by broadcast is dropped", {}, {kMH, "MH", 0x20, false, {kHolder}, true, true, 0, kHolder}, 1, 1,
       "-", "", 0},

      // Release.
      {"release by the holder", {{"FOO", 0x20, false, {kHolder}, kHolder, false}},
       {kRel, "FOO", 0x20, false, {kHolder}, false, false, 0, At(kHolder, 137)}, 1, 1, "6 rc0 1 ttl0", "", 0},
      {"release by the registering host", {{"FOO", 0x20, false, {kHolder}, kThird, false}},
       {kRel, "FOO", 0x20, false, {kHolder}, false, false, 0, At(kThird, 1024)}, 1, 1, "6 rc0 1 ttl0", "", 0},
      {"release forged from another host", {{"FOO", 0x20, false, {kHolder}, kHolder, false}},
       {kRel, "FOO", 0x20, false, {kHolder}, false, false, 0, kClaimant}, 1, 1, "6 rc6 1 ttl0", "FOO<32>:1", 0},
      {"release naming another address", {{"FOO", 0x20, false, {kHolder}, kHolder, false}},
       {kRel, "FOO", 0x20, false, {kClaimant}, false, false, 0, kHolder}, 1, 1, "6 rc6 2 ttl0", "FOO<32>:1", 0},
      {"release of a static name", {{"FOO", 0x20, false, {kHolder}, kNone, false}},
       {kRel, "FOO", 0x20, false, {kHolder}, false, false, 0, kHolder}, 1, 1, "6 rc6 1 ttl0", "FOO<32>:1", 0},
      {"release of one group member", {{"WG", 0x1C, true, {kHolder}, kHolder, false},
                                        {"WG", 0x1C, true, {kThird}, kThird, false}},
       {kRel, "WG", 0x1C, true, {kThird}, false, false, 0, kThird}, 1, 1, "6 rc0 3 ttl0", "WG<28>:1g", 0},
      {"unicast release of an unknown name is answered", {},
       {kRel, "FOO", 0x20, false, {kHolder}, false, false, 0, kHolder}, 1, 1, "6 rc0 1 ttl0", "", 0},
      {"broadcast release of an unknown name is not", {},
       {kRel, "FOO", 0x20, false, {kHolder}, true, false, 0, kHolder}, 1, 0, "-", "", 0},

      // Queries by broadcast query behaviour.
      {"unicast query", {{"FOO", 0x20, false, {kHolder, kThird}, kHolder, false}},
       {kQ, "FOO", 0x20, false, {}, false, true, 0, kClaimant}, 1, 1, "0 rc0 1 ttl0", "FOO<32>:1,3", 0},
      {"unicast query of a group held by three", {{"WG", 0x1C, true, {kHolder}, kHolder, false},
                                                  {"WG", 0x1C, true, {kClaimant}, kClaimant, false},
                                                  {"WG", 0x1C, true, {kRemote}, kRemote, false}},
       {kQ, "WG", 0x1C, false, {}, false, true, 0, kThird}, 1, 1, "0 rc0 1 2 5 ttl0", "WG<28>:1g WG<28>:2g WG<28>:5g",
       0},
      {"unknown name: NAM_ERR with a NULL record", {}, {kQ, "FOO", 0x20, false, {}, false, true, 0, kClaimant}, 1, 1,
       "0 rc3 null ttl0", "", 0},
      {"a name learnt by broadcast is not given out", {{"FOO", 0x20, false, {kHolder}, kHolder, true}},
       {kQ, "FOO", 0x20, false, {}, false, true, 0, kClaimant}, 1, 1, "0 rc3 null ttl0", "FOO<32>:1b", 0},
      {"broadcast query, behaviour 0", {{"FOO", 0x20, false, {kRemote}, kRemote, false}},
       {kQ, "FOO", 0x20, false, {}, true, false, 0, kClaimant}, 0, 0, "-", "FOO<32>:5", 0},
      {"broadcast query, holder off the segment", {{"FOO", 0x20, false, {kRemote}, kRemote, false}},
       {kQ, "FOO", 0x20, false, {}, true, false, 0, kClaimant}, 1, 1, "0 rc0 5 ttl0", "FOO<32>:5", 0},
      {"broadcast query, holder on the segment, behaviour 1",
       {{"FOO", 0x20, false, {kHolder}, kHolder, false}},
       {kQ, "FOO", 0x20, false, {}, true, false, 0, kClaimant}, 1, 0, "-", "FOO<32>:1", 0},
      {"broadcast query, holder on the segment, behaviour 2",
       {{"FOO", 0x20, false, {kHolder}, kHolder, false}},
       {kQ, "FOO", 0x20, false, {}, true, false, 0, kClaimant}, 2, 1, "0 rc0 1 ttl0", "FOO<32>:1", 0},
      {"broadcast query of an unknown name", {}, {kQ, "FOO", 0x20, false, {}, true, false, 0, kClaimant}, 2, 0, "-",
       "", 0},
  };
  // clang-format on
  return cases;
}

TEST(WinsRequestsTable, Decisions) {
  for (const Case& c : Cases()) {
    Bench bench;
    // The mark 9 is turned into the ordinary behaviour 1 plus a name the register holds. With
    // group left as it is by default, the server must then keep out of the registration.
    bench.wins.settings.broadcastQueryBehaviour = c.bqb == 9 ? 1 : c.bqb;
    bench.env.own.held = c.bqb == 9;
    for (const Held& h : c.held) bench.Hold(h);
    const ZnNBTNSDatagram request = Request(c.ask);
    // The table is compared after the answer, since some cases store without answering and others
    // answer without storing. "FOO<32>:2b" with "-" is a broadcast claim taken in silence.
    EXPECT_EQ(bench.wins.Incoming(request, c.ask.from, bench.iface), c.consumed) << c.what;
    EXPECT_EQ(bench.Answer(), c.answer) << c.what;
    EXPECT_EQ(bench.Database(), c.database) << c.what;
    EXPECT_EQ(bench.env.checks, c.checks) << c.what;
    if (!bench.env.sent.empty()) {
      // An answer must carry the id of the request and go back to the address and port it came
      // from, or the asking host could not match it.
      EXPECT_EQ(bench.env.sent.back().trn_id(), 0x1234) << c.what;
      EXPECT_TRUE(bench.env.to.back() == c.ask.from) << c.what;
    }
  }
}

// The server's own names: it holds WG<00> and WG<1E> as groups and SRV<20>
// as unique, answering from 10.0.0.1 (kHolder). Unicast group requests for
// its groups are answered here like any group's; the rest stays the name
// register's, which answers broadcasts and defends unique names.
TEST(WinsRequestsOwnNames, GroupsTheServerHolds) {
  // The flags group and answered describe how the name register holds the name. An expected
  // consumed of 0 means that the request is left to the register, with nothing sent and the table
  // unchanged.
  struct OwnCase {
    const char* what;
    bool group;
    bool answered;
    std::vector<Held> held;
    Ask ask;
    uint32_t consumed;
    std::string answer;
    std::string database;
  };
  // clang-format off
  const OwnCase cases[] = {
      {"a member registers the workgroup", true, true, {},
       {kReg, "WG", 0x00, true, {kClaimant}, false, true, 120, kClaimant}, 1, "5 rc0 2 ttl120", "WG<0>:2g"},
      {"it refreshes", true, true, {{"WG", 0x00, true, {kClaimant}, kClaimant, false}},
       {kRef, "WG", 0x00, true, {kClaimant}, false, true, 0, kClaimant}, 1, "8 rc0 2 ttl300000", "WG<0>:2g"},
      {"and with the other refresh opcode", true, true, {{"WG", 0x00, true, {kClaimant}, kClaimant, false}},
       {ZnNBTNSDatagram::kRefreshAlt, "WG", 0x00, true, {kClaimant}, false, true, 0, kClaimant}, 1,
       "9 rc0 2 ttl300000", "WG<0>:2g"},
      {"a second member joins", true, true, {{"WG", 0x00, true, {kClaimant}, kClaimant, false}},
       {kReg, "WG", 0x00, true, {kThird}, false, true, 0, kThird}, 1, "5 rc0 3 ttl300000", "WG<0>:2g WG<0>:3g"},
      {"the election name: answered, never stored", true, true, {},
       {kReg, "WG", 0x1E, true, {kClaimant}, false, true, 0, kClaimant}, 1, "5 rc0 2 ttl300000", ""},
      {"a multi-homed member", true, true, {},
       {kMH, "WG", 0x00, true, {kClaimant, kThird}, false, true, 0, kClaimant}, 1, "5 rc0 2 ttl300000",
       "WG<0>:2,3g"},
      {"a member leaves", true, true, {{"WG", 0x00, true, {kClaimant}, kClaimant, false}},
       {kRel, "WG", 0x00, true, {kClaimant}, false, false, 0, kClaimant}, 1, "6 rc0 2 ttl0", ""},
      {"the group lists the server first, once", true, true,
       {{"WG", 0x00, true, {kClaimant}, kClaimant, false}, {"WG", 0x00, true, {kHolder}, kHolder, false},
        {"WG", 0x00, true, {kRemote}, kRemote, false}},
       {kQ, "WG", 0x00, false, {}, false, true, 0, kThird}, 1, "0 rc0 1 2 5 ttl0",
       "WG<0>:2g WG<0>:1g WG<0>:5g"},
      {"a group without other members lists the server", true, true, {},
       {kQ, "WG", 0x00, false, {}, false, true, 0, kThird}, 1, "0 rc0 1 ttl0", ""},
      {"a group the register does not answer for there", true, false,
       {{"WG", 0x00, true, {kClaimant}, kClaimant, false}},
       {kQ, "WG", 0x00, false, {}, false, true, 0, kThird}, 0, "-", "WG<0>:2g"},
      {"broadcast group registration: the register's", true, true, {},
       {kReg, "WG", 0x00, true, {kClaimant}, true, false, 0, kClaimant}, 0, "-", ""},
      {"broadcast query: the register's", true, true, {{"WG", 0x00, true, {kRemote}, kRemote, false}},
       {kQ, "WG", 0x00, false, {}, true, false, 0, kClaimant}, 0, "-", "WG<0>:5g"},
      {"a unique claim of the group: the register refuses it", true, true, {},
       {kReg, "WG", 0x00, false, {kClaimant}, false, true, 0, kClaimant}, 0, "-", ""},
      {"a group claim of the unique name: the register defends it", false, false, {},
       {kReg, "SRV", 0x20, true, {kClaimant}, false, true, 0, kClaimant}, 0, "-", ""},
      {"a release of the unique name: left alone", false, false, {},
       {kRel, "SRV", 0x20, false, {kHolder}, false, false, 0, kClaimant}, 0, "-", ""},
  };
  // clang-format on
  for (const OwnCase& c : cases) {
    // The same description of the server's own name is set up for each case, apart from the two
    // flags, before any entry is added.
    Bench bench;
    bench.env.own.held = true;
    bench.env.own.group = c.group;
    bench.env.own.answered = c.answered;
    // This address heads the list in a query's answer, and a stored entry with the same address is
    // not repeated. From a table of .2, .1 and .5 the answer reads 1 2 5, and from an empty one it
    // still reads 1.
    bench.env.own.address = kHolder;
    // Differs from the node type 1 that Request puts in its records, so the check on the query's
    // answer can tell that the value came from here.
    bench.env.own.ont = 2;
    for (const Held& h : c.held) bench.Hold(h);
    EXPECT_EQ(bench.wins.Incoming(Request(c.ask), c.ask.from, bench.iface), c.consumed) << c.what;
    EXPECT_EQ(bench.Answer(), c.answer) << c.what;
    EXPECT_EQ(bench.Database(), c.database) << c.what;
    // Registrations and releases answer with the claimant's address. The server's own entry
    // appears in answers to queries, always as the first address.
    if (c.ask.opcode == kQ && !bench.env.sent.empty()) {
      // The server's own entry: a group member of its configured node type.
      const ZnNBTNSDatagramAddress& self = *Member(0, Member(0, bench.env.sent.back().answers())->addresses());
      EXPECT_EQ(self.group(), 1) << c.what;
      EXPECT_EQ(self.ont(), 2) << c.what;
    }
  }
}

// Runs the same contested claim twice, once with the holder defending the name and once without.
// The claim is for a group with two addresses over a unique name with one, so a takeover shows in
// both the flag and the addresses.
TEST(WinsRequestsOwnerCheck, ResultDecidesTheName) {
  for (const bool held : {true, false}) {
    Bench bench;
    bench.Hold({"FOO", 0x20, false, {kHolder}, kHolder, false});
    const ZnNBTNSDatagram request = Request({kMH, "FOO", 0x20, true, {kClaimant, kThird}, false, true, 120, kClaimant});
    ASSERT_EQ(bench.wins.Incoming(request, kClaimant, bench.iface), 1u);
    ASSERT_EQ(bench.wins.OwnerChecks(), 1u);
    // The entry remembers the check while it runs, and must forget it when the result is in.
    EXPECT_EQ(bench.table.Entries().front().entry.pending.Length(), 1u);
    // The clock moves between claim and result so that the new lifetime can be seen to start at
    // the result.
    bench.env.now = bench.env.now + ZnTimeVal(1, 0);
    // The holder defends the name without listing any addresses, so in the held round nothing
    // shows it to be the claimant's own host and the claim is refused.
    bench.wins.OwnerCheckResult(500, held, kNoAnswer, request, kClaimant);
    EXPECT_EQ(bench.wins.OwnerChecks(), 0u);
    if (held) {
      EXPECT_EQ(bench.Answer(), "5 rc6 1 ttl0");
      EXPECT_EQ(bench.Database(), "FOO<32>:1");
    } else {
      // Taken over in place with the claimant's addresses and group flag.
      EXPECT_EQ(bench.Answer(), "5 rc0 2 ttl120");
      EXPECT_EQ(bench.Database(), "FOO<32>:2,3g");
      // 100001 at the time of the result plus the requested 120 seconds. Counting from the claim
      // would give 100120.
      EXPECT_EQ(bench.table.Entries().front().entry.created, ZnTimeVal(100121, 0));
      // The environment has to hear of the new end, since the entry may now be due earlier than
      // the 100600 it had before.
      EXPECT_EQ(bench.env.due, ZnTimeVal(100121, 0));
      EXPECT_TRUE(bench.table.Entries().front().entry.pending.Empty());
    }
    // A second result for the same check answers nobody.
    const size_t answers = bench.env.sent.size();
    // The first result ended the check, so id 500 no longer stands for anything. Repeating it must
    // neither answer again nor touch the entry.
    bench.wins.OwnerCheckResult(500, held, kNoAnswer, request, kClaimant);
    EXPECT_EQ(bench.env.sent.size(), answers);
  }

  // The entry went meanwhile: no answer.
  Bench bench;
  bench.Hold({"FOO", 0x20, false, {kHolder}, kHolder, false});
  const ZnNBTNSDatagram request = Request({kReg, "FOO", 0x20, false, {kClaimant}, false, true, 0, kClaimant});
  bench.wins.Incoming(request, kClaimant, bench.iface);
  // Moves the expiry pass to 103600, past the entry's end at 100600, while the check is still
  // open. The result then finds no entry to hand over, and the claimant gets no answer beyond the
  // WACK.
  bench.table.Expire(bench.env.now + ZnTimeVal(3600, 0));
  bench.wins.OwnerCheckResult(500, false, kNoAnswer, request, kClaimant);
  EXPECT_EQ(bench.env.sent.size(), 1u);  // the WACK only
  EXPECT_EQ(bench.Database(), "");
}

// The holder answers for the name and lists addresses: only a unique claim
// whose every address it lists is the same host, which gains them.
TEST(WinsRequestsOwnerCheck, HolderListingTheClaimant) {
  // In listed are the addresses the holder gives when asked, and expiry is the end the entry
  // should have after the result.
  struct Listing {
    const char* what;
    Ask ask;
    std::vector<ZnInetAddr> listed;
    std::string answer;
    std::string database;
    ZnTimeVal expiry;
  };
  // The end set by Hold, 100000 + 600. A claim with a TTL of 120 accepted at 100001 would end at
  // 100121, which is sooner, so the entry keeps its own end. A lifetime of 300000 ends at 400001,
  // which is later, and replaces it.
  const ZnTimeVal kept(100600, 0);
  const Listing cases[] = {
      {"multi-homed claim listed",
       {kMH, "FOO", 0x20, false, {kClaimant}, false, true, 120, kClaimant},
       {kHolder, kClaimant},
       "5 rc0 2 ttl120",
       "FOO<32>:1,2",
       kept},
      {"plain claim listed, the longer TTL extends the entry",
       {kReg, "FOO", 0x20, false, {kClaimant}, false, true, 0, kClaimant},
       {kClaimant, kHolder},
       "5 rc0 2 ttl300000",
       "FOO<32>:1,2",
       ZnTimeVal(400001, 0)},
      {"the holder lists other addresses",
       {kMH, "FOO", 0x20, false, {kClaimant}, false, true, 120, kClaimant},
       {kHolder, kThird},
       "5 rc6 1 ttl0",
       "FOO<32>:1",
       kept},
      {"one claimed address unlisted",
       {kMH, "FOO", 0x20, false, {kClaimant, kThird}, false, true, 120, kClaimant},
       {kHolder, kClaimant},
       "5 rc6 1 ttl0",
       "FOO<32>:1",
       kept},
      {"a group claim over the unique name",
       {kReg, "FOO", 0x20, true, {kClaimant}, false, true, 120, kClaimant},
       {kHolder, kClaimant},
       "5 rc6 1 ttl0",
       "FOO<32>:1",
       kept},
  };
  // Each round first has to reach the WACK, or the result would belong to no check. The order in
  // which the holder lists its addresses does not matter: with .2 before .1 the entry still reads
  // 1,2, its own address first.
  for (const Listing& c : cases) {
    Bench bench;
    bench.Hold({"FOO", 0x20, false, {kHolder}, kHolder, false});
    const ZnNBTNSDatagram request = Request(c.ask);
    ASSERT_EQ(bench.wins.Incoming(request, kClaimant, bench.iface), 1u) << c.what;
    ASSERT_EQ(bench.Answer(), "7 rc0 null ttl4") << c.what;
    bench.env.now = bench.env.now + ZnTimeVal(1, 0);
    ZnDList<ZnInetAddr> listed(4);
    for (const ZnInetAddr& a : c.listed) listed.Insert(a);
    // The result says that the name is held, so acceptance rests on the list alone. With .2 and .3
    // claimed and .1 and .2 listed, the missing .3 refuses the whole claim and .2 is not added
    // either.
    bench.wins.OwnerCheckResult(500, true, listed, request, kClaimant);
    EXPECT_EQ(bench.Answer(), c.answer) << c.what;
    EXPECT_EQ(bench.Database(), c.database) << c.what;
    EXPECT_EQ(bench.table.Entries().front().entry.created, c.expiry) << c.what;
    // Gaining an address does not change who registered the name, so the entry still belongs to
    // the holder's source address.
    EXPECT_TRUE(bench.table.Entries().front().entry.source == kHolder) << c.what;
  }
}

// Both limits are set to 1 so that one entry and one open check are enough to reach them. Result
// code 2 tells the claimant that the server could not take the claim, as opposed to 6 for a name
// in use.
TEST(WinsRequestsCaps, FullDatabaseAndBusyChecks) {
  Bench bench;
  bench.wins.settings.maxEntries = 1;
  bench.wins.settings.maxOwnerChecks = 1;
  bench.Hold({"FOO", 0x20, false, {kHolder}, kHolder, false});
  // The table is already full with FOO, so a new name has to be turned away. The refusal shows the
  // claimed address, .2, and a ttl of 0.
  bench.wins.Incoming(Request({kReg, "NEW", 0x20, false, {kClaimant}, false, true, 0, kClaimant}), kClaimant,
                      bench.iface);
  EXPECT_EQ(bench.Answer(), "5 rc2 2 ttl0");
  EXPECT_TRUE(bench.wins.entryCapReached);
  // The holder's own refresh still replaces its entry at the cap.
  bench.wins.Incoming(Request({kRef, "FOO", 0x20, false, {kHolder}, false, true, 0, kHolder}), kHolder, bench.iface);
  EXPECT_EQ(bench.Answer(), "8 rc0 1 ttl300000");
  const ZnNBTNSDatagram claim = Request({kReg, "FOO", 0x20, false, {kClaimant}, false, true, 0, kClaimant});
  // This claim uses up the one check allowed and is answered with a WACK.
  bench.wins.Incoming(claim, kClaimant, bench.iface);
  EXPECT_EQ(bench.Answer(), "7 rc0 null ttl4");
  // The same claim from another sender needs a check while the first is open. It is refused at
  // once, this time with the holder's address, .1, in the answer.
  bench.wins.Incoming(claim, kThird, bench.iface);
  EXPECT_EQ(bench.Answer(), "5 rc2 1 ttl0");
  EXPECT_TRUE(bench.wins.checkCapReached);
}

// Group registrations name any address, so one host can grow a group past
// what one answer carries: the list stops where its length still fits.
TEST(WinsRequestsCaps, LongGroupListStaysOneWellFormedAnswer) {
  Bench bench;
  // 11000 addresses at six bytes each come to 66000, more than a 16-bit record length can hold.
  // The address arithmetic keeps them distinct: the last byte runs from 1 to 250 and the third
  // from 0 to 43, while i / 60000 stays 0.
  for (uint32_t i = 0; i < 11000; ++i) {
    bench.Hold({"WG", 0x1C, true, {ZnInetAddr(10, 2 + i / 60000, (i / 250) % 240, 1 + i % 250)}, kClaimant, false});
  }
  bench.wins.Incoming(Request({kQ, "WG", 0x1C, false, {}, false, true, 0, kClaimant}), kClaimant, bench.iface);
  // Send has already read the answer back from its bytes, so a length that had wrapped round would
  // have failed there.
  ASSERT_EQ(bench.env.sent.size(), 1u);
  const Resource& r = *Member(0, bench.env.sent.back().answers());
  EXPECT_EQ(r.addresses().Length(), ZnWinsLimits::kMaxListed);
  // An address in the answer takes two bytes of flags and four of address, so the record length
  // must be six times the number listed.
  EXPECT_EQ(r.rdlength(), 6 * ZnWinsLimits::kMaxListed);
  // 65507 is the most a UDP datagram over IPv4 can carry: 65535 less 20 for the IP header and 8
  // for the UDP header.
  EXPECT_LE(bench.env.sent.back().HowBig(), 65507u);
}

TEST(WinsRequestsMalformed, DroppedUnanswered) {
  Bench bench;
  ZnNBTNSDatagram request = Request({kReg, "FOO", 0x20, false, {kClaimant}, false, true, 0, kClaimant});
  // The record stays in the list but the count says that there is none, so the claim has no
  // address to register. The request is consumed and dropped.
  request.arcount(0);
  EXPECT_EQ(bench.wins.Incoming(request, kClaimant, bench.iface), 1u);
  ZnNBTNSDatagram query = Request({kQ, "FOO", 0x20, false, {}, false, true, 0, kClaimant});
  // The count promises two questions where one is present. It is changed after Request has read
  // the packet back, so the server sees the mismatch itself.
  query.qdcount(2);
  EXPECT_EQ(bench.wins.Incoming(query, kClaimant, bench.iface), 1u);
  ZnNBTNSDatagram answer = Request({kQ, "FOO", 0x20, false, {}, false, true, 0, kClaimant});
  // A response is not a request at all. It returns 0, unlike the two malformed requests above, so
  // that others can still look at it.
  answer.response(1);
  EXPECT_EQ(bench.wins.Incoming(answer, kClaimant, bench.iface), 0u);
  EXPECT_TRUE(bench.env.sent.empty());
  EXPECT_EQ(bench.table.Size(), 0u);
}

}  // namespace
}  // namespace wins_requests_test
