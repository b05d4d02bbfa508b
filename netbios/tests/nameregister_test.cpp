// The name register on a fake clock: the configured names, registration runs
// by broadcast and with WINS servers, WACKs, refresh, release, answers,
// defence and node status. Every packet is read back from its packed bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ZnLog.h"
#include "config/ZnSMBConfig.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnNameServerHost.h"
#include "netbios/ZnWinsServer.h"
#include "netbios/tests/nameserver_fixture.h"
#include "netbios/tests/nbtns_fake_loop.h"
#include "system/ZnInterface.h"

namespace nameregister_test {
namespace {

using nbtns_fake_loop::FakeLoop;

// Copies by explicit length, since the byte buffer isn't taken to end in a NUL. A zero-length
// buffer returns early, so its data pointer is never used.
std::string S(const ZnUniString& u) {
  ZnByteBuffer b = u.AsEncoding(46, 0);
  return b.Length() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// A file that can't be opened gives the same empty string as an empty file, so a missing log shows
// up as a failed search in the caller, not as an error here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ZnInetAddr A(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned int port = 0) {
  ZnInetAddr x(a, b, c, d);
  x.Port(port);
  return x;
}

const ZnSubnet kNetA{A(10, 1, 255, 255), A(255, 255, 0, 0)};
const ZnSubnet kNetB{A(10, 2, 255, 255), A(255, 255, 0, 0)};

// "SRV<20>" for a name.
std::string Tag(const ZnMachine& m) {
  // Eight bytes hold "<", two hex digits, ">" and the terminator for a type up to 0xFF.
  char type[8];
  std::snprintf(type, sizeof type, "<%02X>", static_cast<unsigned int>(m.Type()));
  return S(m.TrimmedName()) + type;
}

// Any subnet other than the two fixed ones turns into "?", so a stray subnet spoils the compared
// string instead of passing unnoticed.
std::string Net(const ZnSubnet& s) { return s == kNetA ? "A" : s == kNetB ? "B" : "?"; }

// One captured send. The time is the fake clock's reading at the moment of sending, so tests can
// compare the gap between two passes exactly.
struct Sent {
  ZnNBTNSDatagram packet;
  std::string to;  // "A"/"B" for a broadcast on that subnet, else the address
  ZnTimeVal at;
};

// Supplies both the event loop and the clock from the same FakeLoop, so timers and Now() agree and
// time moves only when a test advances it. The loop is held by reference and must outlive the
// host.
class Host : public ZnNameServerHost {
 public:
  explicit Host(FakeLoop& loop) : loop_(loop) {}
  ZnEventLoopBase& Loop() override { return loop_; }
  ZnTimeVal Now() const override { return loop_.now; }
  void EndServer() override { ended = true; }
  bool ended = false;

 private:
  FakeLoop& loop_;
};

// Replaces the register's send and notify hooks with recorders, so nothing reaches a socket and
// the logic of the base class runs unchanged. The records pile up until a test clears them, so a
// count covers everything since the last clear.
class Register : public ZnNameRegister {
 public:
  Register(ZnNameServer* server, FakeLoop& loop) : ZnNameRegister(server), loop_(loop) {}

  std::vector<Sent> sent;
  std::vector<std::string> okay;
  std::vector<std::string> failed;
  int findOther = 0;

  // The packets of one name, in order.
  std::vector<Sent> Of(const std::string& tag) const {
    // Requests carry their name in the question, while the register's replies have no question and
    // carry it in the answer, so both places are looked at. Either list may be empty, hence the
    // null checks. The result holds copies, which stay valid when the test clears the sent list.
    std::vector<Sent> out;
    for (const Sent& s : sent) {
      const ZnNBTNSDatagramQuestion* q = Member(0, s.packet.questions());
      const ZnNBTNSDatagramResource* r = Member(0, s.packet.answers());
      if ((q != nullptr && Tag(q->name()) == tag) || (r != nullptr && Tag(r->name()) == tag)) out.push_back(s);
    }
    return out;
  }
  // Shows where a name stands: "r:A b: p:B" would be registered on A and still pending on B. "r:
  // b: p:" is a name that is still listed but has no claim left, as after a refusal, which differs
  // from "absent", a name not in the list at all.
  std::string Lists(const std::string& tag) {
    for (int type = 0; type < 256; ++type) {
      ZnDListIterator<ZnRegisteredName> it(names);
      // The iterator starts before the first element, so it has to be stepped once before
      // Current() may be used. The other list loops here rely on the same rule.
      while (it++) {
        if (Tag(*it.Current()) != tag) continue;
        // The iterator takes a non-const list, hence the cast. The loop only reads, so the list
        // stays as it was.
        auto list = [](const ZnDList<ZnSubnet>& l) {
          std::string out;
          ZnDListIterator<ZnSubnet> s(const_cast<ZnDList<ZnSubnet>&>(l));
          while (s++) out += Net(*s.Current());
          return out;
        };
        return "r:" + list(it.Current()->registeredSubnets) + " b:" + list(it.Current()->believedSubnets) +
               " p:" + list(it.Current()->pendingSubnets);
      }
      break;
    }
    return "absent";
  }

 protected:
  void SendTo(ZnNBTNSDatagram& packet, const ZnInetAddr& to) override { Keep(packet, S(to.AsString(true))); }
  void SendOn(ZnNBTNSDatagram& packet, const ZnSubnet& subnet) override { Keep(packet, Net(subnet)); }
  // Success is told per name with its subnets joined, so a name won on both would be recorded as
  // "SRV<20>@AB". Failure, below, is told for one subnet at a time.
  void TellRegOkay(const ZnName& name) override {
    std::string nets;
    ZnDListIterator<ZnSubnet> it(const_cast<ZnDList<ZnSubnet>&>(name.subnets));
    while (it++) nets += Net(*it.Current());
    okay.push_back(Tag(name) + "@" + nets);
  }
  void TellRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet) override {
    failed.push_back(Tag(name) + "@" + Net(subnet));
  }
  void TellFindOtherWorkgroups() override { ++findOther; }
  ZnUniString MangledName(const ZnWorkgroup&) override { return ZnUniString("WG_PSEUDO"); }

