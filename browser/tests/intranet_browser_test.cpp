// The intranet browser on a fake clock: the partners it pulls from, standing
// in for a remote workgroup and standing down again, the datagrams it
// answers, the names of imported servers it answers for, and its report.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "browser/ZnIntranetBrowserCore.h"
#include "browser/tests/browse_fake_port.h"
#include "browser/tests/intranet_partner.h"
#include "foundation/ZnOStream.h"
#include "netbios/ZnNBTNSDatagram.h"

namespace intranet_browser_test {
namespace {

using browse_fake_port::FakePort;
using browse_fake_port::Incoming;
using browse_fake_port::kLan;
using browse_fake_port::Narrow;
using intranet_partner::Answer;
using intranet_partner::Entry;
using intranet_partner::kC;
using intranet_partner::kPartnerB;
using intranet_partner::Partner;

const ZnInetAddr kMe(192, 168, 1, 10);
const ZnBrowseSubnet kOther{0x0A0003FF, 0xFFFFFF00};
const uint32_t kLanBroadcast = kLan.address;

// Stands in for the network side of the browser. Replicators come out as scripted partners, while
// master lookups and name answers are only recorded. Nothing replies to a lookup, so a test plays
// the reply by calling MasterLookupResult() itself.
class FakeIntranet : public ZnIntranetPort {
 public:
  explicit FakeIntranet(intranet_partner::Loop& loop) : loop_(loop) {}

  std::vector<std::pair<ZnInetAddr, ZnBrowseSubnet>> Interfaces() const override { return interfaces; }
  std::unique_ptr<ZnGroupReplicate> MakeReplicator(const ZnMachine& name, const ZnInetAddr& iface, uint32_t, uint32_t,
                                                   ZnGroupReplicate::Done done) override {
    auto p = std::make_unique<Partner>(&loop_, name, iface, std::move(done));
    // The script is read when the replicator is made, so a test has to fill it before
    // Initialise().
    p->answers = script;
    // Keeps a plain pointer while ownership passes to the caller. Entries of made are valid only
    // as long as the browser that asked for them keeps its replicators.
    made.push_back(p.get());
    return p;
  }
  void LookupMaster(const ZnUniString& workgroup, const ZnInetAddr& broadcast, uint32_t seconds,
                    ZnGroupReplicate* r) override {
    lookups.push_back(Lookup{Narrow(workgroup), broadcast.AsUint32(), seconds, r});
  }
  void Answer(ZnNBTNSDatagram& answer, const ZnInetAddr& to) override {
    answers.push_back(answer);
    answeredTo.push_back(to);
  }

  struct Lookup {
    std::string workgroup;
    uint32_t broadcast;
    uint32_t seconds;
    ZnGroupReplicate* replicator;
  };
  // One interface by default; a test that needs more replaces the list before Initialise().
  std::vector<std::pair<ZnInetAddr, ZnBrowseSubnet>> interfaces{{kMe, kLan}};
  std::map<std::string, intranet_partner::Answer> script;
  std::vector<Partner*> made;
  std::vector<Lookup> lookups;
  std::vector<ZnNBTNSDatagram> answers;
  std::vector<ZnInetAddr> answeredTo;

