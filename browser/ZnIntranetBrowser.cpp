/*
 * Joins the name server to the intranet browser's rules: incoming packets are turned into plain
 * values for core_, and core_ calls back through ZnIntranetPort for interfaces, replicators,
 * master lookups and unicast answers. A lookup started by LookupMaster stays in lookups_ until
 * NameLookupResult removes it and hands its outcome to the core. Nothing is pulled from partners
 * before Initialise has passed the settings on.
 */
#include "browser/ZnIntranetBrowser.h"

#include "browser/ZnMasterBrowser.h"
#include "config/ZnSMBConfig.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameServer.h"

namespace {

const char kRunKey[] = "smbserver/netbios/ip/naming/internet/workgroups/run";
// Not in the default profile: tests shorten the wait for the first pull and
// the period between pulls.
const char kFirstDelayKey[] = "smbserver/netbios/ip/naming/internet/workgroups/firstpulldelay";
const char kPeriodKey[] = "smbserver/netbios/ip/naming/internet/workgroups/pullperiod";

}  // namespace

// The timer callback uses core_, which is constructed after port_, so no timer may fire before
// this constructor has finished.
ZnIntranetBrowser::ZnIntranetBrowser(ZnNameServer* server)
    : ZnNameServerHandler(server),
      port_(*server, [this](uint64_t timer) { core_.OnTimer(timer); }),
      core_(port_, *this, nullptr) {}

ZnIntranetBrowser::~ZnIntranetBrowser() { lookups_.clear(); }

void ZnIntranetBrowser::Initialise() {
  // The core was built without a master browser. If the server's handler is of another type the
  // pointer stays null, which the core checks before using it.
  if (auto* master = dynamic_cast<ZnMasterBrowser*>(server->MasterBrowser())) core_.SetMaster(&master->Core());
  ZnIntranetBrowserCore::Settings settings;
  unsigned int value = 0;
  // A run setting that cannot be read counts as off, whereas the two times below keep their
  // defaults.
  settings.run = ZnSMBConfig::GetValue(ZnUniString(kRunKey), value, 0, 1) != 0 && value == 1;
  if (ZnSMBConfig::GetValue(ZnUniString(kFirstDelayKey), value, 0, 99999) != 0) settings.firstDelay = value;
  // Two periods must outlast the half minute a copy is trusted less.
  if (ZnSMBConfig::GetValue(ZnUniString(kPeriodKey), value, 30, 99999) != 0) settings.period = value;
  core_.Initialise(settings);
}

uint32_t ZnIntranetBrowser::IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                                       const ZnNetworkInterface& iface) {
  return static_cast<uint32_t>(
      core_.IncomingNS(packet, sender, ZnBrowseNameServerPort::FromSubnet(ZnNameServer::SubnetOf(iface))));
}

uint32_t ZnIntranetBrowser::IncomingDG(const ZnNBTDatagram& datagram, const ZnNamingBrowsePacket& browse,
                                       const ZnInetAddr& sender, const ZnNetworkInterface& iface) {
  return static_cast<uint32_t>(core_.IncomingDG(ZnBrowseNameServerPort::FromDatagram(datagram, browse, sender, iface)));
}

void ZnIntranetBrowser::Dump(ZnOStream& out) { core_.Dump(out); }

std::vector<std::pair<ZnInetAddr, ZnBrowseSubnet>> ZnIntranetBrowser::Interfaces() const {
  std::vector<std::pair<ZnInetAddr, ZnBrowseSubnet>> out;
  ZnDListIterator<ZnNetworkInterface> it(server->broadcastInterfaces);
  while (it++) {
    const ZnNetworkInterface& iface = *it.Current();
    out.emplace_back(iface.Address(), ZnBrowseNameServerPort::FromSubnet(ZnNameServer::SubnetOf(iface)));
  }
  return out;
}

std::unique_ptr<ZnGroupReplicate> ZnIntranetBrowser::MakeReplicator(const ZnMachine& exchangeName,
                                                                    const ZnInetAddr& interfaceAddress,
                                                                    uint32_t firstDelay, uint32_t period,
                                                                    ZnGroupReplicate::Done done) {
  return std::make_unique<ZnGroupReplicate>(&Circuit(), exchangeName, interfaceAddress, firstDelay, period,
                                            std::move(done));
}

// With kMaxLookups already waiting, or when Lookup returns 0, the request is dropped and the core
// gets no MasterLookupResult for it. The workgroup then waits for the next pull or re-check to be
// looked up again.
void ZnIntranetBrowser::LookupMaster(const ZnUniString& workgroup, const ZnInetAddr& broadcast, uint32_t seconds,
                                     ZnGroupReplicate* replicator) {
  if (lookups_.size() >= kMaxLookups) return;
  auto lookup = std::make_unique<MasterLookup>(this, replicator);
  lookup->Configure(broadcast, true, ZnTimeVal(seconds, 0));
  if (lookup->Lookup(ZnName(workgroup, ZnMachine::kMasterBrowser, false), false) == 0) return;
  lookups_.push_back(std::move(lookup));
}

// The lookup is recognised by its address in lookups_; a result for one that is not held there is
// ignored.
void ZnIntranetBrowser::NameLookupResult(bool success, ZnQLNLookup& lookup) {
  for (auto it = lookups_.begin(); it != lookups_.end(); ++it) {
    if (it->get() != &lookup) continue;
    // The lookup ends here: keep what is needed of it first.
    const bool master = lookup.Name().Type() == ZnMachine::kMasterBrowser;
    const ZnUniString workgroup = lookup.Name().TrimmedName();
    ZnGroupReplicate* replicator = (*it)->data;
    lookups_.erase(it);
    // Both the lookup and the iterator are gone by now, so only the saved copies may be used.
    if (master) core_.MasterLookupResult(success, workgroup, replicator);
    return;
  }
}

void ZnIntranetBrowser::Answer(ZnNBTNSDatagram& answer, const ZnInetAddr& to) {
  // The answer goes back to the port the query came from, not to a fixed one.
  server->SendUnicast(answer.Where(), answer.HowBig(), server->nsSocket, to.GetPort(), to);
}
