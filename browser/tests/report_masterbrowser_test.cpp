// The master browser section of the name server's report, from small
// master-browser states on a fixed clock.
#include <gtest/gtest.h>

#include <string>

#include "browser/tests/browse_fake_port.h"
#include "foundation/ZnOStream.h"

namespace report_masterbrowser_test {
namespace {

using browse_fake_port::FakePort;
using browse_fake_port::Narrow;

using browse_test_common::kLan;
using browse_test_common::kWide;

// Fixture with the clock fixed at 1000000.25 before Make runs. The quarter second is also the
// default micro of In, so In(n) lies exactly n seconds from now and In(0) is now itself. Tests
// fill the lists directly or through Member, then compare what Section renders.
class ReportMasterBrowser : public ::testing::Test {
 protected:
  ReportMasterBrowser() : port_("/nonexistent") {
    port_.now = ZnTimeVal(1000000, 250000);
    port_.Make();
  }

  std::string Section() {
    ZnOSStream out;
    port_.master->Dump(out);
    return Narrow(ZnUniString(out));
  }
  ZnMasterBrowserCore& Master() { return *port_.master; }
  ZnTimeVal In(int seconds, uint32_t micro = 250000) const {
    return browse_test_common::SecondsFrom(port_.now, seconds, micro);
  }
  // Of the type, the bit 0x20000000 shows in the report: 0x20000003 is expected to print "Weak
  // member." and 0x3 is not.
  void Member(const char* workgroup, const ZnBrowseSubnet& subnet, const char* server, const char* comment,
              const ZnTimeVal& expiry, uint32_t type, const ZnInetAddr& from) {
    ZnBrowseMember m;
    m.workgroup = ZnUniString(workgroup);
    m.subnet = subnet;
    m.serverName = ZnUniString(server);
    m.comment = ZnUniString(comment);
    m.expiry = expiry;
    m.serverType = type;
    m.address = from;
    // Set after the copy, which would overwrite it. The report prints the address without the
    // port.
    m.address.Port(138);
    Master().members.Add(m);
  }