 private:
  intranet_partner::Loop& loop_;
};

// Builds a name key in the form the fake port logs, with type and address in decimal: Key("CHOST",
// 0x20, kOther) gives "CHOST<32>@167773183".
std::string Key(const std::string& text, uint8_t type, const ZnBrowseSubnet& s = kLan) {
  return text + "<" + std::to_string(type) + ">@" + std::to_string(s.address);
}

// A browser packet from a server called REAL, which no partner exports. The token 0x1234 is there
// to be found again in a backup list response, and the default type 0x203 has no weak-member flag,
// so the sender counts as a real member.
ZnNamingBrowsePacket Packet(uint8_t opcode, uint32_t type = 0x203) {
  ZnNamingBrowsePacket p;
  p.opcode(opcode);
  p.name(ZnBrowseName(ZnCString("REAL")));
  p.server_type(type);
  p.request_token(0x1234);
  return p;
}

// A name query with one question. The transaction number 77 must come back in the answer.
ZnNBTNSDatagram Query(const char* name, uint8_t type, bool broadcast) {
  ZnNBTNSDatagram p;
  p.trn_id(77);
  p.opcode(ZnNBTNSDatagram::kQuery);
  p.rd(1);
  p.b(broadcast ? 1 : 0);
  ZnNBTNSDatagramQuestion q;
  q.name(ZnMachine(ZnUniString(name), static_cast<ZnMachine::nameType>(type)));
  q.qtype(ZnNBTNSDatagramQuestion::kNB);
  q.qclass(ZnNBTNSDatagramQuestion::kIN);
  ZnStructList<ZnNBTNSDatagramQuestion> questions;
  questions.Insert(q);
  p.questions(questions);
  // Has to follow questions(), since the header counts are taken from the lists as they stand.
  p.SetCountsFromLists();
  return p;
}

// Fixture with a browser wired to a fake port, a fake intranet and one scripted partner. Start()
// sets the import list and initialises the browser; StandIn() goes on until the browser has taken
// over WG2.
class IntranetImport : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qlnintranetXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    port_ = std::make_unique<FakePort>(dir_);
    port_->Make();
    // The clock reads the time through a pointer into port_, so it must be dropped before port_ is
    // replaced or destroyed; TearDown() sees to that.
    clock_ = std::make_unique<intranet_partner::Clock>(&port_->now);
    intranet_ = std::make_unique<FakeIntranet>(loop_);
    intranet_->script["QLN#0A000205   "] = Answer{{Entry("WG2")}};
    // The second pull asks for the members of a workgroup, keyed in lower case though the partner
    // lists it as WG2. NOADDR comes without an address: it can be announced, but no name query for
    // it can be answered.
    intranet_->script["wg2"] = Answer{{Entry("CHOST", kC, "c's comment"), Entry("NOADDR")}};
    core_ = std::make_unique<ZnIntranetBrowserCore>(*port_, *intranet_, port_->master.get());
  }
  void TearDown() override {
    // The browser goes first, because it refers to the port, the intranet and the port's master
    // browser.
    core_.reset();
    clock_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  void Start(std::vector<ZnInetAddr> imports, bool run = true) {
    // The import list lives in the port's configuration and is emptied first, so that a second
    // Start() does not add to the earlier partners.
    port_->config.internet_workgroups_import.Flush();
    for (const ZnInetAddr& a : imports) port_->config.internet_workgroups_import.Insert(a);
    ZnIntranetBrowserCore::Settings settings;
    settings.run = run;
    core_->Initialise(settings);
  }

  // Imports WG2 from B and finds no master for it here.
  void StandIn() {
    Start({kPartnerB});
    ASSERT_EQ(intranet_->made.size(), 1u);
    // Pulling brings in WG2 and its members, and the browser then looks for a master on this
    // subnet. The false result below is what makes it stand in.
    intranet_->made[0]->Pull(loop_);
    ASSERT_EQ(intranet_->lookups.size(), 1u);
    core_->MasterLookupResult(false, ZnUniString("WG2"), intranet_->made[0]);
    ASSERT_TRUE(core_->spoofs.Has(kWG2));
    // Only sent and added are emptied, so a test sees just what it causes itself. The lookup made
    // here stays in lookups, and tests that count lookups clear it.
    port_->sent.clear();
    port_->added.clear();
  }

  // The name is asked of the browser itself, so the expected keys follow whatever it derives for
  // WG2.
  std::string Pseudo() { return Narrow(core_->PseudoName(kWG2)); }

  const ZnBrowseGroup kWG2{ZnUniString("WG2"), kLan};
  std::string dir_;
  // Declared before the port, the intranet and the browser, so it is destroyed after them:
  // replicators take their timers out of this loop when they are deleted.
  intranet_partner::Loop loop_;
  std::unique_ptr<FakePort> port_;
  std::unique_ptr<intranet_partner::Clock> clock_;
  std::unique_ptr<FakeIntranet> intranet_;
  std::unique_ptr<ZnIntranetBrowserCore> core_;
};

TEST_F(IntranetImport, OneReplicatorPerPartnerOffTheOwnSubnets) {
  struct Case {
    const char* what;
    bool run;
    std::vector<ZnInetAddr> imports;
    std::vector<std::pair<ZnInetAddr, ZnBrowseSubnet>> interfaces;
    // Each replicator: its exchange name and the broadcast address it serves.
    std::vector<std::pair<std::string, uint32_t>> made;
  } cases[] = {
      {"switched off", false, {kPartnerB}, {{kMe, kLan}}, {}},
      {"own subnet, a partner twice",
       true,
       {ZnInetAddr(192, 168, 1, 20), kPartnerB, kPartnerB},
       {{kMe, kLan}},
       {{"QLN#0A000205   ", kLanBroadcast}}},
      {"two interfaces carry each other's workgroups",
       true,
       {},
       {{kMe, kLan}, {ZnInetAddr(10, 0, 3, 1), kOther}},
       {{"QLN#C0A8010A   ", kOther.address}, {"QLN#0A000301   ", kLanBroadcast}}},
  };
  for (const Case& c : cases) {
    // A new intranet and browser for each case, on the shared loop. Both end with the pass, the
    // browser first, so the timers counted below belong to this case alone.
    FakeIntranet intranet(loop_);
    intranet.interfaces = c.interfaces;
    ZnIntranetBrowserCore core(*port_, intranet, nullptr);
    port_->config.internet_workgroups_import.Flush();
    for (const ZnInetAddr& a : c.imports) port_->config.internet_workgroups_import.Insert(a);
    ZnIntranetBrowserCore::Settings settings;
    settings.run = c.run;
    core.Initialise(settings);
    std::vector<std::pair<std::string, uint32_t>> made;
    for (const auto& r : core.Replicators()) {
      made.emplace_back(Narrow(r->ExchangeName().PaddedName()), r->InterfaceAddress().AsUint32());
      EXPECT_EQ(r->ExchangeName().Type(), ZnMachine::kWorkgroupExport) << c.what;
      // 139 is the NetBIOS session port, over which a partner is contacted.
      EXPECT_EQ(r->ExchangeName().Address().GetPort(), 139) << c.what;
    }
    EXPECT_EQ(made, c.made) << c.what;
    // One timer for each replicator, and none when importing is switched off.
    EXPECT_EQ(loop_.Timers(), c.made.size()) << c.what;
  }
  // Deleted with the browser, each replicator took its timer along.
  EXPECT_EQ(loop_.Timers(), 0u);
}

// Plays the outcomes of a master lookup in turn: a master answered, none answered, none answered a
// second time, and none answered while this server holds the master's name itself. Only the second
// makes the browser take names.
TEST_F(IntranetImport, StandsInWhereNoMasterAnswersAndAnnouncesTheServers) {
  Start({kPartnerB});
  intranet_->made[0]->Pull(loop_);
  ASSERT_EQ(intranet_->lookups.size(), 1u);
  EXPECT_EQ(intranet_->lookups[0].workgroup, "WG2");
  EXPECT_EQ(intranet_->lookups[0].broadcast, kLanBroadcast);
  EXPECT_EQ(intranet_->lookups[0].seconds, 5u);

  // A real master answered: its members are announced to it, nothing taken.
  core_->MasterLookupResult(true, ZnUniString("WG2"), intranet_->made[0]);
  EXPECT_TRUE(port_->added.empty());
  EXPECT_FALSE(core_->spoofs.Has(kWG2));
  // One announcement for each of CHOST and NOADDR; a missing address does not keep a server from
  // being announced.
  EXPECT_EQ(port_->SentOf(ZnNamingBrowsePacket::kHostAnnouncement).size(), 2u);
  port_->sent.clear();

  core_->MasterLookupResult(false, ZnUniString("WG2"), intranet_->made[0]);
  // The master's name 0x1D comes first, then the made-up server name, and the order is part of the
  // check. Standing down releases them in the same order.
  EXPECT_EQ(port_->added, (std::vector<std::string>{Key("WG2", 0x1D), Key(Pseudo(), 0x20)}));
  EXPECT_TRUE(core_->spoofs.Has(kWG2));
  const auto groups = port_->SentOf(ZnNamingBrowsePacket::kWorkgroupAnnouncement);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].destType, 0x01);
  EXPECT_EQ(groups[0].sourceType, 0x00);
  EXPECT_EQ(groups[0].packet.server_type(), 0xA0040203u);
  // 900000 ms is 15 minutes.
  EXPECT_EQ(groups[0].packet.periodicity(), 900000u);
  const auto hosts = port_->SentOf(ZnNamingBrowsePacket::kHostAnnouncement);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(Narrow(hosts[0].sourceName), "CHOST");
  EXPECT_EQ(Narrow(hosts[0].destName), "WG2");
  EXPECT_EQ(hosts[0].destType, 0x1D);
  EXPECT_FALSE(hosts[0].destGroup);
  EXPECT_TRUE(hosts[0].broadcast);
  EXPECT_EQ(hosts[0].subnet, kLan);
  EXPECT_EQ(hosts[0].packet.server_type(), 0x00011003u | kServerTypeWeakMember);
  EXPECT_EQ(hosts[0].packet.browser_version(), 0x0415);
  // Both servers belong to one round of announcements and share its update count.
  EXPECT_EQ(hosts[0].packet.update_count(), hosts[1].packet.update_count());

  // A second unanswered lookup keeps one entry.
  core_->MasterLookupResult(false, ZnUniString("wg2"), intranet_->made[0]);
  EXPECT_EQ(core_->spoofs.Size(), 1u);
  // This server being the master itself is no reason to stand in.
  core_->StandDown(kWG2, false);
  port_->held.insert(Key("WG2", 0x1D));
  port_->added.clear();
  core_->MasterLookupResult(false, ZnUniString("WG2"), intranet_->made[0]);
  EXPECT_TRUE(port_->added.empty());
  EXPECT_FALSE(core_->spoofs.Has(kWG2));
}

