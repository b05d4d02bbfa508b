#include "netbios/ZnNameServer.h"

#include "netbios/ZnNBTNSManager.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNameServerHost.h"
#include "netbios/ZnWinsServer.h"
#include "netbios/ZnWorkgroupName.h"

bool ZnNameServer::shutDown = false;

namespace {

ZnTimeVal HostClock(const void* context) { return static_cast<const ZnNameServer*>(context)->Now(); }

}  // namespace

ZnNameServer::ZnNameServer(ZnNameServerHost& host)
    : host_(host),
      config_(std::make_unique<ZnNameConfig>()),
      nbtnsManager_(std::make_unique<ZnNBTNSManager>(this, 1000)),
      nameRegister_(std::make_unique<ZnNameRegister>(this)),
      winsServer_(std::make_unique<ZnWinsServer>(this)) {
  shutDown = false;
  ZnSetNameClock(HostClock, this);
  startTime = Now();
}

ZnNameServer::~ZnNameServer() {
  shutDown = true;
  ShutDownHandlers();
  readEvents_.clear();
  intranetBrowser_.reset();
  winsServer_.reset();
  masterBrowser_.reset();
  groupRegister_.reset();
  nameRegister_.reset();
  nbtnsManager_.reset();
  ZnSetNameClock(nullptr, nullptr);
}

void ZnNameServer::InstallBrowsers(std::unique_ptr<ZnGroupRegisterHandler> groupRegister,
                                   std::unique_ptr<ZnMasterBrowserHandler> masterBrowser,
                                   std::unique_ptr<ZnNameServerHandler> intranetBrowser) {
  groupRegister_ = std::move(groupRegister);
  masterBrowser_ = std::move(masterBrowser);
  intranetBrowser_ = std::move(intranetBrowser);
}

bool ZnNameServer::Start() { return true; }

ZnEventLoopBase& ZnNameServer::Loop() const { return host_.Loop(); }

ZnTimeVal ZnNameServer::Now() const { return host_.Now(); }

std::vector<ZnNameServerHandler*> ZnNameServer::Handlers() const {
  std::vector<ZnNameServerHandler*> handlers;
  for (ZnNameServerHandler* h : {static_cast<ZnNameServerHandler*>(nameRegister_.get()),
                                 static_cast<ZnNameServerHandler*>(groupRegister_.get()),
                                 static_cast<ZnNameServerHandler*>(masterBrowser_.get()),
                                 static_cast<ZnNameServerHandler*>(winsServer_.get()), intranetBrowser_.get()}) {
    if (h != nullptr) handlers.push_back(h);
  }
  return handlers;
}

bool ZnNameServer::OpenUDPPort(ZnSocket&, const ZnInetAddr&, uint16_t, bool) { return false; }
bool ZnNameServer::DoesInterfaceMatchPattern(const ZnDList<ZnUniString>&, const ZnUniString&) { return false; }

bool ZnNameServer::IsIPOnSubnet(const ZnSubnet& subnet, const ZnInetAddr& address) {
  const uint32_t mask = subnet.netmask.AsUint32();
  return (address.AsUint32() & mask) == (subnet.address.AsUint32() & mask);
}

bool ZnNameServer::GetIPAddr(ZnInetAddr&) const { return false; }
const ZnNetworkInterface* ZnNameServer::BestInterfaceMatch(const ZnSubnet&) const { return nullptr; }
const ZnNetworkInterface* ZnNameServer::BestInterfaceMatch(const ZnInetAddr&) const { return nullptr; }
bool ZnNameServer::IsIPAddressMe(const ZnInetAddr&) const { return false; }

ZnTimeVal ZnNameServer::ExpiryTime(uint32_t ms) const { return Now() + ZnTimeVal(ms / 1000, (ms % 1000) * 1000); }

ZnUniString ZnNameServer::MangleWorkgroupName(const ZnWorkgroup& workgroup) const {
  return ::MangleWorkgroupName(workgroup.PaddedName(), -1);
}

ZnSubnet ZnNameServer::SubnetOf(const ZnNetworkInterface& iface) { return ZnSubnet{iface.Broadcast(), iface.Netmask()}; }

int ZnNameServer::SendUDPDatagram(const void*, long, long& sent, ZnSocket&, const ZnInetAddr&) {
  sent = 0;
  return 3;
}
int ZnNameServer::SendUnicast(const void*, long, ZnSocket&, uint16_t, const ZnInetAddr&) { return 3; }
void ZnNameServer::SendBroadcast(const void*, long, ZnSocket&, uint16_t, const ZnDList<ZnSubnet>&) {}
void ZnNameServer::SendMailSlot(const ZnName&, const ZnName&, const ZnPacket&, uint16_t, uint8_t, const ZnInetAddr*,
                                const ZnSubnet*, const ZnUniString&, uint16_t, uint16_t, uint16_t, uint16_t) {}
void ZnNameServer::SendBrowsePart(const ZnName&, const ZnName&, ZnNamingBrowsePacket&, uint16_t, uint8_t,
                                  const ZnInetAddr*, const ZnSubnet*, const ZnUniString&) {}

void ZnNameServer::NameRegOkay(const ZnName& name) {
  if (groupRegister_) groupRegister_->NameRegOkay(name);
  if (masterBrowser_) masterBrowser_->NameRegOkay(name);
}

void ZnNameServer::NameRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet) {
  if (masterBrowser_) masterBrowser_->NameRegFailed(name, subnet);
}

void ZnNameServer::FoundNewWorkgroup(const ZnWorkgroup& workgroup) {
  if (groupRegister_) groupRegister_->FoundNewWorkgroup(workgroup);
}

void ZnNameServer::FindOtherWorkgroups() {
  if (masterBrowser_) masterBrowser_->FindOtherWorkgroups();
}

uint32_t ZnNameServer::IncomingNL(const ZnNBTDatagram&, const ZnNetLogonPacket&, const ZnInetAddr&,
                                  const ZnNetworkInterface&) {
  return 0;
}

void ZnNameServer::HandleNameService(const unsigned char*, uint32_t, const ZnInetAddr&, const ZnNetworkInterface&) {}
void ZnNameServer::HandleDatagram(const unsigned char*, uint32_t, const ZnInetAddr&, const ZnNetworkInterface&) {}
void ZnNameServer::UDPNameServiceReadAvail(const UDPReadAvail_CallbackStruct&) {}
void ZnNameServer::UDPDatagramServiceReadAvail(const UDPReadAvail_CallbackStruct&) {}

bool ZnNameServer::FindBroadcastInterfaces() { return false; }
bool ZnNameServer::ReadNamingDir() { return false; }
void ZnNameServer::RegisterRead(ZnSocket&, const ZnNetworkInterface*, bool) {}
const ZnNetworkInterface* ZnNameServer::ReceivingInterface(const UDPReadAvail_CallbackStruct&,
                                                           const ZnInetAddr&) const {
  return nullptr;
}
void ZnNameServer::Fatal() { host_.EndServer(); }

void ZnNameServer::ShutDownHandlers() {
  if (handlersShutDown_) return;
  handlersShutDown_ = true;
  if (masterBrowser_) masterBrowser_->ShutDown();
  if (groupRegister_) groupRegister_->ShutDown();
  nameRegister_->ShutDown();
  winsServer_->ShutDown();
}
