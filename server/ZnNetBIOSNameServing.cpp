/*
 * Runs at most one NetBIOS name server per process, inside the event loop of a controller.
 * Starting wraps the controller in a host adapter, builds the server on it, installs the three
 * browsers and only then starts it. Stopping destroys adapter and server before the controller is
 * told to exit. The adapter keeps a reference, so the controller must outlive both.
 */
#include "server/ZnNetBIOSNameServing.h"

#include <cstdlib>
#include <memory>

#include "browser/ZnGroupRegister.h"
#include "browser/ZnIntranetBrowser.h"
#include "browser/ZnMasterBrowser.h"
#include "config/ZnSMBConfig.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnNameServerHost.h"
#include "server/ZnNetBIOSController.h"
#include "server/ZnServerProcess.h"

namespace {

// The connection manager as the name server sees it.
class ControllerHost final : public ZnNameServerHost {
 public:
  explicit ControllerHost(ZnNetBIOSController& controller) : controller_(controller) {}

  ZnEventLoopBase& Loop() override { return controller_; }
  ZnTimeVal Now() const override { return controller_.Now(); }
  // The later calls keep the noreturn promise should an earlier one come back.
  [[noreturn]] void EndServer() override {
    if (the_smbserver_process) the_smbserver_process->Exit(1, true, false);
    ZnUnixProcess::Exit(1);
    std::_Exit(1);
  }

 private:
  ZnNetBIOSController& controller_;
};

struct NameServing {
  explicit NameServing(ZnNetBIOSController& controller) : host(controller), server(host) {}

  // Must stay ahead of server: members are built in this order and destroyed in reverse, so the
  // host outlives its user.
  ControllerHost host;
  ZnNameServer server;
};

// The one name server of the process, between start and stop.
std::unique_ptr<NameServing> nameServing;

}  // namespace

int ZnStartNetBIOSNameServingIP(ZnNetBIOSController& controller) {
  unsigned int run = 1;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/run"), run, 0, 1)) run = 1;
  if (run != 1 || nameServing) return 1;
  nameServing = std::make_unique<NameServing>(controller);
  ZnNameServer& server = nameServing->server;
  server.InstallBrowsers(std::make_unique<ZnGroupRegister>(&server), std::make_unique<ZnMasterBrowser>(&server),
                         std::make_unique<ZnIntranetBrowser>(&server));
  server.Start();
  return 1;
}

void ZnStopNetBIOSNameServingIP(ZnNetBIOSController& controller, bool) {
  nameServing.reset();
  controller.ExitServer();
}