// Which datagrams show that the workgroup has real members here. The first and third cases differ
// only in the weak-member flag, and that alone decides whether the browser stands down.
TEST_F(IntranetImport, RealMembersAndElectionsEndTheStandIn) {
  struct Case {
    const char* what;
    ZnNamingBrowsePacket packet;
    uint8_t destType;
    bool standsDown;
  } cases[] = {
      {"imported server's announcement", Packet(ZnNamingBrowsePacket::kHostAnnouncement, 0x203 | kServerTypeWeakMember),
       0x1D, false},
      {"master announcement", Packet(ZnNamingBrowsePacket::kLocalMasterAnnouncement), 0x1E, false},
      {"real member", Packet(ZnNamingBrowsePacket::kHostAnnouncement), 0x1D, true},
      {"election", Packet(ZnNamingBrowsePacket::kElectionRequest), 0x1E, true},
  };
  for (const Case& c : cases) {
    // gtest calls these once per test, so the loop repeats them by hand: each case needs a browser
    // that stands in anew and a port without timers from the case before.
    TearDown();
    SetUp();
    StandIn();
    port_->removed.clear();
    EXPECT_EQ(core_->IncomingDG(Incoming(c.packet, "WG2", c.destType, ZnInetAddr(192, 168, 1, 50))), 0) << c.what;
    EXPECT_EQ(!core_->spoofs.Has(kWG2), c.standsDown) << c.what;
    if (!c.standsDown) {
      EXPECT_TRUE(port_->removed.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(port_->removed, (std::vector<std::string>{Key("WG2", 0x1D), Key(Pseudo(), 0x20)})) << c.what;
    const auto elections = port_->SentOf(ZnNamingBrowsePacket::kElectionRequest);
    ASSERT_EQ(elections.size(), 1u) << c.what;
    // Zero criteria and version 0 never win, as the comparison of claims has it, so this request
    // starts an election among the real members without entering this server as a candidate.
    EXPECT_EQ(elections[0].packet.criteria(), 0u);
    EXPECT_EQ(elections[0].packet.election_version(), 0);
    EXPECT_EQ(elections[0].destType, 0x1E);
    // Five seconds later the workgroup's master is looked for again.
    const uint64_t timer = ZnIntranetBrowserCore::kRecheckTimers;
    ASSERT_EQ(port_->timers.count(timer), 1u) << c.what;
    EXPECT_EQ(port_->timers[timer], port_->now + ZnTimeVal(5, 0));
    intranet_->lookups.clear();
    // Does by hand what the clock would do when the time is up: the timer leaves the table first,
    // then its handler runs.
    port_->timers.erase(timer);
    core_->OnTimer(timer);
    ASSERT_EQ(intranet_->lookups.size(), 1u) << c.what;
    // The renewed search gets 10 s where the first one had 5.
    EXPECT_EQ(intranet_->lookups[0].seconds, 10u);
    EXPECT_EQ(intranet_->lookups[0].workgroup, "WG2");
  }
}

// Requests are answered for WG2 only. A backup list request is used up (result 1), while an
// announcement request is answered and still passed on (result 0).
TEST_F(IntranetImport, AnswersBackupAndAnnouncementRequestsOnlyWhereStoodIn) {
  StandIn();
  const ZnNamingBrowsePacket backup = Packet(ZnNamingBrowsePacket::kBackupListRequest);
  const ZnInetAddr asker(192, 168, 1, 50);
  EXPECT_EQ(core_->IncomingDG(Incoming(backup, "OTHER", 0x1D, asker)), 0);
  EXPECT_TRUE(port_->sent.empty());
  EXPECT_EQ(core_->IncomingDG(Incoming(backup, "WG2", 0x1D, asker)), 1);
  ASSERT_EQ(port_->sent.size(), 1u);
  const ZnBrowseSend& answer = port_->sent[0].datagram;
  EXPECT_EQ(answer.packet.opcode(), ZnNamingBrowsePacket::kBackupListResponse);
  // The token from the request comes back, so the asker can match the response to it.
  EXPECT_EQ(answer.packet.backup_token(), 0x1234u);
  EXPECT_FALSE(answer.broadcast);
  EXPECT_EQ(answer.to.AsUint32(), asker.AsUint32());
  port_->sent.clear();

  const ZnNamingBrowsePacket request = Packet(ZnNamingBrowsePacket::kAnnouncementRequest);
  struct Case {
    const char* dest;
    uint8_t type;
    uint8_t opcode;
    size_t count;
  } cases[] = {
      {"\x01\x02__MSBROWSE__\x02", 0x01, ZnNamingBrowsePacket::kWorkgroupAnnouncement, 1},
      {"WG2", 0x1D, ZnNamingBrowsePacket::kLocalMasterAnnouncement, 1},
      {"WG2", 0x1E, ZnNamingBrowsePacket::kHostAnnouncement, 2},
      {"OTHER", 0x1E, ZnNamingBrowsePacket::kHostAnnouncement, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core_->IncomingDG(Incoming(request, c.dest, c.type, asker)), 0);
    EXPECT_EQ(port_->SentOf(c.opcode).size(), c.count) << c.dest;
    port_->sent.clear();
  }
}

// Answers name queries in place of imported servers, which a broadcast on this subnet cannot
// reach. Each refused case changes one condition of the first, so each condition is tested alone.
TEST_F(IntranetImport, AnswersBroadcastQueriesForImportedServers) {
  StandIn();
  // In minutes; the answer's time to live is in seconds, so 10 becomes 600 below.
  port_->config.namereg_refreshinterval = 10;
  port_->config.namereg_nodetype = 2;
  ZnInetAddr client(192, 168, 1, 50);
  // 137 is the NetBIOS name service port. The answer must go back to this same address and port.
  client.Port(137);
  struct Case {
    const char* what;
    ZnNBTNSDatagram query;
    ZnBrowseSubnet subnet;
    const char* filter;
    bool held;
    bool answered;
  } cases[] = {
      {"broadcast", Query("CHOST", 0x20, true), kLan, "*:*:1", false, true},
      {"unicast", Query("CHOST", 0x20, false), kLan, "*:*:1", false, false},
      {"another subnet", Query("CHOST", 0x20, true), kOther, "*:*:1", false, false},
      {"not a server name", Query("CHOST", 0x00, true), kLan, "*:*:1", false, false},
      {"not imported", Query("NOBODY", 0x20, true), kLan, "*:*:1", false, false},
      {"no address known", Query("NOADDR", 0x20, true), kLan, "*:*:1", false, false},
      {"filtered out", Query("CHOST", 0x20, true), kLan, "chost:10.0.2.20:0", false, false},
      {"filter for others", Query("CHOST", 0x20, true), kLan, "OTHER:*:0", false, true},
      {"held by this server", Query("CHOST", 0x20, true), kLan, "*:*:1", true, false},
  };
  for (const Case& c : cases) {
    port_->config.aliases_filter.Flush();
    port_->config.aliases_filter.Insert(ZnUniString(c.filter));
    // Held names are cleared in each pass, so only the case that asks for it finds CHOST held by
    // this server.
    port_->held.clear();
    if (c.held) port_->held.insert(Key("CHOST", 0x20, c.subnet));
    intranet_->answers.clear();
    // The filter's last field decides: 0 withholds the name it matches, in either case of letters,
    // and 1 lets it through. A filter that matches nothing, like the one for OTHER, does not stop
    // the answer.
    EXPECT_EQ(core_->IncomingNS(c.query, client, c.subnet), c.answered ? 1 : 0) << c.what;
    ASSERT_EQ(intranet_->answers.size(), c.answered ? 1u : 0u) << c.what;
  }
  // The answer itself.
  port_->config.aliases_filter.Flush();
  port_->held.clear();
  intranet_->answers.clear();
  // Answered with an empty filter too.
  ASSERT_EQ(core_->IncomingNS(Query("CHOST", 0x20, true), client, kLan), 1);
  ZnNBTNSDatagram& a = intranet_->answers[0];
  EXPECT_EQ(intranet_->answeredTo[0], client);
  EXPECT_EQ(a.trn_id(), 77);
  EXPECT_EQ(a.response(), 1);
  EXPECT_EQ(a.aa(), 1);
  // The query was a broadcast, but the answer is not marked as one and does not repeat the
  // question.
  EXPECT_EQ(a.b(), 0);
  EXPECT_EQ(a.ancount(), 1);
  EXPECT_EQ(a.qdcount(), 0);
  const ZnNBTNSDatagramResource* record = Member(0, a.answers());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ttl(), 600u);
  const ZnNBTNSDatagramAddress* entry = Member(0, record->addresses());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->address(), kC.AsUint32());
  // The node type comes from namereg_nodetype, set to 2 above.
  EXPECT_EQ(entry->ont(), 2);
  EXPECT_EQ(entry->group(), 0);
  // It packs to a valid packet.
  const unsigned char* cursor = a.Where();
  uint32_t remaining = a.HowBig();
  ZnNBTNSDatagram back;
  // Read() gets the packed length as its limit, and a result other than 0 means the whole packet
  // could be taken apart again.
  EXPECT_NE(back.Read(cursor, remaining), 0u);
}

