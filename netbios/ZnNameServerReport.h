#pragma once
// The text of the name server's diagnostic report: the banner, the General
// section and the layout helpers every section shares.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"

class ZnInetAddr;
class ZnNameServer;
class ZnNetworkInterface;
class ZnOStream;
struct ZnSubnet;

// What the General section shows besides the name server's settings.
struct ZnReportMeasure {
  // Bytes the program break grew by since the previous report connection.
  int64_t growth = 0;
  // Whole seconds since the previous report connection.
  uint32_t seconds = 0;
};

struct ZnReportGeneralState {
  const ZnDList<ZnNetworkInterface>* interfaces = nullptr;
  bool bind = false;
  bool winsClient = false;
  const ZnDList<ZnInetAddr>* winsServers = nullptr;
  ZnReportMeasure measure;
};

extern const char kZnNameServerBanner[];

// Whole seconds from since to now, a second borrowed when now's microseconds
// are below since's; 0 when the clock went back.
uint32_t ZnReportElapsedSeconds(const ZnTimeVal& since, const ZnTimeVal& now);
// The address without its port; "*" for 0.0.0.0.
ZnUniString ZnReportAddress(const ZnInetAddr& address);
// The address, "/" and the netmask's leading one bits.
ZnUniString ZnReportSubnet(const ZnSubnet& subnet);
// "\n\n== title\n\n".
void ZnReportHeading(ZnOStream& out, const char* title);

void ZnReportGeneral(ZnOStream& out, const ZnReportGeneralState& state);
// The banner, the General section and the five handlers' sections.
void ZnWriteNameServerReport(ZnOStream& out, ZnNameServer& server, const ZnReportMeasure& measure);
