/*
 * Carries the browsing handlers' requests to the name server and turns its records into theirs.
 * Outgoing calls convert a ZnBrowseNameRef or ZnBrowseSubnet through ToName and ToSubnet before
 * reaching the name register or the sockets; FromDatagram and FromSubnet go the other way. Apart
 * from the timers in timers_, the port keeps no state of its own and asks the server afresh on
 * each call, so the server must outlive it.
 */
#include "browser/ZnBrowseNameServerPort.h"

#include "config/ZnSMBConfig.h"
#include "foundation/ZnDListEach.h"
#include "netbios/ZnExchangeName.h"
#include "netbios/ZnNBTDatagram.h"
#include "netbios/ZnNBTNameQuery.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNameServer.h"
#include "system/ZnSysInfo.h"

namespace {

// Every domain query carries this same id, so the id alone cannot tell which workgroup a reply
// belongs to.
constexpr uint16_t kDomainQueryId = 123;

}  // namespace

ZnBrowseNameServerPort::ZnBrowseNameServerPort(ZnNameServer& server, std::function<void(uint64_t)> onTimer)
    : server_(server), onTimer_(std::move(onTimer)) {}

ZnBrowseNameServerPort::~ZnBrowseNameServerPort() = default;

ZnTimeVal ZnBrowseNameServerPort::Now() const { return server_.Now(); }
const ZnNameConfig& ZnBrowseNameServerPort::Config() const { return server_.Config(); }
bool ZnBrowseNameServerPort::Stopping() const { return ZnNameServer::shutDown; }
const ZnUniString& ZnBrowseNameServerPort::NamingDirectory() const { return server_.namingDir; }
ZnUniString ZnBrowseNameServerPort::HostName() const { return ZnSysInfoHostName(); }

ZnBrowseSubnet ZnBrowseNameServerPort::FromSubnet(const ZnSubnet& s) {
  return ZnBrowseSubnet{s.address.AsUint32(), s.netmask.AsUint32()};
}

// Address and netmask alone pick the match, but the server's whole record is returned, including
// parts that ZnBrowseSubnet does not carry. When no subnet matches, the result is a record built
// from the two numbers.
ZnSubnet ZnBrowseNameServerPort::ToSubnet(const ZnBrowseSubnet& s) const {
  // The name server's own record, so that whole socket addresses compare.
  ZnSubnet found{ZnInetAddr(s.address), ZnInetAddr(s.netmask)};
  ForEachMember(server_.broadcastSubnets, [&](const ZnSubnet& mine) {
    if (FromSubnet(mine) == s) found = mine;
  });
  return found;
}

std::vector<ZnBrowseSubnet> ZnBrowseNameServerPort::Subnets() const {
  std::vector<ZnBrowseSubnet> out;
  ForEachMember(server_.broadcastSubnets, [&](const ZnSubnet& s) { out.push_back(FromSubnet(s)); });
  return out;
}

std::vector<std::pair<ZnBrowseSubnet, ZnUniString>> ZnBrowseNameServerPort::InterfaceNames() const {
  std::vector<std::pair<ZnBrowseSubnet, ZnUniString>> out;
  ForEachMember(server_.broadcastInterfaces, [&](const ZnNetworkInterface& iface) {
    out.emplace_back(FromSubnet(ZnNameServer::SubnetOf(iface)),
                     ZnBrowseGroupName(ZnExchangeName::GetString(iface.Address())));
  });
  return out;
}

// Entries are appended to what the caller already has; on false the vector is left untouched.
bool ZnBrowseNameServerPort::NamesEntries(std::vector<ZnUniString>& entries) {
  ZnDList<ZnUniString> values(8);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/names"), values, 1, 999)) return false;
  ForEachMember(values, [&](const ZnUniString& v) { entries.push_back(v); });
  return true;
}

// Both tests are needed: another program on this host shares the address but not the datagram
// port, and other hosts may well use the same port.
bool ZnBrowseNameServerPort::IsMe(const ZnInetAddr& sender) const {
  return sender.GetPort() == server_.dgPort && server_.IsIPAddressMe(sender);
}

// One timer object is kept per number, made on first use and armed again in place after that. Its
// callback captures this and the number, so the port must stay at one address while timers exist.
void ZnBrowseNameServerPort::ArmTimer(uint64_t timer, const ZnTimeVal& due) {
  std::unique_ptr<ZnNameServerTimer>& slot = timers_[timer];
  if (!slot) slot = std::make_unique<ZnNameServerTimer>(server_.Loop(), [this, timer] { onTimer_(timer); });
  slot->Arm(due);
}

