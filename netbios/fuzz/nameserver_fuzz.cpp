// Received name-service packets and datagrams through the name server's
// front end and handlers: the first byte picks the service.
#include <net/if.h>

#include <cstddef>
#include <cstdint>

#include "netbios/ZnNameServer.h"
#include "netbios/ZnNameServerHost.h"
#include "system/ZnEventLoop.h"

namespace {

class Loop : public ZnEventLoopBase {
 public:
  // The loop never runs, as entering it returns 0 at once; the fuzz entry point calls the server's
  // handlers directly.
  Loop() : ZnEventLoopBase(ZnEventRegistry::TellRemoved::afterUnlisting) {}
  int EnterEventLoop() override { return 0; }
};

class Host final : public ZnNameServerHost {
 public:
  ZnEventLoopBase& Loop() override { return loop; }
  // A fixed clock keeps time from varying between runs of the same input.
  ZnTimeVal Now() const override { return ZnTimeVal(1000000, 0); }
  void EndServer() override {}

  ::Loop loop;
};

// Lets every datagram through to its mailslot, as the master browser does.
class AcceptAll : public ZnMasterBrowserHandler {
 public:
  using ZnMasterBrowserHandler::ZnMasterBrowserHandler;
  void NameRegOkay(const ZnName&) override {}
  void NameRegFailed(const ZnRegisteredName&, const ZnSubnet&) override {}
  uint32_t CheckName(const ZnName&, const ZnSubnet&) override { return 1; }
  void FindOtherWorkgroups() override {}
};

struct Fixture {
  Fixture() : server(host) {
    server.InstallBrowsers(nullptr, std::make_unique<AcceptAll>(&server), nullptr);
    const ZnInetAddr address(10, 0, 0, 1);
    const ZnInetAddr mask(255, 255, 255, 0);
    iface = ZnNetworkInterface(ZnUniString("eth0"), address, ZnInetAddr(10, 0, 0, 255), mask, IFF_UP | IFF_BROADCAST);
    server.broadcastInterfaces.Insert(iface);
    server.broadcastSubnets.Insert(ZnNameServer::SubnetOf(iface));
  }

  // Must stay declared before server, which is constructed from it and destroyed first.
  Host host;
  ZnNameServer server;
  ZnNetworkInterface iface;
  ZnInetAddr sender{10, 0, 0, 9};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One fixture serves all inputs in the process, so server state left by one input can affect the
  // next.
  static Fixture* f = new Fixture();
  // Guards the read of the selector byte and keeps size - 1 from wrapping.
  if (size < 1) return 0;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  // Only the low bit selects: 0x01 goes to the datagram handler, 0x02 to the name service. A
  // one-byte input passes a zero-length packet.
  if (data[0] & 1) {
    f->server.HandleDatagram(data + 1, length, f->sender, f->iface);
  } else {
    f->server.HandleNameService(data + 1, length, f->sender, f->iface);
  }
  return 0;
}
