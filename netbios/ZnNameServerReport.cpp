/*
 * Builds the name server's diagnostic report as plain text on one stream. ZnWriteNameServerReport
 * puts the banner first, gathers settings and lists from the server into a ZnReportGeneralState
 * for ZnReportGeneral, then lets the server's parts append their own sections through Dump. The
 * state only borrows the server's lists, so it must not outlive them. The formatting helpers keep
 * nothing between calls.
 */
#include "netbios/ZnNameServerReport.h"

#include <bit>

#include "foundation/ZnOStream.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnWinsServer.h"
#include "system/ZnInetAddr.h"
#include "system/ZnInterface.h"

const char kZnNameServerBanner[] = "Ryk Quillfen Name Server Daemon 3.00.925";

namespace {

ZnUniString Text(const char* text) { return ZnUniString(text); }

// Truncated towards zero, as the line has always shown it: -512 bytes is 0.
int64_t Kilobytes(int64_t bytes) { return bytes < 0 ? (bytes + 1023) >> 10 : bytes >> 10; }

}  // namespace

uint32_t ZnReportElapsedSeconds(const ZnTimeVal& since, const ZnTimeVal& now) {
  // The order is tested before subtracting, because a negative difference would become a huge
  // number in the unsigned result.
  if (now < since) return 0;
  return (now - since).Seconds();
}

ZnUniString ZnReportAddress(const ZnInetAddr& address) { return address.AsString(false); }

ZnUniString ZnReportSubnet(const ZnSubnet& subnet) {
  ZnOSStream out;
  // Counts one bits from the top and stops at the first zero: 0xFFFFFF00 gives 24, while a mask
  // with a gap such as 0xFF00FF00 gives 8.
  out << ZnReportAddress(subnet.address) << Text("/")
      << static_cast<unsigned int>(std::countl_one(subnet.netmask.AsUint32()));
  return out;
}

void ZnReportHeading(ZnOStream& out, const char* title) { out << Text("\n\n== ") << Text(title) << Text("\n\n"); }

void ZnReportGeneral(ZnOStream& out, const ZnReportGeneralState& state) {
  ZnReportHeading(out, "General");
  out << Text("Interfaces\n");
  // A null list leaves the "Interfaces" line with no entries under it.
  if (state.interfaces != nullptr) {
    // The cast only satisfies the iterator, which is given a non-const list; the loop just reads.
    ZnDListIterator<ZnNetworkInterface> it(const_cast<ZnDList<ZnNetworkInterface>&>(*state.interfaces));
    while (it++) {
      const ZnNetworkInterface& iface = *it.Current();
      out << Text(" |- ") << iface.Name() << Text("\n");
      out << Text(" |   |- ") << ZnReportAddress(iface.Address()) << Text("\n");
      out << Text(" |   |- ") << ZnReportAddress(iface.Netmask()) << Text("\n");
    }
  }
  out << Text(" |\n");
  if (!state.bind) out << Text(" |- Using single bind behaviour.\n |\n");
  if (state.winsClient) {
    out << Text("Using WINS servers for NetBIOS naming.\n");
    if (state.winsServers != nullptr) {
      unsigned int n = 0;
      ZnDListIterator<ZnInetAddr> it(const_cast<ZnDList<ZnInetAddr>&>(*state.winsServers));
      while (it++) out << Text(" |- ") << ++n << Text(". ") << ZnReportAddress(*it.Current()) << Text("\n");
    }
  } else {
    out << Text("Using broadcast for NetBIOS naming.\n");
  }
  out << Text(" |\n");

  const int64_t growth = state.measure.growth;
  const uint32_t s = state.measure.seconds;
  const uint32_t h = s / 3600;
  const uint32_t m = s / 60;
  // A growth of 2048 prints "+2"; -3000 prints "-2", the number bringing its own sign; -512 prints
  // a bare "0".
  out << Text("Resources used: ") << Text(growth >= 0 ? "+" : "") << static_cast<long>(Kilobytes(growth))
      << Text(" k/bytes over last ");
  // h and m are totals, not remainders, and a unit is used once it reaches 5: 18000 seconds print
  // as 5 hours, 17999 as 299 minutes, 299 as seconds.
  if (h >= 5) out << h << Text(" hours.\n");
  else if (m >= 5) out << m << Text(" minutes.\n");
  else out << s << Text(" seconds.\n");
}

void ZnWriteNameServerReport(ZnOStream& out, ZnNameServer& server, const ZnReportMeasure& measure) {
  out << Text(kZnNameServerBanner);
  ZnReportGeneralState general;
  general.interfaces = &server.broadcastInterfaces;
  general.bind = server.Config().behaviour_bind;
  general.winsClient = server.Config().wins_client_run;
  general.winsServers = &server.Config().wins_client_servers;
  general.measure = measure;
  ZnReportGeneral(out, general);
  // Called in this fixed order, never through the handler list.
  server.NameRegister().Dump(out);
  // This handler and the two browsers may be null; their sections are then left out.
  if (ZnNameServerHandler* h = server.GroupRegister()) h->Dump(out);
  if (ZnNameServerHandler* h = server.MasterBrowser()) h->Dump(out);
  server.WinsServer().Dump(out);
  if (ZnNameServerHandler* h = server.IntranetBrowser()) h->Dump(out);
}
