// Workgroup membership on a fake clock: joining from the configured names,
// the announcement timer's timeline, locating the master browser, answers
// to announcement requests, and giving up memberships.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "browser/tests/browse_fake_port.h"

namespace groupregister_test {
namespace {

using browse_fake_port::FakePort;
using browse_fake_port::kLan;
using browse_fake_port::Narrow;

// Fixture that owns a scratch directory and the fake port standing on it. A test fills
// port_->names first and then calls port_->Make(); from there it drives port_->groups by hand and
// reads the port's logs (added, removed, sent) and its timers.
class GroupRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/groupregXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    port_ = std::make_unique<FakePort>(dir_);
  }
  void TearDown() override {
    // Read while the port still exists. The port is then destroyed before the directory it was
    // built on is deleted.
    EXPECT_FALSE(port_->spun);
    port_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  // Added() and Removed() search the port's logs, so they tell whether a name was ever registered
  // or released in the test, not whether it is held now. What is held sits in port_->held, which
  // the tests fill themselves.
  bool Added(const std::string& key) const { return std::count(port_->added.begin(), port_->added.end(), key) != 0; }
  bool Removed(const std::string& key) const {
    return std::count(port_->removed.begin(), port_->removed.end(), key) != 0;
  }

  std::string dir_;
  std::unique_ptr<FakePort> port_;
};

// Keys carry the name type in decimal: 30 is 0x1E, the group name used in elections, and 0 is the
// plain workgroup name. The subnet's address follows as one decimal number.
const std::string kWG1E = "WG<30>@" + std::to_string(kLan.address);
const std::string kWG00 = "WG<0>@" + std::to_string(kLan.address);

// Follows one strong membership from joining to the election it forces when no master browser
// answers. The clock stops at 5, 21, 24 and 29 s, each stop placed between two expected events, so
// that a send which comes early or late shows up in the lists.
TEST_F(GroupRegisterTest, StrongMemberTimelineForcesAnElection) {
  port_->names = {ZnUniString("SRV:WG:*:0::file server")};
  port_->Make();
  // Taken before the name is reported, so the send times below count from the moment of joining.
  const ZnTimeVal start = port_->now;
  port_->groups->NameRegOkay(ZnUniString("SRV"), 0x20, ZnUniString("SRV"), {kLan});
  ASSERT_EQ(port_->groups->memberships.size(), 1u);
  EXPECT_TRUE(port_->groups->IsStrongMember(ZnBrowseGroup(ZnUniString("WG"), kLan)));
  EXPECT_TRUE(Added(kWG1E));
  EXPECT_TRUE(Added(kWG00));
  // A second report of the same name changes nothing.
  const size_t addedBefore = port_->added.size();
  port_->groups->NameRegOkay(ZnUniString("SRV"), 0x20, ZnUniString("SRV"), {kLan});
  EXPECT_EQ(port_->added.size(), addedBefore);
  EXPECT_EQ(port_->groups->TimerCount(), 1u);

  // The group name is held from 5 s on; no master browser answers.
  port_->RunFor(5000);
  // Registering a name does not make it held on the fake port; the test grants it here, at 5 s.
  port_->held.insert(kWG1E);
  port_->RunFor(16000);
  // Sending starts at 10 s although the name is held from 5 s, and repeats every 3 s. The clock
  // stands at 21 s, just short of the turn at 22 s. Whole lists are compared, so an extra send
  // fails as well as a missing one.
  EXPECT_EQ(port_->SendTimesMs(ZnNamingBrowsePacket::kHostAnnouncement, start),
            (std::vector<uint32_t>{10000, 13000, 16000, 19000}));
  EXPECT_EQ(port_->SendTimesMs(ZnNamingBrowsePacket::kAnnouncementRequest, start),
            (std::vector<uint32_t>{10000, 13000, 16000, 19000}));
  for (const ZnBrowseSend& s : port_->SentOf(ZnNamingBrowsePacket::kHostAnnouncement)) {
    // With no master located yet the announcements carry period 0 and go to the unique name of
    // type 0x1D, the one a master browser holds.
    EXPECT_EQ(s.packet.periodicity(), 0u);
    EXPECT_EQ(s.packet.server_type(), 0x203u);
    EXPECT_EQ(s.destType, 0x1D);
    EXPECT_FALSE(s.destGroup);
  }
  // At 22 s an election is forced: its zero-criteria request goes out.
  EXPECT_TRUE(port_->SentOf(ZnNamingBrowsePacket::kElectionRequest).empty());
  // Moves the clock from 21 s to 24 s, past the turn at 22 s only.
  port_->RunFor(3000);
  EXPECT_EQ(port_->SendTimesMs(ZnNamingBrowsePacket::kElectionRequest, start), (std::vector<uint32_t>{22000}));
  EXPECT_EQ(port_->SentOf(ZnNamingBrowsePacket::kElectionRequest)[0].packet.criteria(), 0u);
  // The next requests start 5 s later.
  port_->RunFor(5000);
  // The clock is now at 29 s, so the latest request is the one at 22 + 5 = 27 s.
  EXPECT_EQ(port_->SendTimesMs(ZnNamingBrowsePacket::kAnnouncementRequest, start).back(), 27000u);
}

// A name configured with wildcards joins workgroups as they are found, and only weakly: when no
// master answers it gives up and leaves no timer, list entry or registered name behind, where a
// strong member would force an election.
TEST_F(GroupRegisterTest, NameJoiningEveryWorkgroupGivesUpAndReleasesItsNames) {
  port_->names = {ZnUniString("*:*:*:::%%SERVERNAME%%")};
  port_->Make();
  port_->groups->NameRegOkay(ZnUniString("HOST"), 0x20, ZnUniString("HOST"), {kLan});
  // With no workgroup known yet the name is only remembered; a membership comes into being when
  // FoundNewWorkgroup() reports one.
  ASSERT_EQ(port_->groups->ubiquitousNames.size(), 1u);
  EXPECT_TRUE(port_->groups->memberships.empty());
  // A weak workgroup is never joined; an ordinary one is.
  port_->groups->FoundNewWorkgroup(ZnBrowseGroup(ZnUniString("WEAK"), kLan, ZnTimeVal(), true));
  EXPECT_TRUE(port_->groups->knownWorkgroups.Empty());
  port_->groups->FoundNewWorkgroup(ZnBrowseGroup(ZnUniString("WG"), kLan));
  ASSERT_EQ(port_->groups->memberships.size(), 1u);
  EXPECT_TRUE(port_->groups->memberships[0].joinedAll);
  EXPECT_FALSE(port_->groups->IsStrongMember(ZnBrowseGroup(ZnUniString("WG"), kLan)));

  port_->held.insert(kWG1E);
  port_->RunFor(9000);
  for (const ZnBrowseSend& s : port_->SentOf(ZnNamingBrowsePacket::kHostAnnouncement)) {
    // The strong member's type 0x203 with the bit 0x20000000 added, which sets a member that
    // joined by wildcard apart from a configured one.
    EXPECT_EQ(s.packet.server_type(), 0x20000203u);
  }
  port_->RunFor(60000);
  EXPECT_TRUE(port_->groups->memberships.empty());
  EXPECT_TRUE(port_->groups->knownWorkgroups.Empty());
  EXPECT_TRUE(port_->groups->memberWorkgroups.Empty());
  EXPECT_EQ(port_->groups->TimerCount(), 0u);
  EXPECT_TRUE(port_->timers.empty() || port_->timers.begin()->first < ZnGroupRegisterCore::kAnnounceTimers);
  EXPECT_TRUE(port_->SentOf(ZnNamingBrowsePacket::kElectionRequest).empty());
  EXPECT_TRUE(Removed(kWG1E));
  EXPECT_TRUE(Removed(kWG00));
}

// Two memberships, one by wildcard and one configured, share the workgroup WG and so its
// registered names. When the wildcard one gives up, the names must stay, or the strong one would
// lose the name it works through.
TEST_F(GroupRegisterTest, GivingUpKeepsNamesAStrongMembershipUses) {
  port_->names = {ZnUniString("*:*:*:::all"), ZnUniString("SRV:WG:*:0::strong")};
  port_->Make();
  port_->groups->NameRegOkay(ZnUniString("HOST"), 0x20, ZnUniString("HOST"), {kLan});
  port_->groups->FoundNewWorkgroup(ZnBrowseGroup(ZnUniString("WG"), kLan));
  port_->groups->NameRegOkay(ZnUniString("SRV"), 0x20, ZnUniString("SRV"), {kLan});
  ASSERT_EQ(port_->groups->memberships.size(), 2u);
  port_->held.insert(kWG1E);
  port_->RunFor(30000);
  ASSERT_EQ(port_->groups->memberships.size(), 1u);
  EXPECT_FALSE(port_->groups->memberships[0].joinedAll);
  EXPECT_FALSE(Removed(kWG1E));
  // The strong membership can still locate its master browser.
  EXPECT_TRUE(port_->groups->memberWorkgroups.Has(ZnBrowseGroup(ZnUniString("WG"), kLan)));
}

// Covers the life of a master browser's record: when it is taken, how claimed values are bounded,
// how the member's own announcements spread out while it lasts, and when it lapses.
TEST_F(GroupRegisterTest, LocatedMasterGetsGrowingIntervalsAndExpires) {
  port_->names = {ZnUniString("SRV:WG:*:0::c")};
  port_->loopBack = false;
  port_->Make();
  port_->held.insert(kWG1E);
  port_->groups->NameRegOkay(ZnUniString("SRV"), 0x20, ZnUniString("SRV"), {kLan});
  ZnNamingBrowsePacket lma;
  lma.opcode(ZnNamingBrowsePacket::kLocalMasterAnnouncement);
  // In milliseconds: 720000 is 12 minutes.
  lma.periodicity(720000);
  lma.name(ZnBrowseName(ZnCString("MASTER")));
  EXPECT_EQ(port_->groups->IncomingDG(browse_fake_port::Incoming(lma, "WG", 0x1D, ZnInetAddr(192, 168, 1, 20))), 0);
  ASSERT_EQ(port_->groups->masterBrowsers.size(), 1u);
  // Not a member of OTHER: not recorded.
  port_->groups->IncomingDG(browse_fake_port::Incoming(lma, "OTHER", 0x1D, ZnInetAddr(192, 168, 1, 20)));
  EXPECT_EQ(port_->groups->masterBrowsers.size(), 1u);
  // A master claiming a period of 49 days and a 60 KB comment is kept as
  // one of 12 minutes with 47 characters.
  lma.periodicity(0xFFFFFFFF);
  lma.comment(ZnBrowseString(ZnCString(std::string(60000, 'c').c_str())));
  port_->groups->IncomingDG(browse_fake_port::Incoming(lma, "WG", 0x1D, ZnInetAddr(192, 168, 1, 20)));
  ASSERT_EQ(port_->groups->masterBrowsers.size(), 1u);
  // The record expires three periods after the announcement. The claimed 0xFFFFFFFF ms is cut to
  // 12 minutes first, so the stamp is 3 * 12 = 36 minutes from now.
  EXPECT_EQ(port_->groups->masterBrowsers[0].workgroup.stamp, Later(port_->now, 36 * 60 * 1000));
  EXPECT_EQ(port_->groups->masterBrowsers[0].comment.Length(), 47u);

  const ZnTimeVal start = port_->now;
  port_->sent.clear();
  // Stops one minute before the record lapses. The seventh announcement follows the first by 1 + 2
  // + ... + 6 = 21 minutes, so seven fit in the 35.
  port_->RunFor(35 * 60 * 1000);
  std::vector<uint32_t> periods;
  for (const ZnBrowseSend& s : port_->SentOf(ZnNamingBrowsePacket::kHostAnnouncement)) {
    // Milliseconds to minutes. Each announcement states the gap to the next one as its period, so
    // the list of periods is also the schedule.
    periods.push_back(s.packet.periodicity() / 60000);
  }
  // The turn after the announcement, then 1, 2, ... minutes apart.
  ASSERT_GE(periods.size(), 7u);
  EXPECT_EQ(std::vector<uint32_t>(periods.begin(), periods.begin() + 7), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  // 36 minutes after the master's announcement its record has lapsed.
  port_->RunUntil(ZnTimeVal(start.Seconds() + 40 * 60, 0));
  EXPECT_TRUE(port_->groups->masterBrowsers.empty());
}

// A request sent to the 0x1E name is answered at once with a host announcement; the source address
// in the datagram header alone decides between broadcast and a direct reply.
TEST_F(GroupRegisterTest, AnnouncementRequestAnswers) {
  port_->names = {ZnUniString("SRV:WG:*:0::c")};
  port_->Make();
  port_->groups->NameRegOkay(ZnUniString("SRV"), 0x20, ZnUniString("SRV"), {kLan});
  port_->sent.clear();
  ZnNamingBrowsePacket req;
  req.opcode(ZnNamingBrowsePacket::kAnnouncementRequest);
  ZnBrowseIncoming in = browse_fake_port::Incoming(req, "WG", 0x1E, ZnInetAddr(192, 168, 1, 20));
  // The header names an address off the subnet: answered by broadcast.
  in.headerSource = ZnInetAddr(10, 9, 9, 9);
  // The port belongs to the address object, so it is set again after each new assignment; 138 is
  // the NetBIOS datagram port.
  in.headerSource.Port(138);
  // 1 means the datagram was dealt with here; 0, as in the last check, lets it go on to the next
  // handler.
  EXPECT_EQ(port_->groups->IncomingDG(in), 1);
  ASSERT_EQ(port_->sent.size(), 1u);
  EXPECT_TRUE(port_->sent[0].datagram.broadcast);
  EXPECT_EQ(port_->sent[0].datagram.packet.periodicity(), 720000u);
  // On the subnet: unique datagram to the header's address.
  in.headerSource = ZnInetAddr(192, 168, 1, 30);
  in.headerSource.Port(138);
  port_->groups->IncomingDG(in);
  ASSERT_EQ(port_->sent.size(), 2u);
  EXPECT_FALSE(port_->sent[1].datagram.broadcast);
  // 0x10 is the direct unique datagram type of the NetBIOS datagram service.
  EXPECT_EQ(port_->sent[1].datagram.messageType, 0x10);
  EXPECT_TRUE(port_->sent[1].datagram.to == in.headerSource);
  // Requests to other name types go on to the master browser.
  EXPECT_EQ(port_->groups->IncomingDG(browse_fake_port::Incoming(req, "WG", 0x1D, ZnInetAddr(192, 168, 1, 20))), 0);
}

// ShutDown() sends one last announcement, with period 0 and an empty comment in place of the
// configured one. It leaves the timers set; they go only when the objects are destroyed.
TEST_F(GroupRegisterTest, ShutdownAnnouncesAndTheDestructorRemovesTimers) {
  port_->names = {ZnUniString("SRV:WG:*:0::long comment")};
  port_->Make();
  port_->groups->NameRegOkay(ZnUniString("SRV"), 0x20, ZnUniString("SRV"), {kLan});
  port_->sent.clear();
  port_->stopping = true;
  port_->groups->ShutDown();
  ASSERT_EQ(port_->sent.size(), 1u);
  EXPECT_EQ(port_->sent[0].datagram.packet.periodicity(), 0u);
  EXPECT_EQ(port_->sent[0].datagram.packet.comment().Value().Length(), 0u);
  EXPECT_FALSE(port_->timers.empty());
  port_->master.reset();
  // The port outlives both objects, so its timer table can still be read afterwards.
  port_->groups.reset();
  EXPECT_TRUE(port_->timers.empty());
}

}  // namespace
}  // namespace groupregister_test