TEST_F(IntranetImport, StandsDownOnceTheCopyIsTooOld) {
  StandIn();
  Partner* b = intranet_->made[0];
  // The clock has not moved since the pull inside StandIn(), so this is the time of the last good
  // copy.
  const ZnTimeVal pulled = port_->now;
  // Later pulls fail and cannot renew the copy; they only give the browser the occasion to check
  // its age.
  b->openFails = true;
  for (uint32_t after : {2370u, 2371u}) {
    port_->now = pulled + ZnTimeVal(after, 0);
    b->Pull(loop_);
    EXPECT_EQ(core_->spoofs.Has(kWG2), after == 2370) << after;
  }
  EXPECT_EQ(port_->removed, (std::vector<std::string>{Key("WG2", 0x1D), Key(Pseudo(), 0x20)}));
  // A plain stand-down starts no election.
  EXPECT_TRUE(port_->SentOf(ZnNamingBrowsePacket::kElectionRequest).empty());
}

// Checks the report word for word, blank lines included, first with nothing imported and then with
// two entries.
TEST_F(IntranetImport, ReportListsTheWorkgroupsStoodIn) {
  auto report = [&] {
    ZnUniString text;
    {
      // The stream lives in a block of its own, so it is finished with the text before the text is
      // read.
      ZnOSStream out(&text);
      core_->Dump(out);
    }
    return Narrow(text);
  };
  EXPECT_EQ(report(), "\n\n== Internet Workgroup Status\n\nImporting no workgroups.\n\n");
  StandIn();
  // Put straight into the list: the same workgroup on another subnet is a separate entry. The
  // report does not show the subnet, so the two lines come out alike.
  core_->spoofs.Add(ZnBrowseGroup(ZnUniString("WG2"), kOther));
  EXPECT_EQ(report(),
            "\n\n== Internet Workgroup Status\n\n"
            "Importing the following workgroups:\n"
            " |\n"
            " |- [WG2<BrowserServer>]\n"
            " |- [WG2<BrowserServer>]\n"
            " |\n"
            "\n");
}

}  // namespace
}  // namespace intranet_browser_test
