/*
 * Passes the name server's browse datagrams, name registration results and requests to the master
 * browser core, after turning its names, subnets and workgroups into the core's plain types.
 * Timers come back the same way through port_. The core is tied to the group register in
 * Initialise, not in the constructor.
 */
#include "browser/ZnMasterBrowser.h"

#include "browser/ZnGroupRegister.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNameServer.h"

ZnMasterBrowser::ZnMasterBrowser(ZnNameServer* server)
    : ZnMasterBrowserHandler(server),
      port_(*server, [this](uint64_t timer) { core_.OnTimer(timer); }),
      core_(port_, nullptr) {}

ZnMasterBrowser::~ZnMasterBrowser() = default;

void ZnMasterBrowser::Initialise() {
  // Set before the core starts, because reading the saved workgroup list already reports
  // workgroups to the group register. With a handler of another type the core works without one.
  if (auto* groups = dynamic_cast<ZnGroupRegister*>(server->GroupRegister())) core_.SetGroups(&groups->Core());
  core_.Initialise();
}

void ZnMasterBrowser::ShutDown() { core_.ShutDown(); }

uint32_t ZnMasterBrowser::IncomingDG(const ZnNBTDatagram& datagram, const ZnNamingBrowsePacket& browse,
                                     const ZnInetAddr& sender, const ZnNetworkInterface& iface) {
  return static_cast<uint32_t>(core_.IncomingDG(ZnBrowseNameServerPort::FromDatagram(datagram, browse, sender, iface)));
}

void ZnMasterBrowser::NameRegOkay(const ZnName& name) {
  const ZnSubnet* subnet = name.PrimarySubnet();
  // A name with no primary subnet cannot be matched to a workgroup on a subnet, so its
  // registration is not reported.
  if (subnet == nullptr) return;
  core_.NameRegOkay(name.PrettyName(), static_cast<uint8_t>(name.Type()), ZnBrowseNameServerPort::FromSubnet(*subnet));
}

void ZnMasterBrowser::NameRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet) {
  core_.NameRegFailed(name.PrettyName(), static_cast<uint8_t>(name.Type()), ZnBrowseNameServerPort::FromSubnet(subnet));
}

// Every datagram reaches the browse handlers.
uint32_t ZnMasterBrowser::CheckName(const ZnName&, const ZnSubnet&) { return 1; }

void ZnMasterBrowser::FindOtherWorkgroups() { core_.FindOtherWorkgroups(); }

uint32_t ZnMasterBrowser::CheckMaster(const ZnWorkgroup& workgroup) {
  return core_.CheckMaster(ZnBrowseGroupOf(workgroup)) ? 1 : 0;
}

ZnUniString ZnMasterBrowser::MangleWorkgroupName(const ZnWorkgroup& workgroup) {
  return core_.MangleWorkgroupName(ZnBrowseGroupOf(workgroup));
}

void ZnMasterBrowser::ForceElection(const ZnWorkgroup& workgroup) { core_.ForceElection(ZnBrowseGroupOf(workgroup)); }