  FakePort port_;
};

const char kHeading[] = "\n\n== Master Browser Status\n\n";

TEST_F(ReportMasterBrowser, EmptyLists) {
  // The two workgroup headings appear even for empty lists, in their "no" wording, while the
  // election headings are left out.
  const std::string empty = std::string(kHeading) +
                            "Master browser for no workgroups\n"
                            " |\n"
                            "No other workgroups\n"
                            " |\n";
  EXPECT_EQ(Section(), empty);
  // A lost election remembered until now exactly is no longer shown, and
  // neither is its heading.
  Master().lostElections.Add(ZnBrowseGroup(ZnUniString("WG"), kLan, In(0)));
  Master().lostElections.Add(ZnBrowseGroup(ZnUniString("OLD"), kLan, In(-30)));
  EXPECT_EQ(Section(), empty);
}

TEST_F(ReportMasterBrowser, ElectionsMasteredAndOtherWorkgroups) {
  ZnMasterBrowserCore& m = Master();
  m.elections.Add(ZnBrowseGroup(ZnUniString("SALES"), kWide));
  m.badElections.Add(ZnBrowseGroup(ZnUniString("BAD"), kLan));
  // GONE lapsed a second ago and drops out. LOST, on the next line, runs out one microsecond after
  // now and is still shown.
  m.lostElections.Add(ZnBrowseGroup(ZnUniString("GONE"), kLan, In(-1)));
  m.lostElections.Add(ZnBrowseGroup(ZnUniString("LOST"), kLan, In(0, 250001)));

  // The final true marks the workgroup for deletion, which the report shows as "Temporary". A
  // mastered workgroup gets no expiry line.
  const ZnBrowseGroup wg(ZnUniString("WG"), kLan, ZnTimeVal(), true);
  m.masterWorkgroups.Add(wg);
  m.masterWorkgroups.Add(ZnBrowseGroup(ZnUniString("EMPTY"), kWide));
  m.domains.Add(wg);
  // WG's members in the order heard: a comment-less weak one with 59 s
  // left, one lapsed a second ago; the same names on another subnet and
  // another workgroup's members stay out.
  Member("WG", kLan, "WEAKLING", "", In(59), 0x20000003, ZnInetAddr(192, 168, 1, 7));
  // Lapsed members are not filtered out: FILES stays in its place and is marked as expired.
  Member("WG", kLan, "FILES", "the files", In(-1), 0x00000203, ZnInetAddr(192, 168, 1, 8));
  Member("WG", kWide, "FARAWAY", "", In(600), 0x3, ZnInetAddr(10, 1, 0, 9));
  // The microseconds are 0 here, so 1000121.0 - 1000000.25 = 120.75 s remain, which still makes 2
  // minutes.
  Member("OTHER", kLan, "OTHERBOX", "", In(121, 0), 0x3, ZnInetAddr(192, 168, 1, 9));

  m.otherWorkgroups.Add(ZnBrowseGroup(ZnUniString("OTHER"), kLan, In(900)));
  // A lapsed workgroup is still listed, unlike a lapsed lost election. DOM has no members and,
  // unlike the mastered EMPTY, gets no line saying so.
  m.otherWorkgroups.Add(ZnBrowseGroup(ZnUniString("DOM"), kWide, In(-5)));
  m.domains.Add(ZnBrowseGroup(ZnUniString("DOM"), kWide));
  // A domain of that name on another subnet is another workgroup.
  m.domains.Add(ZnBrowseGroup(ZnUniString("OTHER"), kWide));

  // Members are matched by workgroup name and subnet together: FARAWAY belongs to a WG on kWide
  // and must appear nowhere.
  EXPECT_EQ(Section(), std::string(kHeading) +
                           "On-going elections\n"
                           " |- SALES (10.1.255.255/16)\n"
                           " |\n"
                           "Bad elections\n"
                           " |- BAD (192.168.1.255/24)\n"
                           " |\n"
                           "Recently lost elections\n"
                           " |- LOST (192.168.1.255/24)\n"
                           "Master browser for these workgroups\n"
                           " |- WG (192.168.1.255/24)\n"
                           " |   |- Domain.\n"
                           " |   |- Temporary, marked for deletion.\n"
                           " |   |- WEAKLING\n"
                           " |   |   |- Expires in 0 minutes.\n"
                           " |   |   |- Weak member.\n"
                           " |   |   |- Announced by 192.168.1.7\n"
                           " |   |- FILES\n"
                           " |   |   |- the files\n"
                           " |   |   |- Expired.\n"
                           " |   |   |- Announced by 192.168.1.8\n"
                           " |- EMPTY (10.1.255.255/16)\n"
                           " |   |- No members.\n"
                           " |\n"
                           "Other workgroups\n"
                           " |- OTHER (192.168.1.255/24)\n"
                           " |   |- Expires in 15 minutes.\n"
                           " |   |- OTHERBOX\n"
                           " |   |   |- Expires in 2 minutes.\n"
                           " |   |   |- Announced by 192.168.1.9\n"
                           " |- DOM (10.1.255.255/16)\n"
                           " |   |- Domain.\n"
                           " |   |- Expired.\n"
                           " |\n");
}

TEST_F(ReportMasterBrowser, SubnetsOfEveryWidth) {
  const struct {
    ZnBrowseSubnet subnet;
    const char* label;
  } cases[] = {
      {{0xC0A801FF, 0xFFFFFF00}, "WG (192.168.1.255/24)"},
      {{0xFFFFFFFF, 0xFFFFFFFF}, "WG (255.255.255.255/32)"},
      {{0, 0}, "WG (*/0)"},
      // Counting stops at the first zero bit.
      {{0x0A0000FF, 0xFF00FF00}, "WG (10.0.0.255/8)"},
  };
  for (const auto& c : cases) {
    // Only one election may be listed per pass, since the search wants the label right under the
    // heading and the closing bar right after it.
    Master().elections.Clear();
    Master().elections.Add(ZnBrowseGroup(ZnUniString("WG"), c.subnet));
    EXPECT_NE(Section().find(std::string("On-going elections\n |- ") + c.label + "\n |\n"), std::string::npos)
        << c.label;
  }
}

}  // namespace
}  // namespace report_masterbrowser_test