// Destroys the timer object; an unknown number does nothing, and arming the number later builds a
// new one.
void ZnBrowseNameServerPort::CancelTimer(uint64_t timer) { timers_.erase(timer); }

// The name carries exactly the one subnet of its reference. AddName, RemoveName and CheckName all
// convert here, so they present the same name to the register in the same form.
ZnName ZnBrowseNameServerPort::ToName(const ZnBrowseNameRef& n) const {
  ZnName name(n.text, static_cast<ZnMachine::nameType>(n.type), n.group);
  name.subnets.Insert(ToSubnet(n.subnet));
  name.subnetBound = n.subnetBound;
  return name;
}

void ZnBrowseNameServerPort::AddName(const ZnBrowseNameRef& name, bool registerNow, bool believed, bool broadcastOnly) {
  server_.NameRegister().AddName(ToName(name), registerNow, believed, broadcastOnly);
}

void ZnBrowseNameServerPort::RemoveName(const ZnBrowseNameRef& name) {
  server_.NameRegister().RemoveName(ToName(name));
}

bool ZnBrowseNameServerPort::CheckName(const ZnBrowseNameRef& name, bool ownedOnly) {
  return server_.NameRegister().CheckName(ToName(name), ToSubnet(name.subnet), ownedOnly) != 0;
}

// The caller's name is written only on success, so it keeps its old value when the register has no
// primary name for the subnet.
bool ZnBrowseNameServerPort::RegisterPrimaryName(const ZnBrowseSubnet& subnet, ZnUniString& name) {
  ZnName primary;
  if (!server_.NameRegister().PrimaryName(ToSubnet(subnet), primary)) return false;
  name = primary.PrettyName();
  return true;
}

void ZnBrowseNameServerPort::Send(ZnBrowseSend& d) {
  const ZnName destination(d.destName, static_cast<ZnMachine::nameType>(d.destType), d.destGroup);
  const ZnName source(d.sourceName, static_cast<ZnMachine::nameType>(d.sourceType), false);
  const ZnSubnet subnet = ToSubnet(d.subnet);
  // Exactly one of the two pointers is set: the subnet for a broadcast, the address and port in
  // d.to otherwise.
  server_.SendBrowsePart(destination, source, d.packet, d.id, d.messageType, d.broadcast ? nullptr : &d.to,
                         d.broadcast ? &subnet : nullptr, ZnUniString());
}

void ZnBrowseNameServerPort::SendDomainQuery(const ZnBrowseGroup& w) {
  ZnNBTNSDatagram p = ZnNBTNameQueryRequest(kDomainQueryId, ZnMachine(w.name, static_cast<ZnMachine::nameType>(0x1C)),
                                            ZnNBTNSDatagramQuestion::kNB, true, true);
  ZnDList<ZnSubnet> subnets(1);
  // The list holds just the workgroup's own subnet, so the query is not broadcast on the server's
  // other subnets.
  subnets.Insert(ToSubnet(w.subnet));
  server_.SendBroadcast(p.Where(), p.HowBig(), server_.nsSocket, server_.nsPort, subnets);
}

// The result borrows the packet by pointer, so the packet must outlive it. The names are copied in
// trimmed form, with the type byte kept apart.
ZnBrowseIncoming ZnBrowseNameServerPort::FromDatagram(const ZnNBTDatagram& datagram, const ZnNamingBrowsePacket& packet,
                                                      const ZnInetAddr& sender, const ZnNetworkInterface& iface) {
  ZnBrowseIncoming in;
  in.packet = &packet;
  in.destName = datagram.destname().TrimmedName();
  in.destType = static_cast<uint8_t>(datagram.destname().Type());
  in.sourceName = datagram.sourcename().TrimmedName();
  in.sourceType = static_cast<uint8_t>(datagram.sourcename().Type());
  in.id = datagram.dgm_id();
  in.sender = sender;
  // Taken from what the datagram header claims, which can differ from sender, the address the
  // datagram really came from.
  in.headerSource = ZnInetAddr(datagram.source_ip());
  in.headerSource.Port(datagram.source_port());
  in.subnet = FromSubnet(ZnNameServer::SubnetOf(iface));
  return in;
}