 private:
  // Parses the packed image into a fresh packet and stores that copy, so a field that was set in
  // memory but lost in packing fails the test that looks at it.
  void Keep(ZnNBTNSDatagram& packet, const std::string& to) {
    // The header counts tell the reader how many entries each section has, so they must match the
    // lists before the bytes are copied out.
    packet.SetCountsFromLists();
    std::vector<unsigned char> image(packet.Where(), packet.Where() + packet.HowBig());
    const unsigned char* cursor = image.data();
    uint32_t remaining = static_cast<uint32_t>(image.size());
    ZnNBTNSDatagram back;
    EXPECT_TRUE(back.Read(cursor, remaining) != 0) << "a packet that does not read back";
    // Read moves the cursor and lowers the remaining count as it goes. Anything left over would
    // mean that the packed size and the parsed content disagree.
    EXPECT_EQ(remaining, 0u);
    sent.push_back({back, to, loop_.now});
  }
  FakeLoop& loop_;
};

const std::string kKey = "smbserver/netbios/ip/naming/";

// Members are declared in order of dependence: the loop, then the host that refers to it, then the
// name server, then the register. Destruction runs the other way round, so nothing outlives what
// it points to.
class NameRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(nameserver_fixture::MakeScratchErrorLog("qlnnamereg", dir_, logger_));
    // The flag is static and so shared by the tests in this process. Clearing it keeps an earlier
    // shutdown from reaching into the next test.
    ZnNameServer::shutDown = false;
  }
  void TearDown() override {
    // The register holds a pointer to the name server, so it goes first. The configuration is torn
    // down after both of them.
    reg_.reset();
    server_.reset();
    ZnSMBConfig::Uninitialise();
    // The directory name is still empty if the scratch log could not be set up, and then there is
    // nothing to remove.
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // Loads the profile (values are blank-separated items), makes the name server with subnets A and B (or A
  // only) and a register for it.
  void Make(const std::vector<std::pair<std::string, std::string>>& entries, bool twoSubnets = false) {
    std::string text;
    // Each value is a blank-separated list of items.
    for (const auto& [key, values] : entries) {
      std::string list = "{";
      std::istringstream items(values);
      for (std::string item; items >> item;) list += "(" + item + ")";
      text += "[" + kKey + key + "=" + list + "}]\n";
    }
    const std::string profile = dir_ + "/current.prf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Initialise reads it.
    std::ofstream(profile, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(ZnSMBConfig::Initialise(ZnUniString(profile.c_str()), ZnUniString("")), 1) << S(ZnSMBConfig::lasterror);
    server_ = std::make_unique<ZnNameServer>(host_);
    // eth0 goes in before eth1, and the order shows: "*" in the WINS server list stands for the
    // first broadcast interface, and the expected subnet strings read "AB".
    server_->broadcastInterfaces.Insert(eth0_);
    server_->broadcastSubnets.Insert(kNetA);
    if (twoSubnets) {
      server_->broadcastInterfaces.Insert(eth1_);
      server_->broadcastSubnets.Insert(kNetB);
    }
    reg_ = std::make_unique<Register>(server_.get(), loop_);
  }
  ZnNameConfig& Config() { return server_->Config(); }
  std::string Errors() {
    // Without the flush, lines still buffered in the logger would be missing from the file read
    // next.
    logger_->Flush();
    return ReadFile(dir_ + "/error.log");
  }
  // A response to one of the register's requests, as sent.
  static ZnNBTNSDatagram Response(const Sent& request, uint8_t opcode, uint8_t rcode, uint32_t ttl = 0) {
    // The transaction id and the name are copied from the captured request, because an answer is
    // matched to its claim by them. Opcode 5 with rcode 0 grants a registration and with rcode 6
    // refuses it; opcode 7 is a WACK, whose ttl is the number of seconds to wait.
    ZnNBTNSDatagram p;
    p.trn_id(request.packet.trn_id());
    p.response(1);
    p.opcode(opcode);
    p.aa(1);
    p.rcode(rcode);
    ZnNBTNSDatagramResource r;
    r.name(Member(0, request.packet.questions())->name());
    r.rrtype(ZnNBTNSDatagramResource::kNB);
    r.rrclass(ZnNBTNSDatagramResource::kIN);
    r.ttl(ttl);
    r.address(0x0A010009);
    ZnNBTNSDatagram::Resources rs;
    rs.Insert(r);
    p.answers(rs);
    p.SetCountsFromLists();
    return p;
  }
  // A request from another node for name (text, type).
  static ZnNBTNSDatagram Request(const char* text, uint8_t type, uint8_t opcode, bool broadcast,
                                 uint16_t qtype = ZnNBTNSDatagramQuestion::kNB, int group = -1) {
    // The group argument decides whether a record is attached: -1 leaves it out, as in a plain
    // query, 0 claims the name as unique and 1 as a group. The id 77 is fixed so that tests can
    // check that a reply echoes it.
    ZnNBTNSDatagram p;
    p.trn_id(77);
    p.opcode(opcode);
    p.rd(1);
    p.b(broadcast ? 1 : 0);
    ZnNBTNSDatagramQuestion q;
    q.name(ZnMachine(ZnUniString(text), static_cast<ZnMachine::nameType>(type)));
    q.qtype(qtype);
    q.qclass(ZnNBTNSDatagramQuestion::kIN);
    ZnStructList<ZnNBTNSDatagramQuestion> qs;
    qs.Insert(q);
    p.questions(qs);
    if (group >= 0) {
      ZnNBTNSDatagramResource r;
      r.name(q.name());
      r.rrtype(ZnNBTNSDatagramResource::kNB);
      r.rrclass(ZnNBTNSDatagramResource::kIN);
      r.ttl(300);
      r.group(static_cast<uint8_t>(group));
      r.address(0x0A010009);
      ZnNBTNSDatagram::Resources rs;
      rs.Insert(r);
      p.additionals(rs);
    }
    p.SetCountsFromLists();
    return p;
  }
  // Registers everything by a broadcast run nobody objects to.
  void RegisterAll() {
    // Five seconds is well past a default run, whose four passes 400 ms apart end after 1.2
    // seconds. The sent and okay records are cleared afterwards, but findOther keeps its count, so
    // a test has to compare it with an earlier value.
    reg_->Initialise();
    loop_.AdvanceMs(5000);
    reg_->sent.clear();
    reg_->okay.clear();
  }

  FakeLoop loop_;
  Host host_{loop_};
  std::unique_ptr<ZnNameServer> server_;
  std::unique_ptr<Register> reg_;
  ZnNetworkInterface eth0_{ZnUniString("eth0"), A(10, 1, 0, 5), A(10, 1, 255, 255), A(255, 255, 0, 0), 0};
  ZnNetworkInterface eth1_{ZnUniString("eth1"), A(10, 2, 0, 5), A(10, 2, 255, 255), A(255, 255, 0, 0), 0};
  ZnInetAddr peer_ = A(10, 1, 0, 9, 137);
  std::string dir_;
  ZnLog* logger_ = nullptr;
};

// Each names entry has six colon-separated fields, and the last case, one colon short, is rejected
// as a whole. "*" as the workgroup leaves out the WG names, and "*" as the subnet means every
// broadcast subnet. With 1 or 3 in the fourth field WG<1B> and WG<1C> are added, with 0 they are
// not.
TEST_F(NameRegisterTest, ConfiguredNamesOnTheirSubnets) {
  struct Case {
    std::string names;
    std::vector<std::string> expected;  // tag, group flag, broadcast-only, subnets
    std::string error;
  } cases[] = {
      {"SRV:WG:*:1::", {"SRV<20> u A", "SRV<00> u A", "WG<1E> g A", "WG<00> g A", "WG<1B> u A", "WG<1C> gb A"}, ""},
      {"SRV:WG:*:0::", {"SRV<20> u A", "SRV<00> u A", "WG<1E> g A", "WG<00> g A"}, ""},
      {"SRV:WG:*:3::", {"SRV<20> u A", "SRV<00> u A", "WG<1E> g A", "WG<00> g A", "WG<1B> u A", "WG<1C> gb A"}, ""},
      {"SRV:*:10.2.255.255/16:0::", {"SRV<20> u B", "SRV<00> u B"}, ""},
      {"SRV:*:10.2.0.0/16:0::", {}, "Failed to match the subnet 10.2.0.0/16"},
      {"SRV:*:10.2.255.255/24:0::", {}, "Failed to match the subnet 10.2.255.255/24"},
      {"SRV:*:10.2.0/16:0::", {}, "10.2.0/16 could not be parsed"},
      {"SRV:WG:*:1:", {}, "configuration: smbserver/netbios/ip/naming/names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    Make({{"names", c.names}}, true);
    reg_->Initialise();
    std::vector<std::string> got;
    ZnDListIterator<ZnRegisteredName> it(reg_->names);
    while (it++) {
      const ZnRegisteredName& n = *it.Current();
      std::string nets;
      ZnDListIterator<ZnSubnet> s(const_cast<ZnDList<ZnSubnet>&>(n.subnets));
      while (s++) nets += Net(*s.Current());
      std::string line = Tag(n) + " " + (n.group ? "g" : "u") + (n.broadcastOnly ? "b" : "");
      // Workgroup names are made per subnet; with two subnets keep the first.
      if (nets.size() > 1 && n.hostName.Length() != 0) nets = "AB";
      // Just the first subnet letter is kept, so a name held on both A and B still reads "SRV<20>
      // u A". The separate length check below covers the second subnet.
      got.push_back(line + " " + nets.substr(0, 1));
    }
    // True for the first three cases alone. The search starts at position 4, past "SRV:", the
    // "10." test drops the entries that name a subnet, and the error test drops the malformed one.
    if (c.names.find('*', 4) != std::string::npos && c.names.find("10.") == std::string::npos && c.error.empty()) {
      // On every subnet: the configured names hold both.
      EXPECT_EQ(S(Member(0, reg_->names)->hostName), "SRV");
      EXPECT_EQ(Member(0, reg_->names)->subnets.Length(), 2u);
    }
    EXPECT_EQ(got, c.expected);
    // The log isn't emptied between cases, but each expected text names its own bad value, so a
    // line from an earlier case can't satisfy a later one.
    if (!c.error.empty()) {
      EXPECT_NE(Errors().find(c.error), std::string::npos) << Errors();
    }
    // Torn down in the same order as in TearDown, because the next round loads a new profile and
    // builds both objects again.
    reg_.reset();
    server_.reset();
    ZnSMBConfig::Uninitialise();
  }
}

TEST_F(NameRegisterTest, BroadcastRunFourPassesThenRegistered) {
  for (uint32_t count : {3u, 1u}) {
    SCOPED_TRACE(count);
    Make({{"names", "SRV:*:*:0::"}, {"namereg/broadcastcount", std::to_string(count)}});
    reg_->Initialise();
    loop_.AdvanceMs(10000);
    const std::vector<Sent> srv = reg_->Of("SRV<20>");
    // The configured count covers the passes that ask; one closing pass follows them. A count of 3
    // gives four packets and a count of 1 gives two.
    ASSERT_EQ(srv.size(), count + 1);
    for (size_t i = 0; i < srv.size(); ++i) {
      const ZnNBTNSDatagram& p = srv[i].packet;
      EXPECT_EQ(srv[i].to, "A");
      EXPECT_EQ(p.opcode(), ZnNBTNSDatagram::kRegistration);
      // Recursion desired is set while the name is still being asked for and cleared in the last
      // packet, which announces the claim after no one objected.
      EXPECT_EQ(p.rd(), i + 1 < srv.size() ? 1 : 0) << i;
      EXPECT_EQ(p.b(), 1);
      EXPECT_EQ(p.trn_id(), srv[0].packet.trn_id());
      EXPECT_EQ(p.arcount(), 1);
      const ZnNBTNSDatagramResource* r = Member(0, p.additionals());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->ttl(), 300000u);
      EXPECT_EQ(r->address(), 0x0A010005u);
      if (i > 0) {
        // ZnTimeVal takes seconds and microseconds, so this is 400 ms.
        EXPECT_EQ(srv[i].at - srv[i - 1].at, ZnTimeVal(0, 400000));
      }
    }
    EXPECT_EQ(reg_->Lists("SRV<20>"), "r:A b: p:");
    EXPECT_EQ(reg_->okay, (std::vector<std::string>{"SRV<20>@A", "SRV<00>@A"}));
    EXPECT_EQ(reg_->findOther, 1);
    EXPECT_EQ(reg_->registrationState, 0u);
    reg_.reset();
    server_.reset();
    ZnSMBConfig::Uninitialise();
  }
}

TEST_F(NameRegisterTest, ObjectionFromTheSubnetEndsTheClaim) {
  Make({{"names", "SRV:*:*:0::"}});
  reg_->Initialise();
  // Brings the run to its second pass. The id stays the same through a run, so an answer to either
  // pass would match.
  loop_.AdvanceMs(400);
  const Sent second = reg_->Of("SRV<20>").back();
  struct Ignored {
    const char* what;
    ZnNBTNSDatagram packet;
    ZnInetAddr sender;
  } ignored[] = {
      {"off the subnet", Response(second, 5, 6), A(10, 3, 0, 9, 137)},
      {"B flag",
       [&] {
         ZnNBTNSDatagram p = Response(second, 5, 6);
         p.b(1);
         return p;
       }(),
       peer_},
      {"other id",
       [&] {
         ZnNBTNSDatagram p = Response(second, 5, 6);
         p.trn_id(static_cast<uint16_t>(p.trn_id() + 1));
         return p;
       }(),
       peer_},
  };
  // The return value is 1 for these too: a response counts as taken even when it changes nothing.
  // That the claim survives is shown by the empty failed list below.
  for (Ignored& c : ignored) EXPECT_EQ(reg_->IncomingNS(c.packet, c.sender, eth0_), 1u) << c.what;
  EXPECT_TRUE(reg_->failed.empty());
  ZnNBTNSDatagram refusal = Response(second, 5, 6);
  EXPECT_EQ(reg_->IncomingNS(refusal, peer_, eth0_), 1u);
  EXPECT_EQ(reg_->failed, std::vector<std::string>{"SRV<20>@A"});
  EXPECT_EQ(reg_->Lists("SRV<20>"), "r: b: p:");
  loop_.AdvanceMs(5000);
  // Two packets are those sent at 0 and 400 ms. The refusal stops this name alone; SRV<00>
  // finishes its run and is reported.
  EXPECT_EQ(reg_->Of("SRV<20>").size(), 2u) << "no sends after the objection";
  EXPECT_EQ(reg_->okay, std::vector<std::string>{"SRV<00>@A"});
  // Nobody is told the refused name is ours.
  ZnNBTNSDatagram query = Request("SRV", 0x20, 0, true);
  reg_->sent.clear();
  // A return of 0 means the register did not take the packet, and the name now has no subnet on
  // which it could be answered for.
  EXPECT_EQ(reg_->IncomingNS(query, peer_, eth0_), 0u);
  EXPECT_TRUE(reg_->sent.empty());
}

TEST_F(NameRegisterTest, WinsClientUnicastsAndTakesOnlyItsServersAnswers) {
  Make({{"names", "SRV:*:*:0::"}, {"wins/client/run", "1"}, {"wins/client/servers", "10.9.0.1 10.9.0.2"}});
  ASSERT_TRUE(Config().wins_client_run);
  reg_->Initialise();
  std::vector<Sent> first = reg_->Of("SRV<20>");
  // Each pass sends one copy to each configured server, here two, instead of one broadcast on the
  // subnet.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].to, "10.9.0.1:137");
  EXPECT_EQ(first[1].to, "10.9.0.2:137");
  EXPECT_EQ(first[0].packet.b(), 0);
  EXPECT_EQ(first[0].packet.rd(), 1);
  ZnNBTNSDatagram okay = Response(first[0], 5, 0);
  EXPECT_EQ(reg_->IncomingNS(okay, A(10, 9, 0, 3, 137), eth0_), 1u);
  EXPECT_EQ(reg_->Lists("SRV<20>"), "r: b: p:A") << "a server not asked";
  // One grant is enough. The name moves from pending to registered although the second server has
  // not answered.
  EXPECT_EQ(reg_->IncomingNS(okay, A(10, 9, 0, 1, 137), eth0_), 1u);
  EXPECT_EQ(reg_->Lists("SRV<20>"), "r:A b: p:");
  EXPECT_EQ(reg_->okay, std::vector<std::string>{"SRV<20>@A"});
  reg_->sent.clear();
  // The next pass leaves out the settled name and repeats SRV<00> to both servers, hence two
  // packets.
  loop_.AdvanceMs(400);
  EXPECT_TRUE(reg_->Of("SRV<20>").empty());
  EXPECT_EQ(reg_->Of("SRV<00>").size(), 2u);
}

TEST_F(NameRegisterTest, WackHoldsTheNameUntilTheFinalAnswer) {
  Make({{"names", "SRV:*:*:0::"}, {"wins/client/run", "1"}, {"wins/client/servers", "10.9.0.1"}});
  reg_->Initialise();
  const Sent first = reg_->Of("SRV<20>").front();
  ZnNBTNSDatagram wack = Response(first, 7, 0, 30);
  EXPECT_EQ(reg_->IncomingNS(wack, A(10, 9, 0, 1, 137), eth0_), 1u);
  const ZnTimeVal deadline = loop_.now + ZnTimeVal(30, 0);
  EXPECT_EQ(Member(0, reg_->names)->wackDeadline, deadline);
  // A later WACK can't shorten a wait already granted: 10 seconds would end before the stored
  // deadline of 30, so the deadline stays.
  ZnNBTNSDatagram shorter = Response(first, 7, 0, 10);
  EXPECT_EQ(reg_->IncomingNS(shorter, A(10, 9, 0, 1, 137), eth0_), 1u);
  EXPECT_EQ(Member(0, reg_->names)->wackDeadline, deadline);
  // The run goes on for SRV<00> alone and ends; SRV<20> stays pending.
  loop_.AdvanceMs(5000);
  // The one packet is the first request. A name waiting on a WACK is passed over by the run, which
  // is how the run can reach state 0 with the name still pending.
  EXPECT_EQ(reg_->Of("SRV<20>").size(), 1u);
  EXPECT_EQ(reg_->registrationState, 0u);
  EXPECT_EQ(reg_->Lists("SRV<20>"), "r: b: p:A");
  // The final refusal: logged, told, not ours.
  ZnNBTNSDatagram refusal = Response(first, 5, 6);
  EXPECT_EQ(reg_->IncomingNS(refusal, A(10, 9, 0, 1, 137), eth0_), 1u);
  EXPECT_EQ(reg_->Lists("SRV<20>"), "r: b: p:");
  EXPECT_EQ(reg_->failed, std::vector<std::string>{"SRV<20>@A"});
  // The log pads the name to the 15 characters of a NetBIOS name before the type, so SRV is
  // followed by 12 blanks.
  EXPECT_NE(Errors().find("Failed to register NetBIOS name SRV            <20> on subnet 10.1.255.255/16"),
            std::string::npos)
      << Errors();
  // The wait runs out with nothing pending: no broadcast run sends it.
  reg_->sent.clear();
  // With the 5 seconds already advanced this passes the 30 second deadline, so the wait timer has
  // fired by now and found nothing to claim.
  loop_.AdvanceMs(30000);
  EXPECT_TRUE(reg_->Of("SRV<20>").empty());
  EXPECT_EQ(loop_.Timers(), 1u) << "only the refresh timer";
}

TEST_F(NameRegisterTest, WackRunOutBroadcastsWhatIsStillPending) {
  Make({{"names", "SRV:*:*:0::"}, {"wins/client/run", "1"}, {"wins/client/servers", "10.9.0.1"}});
  reg_->Initialise();
  const Sent first = reg_->Of("SRV<20>").front();
  ZnNBTNSDatagram wack = Response(first, 7, 0, 30);
  reg_->IncomingNS(wack, A(10, 9, 0, 1, 137), eth0_);
  // Stops one millisecond short of the deadline and clears the record, so what is captured next
  // can only come from the wait running out.
  loop_.AdvanceMs(29999);
  reg_->sent.clear();
  loop_.AdvanceMs(1);
  const std::vector<Sent> after = reg_->Of("SRV<20>");
  ASSERT_FALSE(after.empty());
  // The retry goes out as a broadcast and no longer to the WINS server. Nobody objects, so the
  // name ends up registered on A.
  EXPECT_EQ(after[0].to, "A");
  EXPECT_EQ(after[0].packet.b(), 1);
  loop_.AdvanceMs(5000);
  EXPECT_EQ(reg_->Lists("SRV<20>"), "r:A b: p:");
}

TEST_F(NameRegisterTest, RefreshAsWinsClient) {
  Make({{"names", "SRV:WG:*:1::"},
        {"wins/client/run", "1"},
        {"wins/client/servers", "10.9.0.1"},
        {"namereg/refreshinterval", "1"}},
       true);
  reg_->Initialise();
  loop_.AdvanceMs(5000);  // no answers: registered by the final broadcasts
  EXPECT_EQ(reg_->Lists("SRV<20>"), "r:AB b: p:");
  reg_->sent.clear();
  // The refresh interval is in minutes. The 5 seconds above and these 55 make up the one minute
  // configured.
  loop_.AdvanceMs(55000);
  // SRV is held on two subnets: a multi-homed registration; a group or a
  // one-subnet name: refreshes; WG<1C> is broadcast only: nothing.
  const std::vector<Sent> srv = reg_->Of("SRV<20>");
  ASSERT_FALSE(srv.empty());
  EXPECT_EQ(srv[0].packet.opcode(), ZnNBTNSDatagram::kMultiHomedRegistration);
  EXPECT_EQ(srv[0].to, "10.9.0.1:137");
  // The two interface addresses travel in a single packet, where separate registrations would each
  // name just one.
  EXPECT_EQ(Member(0, srv[0].packet.additionals())->mh_addresses().Length(), 2u);
  std::vector<Sent> wg;
  for (const Sent& s : reg_->Of("WG<1E>")) {
    // Comparing the send times keeps the packets of the first refresh pass apart from any repeats,
    // so the count below is per pass.
    if (s.at == srv[0].at) wg.push_back(s);
  }
  ASSERT_EQ(wg.size(), 2u) << "one per subnet in a pass";
  EXPECT_EQ(wg[0].packet.opcode(), ZnNBTNSDatagram::kRefresh);
  EXPECT_EQ(wg[0].packet.rd(), 0);
  EXPECT_EQ(wg[0].packet.b(), 0);
  EXPECT_TRUE(reg_->Of("WG<1C>").empty());
}

TEST_F(NameRegisterTest, RefreshWithoutWinsOnlyLooksForWorkgroups) {
  Make({{"names", "SRV:*:*:0::"}, {"namereg/refreshinterval", "1"}});
  RegisterAll();
  // The registration run has already raised the counter, so the refresh is measured against this
  // value.
  const int before = reg_->findOther;
  loop_.AdvanceMs(60000);
  EXPECT_TRUE(reg_->sent.empty());
  EXPECT_EQ(reg_->findOther, before + 1);
}

TEST_F(NameRegisterTest, NameAddedDuringARunRestartsItsAttempts) {
  Make({{"names", "SRV:*:*:0::"}}, true);
  reg_->Initialise();
  const uint16_t id = reg_->Of("SRV<20>").front().packet.trn_id();
  EXPECT_EQ(reg_->Of("SRV<20>").size(), 2u) << "both subnets";
  for (const Sent& s : reg_->Of("SRV<20>")) EXPECT_EQ(s.packet.trn_id(), id);
  // Passes have now gone out at 0, 400 and 800 ms, which leaves the old run its closing pass.
  loop_.AdvanceMs(800);
  ZnName extra(ZnUniString("EXTRA"), ZnMachine::kServer, false);
  extra.subnets.Insert(kNetA);
  reg_->AddName(extra, true, false, false);
  EXPECT_EQ(reg_->registrationState, 2u);
  loop_.AdvanceMs(10000);
  // The attempts count again from 0 while the demand stays: four passes of
  // EXTRA where the old run had one left.
  const std::vector<Sent> more = reg_->Of("EXTRA<20>");
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(more.back().packet.rd(), 0);
  EXPECT_EQ(reg_->Lists("EXTRA<20>"), "r:A b: p:");
  // The next run of SRV uses the next id.
  ZnName srv(ZnUniString("SRV"), ZnMachine::kServer, false);
  reg_->sent.clear();
  // The lambda names subnet B on a copy, so srv itself still has an empty list until the insert
  // below. B has to be released first, otherwise adding it again would not be a new claim.
  reg_->RemoveName([&] {
    ZnName n(srv);
    n.subnets.Insert(kNetB);
    return n;
  }());
  srv.subnets.Insert(kNetB);
  reg_->AddName(srv, true, false, false);
  EXPECT_EQ(reg_->Of("SRV<20>").back().packet.trn_id(), id + 1);
}

TEST_F(NameRegisterTest, ReleaseOnlyWhereHeld) {
  Make({{"names", "SRV:*:*:0::"}}, true);
  RegisterAll();
  ZnName one(ZnUniString("SRV"), ZnMachine::kServer, false);
  one.subnets.Insert(kNetB);
  // The subnets in the argument say where to let go. SRV<20> loses B and keeps its entry, because
  // A is still held.
  reg_->RemoveName(one);
  ASSERT_EQ(reg_->sent.size(), 1u);
  const ZnNBTNSDatagram& release = reg_->sent[0].packet;
  EXPECT_EQ(reg_->sent[0].to, "B");
  EXPECT_EQ(release.opcode(), ZnNBTNSDatagram::kRelease);
  EXPECT_EQ(release.b(), 1);
  EXPECT_EQ(Member(0, release.additionals())->ttl(), 0u);
  EXPECT_EQ(Member(0, release.additionals())->address(), 0x0A020005u);
  EXPECT_EQ(reg_->Lists("SRV<20>"), "r:A b: p:");
  // Again on B: nothing held there, nothing sent; an empty list sends nothing.
  reg_->sent.clear();
  reg_->RemoveName(one);
  reg_->RemoveName(ZnName(ZnUniString("SRV"), ZnMachine::kServer, false));
  EXPECT_TRUE(reg_->sent.empty());
  EXPECT_EQ(reg_->Lists("SRV<20>"), "r:A b: p:");
  // Shutting down releases the rest (SRV<20> on A, SRV<00> on both) and
  // disarms every timer.
  reg_->ShutDown();
  EXPECT_EQ(reg_->sent.size(), 3u);
  EXPECT_TRUE(reg_->names.Empty());
  EXPECT_EQ(loop_.Timers(), 0u);
}

TEST_F(NameRegisterTest, DestroyedMidRunLeavesNoTimer) {
  Make({{"names", "SRV:*:*:0::"}, {"wins/client/run", "1"}, {"wins/client/servers", "10.9.0.1"}});
  reg_->Initialise();
  ZnNBTNSDatagram wack = Response(reg_->Of("SRV<20>").front(), 7, 0, 30);
  reg_->IncomingNS(wack, A(10, 9, 0, 1, 137), eth0_);
  // The three are the run's next pass, the wait for the WACK and the refresh.
  EXPECT_EQ(loop_.Timers(), 3u);
  reg_.reset();
  EXPECT_EQ(loop_.Timers(), 0u);
  // Moves past the times at which those timers would have fired. A callback left behind would run
  // here on a destroyed register.
  loop_.AdvanceMs(60000);
}

TEST_F(NameRegisterTest, CheckNamePrimaryNameAndAliasesOfHeldNames) {
  Make({{"names", "SRV:*:*:0::"}, {"wins/client/run", "1"}, {"wins/client/servers", "* 10.9.0.1"}});
  // "*" stands for this server: its first broadcast interface, at the end.
  reg_->Initialise();
  std::vector<std::string> servers;
  ZnDListIterator<ZnInetAddr> it(Config().wins_client_servers);
  while (it++) servers.push_back(S(it.Current()->AsString(false)));
  EXPECT_EQ(servers, (std::vector<std::string>{"10.9.0.1", "10.1.0.5"}));
  ZnName primary;
  EXPECT_EQ(reg_->PrimaryName(kNetA, primary), 0u) << "nothing registered yet";
  // No server answers, so the names become registered by the closing broadcasts.
  loop_.AdvanceMs(5000);
  ASSERT_EQ(reg_->PrimaryName(kNetA, primary), 1u);
  EXPECT_EQ(Tag(primary), "SRV<20>");
  ZnName believed(ZnUniString("BELIEF"), ZnMachine::kServer, false);
  believed.subnets.Insert(kNetA);
  reg_->AddName(believed, false, true, false);
  EXPECT_EQ(reg_->registrationState, 0u) << "no run without registerNow";
  // The last argument narrows the check to registered names. BELIEF is merely believed on A, so it
  // is found with false and not with true, and on B it isn't found at all.
  EXPECT_EQ(reg_->CheckName(believed, kNetA, false), 1u);
  EXPECT_EQ(reg_->CheckName(believed, kNetA, true), 0u);
  EXPECT_EQ(reg_->CheckName(believed, kNetB, false), 0u);
  // An alias of a name the server holds itself is not added.
  ZnName srv(ZnUniString("SRV"), ZnMachine::kServer, false);
  srv.subnets.Insert(kNetA);
  reg_->AddAlias(srv, A(10, 1, 0, 77), true);
  EXPECT_TRUE(reg_->aliases.Empty());
  ZnInetAddr address;
  EXPECT_EQ(reg_->CheckAlias(srv, kNetA, address), 0u);
}

// The taken column is the return value of IncomingNS and doesn't say whether a reply went out: it
// is 0 for answered queries and for refusals as well. Groups may be shared, so a group claim of WG
// passes in silence while a unique claim of it is refused with rcode 6.
TEST_F(NameRegisterTest, AnswersQueriesAndDefendsItsNames) {
  Make({{"names", "SRV:WG:*:0::"}}, true);
  RegisterAll();
  ZnName believed(ZnUniString("BELIEF"), ZnMachine::kServer, false);
  believed.subnets.Insert(kNetB);
  reg_->AddName(believed, false, true, false);
  struct Case {
    const char* what;
    ZnNBTNSDatagram packet;
    const ZnNetworkInterface* on;
    uint32_t taken;
    int rcode;  // -1: nothing sent
  } cases[] = {
      {"query", Request("SRV", 0x20, 0, true), &eth0_, 0, 0},
      {"query for a believed name", Request("BELIEF", 0x20, 0, true), &eth1_, 0, 0},
      {"believed on another subnet only", Request("BELIEF", 0x20, 0, true), &eth0_, 0, -1},
      {"name we do not hold", Request("OTHER", 0x20, 0, true), &eth0_, 0, -1},
      {"unique registration of our name", Request("SRV", 0x20, 5, true, 0x20, 0), &eth0_, 0, 6},
      {"refresh of our name", Request("SRV", 0x20, 8, false, 0x20, 0), &eth0_, 0, 6},
      {"registration without a record", Request("SRV", 0x20, 5, true), &eth0_, 0, -1},
      {"group registration of our group", Request("WG", 0x1E, 5, true, 0x20, 1), &eth0_, 0, -1},
      {"unique registration of our group", Request("WG", 0x1E, 5, true, 0x20, 0), &eth0_, 0, 6},
      {"other question type", Request("SRV", 0x20, 0, true, 0x0A), &eth0_, 1, -1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    reg_->sent.clear();
    EXPECT_EQ(reg_->IncomingNS(c.packet, peer_, *c.on), c.taken);
    if (c.rcode < 0) {
      EXPECT_TRUE(reg_->sent.empty());
      continue;
    }
    ASSERT_EQ(reg_->sent.size(), 1u);
    const ZnNBTNSDatagram& p = reg_->sent[0].packet;
    // The reply goes to the address and port the request came from, even in the eth1 case, where
    // the sender isn't on that subnet.
    EXPECT_EQ(reg_->sent[0].to, "10.1.0.9:137");
    EXPECT_EQ(p.trn_id(), 77);
    EXPECT_EQ(p.response(), 1);
    EXPECT_EQ(p.opcode(), c.packet.opcode());
    EXPECT_EQ(p.aa(), 1);
    EXPECT_EQ(p.rd(), 1);
    EXPECT_EQ(p.ra(), c.rcode == 6 ? 1 : 0);
    EXPECT_EQ(p.rcode(), c.rcode);
    EXPECT_EQ(p.qdcount(), 0);
    const ZnNBTNSDatagramResource* r = Member(0, p.answers());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ttl(), 300000u);
    // The address offered is that of the interface the request arrived on, so a host with two
    // subnets gives each asker the one in reach.
    const uint32_t address = c.on == &eth0_ ? 0x0A010005u : 0x0A020005u;
    if (c.packet.opcode() == 0) {
      // A query reply holds its addresses as a list, while a refusal has the single address of a
      // registration record, so the two are read differently.
      ASSERT_EQ(r->addresses().Length(), 1u);
      EXPECT_EQ(Member(0, r->addresses())->address(), address);
    } else {
      EXPECT_EQ(r->address(), address);
    }
  }
  // The setting is read when a query is handled, so changing it on the live register is enough.
  // The same query was answered in the table above.
  Config().behaviour_namereg_respond = false;
  reg_->sent.clear();
  ZnNBTNSDatagram query = Request("BELIEF", 0x20, 0, true);
  reg_->IncomingNS(query, peer_, eth1_);
  EXPECT_TRUE(reg_->sent.empty()) << "believed names unanswered when so configured";
}

// With the WINS server on, a unicast query for one of the server's groups is
// the WINS server's to answer with every member; answering too would give the
// asker two answers, and the first, with this server alone, would win.
TEST_F(NameRegisterTest, LeavesUnicastGroupQueriesToTheWinsServer) {
  Make({{"names", "SRV:WG:*:0::"}, {"wins/server/run", "1"}});
  RegisterAll();
  // The naming directory is pointed at the scratch directory before the WINS server starts.
  server_->namingDir = ZnUniString(dir_.c_str());
  server_->WinsServer().Initialise();
  ASSERT_TRUE(server_->WinsServer().Running());
  struct Case {
    const char* what;
    ZnNBTNSDatagram packet;
    bool answered;
  } cases[] = {
      {"unicast query for the workgroup", Request("WG", 0x00, 0, false), false},
      {"unicast query for the election name", Request("WG", 0x1E, 0, false), false},
      {"broadcast query for the workgroup", Request("WG", 0x00, 0, true), true},
      {"unicast query for the server's unique name", Request("SRV", 0x20, 0, false), true},
      {"unicast unique claim of the workgroup", Request("WG", 0x00, 5, false, 0x20, 0), true},
  };
  // The exception is for unicast group queries only. The last case is unicast and about the group
  // too, but it is a unique claim and is still refused.
  for (Case& c : cases) {
    reg_->sent.clear();
    EXPECT_EQ(reg_->IncomingNS(c.packet, peer_, eth0_), 0u) << c.what;
    EXPECT_EQ(reg_->sent.size(), c.answered ? 1u : 0u) << c.what;
  }
}

TEST_F(NameRegisterTest, OwnBroadcastHeardBackIsNotRefused) {
  Make({{"names", "SRV:*:*:0::"}});
  RegisterAll();
  server_->localInterfaces.Insert(eth0_);
  ZnNBTNSDatagram own = Request("SRV", 0x20, 5, true, 0x20, 0);
  EXPECT_EQ(reg_->IncomingNS(own, A(10, 1, 0, 5, 137), eth0_), 0u);
  EXPECT_TRUE(reg_->sent.empty());
  ZnNBTNSDatagram twoQuestions = Request("SRV", 0x20, 0, true);
  // Set after Request has counted its lists, so the header now claims two questions. Such a packet
  // is taken without a reply.
  twoQuestions.qdcount(2);
  EXPECT_EQ(reg_->IncomingNS(twoQuestions, peer_, eth0_), 1u);
  EXPECT_TRUE(reg_->sent.empty());
}

TEST_F(NameRegisterTest, AnAliasIsAnsweredWithItsAddress) {
  Make({{"names", "SRV:*:*:0:: ALIAS:*:*:0:localhost:"}});
  RegisterAll();
  ZnNBTNSDatagram query = Request("ALIAS", 0x20, 0, true);
  reg_->IncomingNS(query, peer_, eth0_);
  ASSERT_EQ(reg_->sent.size(), 1u);
  EXPECT_EQ(Member(0, Member(0, reg_->sent[0].packet.answers())->addresses())->address(), 0x7F000001u);
  EXPECT_TRUE(Member(1, reg_->names)->broadcastOnly != 0 || Member(2, reg_->names)->broadcastOnly != 0);
}

TEST_F(NameRegisterTest, NodeStatusListsConfiguredNamesFirst) {
  Make({{"names", "SRV:WG:*:0::"}});
  RegisterAll();
  ZnName browse(ZnUniString("__MSBROWSE__"), static_cast<ZnMachine::nameType>(0x01), true);
  browse.subnets.Insert(kNetA);
  reg_->AddName(browse, true, false, false);
  loop_.AdvanceMs(5000);
  reg_->sent.clear();
  // Unicast: answered for any name; broadcast: only for a name we hold.
  ZnNBTNSDatagram any = Request("*", 0x00, 0, false, ZnNBTNSDatagramQuestion::kNBSTAT);
  EXPECT_EQ(reg_->IncomingNS(any, peer_, eth0_), 1u);
  ZnNBTNSDatagram broadcastOther = Request("OTHER", 0x20, 0, true, ZnNBTNSDatagramQuestion::kNBSTAT);
  // The single packet counted below is the reply to the unicast request, so this broadcast for a
  // name not held went unanswered.
  EXPECT_EQ(reg_->IncomingNS(broadcastOther, peer_, eth0_), 0u);
  ASSERT_EQ(reg_->sent.size(), 1u);
  const ZnNBTNSDatagramResource* r = Member(0, reg_->sent[0].packet.answers());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(reg_->sent[0].packet.rd(), 0);
  EXPECT_EQ(r->rrtype(), ZnNBTNSDatagramResource::kNBSTAT);
  EXPECT_EQ(r->ttl(), 0u);
  EXPECT_EQ(r->num_names(), 3);
  // The fixed part is 47 bytes, a count byte and 46 of statistics, and each name takes 18: 15
  // characters, a type and two flag bytes. Three names give 47 + 54 = 101.
  EXPECT_EQ(r->rdlength(), 101);
  EXPECT_EQ(r->version_number(), 0x012C);
  std::vector<std::string> listed;
  ZnDListIterator<ZnNBTNSDatagramNode> it(const_cast<ZnStructList<ZnNBTNSDatagramNode>&>(r->nodelist()));
  while (it++) {
    char type[8];
    std::snprintf(type, sizeof type, "<%02X>%d", it.Current()->suffix(), it.Current()->prm());
    const ZnCString& raw = it.Current()->name().Value();
    // The raw value is copied by its length because it is padded with blanks to 15 characters, and
    // the padding is part of what is compared.
    listed.push_back(std::string(raw.Data(), raw.Length()) + type);
  }
  // The permanent flag is set for SRV<20> alone. The WG names were configured as well but don't
  // appear in the list.
  EXPECT_EQ(listed, (std::vector<std::string>{"SRV            <20>1", "__MSBROWSE__   <01>0", "SRV            <00>0"}));
}

TEST_F(NameRegisterTest, NodeStatusListsAtMost24Names) {
  Make({{"names", "SRV:*:*:0::"}});
  RegisterAll();
  for (int i = 0; i < 30; ++i) {
    ZnName n(ZnUniString(("N" + std::to_string(i)).c_str()), ZnMachine::kServer, false);
    n.subnets.Insert(kNetA);
    reg_->AddName(n, true, false, false);
    // Lets each name finish its run before the next one is added. With SRV<20> and SRV<00> there
    // are then 32 names, eight more than the reply lists.
    loop_.AdvanceMs(5000);
  }
  reg_->sent.clear();
  ZnNBTNSDatagram any = Request("*", 0x00, 0, false, ZnNBTNSDatagramQuestion::kNBSTAT);
  reg_->IncomingNS(any, peer_, eth0_);
  ASSERT_EQ(reg_->sent.size(), 1u);
  const ZnNBTNSDatagramResource* r = Member(0, reg_->sent[0].packet.answers());
  EXPECT_EQ(r->num_names(), 24);
  // By the same layout as for three names this is 47 + 432 = 479 bytes.
  EXPECT_EQ(r->rdlength(), 47 + 18 * 24);
  EXPECT_EQ(Member(0, r->nodelist())->suffix(), 0x20);
  EXPECT_EQ(Member(1, r->nodelist())->suffix(), 0x00) << "SRV<00> by its host name before the other <20>";
}

}  // namespace
}  // namespace nameregister_test
