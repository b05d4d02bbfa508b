// The master browser on a fake clock: elections won and lost, mastership,
// members and their expiry, domains, the bad-election retry and the file
// writes of a dump period.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "browser/tests/browse_fake_port.h"
#include "foundation/ZnFileDump.h"

namespace masterbrowser_test {
namespace {

using browse_fake_port::FakePort;
using browse_fake_port::Incoming;
using browse_fake_port::kLan;
using browse_fake_port::Narrow;

const ZnBrowseGroup kWG(ZnUniString("WG"), kLan);
// The name type is written in decimal: 30 is 0x1E, 29 is 0x1D and 32 is 0x20. The tests put these
// strings into held and look for them in added and removed, so the form must match the port's
// exactly.
const std::string kWG1E = "WG<30>@" + std::to_string(kLan.address);
const std::string kWG1D = "WG<29>@" + std::to_string(kLan.address);
const std::string kPseudo = "WG____________A<32>@" + std::to_string(kLan.address);

// Periodicity is in milliseconds, and a member is kept for three of them: 60000 gives 180 s. With
// 0 the server says that it is leaving.
ZnNamingBrowsePacket HostAnnouncement(const char* server, uint32_t periodicity, uint32_t type = 0x203) {
  ZnNamingBrowsePacket p;
  p.opcode(ZnNamingBrowsePacket::kHostAnnouncement);
  p.periodicity(periodicity);
  p.name(ZnBrowseName(ZnCString(server)));
  p.server_type(type);
  p.comment(ZnBrowseString(ZnCString("about")));
  return p;
}

// The tests make a weak request with version 0 and criteria 0, and a strong one with criteria
// 0xFF000000, which beats the fixture's own 0x12041542.
ZnNamingBrowsePacket ElectionRequest(uint8_t version, uint32_t criteria, uint32_t uptime) {
  ZnNamingBrowsePacket p;
  p.opcode(ZnNamingBrowsePacket::kElectionRequest);
  p.election_version(version);
  p.criteria(criteria);
  p.uptime(uptime);
  p.masterbrowser_name(ZnBrowseString(ZnCString("PEER")));
  return p;
}

// Gives each test a running master browser on its own temporary directory: SRV is registered as a
// member of WG on kLan, but WG is not yet mastered. Tests that need mastership call Win first.
class MasterBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/masterbrXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    port_ = std::make_unique<FakePort>(dir_);
    // Own datagrams are told by address and port together, so the port has to be set for the tests
    // that send from me.
    port_->me.Port(138);
    port_->names = {ZnUniString("SRV:WG:*:0::file server")};
    port_->Make();
    port_->master->Initialise();
    // Gives WG a primary name on kLan. It shows up as the source name of election requests and
    // counts in their criteria.
    port_->groups->NameRegOkay(ZnUniString("SRV"), 0x20, ZnUniString("SRV"), {kLan});
    port_->held.insert(kWG1E);
  }
  void TearDown() override {
    // Has to be read before reset destroys the port.
    EXPECT_FALSE(port_->spun);
    // The port goes before its directory, so whatever it still does to its files while being
    // destroyed finds the path in place.
    port_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  bool Exists(const std::string& name) const {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even if its target is
    // gone.
    return lstat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  // Wins WG: the domain query is sent first, so the election goes on.
  void Win() {
    port_->master->MarkAsDomain(kWG, true);
    port_->master->ForceElection(kWG);
    // Requests go out at 0, 300, 600 and 900 ms, and 1300 ms also covers the wait after the last
    // one.
    port_->RunFor(1300);
    ASSERT_TRUE(port_->master->wonElections.Has(kWG));
    // Winning alone does not make a master. Both names have to be registered, so the test marks
    // them as held and then reports them one after the other.
    port_->held.insert(kWG1D);
    port_->held.insert(kPseudo);
    port_->master->NameRegOkay(ZnUniString("WG"), 0x1D, kLan);
    port_->master->NameRegOkay(ZnUniString("WG____________A"), 0x20, kLan);
    // A failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(port_->master->CheckMaster(kWG));
  }
  ZnInetAddr Peer(unsigned char last) const {
    ZnInetAddr a(192, 168, 1, last);
    a.Port(138);
    return a;
  }

  std::string dir_;
  std::unique_ptr<FakePort> port_;
};

TEST_F(MasterBrowserTest, ForcedElectionSendsFourRequestsAndWins) {
  port_->master->MarkAsDomain(kWG, true);
  const ZnTimeVal start = port_->now;
  // Drops what start-up and MarkAsDomain may have sent, so that the times and indexes below belong
  // to this election.
  port_->sent.clear();
  port_->master->ForceElection(kWG);
  port_->RunFor(1300);
  EXPECT_EQ(port_->SendTimesMs(ZnNamingBrowsePacket::kElectionRequest, start),
            (std::vector<uint32_t>{0, 300, 600, 900}));
  const auto requests = port_->SentOf(ZnNamingBrowsePacket::kElectionRequest);
  // The forcing request carries criteria 0, which others can beat; the three after it carry the
  // real criteria.
  EXPECT_EQ(requests[0].packet.criteria(), 0u);
  // A member with a primary name in the workgroup, not master.
  EXPECT_EQ(requests[1].packet.criteria(), 0x12041542u);
  EXPECT_EQ(requests[1].packet.election_version(), 1);
  EXPECT_EQ(Narrow(requests[1].sourceName), "SRV");
  EXPECT_TRUE(port_->master->wonElections.Has(kWG));
  EXPECT_FALSE(port_->master->elections.Has(kWG));
  // Winning makes the browser ask for both names, WG<1D> and the pseudo server name.
  EXPECT_TRUE(std::count(port_->added.begin(), port_->added.end(), kWG1D) != 0);
  EXPECT_TRUE(std::count(port_->added.begin(), port_->added.end(), kPseudo) != 0);

  // Mastered only when the second of the two names is registered.
  port_->held.insert(kWG1D);
  port_->master->NameRegOkay(ZnUniString("WG"), 0x1D, kLan);
  EXPECT_FALSE(port_->master->CheckMaster(kWG));
  port_->held.insert(kPseudo);
  port_->master->NameRegOkay(ZnUniString("WG____________A"), 0x20, kLan);
  EXPECT_TRUE(port_->master->CheckMaster(kWG));
  // Mastership adds the bit 0x04: 0x12041542 becomes 0x12041546.
  EXPECT_EQ(port_->master->ElectionCriteria(kWG), 0x12041546u);
  EXPECT_FALSE(port_->SentOf(ZnNamingBrowsePacket::kLocalMasterAnnouncement).empty());
  EXPECT_FALSE(port_->SentOf(ZnNamingBrowsePacket::kWorkgroupAnnouncement).empty());
  // The lists are written at once.
  EXPECT_TRUE(Exists("WG____________A.serverlist"));
  EXPECT_TRUE(Exists("WG.serverlist"));
  EXPECT_TRUE(Exists("QLN#C0A8010A.wgrouplist"));
  EXPECT_TRUE(Exists("WG.wgrouplist"));
}

// Without MarkAsDomain the opening request still goes out, but the election then stops for the
// query. After 2000 ms there is one request, where a workgroup already marked would have sent
// four.
TEST_F(MasterBrowserTest, FirstElectionWaitsForTheDomainQuery) {
  port_->master->ForceElection(kWG);
  port_->RunFor(2000);
  EXPECT_EQ(port_->SentOf(ZnNamingBrowsePacket::kElectionRequest).size(), 1u);
  EXPECT_EQ(port_->domainQueries, (std::vector<std::string>{"WG"}));
  EXPECT_FALSE(port_->master->elections.Has(kWG));
}

TEST_F(MasterBrowserTest, DomainLearntFromAMemberStillAllowsElections) {
  // The bit 0x08 in the server type is what makes WG a domain here. It is learnt although this
  // browser is not master of WG.
  port_->master->IncomingDG(Incoming(HostAnnouncement("DC", 60000, 0x203 | 0x08), "WG", 0x1D, Peer(20)));
  EXPECT_TRUE(port_->master->domains.Has(kWG));
  EXPECT_TRUE(port_->master->CheckElectionEnabled(kWG));
}

TEST_F(MasterBrowserTest, IncomingElections) {
  port_->master->MarkAsDomain(kWG, true);
  port_->sent.clear();
  // A weaker request starts our own election at once.
  EXPECT_EQ(port_->master->IncomingDG(Incoming(ElectionRequest(1, 0x01000000, 0), "WG", 0x1E, Peer(20))), 1);
  EXPECT_TRUE(port_->master->elections.Has(kWG));
  EXPECT_EQ(port_->SentOf(ZnNamingBrowsePacket::kElectionRequest).size(), 1u);
  // An election started by someone else's request opens with our real criteria, unlike a forced
  // one, which opens with 0.
  EXPECT_NE(port_->SentOf(ZnNamingBrowsePacket::kElectionRequest)[0].packet.criteria(), 0u);
  // A stronger one while ours runs: lost, and the timer ends.
  port_->master->IncomingDG(Incoming(ElectionRequest(1, 0xFF000000, 0), "WG", 0x1E, Peer(21)));
  EXPECT_FALSE(port_->master->elections.Has(kWG));
  EXPECT_TRUE(port_->master->lostElections.Has(kWG));
  // Longer than the 1300 ms in which an unopposed election is won, so a timer left running would
  // show up as a win.
  port_->RunFor(2000);
  EXPECT_FALSE(port_->master->wonElections.Has(kWG));
  // While the loss is fresh even a weak request is ignored.
  port_->master->IncomingDG(Incoming(ElectionRequest(0, 0, 0), "WG", 0x1E, Peer(20)));
  EXPECT_FALSE(port_->master->elections.Has(kWG));
  // Once it lapsed the weak request is answered again.
  port_->RunFor(10000);
  // By now 12 s have passed since the loss: the 2000 ms above and another 10000 ms.
  port_->master->IncomingDG(Incoming(ElectionRequest(0, 0, 0), "WG", 0x1E, Peer(20)));
  EXPECT_TRUE(port_->master->elections.Has(kWG));
}

TEST_F(MasterBrowserTest, OwnRequestsAndOtherSubnetsAreIgnored) {
  port_->master->MarkAsDomain(kWG, true);
  port_->master->IncomingDG(Incoming(ElectionRequest(0, 0, 0), "WG", 0x1E, port_->me));
  EXPECT_FALSE(port_->master->elections.Has(kWG));
  ZnInetAddr far(10, 0, 0, 1);
  far.Port(138);
  // The result is 1 for an ignored datagram as well as for a handled one, so it does not tell
  // whether the request had an effect. The elections list does.
  EXPECT_EQ(port_->master->IncomingDG(Incoming(ElectionRequest(0, 0, 0), "WG", 0x1E, far)), 1);
  EXPECT_FALSE(port_->master->elections.Has(kWG));
  // Same address, another port: handled.
  ZnNamingBrowsePacket request = ElectionRequest(0, 0, 0);
  ZnBrowseIncoming in = Incoming(request, "WG", 0x1E, port_->me);
  // Only the port differs from our own address now, which is enough to make the sender someone
  // else.
  in.sender.Port(5000);
  port_->master->IncomingDG(in);
  EXPECT_TRUE(port_->master->elections.Has(kWG));
}

TEST_F(MasterBrowserTest, MasterStandsDownAndKeepsTheMasterBitBriefly) {
  Win();
  // Even the weakest request ends mastership at once and starts a new election, which has to be
  // won before WG can be mastered again.
  port_->master->IncomingDG(Incoming(ElectionRequest(0, 0, 0), "WG", 0x1E, Peer(20)));
  EXPECT_FALSE(port_->master->CheckMaster(kWG));
  EXPECT_TRUE(port_->master->elections.Has(kWG));
  // CheckMaster already says no, but the master bit still counts in the election for a short
  // while. It is gone when 5 s have passed.
  EXPECT_EQ(port_->master->ElectionDesireSummary(kWG) & 0x04, 0x04u);
  port_->RunFor(5000);
  EXPECT_EQ(port_->master->ElectionDesireSummary(kWG) & 0x04, 0u);
  EXPECT_TRUE(std::count(port_->removed.begin(), port_->removed.end(), kWG1D) != 0);
}

TEST_F(MasterBrowserTest, MembersExpireAtThreeTimesTheirPeriodicity) {
  Win();
  port_->sent.clear();
  port_->master->IncomingDG(Incoming(HostAnnouncement("A", 60000), "WG", 0x1D, Peer(20)));
  port_->master->IncomingDG(Incoming(HostAnnouncement("B", 60000), "WG", 0x1D, Peer(21)));
  port_->master->IncomingDG(Incoming(HostAnnouncement("C", 600000), "WG", 0x1D, Peer(22)));
  EXPECT_EQ(port_->master->members.Count(ZnUniString("WG"), kLan), 3u);
  // A and B are due at 3 x 60 s = 180 s. The checks at 179 s and 181 s enclose that moment, while
  // C is kept for 1800 s.
  port_->RunFor(179000);
  EXPECT_EQ(port_->master->members.Count(ZnUniString("WG"), kLan), 3u);
  port_->RunFor(2000);
  EXPECT_EQ(port_->master->members.Count(ZnUniString("WG"), kLan), 1u);
  // One request from WG<1D> for the two that expired together.
  std::vector<ZnBrowseSend> requests;
  for (const ZnBrowseSend& s : port_->SentOf(ZnNamingBrowsePacket::kAnnouncementRequest)) {
    // Announcement requests can go out under other names too, so the count is limited to those
    // sent from WG<1D>.
    if (s.sourceType == 0x1D) requests.push_back(s);
  }
  EXPECT_EQ(requests.size(), 1u);
  // Leaving with periodicity 0 removes at once.
  port_->master->IncomingDG(Incoming(HostAnnouncement("C", 0), "WG", 0x1D, Peer(22)));
  EXPECT_EQ(port_->master->members.Count(ZnUniString("WG"), kLan), 0u);
  // Losing its last member does not make the workgroup itself unknown.
  EXPECT_TRUE(port_->master->CheckUbiqWgroup(kWG));
}

// Under a flood the loop reaches a due expiry late and may read an
// announcement first; that must not put the due expiry off until the
// newcomer's own.
TEST_F(MasterBrowserTest, AnnouncementReadLateDoesNotPutOffADueExpiry) {
  Win();
  port_->master->IncomingDG(Incoming(HostAnnouncement("BRIEF", 5000), "WG", 0x1D, Peer(20)));
  port_->master->IncomingDG(Incoming(HostAnnouncement("STAYS", 600000), "WG", 0x1D, Peer(21)));
  // BRIEF was due after 3 x 5 s = 15 s, so it is now half a second late. STAYS and LATE are kept
  // for 1800 s.
  port_->Lag(15500);
  port_->master->IncomingDG(Incoming(HostAnnouncement("LATE", 600000), "WG", 0x1D, Peer(22)));
  port_->sent.clear();
  // 10 ms is enough for an expiry that is already due. Had LATE moved the timer to its own expiry,
  // BRIEF would still be listed.
  port_->RunFor(10);
  EXPECT_EQ(port_->master->members.Find(ZnUniString("WG"), kLan, ZnUniString("BRIEF")), nullptr);
  EXPECT_EQ(port_->master->members.Count(ZnUniString("WG"), kLan), 2u);
  // The members still alive are asked to answer, once.
  EXPECT_EQ(port_->SentOf(ZnNamingBrowsePacket::kAnnouncementRequest).size(), 1u);
}

TEST_F(MasterBrowserTest, HostAnnouncementsAreBoundedOnIntake) {
  Win();
  // Expiry: three periods, the period held to the longest browsers use.
  struct Case {
    const char* server;
    uint32_t periodicityMs;
    uint32_t keptSeconds;
  } cases[] = {
      {"MINUTE", 60000, 180},
      {"TWELVE", 720000, 2160},
      {"FIFTEEN", 900000, 2160},
      {"FOREVER", 0xFFFFFFFF, 2160},
  };
  // 720000 ms is the longest period accepted, so 900000 ms gives 2160 s instead of 2700 s. For
  // 0xFFFFFFFF the limit has to come before the multiplication, since three times that value does
  // not fit 32 bits.
  for (const Case& c : cases) {
    port_->master->IncomingDG(Incoming(HostAnnouncement(c.server, c.periodicityMs), "WG", 0x1D, Peer(20)));
    const ZnBrowseMember* m = port_->master->members.Find(ZnUniString("WG"), kLan, ZnUniString(c.server));
    ASSERT_NE(m, nullptr) << c.server;
    EXPECT_EQ(m->expiry, Later(port_->now, uint64_t{c.keptSeconds} * 1000)) << c.server;
  }

  // A comment is kept at the 47 characters an announcement carries.
  ZnNamingBrowsePacket big = HostAnnouncement("WORDY", 60000);
  big.comment(ZnBrowseString(ZnCString(std::string(60000, 'c').c_str())));
  port_->master->IncomingDG(Incoming(big, "WG", 0x1D, Peer(21)));
  EXPECT_EQ(port_->master->members.Find(ZnUniString("WG"), kLan, ZnUniString("WORDY"))->comment.Length(), 47u);

  // Announcements into ever new workgroups stop at the cap; the mastered
  // workgroup still takes new members and lists them.
  for (uint32_t i = 0; i < ZnMemberIndex::kDefaultGroupCap + 100; ++i) {
    const std::string wg = "G" + std::to_string(i);
    port_->master->IncomingDG(Incoming(HostAnnouncement("JUNK", 60000), wg.c_str(), 0x1D, Peer(30)));
  }
  // WG takes one place under the group cap and holds five members: the four cases and WORDY. The
  // other cap - 1 groups hold one JUNK member each.
  EXPECT_EQ(port_->master->members.Size(), ZnMemberIndex::kDefaultGroupCap - 1 + 5);
  port_->master->IncomingDG(Incoming(HostAnnouncement("LATE", 60000), "WG", 0x1D, Peer(22)));
  ASSERT_NE(port_->master->members.Find(ZnUniString("WG"), kLan, ZnUniString("LATE")), nullptr);
  // Just past the 120 s dump period but short of the 180 s after which MINUTE and WORDY would
  // expire, so the file lists all six members of WG.
  port_->RunFor(121 * 1000);
  std::vector<ZnBrowseMember> listed;
  ZnBrowseFiles files(ZnUniString(dir_.c_str()));
  ASSERT_TRUE(files.ReadServers(ZnUniString("WG"), port_->now, listed));
  EXPECT_EQ(listed.size(), 6u);
}

TEST_F(MasterBrowserTest, OneFileWritePerDumpPeriod) {
  Win();
  // Lets the writes that follow the win finish before the counter is read.
  port_->RunFor(1000);
  // The sequence is static and counts on from test to test, so only differences from this value
  // mean something.
  const uint32_t before = ZnFileDump::sequence;
  // Kept 30 minutes: no expiry rewrites the files in between.
  for (int i = 0; i < 5; ++i) {
    port_->master->IncomingDG(Incoming(HostAnnouncement("A", 600000), "WG", 0x1D, Peer(20)));
  }
  EXPECT_EQ(ZnFileDump::sequence, before);
  port_->RunFor(120 * 1000);
  // The two server lists of WG, once.
  EXPECT_EQ(ZnFileDump::sequence, before + 2);
  // Nothing has changed since the last dump, so a second period adds no write.
  port_->RunFor(120 * 1000);
  EXPECT_EQ(ZnFileDump::sequence, before + 2);
}

// Clients are served the files, so what expires must leave them within a
// dump period, though no announcement comes to rewrite them.
TEST_F(MasterBrowserTest, ExpiredEntriesLeaveTheFilesWithoutAnAnnouncement) {
  Win();
  const uint32_t dumpMs = port_->config.lists_dumpperiod * 1000;
  port_->master->IncomingDG(Incoming(HostAnnouncement("BRIEF", 60000), "WG", 0x1D, Peer(20)));
  port_->master->IncomingDG(Incoming(HostAnnouncement("STAYS", 600000), "WG", 0x1D, Peer(21)));
  ZnNamingBrowsePacket group;
  group.opcode(ZnNamingBrowsePacket::kWorkgroupAnnouncement);
  group.periodicity(60000);
  group.workgroup_name(ZnBrowseName(ZnCString("GONE")));
  group.server_type(0x80000000);
  // Workgroup announcements are addressed to this special name with type 0x01, not to the name of
  // a workgroup.
  port_->master->IncomingDG(Incoming(group, "\x01\x02__MSBROWSE__\x02", 0x01, Peer(30)));
  // Every entry as written, expired or not.
  ZnBrowseFiles files(ZnUniString(dir_.c_str()));
  const auto servers = [&](const char* list) {
    std::vector<ZnBrowseMember> read;
    // With time 0 as the present no expiry has passed, so the reader filters nothing out and the
    // test sees the file as it is.
    EXPECT_TRUE(files.ReadServers(ZnUniString(list), ZnTimeVal(0, 0), read));
    std::vector<std::string> names;
    for (const ZnBrowseMember& m : read) names.push_back(Narrow(m.serverName));
    return names;
  };
  const auto workgroups = [&] {
    std::vector<ZnBrowseFiles::SavedWorkgroup> read;
    EXPECT_TRUE(files.ReadWorkgroups(ZnTimeVal(0, 0), read));
    std::vector<std::string> names;
    for (const ZnBrowseFiles::SavedWorkgroup& w : read) names.push_back(Narrow(w.name));
    return names;
  };
  // The first dump falls before the expiry at 180 s, so it must still show both servers and both
  // workgroups.
  port_->RunFor(dumpMs);
  const std::vector<std::string> both = {"BRIEF", "STAYS"};
  EXPECT_EQ(servers("WG"), both);
  EXPECT_EQ(servers("WG____________A"), both);
  EXPECT_EQ(workgroups(), (std::vector<std::string>{"GONE", "WG"}));
  // Both expire 180 s after their announcements, some 60 s from now; the
  // dump after that leaves them out.
  port_->RunFor(60000 + dumpMs);
  const std::vector<std::string> left = {"STAYS"};
  EXPECT_EQ(servers("WG"), left);
  EXPECT_EQ(servers("WG____________A"), left);
  // WG stays because it is mastered here; GONE was known only from its one announcement.
  EXPECT_EQ(workgroups(), std::vector<std::string>{"WG"});
}

TEST_F(MasterBrowserTest, BadElectionIsRetried) {
  port_->master->MarkAsDomain(kWG, true);
  port_->master->ForceElection(kWG);
  port_->RunFor(1300);
  ASSERT_TRUE(port_->master->wonElections.Has(kWG));
  // One of the two names failing is enough to turn the won election into a bad one.
  port_->master->NameRegFailed(ZnUniString("WG____________A"), 0x20, kLan);
  EXPECT_TRUE(port_->master->badElections.Has(kWG));
  const size_t requests = port_->SentOf(ZnNamingBrowsePacket::kElectionRequest).size();
  // Within 15 minutes the retry timer forces another election.
  port_->RunFor(15 * 60 * 1000 + 2000);
  // More than three new requests means at least four, the number a complete election sends.
  EXPECT_GT(port_->SentOf(ZnNamingBrowsePacket::kElectionRequest).size(), requests + 3);
}

// Workgroup names arrive from the network and become file names. A leading dot is written as %2E
// and a slash as %2F, so "../X" becomes "%2E.%2FX" and stays inside the directory. In memory the
// name is kept as announced.
TEST_F(MasterBrowserTest, WorkgroupAnnouncementsAndTheirFiles) {
  ZnNamingBrowsePacket p;
  p.opcode(ZnNamingBrowsePacket::kWorkgroupAnnouncement);
  p.periodicity(60000);
  p.workgroup_name(ZnBrowseName(ZnCString("../X")));
  p.server_type(0x80000000);
  port_->master->IncomingDG(Incoming(p, "\x01\x02__MSBROWSE__\x02", 0x01, Peer(30)));
  p.workgroup_name(ZnBrowseName(ZnCString("A/B")));
  port_->master->IncomingDG(Incoming(p, "\x01\x02__MSBROWSE__\x02", 0x01, Peer(31)));
  EXPECT_EQ(port_->master->otherWorkgroups.Size(), 2u);
  EXPECT_TRUE(port_->groups->knownWorkgroups.Has(ZnBrowseGroup(ZnUniString("../X"), kLan)));
  // Past the 120 s dump period, yet before the workgroups expire at 180 s.
  port_->RunFor(121 * 1000);
  EXPECT_TRUE(Exists("all_the_workgroups.wgrouplist"));
  EXPECT_TRUE(Exists("%2E.%2FX.serverlist"));
  EXPECT_TRUE(Exists("A%2FB.serverlist"));
  struct stat st;
  // Without the encoding this path would lead to X.serverlist one level above the directory.
  EXPECT_NE(lstat((dir_ + "/../X.serverlist").c_str(), &st), 0);

  // A restart reloads the workgroups.
  port_->master->ShutDown();
  // The master is destroyed before the groups, and Make then builds both again on the same
  // directory. No announcement follows, so the two workgroups counted below can only come from the
  // files.
  port_->master.reset();
  port_->groups.reset();
  port_->Make();
  port_->master->Initialise();
  EXPECT_EQ(port_->master->otherWorkgroups.Size(), 2u);
  EXPECT_EQ(port_->groups->knownWorkgroups.Size(), 2u);
}

TEST_F(MasterBrowserTest, FloodOfWorkgroupsStopsAtTheCap) {
  ZnNamingBrowsePacket p;
  p.opcode(ZnNamingBrowsePacket::kWorkgroupAnnouncement);
  p.periodicity(60000);
  // 1100 names are more than kDefaultCap, which bounds the master's list and the list in groups
  // separately.
  for (int i = 0; i < 1100; ++i) {
    const std::string name = "G" + std::to_string(i);
    p.workgroup_name(ZnBrowseName(ZnCString(name.c_str())));
    port_->master->IncomingDG(Incoming(p, "\x01\x02__MSBROWSE__\x02", 0x01, Peer(30)));
  }
  EXPECT_EQ(port_->master->otherWorkgroups.Size(), ZnBrowseGroupList::kDefaultCap);
  EXPECT_EQ(port_->groups->knownWorkgroups.Size(), ZnBrowseGroupList::kDefaultCap);
  // Known ones are still refreshed.
  p.workgroup_name(ZnBrowseName(ZnCString("G5")));
  port_->master->IncomingDG(Incoming(p, "\x01\x02__MSBROWSE__\x02", 0x01, Peer(30)));
  EXPECT_TRUE(port_->master->otherWorkgroups.Has(ZnBrowseGroup(ZnUniString("G5"), kLan)));
}

TEST_F(MasterBrowserTest, ShutDownHandsOverAndIgnoresLaterDatagrams) {
  Win();
  port_->master->IncomingDG(Incoming(HostAnnouncement("STRONG", 60000), "WG", 0x1D, Peer(25)));
  port_->sent.clear();
  port_->master->ShutDown();
  EXPECT_FALSE(port_->master->CheckMaster(kWG));
  const auto requests = port_->SentOf(ZnNamingBrowsePacket::kElectionRequest);
  ASSERT_EQ(requests.size(), 1u);
  // Criteria 0 lets the remaining browsers win, so that one of them takes WG over.
  EXPECT_EQ(requests[0].packet.criteria(), 0u);
  EXPECT_EQ(port_->master->IncomingDG(Incoming(HostAnnouncement("A", 60000), "WG", 0x1D, Peer(20))), 1);
  // STRONG, learnt before the shutdown, is still the one member; A was not taken in.
  EXPECT_EQ(port_->master->members.Size(), 1u);
  port_->master.reset();
  port_->groups.reset();
  // With both objects gone no timer may be left, since it would call into a destroyed one.
  EXPECT_TRUE(port_->timers.empty());
}

TEST_F(MasterBrowserTest, BackupListAnswerOnlyAsMaster) {
  ZnNamingBrowsePacket p;
  p.opcode(ZnNamingBrowsePacket::kBackupListRequest);
  p.request_token(77);
  port_->sent.clear();
  port_->master->IncomingDG(Incoming(p, "WG", 0x1D, Peer(20)));
  // A browser that is not master sends nothing back, not even an empty list.
  EXPECT_TRUE(port_->sent.empty());
  Win();
  port_->sent.clear();
  port_->master->IncomingDG(Incoming(p, "WG", 0x1D, Peer(20)));
  ASSERT_EQ(port_->sent.size(), 1u);
  // Refers into port_->sent, so nothing may be sent or cleared while reply is in use.
  const ZnBrowseSend& reply = port_->sent[0].datagram;
  EXPECT_EQ(reply.packet.opcode(), ZnNamingBrowsePacket::kBackupListResponse);
  // The token comes back unchanged, so the asker can match the answer to its request.
  EXPECT_EQ(reply.packet.backup_token(), 77u);
  EXPECT_FALSE(reply.broadcast);
  // The one backup server named is the pseudo name, under which a server list is also written.
  EXPECT_EQ(Narrow(ZnBrowseText(reply.packet.backup_servers().Value())), "WG____________A");
}

}  // namespace
}  // namespace masterbrowser_test
