// The group registration section of the name server's report, from small
// membership states on a fixed clock.
#include <gtest/gtest.h>

#include <string>

#include "browser/tests/browse_fake_port.h"
#include "foundation/ZnOStream.h"

namespace report_groupregister_test {
namespace {

using browse_fake_port::FakePort;
using browse_fake_port::Narrow;

using browse_test_common::kLan;
using browse_test_common::kWide;

// Fixture whose tests fill the register's lists directly and compare the rendered text. Make has
// run before a test body starts, so Groups is usable at once. A test that moves port_.now must do
// it before calling In, which reads the clock at that moment.
class ReportGroupRegister : public ::testing::Test {
 protected:
  ReportGroupRegister() : port_("/nonexistent") { port_.Make(); }

  std::string Section() {
    ZnOSStream out;
    port_.groups->Dump(out);
    return Narrow(ZnUniString(out));
  }
  ZnGroupRegisterCore& Groups() { return *port_.groups; }
  // The micro argument becomes the microsecond part of the result and is not added to that of now:
  // with now at 1000000.5, In(119, 900000) is 1000119.9, which lies 119.4 s ahead.
  ZnTimeVal In(int seconds, uint32_t micro = 0) const {
    return browse_test_common::SecondsFrom(port_.now, seconds, micro);
  }

  FakePort port_;
};

const char kHeading[] = "\n\n== Group Registration Status\n\n";

TEST_F(ReportGroupRegister, NothingJoinedOrOnlyNamesJoiningEverything) {
  // With no member workgroup and no such name, the section is its heading alone.
  EXPECT_EQ(Section(), kHeading);
  // The subnet and the comment given here must not show up: only the name is expected, padded with
  // blanks.
  Groups().ubiquitousNames.push_back({ZnUniString("HOST"), {kLan}, ZnUniString("all of them"), false});
  EXPECT_EQ(Section(), std::string(kHeading) +
                           "Names joining every workgroup\n"
                           " |- HOST           <20>\n");
}

TEST_F(ReportGroupRegister, WorkgroupsWithTheirMastersAndNames) {
  port_.now = ZnTimeVal(1000000, 500000);
  ZnGroupRegisterCore& g = Groups();
  const ZnBrowseGroup wg(ZnUniString("WG"), kLan);
  const ZnBrowseGroup sales(ZnUniString("SALES"), kWide);
  const ZnBrowseGroup lone(ZnUniString("LONE"), kLan);
  // The expected text keeps this order, so the workgroups are not sorted by name.
  for (const ZnBrowseGroup& w : {wg, sales, lone}) g.memberWorkgroups.Add(w);
  // WG's master: no comment, 119 s (and a half) left. SALES's: lapsed a
  // second ago. The same workgroup name on another subnet is not WG's.
  g.masterBrowsers.push_back(
      {ZnBrowseGroup(ZnUniString("WG"), kLan, In(119, 900000)), ZnUniString("MASTER"), ZnUniString()});
  // A lapsed master is still listed and marked as expired. Its comment gets a line because it is
  // not empty.
  g.masterBrowsers.push_back({ZnBrowseGroup(ZnUniString("SALES"), kWide, In(-1, 500000)), ZnUniString("SALESMB"),
                              ZnUniString("sales master")});
  // LONE is a member on kLan but this master is on kWide, so the report must say that none is
  // located yet.
  g.masterBrowsers.push_back(
      {ZnBrowseGroup(ZnUniString("LONE"), kWide, In(600)), ZnUniString("ELSEWHERE"), ZnUniString()});
  g.memberships.push_back({wg, ZnUniString("SRV"), ZnUniString("file server"), false, false});
  // An empty comment still gets a line of its own here, while the empty comment of a master
  // browser gets none. The first flag brings out the "Joined (all)" line.
  g.memberships.push_back({wg, ZnUniString("HOST"), ZnUniString(), true, false});
  g.memberships.push_back({sales, ZnUniString("SRV"), ZnUniString("file server"), false, false});
  g.ubiquitousNames.push_back({ZnUniString("HOST"), {kLan, kWide}, ZnUniString(), false});

  // The 119.4 s left to WG's master show as 1 minute, since part minutes are dropped. LONE has no
  // memberships and still gets the heading for its names.
  EXPECT_EQ(Section(), std::string(kHeading) +
                           "Member of these workgroups\n"
                           " |- WG (192.168.1.255/24)\n"
                           " |   |- Located Master Browser.\n"
                           " |   |   |- MASTER\n"
                           " |   |   |- Expires in 1 minutes.\n"
                           " |   |- Member under the following names.\n"
                           " |   |   |- SRV\n"
                           " |   |   |   |- file server\n"
                           " |   |   |- HOST\n"
                           " |   |   |   |- \n"
                           " |   |   |   |- Joined (all)\n"
                           " |\n"
                           " |- SALES (10.1.255.255/16)\n"
                           " |   |- Located Master Browser.\n"
                           " |   |   |- SALESMB\n"
                           " |   |   |- sales master\n"
                           " |   |   |- Expired.\n"
                           " |   |- Member under the following names.\n"
                           " |   |   |- SRV\n"
                           " |   |   |   |- file server\n"
                           " |\n"
                           " |- LONE (192.168.1.255/24)\n"
                           " |   |- Not yet located Master Browser.\n"
                           " |   |- Member under the following names.\n"
                           " |\n"
                           "Names joining every workgroup\n"
                           " |- HOST           <20>\n");
}

// The minutes are the time left divided by 60 and rounded down. {60, 100000} puts the expiry at
// 2000060.1 against a clock at 2000000.5, so 59.6 s remain and the line says 0 minutes.
TEST_F(ReportGroupRegister, ExpiryAtTheEdges) {
  // Equal to now is not expired; a borrowed second takes the last minute.
  const struct {
    int seconds;
    uint32_t micro;
    const char* line;
  } cases[] = {
      {0, 0, "Expires in 0 minutes."}, {60, 0, "Expires in 1 minutes."},  {60, 100000, "Expires in 0 minutes."},
      {-1, 999999, "Expired."},        {300, 0, "Expires in 5 minutes."},
  };
  const ZnBrowseGroup wg(ZnUniString("WG"), kLan);
  Groups().memberWorkgroups.Add(wg);
  port_.now = ZnTimeVal(2000000, 500000);
  for (const auto& c : cases) {
    // now carries half a second: a whole-second offset keeps it.
    const ZnTimeVal expiry = c.micro == 0 ? In(c.seconds, 500000) : In(c.seconds, c.micro);
    // Assigning replaces the list, so each pass has one master browser. Its empty name and comment
    // print no lines, which puts the expiry line straight under the heading, where the search
    // below expects it.
    Groups().masterBrowsers = {{ZnBrowseGroup(ZnUniString("WG"), kLan, expiry), ZnUniString(), ZnUniString()}};
    const std::string text = Section();
    EXPECT_NE(text.find(std::string(" |   |- Located Master Browser.\n |   |   |- ") + c.line + "\n"),
              std::string::npos)
        << c.seconds << "." << c.micro << "\n"
        << text;
  }
}

}  // namespace
}  // namespace report_groupregister_test
