// The diagnostic report's banner, General section and the order of the
// sections, on a fixed clock.
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

#include "foundation/ZnOStream.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnNameServerHost.h"
#include "netbios/ZnNameServerReport.h"
#include "netbios/tests/nbtns_fake_loop.h"
#include "system/ZnInterface.h"

namespace report_general_test {
namespace {

std::string S(const ZnUniString& u) {
  // The fixed encoding call turns the report's text into bytes, taken by length and not up to a
  // terminator.
  ZnByteBuffer b = u.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

ZnInetAddr A(unsigned char a, unsigned char b, unsigned char c, unsigned char d) { return ZnInetAddr(a, b, c, d); }

ZnNetworkInterface Iface(const char* name, ZnInetAddr address, ZnInetAddr netmask) {
  const ZnInetAddr broadcast(address.AsUint32() | ~netmask.AsUint32());
  return ZnNetworkInterface(ZnUniString(name), address, broadcast, netmask, IFF_UP | IFF_BROADCAST | IFF_RUNNING);
}

std::string General(const ZnReportGeneralState& state) {
  ZnOSStream out;
  ZnReportGeneral(out, state);
  return S(out);
}

TEST(ReportGeneral, InterfacesBindAndWinsServers) {
  ZnDList<ZnNetworkInterface> interfaces(2);
  interfaces.Insert(Iface("veth0", A(10, 1, 2, 3), A(255, 255, 255, 0)));
  interfaces.Insert(Iface("eth1", A(192, 168, 7, 1), A(255, 255, 0, 0)));
  ZnDList<ZnInetAddr> wins(2);
  wins.Insert(A(10, 0, 0, 1));
  wins.Insert(A(10, 0, 0, 2));
  ZnReportGeneralState state;
  // The state holds pointers to the lists, so they must live until General() has returned.
  state.interfaces = &interfaces;
  state.winsClient = true;
  state.winsServers = &wins;
  EXPECT_EQ(General(state),
            "\n\n== General\n\n"
            "Interfaces\n"
            " |- veth0\n |   |- 10.1.2.3\n |   |- 255.255.255.0\n"
            " |- eth1\n |   |- 192.168.7.1\n |   |- 255.255.0.0\n"
            " |\n"
            " |- Using single bind behaviour.\n |\n"
            "Using WINS servers for NetBIOS naming.\n"
            " |- 1. 10.0.0.1\n |- 2. 10.0.0.2\n"
            " |\n"
            "Resources used: +0 k/bytes over last 0 seconds.\n");

  // No interfaces, bind on, broadcast naming: the servers are not shown.
  ZnDList<ZnNetworkInterface> none(1);
  // winsServers still points at the two servers; winsClient alone decides whether they are listed.
  state.interfaces = &none;
  state.bind = true;
  state.winsClient = false;
  EXPECT_EQ(General(state),
            "\n\n== General\n\n"
            "Interfaces\n |\n"
            "Using broadcast for NetBIOS naming.\n |\n"
            "Resources used: +0 k/bytes over last 0 seconds.\n");
}

TEST(ReportGeneral, ResourcesLine) {
  struct Case {
    // In bytes and signed; the report prints it in units of 1024.
    int64_t growth;
    uint32_t seconds;
    const char* line;
  };
  // Growth is divided by 1024 and cut towards zero, so -2049 gives -2. The plus sign goes by the
  // growth before the division: 1023 prints as +0 but -512 as a bare 0. Time is in seconds below
  // 300, in minutes below 300 minutes and in hours from there on, cut down too: 17999 seconds are
  // 299 minutes, and 100000 seconds are 27 hours.
  const Case cases[] = {
      {0, 299, "+0 k/bytes over last 299 seconds.\n"},
      {2048, 300, "+2 k/bytes over last 5 minutes.\n"},
      {-512, 4 * 3600 + 59 * 60 + 59, "0 k/bytes over last 299 minutes.\n"},
      {-2048, 5 * 3600, "-2 k/bytes over last 5 hours.\n"},
      {-1, 1, "0 k/bytes over last 1 seconds.\n"},
      {-2049, 0, "-2 k/bytes over last 0 seconds.\n"},
      {1023, 4 * 60 + 59, "+0 k/bytes over last 299 seconds.\n"},
      // A break that moved by more than 32 bits can hold is still whole.
      {int64_t{5} << 30, 100000, "+5242880 k/bytes over last 27 hours.\n"},
      {-(int64_t{5} << 30), 0, "-5242880 k/bytes over last 0 seconds.\n"},
  };
  for (const Case& c : cases) {
    ZnReportGeneralState state;
    state.bind = true;
    state.measure.growth = c.growth;
    state.measure.seconds = c.seconds;
    const std::string text = General(state);
    // The resources line ends the section, so the rest of the text from its last occurrence is
    // that line with its newline.
    const std::string line = text.substr(text.rfind("Resources used: "));
    EXPECT_EQ(line, std::string("Resources used: ") + c.line) << c.growth << " " << c.seconds;
  }
}

TEST(ReportGeneral, ElapsedSecondsAndSubnets) {
  // The second argument is in microseconds, so this is 1000.5 seconds. Only full seconds count: up
  // to 1001.4 is 0.9 and gives 0, up to 1001.5 gives 1, and up to 1300 is 299.5 and gives 299.
  const ZnTimeVal since(1000, 500000);
  EXPECT_EQ(ZnReportElapsedSeconds(since, ZnTimeVal(1001, 400000)), 0u);
  EXPECT_EQ(ZnReportElapsedSeconds(since, ZnTimeVal(1001, 500000)), 1u);
  EXPECT_EQ(ZnReportElapsedSeconds(since, ZnTimeVal(1300, 0)), 299u);
  // A clock that went back gives no time, not four billion seconds.
  EXPECT_EQ(ZnReportElapsedSeconds(since, ZnTimeVal(999, 0)), 0u);

  // The prefix length is the number of leading one bits in the mask. The address is printed as
  // given, with its host bits kept.
  EXPECT_EQ(S(ZnReportSubnet({A(192, 168, 1, 255), A(255, 255, 255, 0)})), "192.168.1.255/24");
  EXPECT_EQ(S(ZnReportSubnet({A(10, 1, 1, 1), A(255, 255, 255, 255)})), "10.1.1.1/32");
  EXPECT_EQ(S(ZnReportSubnet({A(10, 0, 0, 0), A(0, 0, 0, 0)})), "10.0.0.0/0");
  // Counting stops at the first zero bit.
  EXPECT_EQ(S(ZnReportSubnet({A(10, 0, 0, 0), A(255, 0, 255, 0)})), "10.0.0.0/8");
  // The all-zero address is printed as a star.
  EXPECT_EQ(S(ZnReportAddress(A(0, 0, 0, 0))), "*");
}

using Host = nbtns_fake_loop::LoopHost;

// Writes its own heading, to show where the report calls it.
class Section : public ZnNameServerHandler {
 public:
  // Keeps the pointer and not the text, so the title must outlive the section; the test passes a
  // literal.
  Section(ZnNameServer* server, const char* title) : ZnNameServerHandler(server), title_(title) {}
  void Dump(ZnOStream& out) override { ZnReportHeading(out, title_); }

 private:
  const char* title_;
};

// The callbacks do nothing here. Dump writes a bare heading, which is enough to see where the
// report puts this section.
class GroupSection : public ZnGroupRegisterHandler {
 public:
  using ZnGroupRegisterHandler::ZnGroupRegisterHandler;
  void NameRegOkay(const ZnName&) override {}
  void FoundNewWorkgroup(const ZnWorkgroup&) override {}
  void Dump(ZnOStream& out) override { ZnReportHeading(out, "Group"); }
};

class MasterSection : public ZnMasterBrowserHandler {
 public:
  using ZnMasterBrowserHandler::ZnMasterBrowserHandler;
  void NameRegOkay(const ZnName&) override {}
  void NameRegFailed(const ZnRegisteredName&, const ZnSubnet&) override {}
  uint32_t CheckName(const ZnName&, const ZnSubnet&) override { return 0; }
  void FindOtherWorkgroups() override {}
  void Dump(ZnOStream& out) override { ZnReportHeading(out, "Master"); }
};

TEST(ReportWhole, BannerThenSixSectionsInOrder) {
  // Declared before the server that is built on it, so it is destroyed after it.
  Host host;
  ZnNameServer server(host);
  // The server takes over the three sections, which were themselves built with a pointer to it.
  server.InstallBrowsers(std::make_unique<GroupSection>(&server), std::make_unique<MasterSection>(&server),
                         std::make_unique<Section>(&server, "Intranet"));
  // Put straight into the server's list; the report's General section has to pick it up from
  // there.
  server.broadcastInterfaces.Insert(Iface("veth1", A(10, 5, 0, 2), A(255, 255, 255, 0)));
  ZnReportMeasure measure;
  // 4096 / 1024 prints as +4, and 61 seconds is below 300 and stays in seconds. Passing the
  // measure in keeps the expected text independent of the real clock and memory use.
  measure.growth = 4096;
  measure.seconds = 61;
  ZnOSStream out;
  ZnWriteNameServerReport(out, server, measure);
  EXPECT_EQ(S(out),
            "Ryk Quillfen Name Server Daemon 3.00.925"
            "\n\n== General\n\n"
            "Interfaces\n |- veth1\n |   |- 10.5.0.2\n |   |- 255.255.255.0\n |\n"
            " |- Using single bind behaviour.\n |\n"
            "Using broadcast for NetBIOS naming.\n |\n"
            "Resources used: +4 k/bytes over last 61 seconds.\n"
            "\n\n== Name Registration Status\n\nNo netbios names\n"
            "\n\n== Group\n\n"
            "\n\n== Master\n\n"
            "\n\n== WINS Server Status\n\nNot running as a WINS server.\n"
            "\n\n== Intranet\n\n");

  // Without browsers the report still holds the name server's own sections.
  ZnNameServer bare(host);
  ZnOSStream plain;
  ZnWriteNameServerReport(plain, bare, measure);
  // Searched for headings instead of compared whole, since the full text is already checked above.
  const std::string text = S(plain);
  EXPECT_NE(text.find("== Name Registration Status"), std::string::npos);
  EXPECT_LT(text.find("== Name Registration Status"), text.find("== WINS Server Status"));
}

}  // namespace
}  // namespace report_general_test
