/*
 * Adapts the name server's handler calls to ZnGroupRegisterCore: server types become browser
 * values on the way in, and bool results become 0 or 1 on the way out. The core sends, checks
 * names and arms timers through port_, whose timer callback leads back to core_.OnTimer.
 * Initialise has to run once the server's master browser exists, since that is where the core
 * learns of it.
 */
#include "browser/ZnGroupRegister.h"

#include "browser/ZnMasterBrowser.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameServer.h"

ZnBrowseGroup ZnBrowseGroupOf(const ZnName& workgroup) {
  ZnBrowseGroup g;
  g.name = ZnBrowseGroupName(workgroup.PrettyName());
  if (const ZnSubnet* s = workgroup.PrimarySubnet()) g.subnet = ZnBrowseNameServerPort::FromSubnet(*s);
  g.stamp = workgroup.created;
  return g;
}

// port_ is declared before core_, so it is still alive when the core's destructor cancels its
// timers.
ZnGroupRegister::ZnGroupRegister(ZnNameServer* server)
    : ZnGroupRegisterHandler(server), port_(*server, [this](uint64_t timer) { core_.OnTimer(timer); }), core_(port_) {}

ZnGroupRegister::~ZnGroupRegister() = default;

void ZnGroupRegister::Initialise() {
  // Without a ZnMasterBrowser the core's master stays null and it forces no elections.
  if (auto* master = dynamic_cast<ZnMasterBrowser*>(server->MasterBrowser())) core_.SetMaster(&master->Core());
}

void ZnGroupRegister::ShutDown() { core_.ShutDown(); }

uint32_t ZnGroupRegister::IncomingDG(const ZnNBTDatagram& datagram, const ZnNamingBrowsePacket& browse,
                                     const ZnInetAddr& sender, const ZnNetworkInterface& iface) {
  return static_cast<uint32_t>(core_.IncomingDG(ZnBrowseNameServerPort::FromDatagram(datagram, browse, sender, iface)));
}

void ZnGroupRegister::NameRegOkay(const ZnName& name) {
  std::vector<ZnBrowseSubnet> subnets;
  ZnDListIterator<ZnSubnet> it(const_cast<ZnDList<ZnSubnet>&>(name.subnets));
  while (it++) subnets.push_back(ZnBrowseNameServerPort::FromSubnet(*it.Current()));
  core_.NameRegOkay(name.PrettyName(), static_cast<uint8_t>(name.Type()), name.hostName, subnets);
}

void ZnGroupRegister::FoundNewWorkgroup(const ZnWorkgroup& workgroup) {
  ZnBrowseGroup g = ZnBrowseGroupOf(workgroup);
  g.ubiquitous = workgroup.ubiquitous != 0;
  core_.FoundNewWorkgroup(g);
}

uint32_t ZnGroupRegister::PrimaryName(const ZnWorkgroup& workgroup, ZnName& name) {
  ZnUniString text;
  // On failure the caller's name is left untouched.
  if (!core_.PrimaryName(ZnBrowseGroupOf(workgroup), text)) return 0;
  name = ZnName(text, ZnMachine::kWorkstation, false);
  return 1;
}

uint32_t ZnGroupRegister::IsStrongMember(const ZnWorkgroup& workgroup) {
  return core_.IsStrongMember(ZnBrowseGroupOf(workgroup)) ? 1 : 0;
}
