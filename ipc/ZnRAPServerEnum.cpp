// NetServerEnum2: the servers of a workgroup, or the workgroups, from the
// browse-list files the master browser writes into the naming directory.
#include <ctime>
#include <initializer_list>
#include <set>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnSmbEncoding.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnIPCHost.h"
#include "ipc/ZnRAP.h"
#include "ipc/ZnRAPRecords.h"
#include "netbios/ZnBrowseList.h"
#include "netbios/ZnExchangeName.h"
#include "system/ZnInterface.h"
#include "system/ZnMachine.h"

namespace {

constexpr uint32_t kDomainEnum = 0x80000000;
constexpr uint32_t kWeakMember = 0x20000000;
constexpr unsigned int kAttempts = 7;

// Level 100 under an exchange name of one of the host's interfaces: that
// interface's broadcast address, the subnet word of its server entries.
uint32_t SubnetFilter(const ZnMachine& called) {
  ZnInetAddr address;
  if (!ZnExchangeName(called).GetIPAddress(address)) return 0;
  ZnDList<ZnNetworkInterface>* interfaces = nullptr;
  if (!ZnGetNetworkInterfaces(false, interfaces) || interfaces == nullptr) return 0;
  ZnDListIterator<ZnNetworkInterface> it(*interfaces);
  while (it++) {
    if (it.Current()->Address().IsAddressEqual(address)) return it.Current()->Broadcast().AsUint32();
  }
  return 0;
}

// The address a called name stands for: an exchange name's, or the dotted
// address a client that was given an address calls.
bool CalledAddress(const ZnMachine& called, ZnInetAddr& address) {
  if (ZnExchangeName(called).GetIPAddress(address)) return true;
  return address.FromString(called.TrimmedName(), false) && !address.IsAddressEqual(ZnInetAddr());
}

// The workgroup, among those of the workgroup lists named, whose server
// list holds an entry that matches as a live entry (or, failing that, the
// last one that held it lapsed); empty when none does. False when none of
// the workgroup lists can be read.
template <typename Match>
bool WorkgroupListing(const ZnUniString& dir, const ZnRAPCall& call, std::initializer_list<ZnUniString> lists,
                      const Match& matches, ZnUniString& found) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  bool read = false;
  for (const ZnUniString& stem : lists) {
    ZnBrowseListDump workgroups;
    if (BrowseListIn(dir, stem, workgroups, kBrowseWorkgroups, kAttempts) != 1) continue;
    read = true;
    ZnDListIterator<ZnBrowseEntryDump> wg(workgroups.entries());
    while (wg++) {
      const ZnUniString name = call.FromSession(wg.Current()->name().Value());
      ZnBrowseListDump servers;
      if (BrowseListIn(dir, name, servers, kBrowseServers, kAttempts) != 1) continue;
      ZnDListIterator<ZnBrowseEntryDump> server(servers.entries());
      while (server++) {
        if (!matches(*server.Current())) continue;
        found = name;
        if (server.Current()->expiry() > now) return true;
      }
    }
  }
  return read;
}

// A client that names no domain and calls this server by its own name, by
// its exchange name or by its address means the server's own workgroup: the
// one whose list holds this server under that name or address. The
// workgroups of the interface the client reached come first; the list of
// all workgroups exists only once another workgroup has been heard.
ZnUniString OwnWorkgroup(const ZnUniString& dir, const ZnRAPCall& call, const ZnMachine& called) {
  const ZnUniString calledName = called.TrimmedName().Uppered();
  ZnInetAddr address;
  const bool byAddress = CalledAddress(called, address);
  const auto isServer = [&](ZnBrowseEntryDump& entry) {
    if (byAddress) return (entry.type() & kDomainEnum) == 0 && entry.ipaddress().IsAddressEqual(address);
    return calledName.Length() != 0 && call.FromSession(entry.name().Value()).Uppered() == calledName;
  };
  const ZnUniString reached = ZnMachine(ZnExchangeName::GetString(called.Address()), ZnMachine::kServer).TrimmedName();
  ZnUniString found;
  if (!WorkgroupListing(dir, call, {reached, ZnUniString("all_the_workgroups")}, isServer, found)) return ZnUniString();
  return found;
}

}  // namespace

unsigned int ZnIPCConnectionTree::ipcLANMAN_NetServerEnum(ZnRAPCall& call) {
  ZnLANMANIPCParamReturn& reply = call.reply;
  reply.server_enum_returned(0);
  reply.server_enum_available(0);
  if ((!call.ParamDescIs(ZnRAPDesc::kServerEnum2Local) && !call.ParamDescIs(ZnRAPDesc::kServerEnum2)) ||
      host_ == nullptr)
    return 0;

  uint32_t mask = call.in.serverType;
  if (mask == 0xFFFFFFFF) mask = 0x7FFFFFFF;
  const BrowseListType type = (mask & kDomainEnum) != 0 ? kBrowseWorkgroups : kBrowseServers;

  ZnUniString dir;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/dir"), dir) != 1 || dir.Length() == 0) {
    reply.status(ZnRAPStatus::kNotSupported);
    return 0;
  }

  const ZnMachine* called = host_->CalledMachine();
  const ZnMachine calledMachine = called != nullptr ? *called : ZnMachine();
  const ZnMachine callingMachine(host_->CallingName(), ZnMachine::kWorkstation);
  const uint32_t filter = call.in.level == 100 ? SubnetFilter(calledMachine) : 0;
  const ZnUniString domain =
      ZnUniString::CreateFrom(call.in.domain.Data(), call.in.domain.Length(), kLatin1, 0).Uppered();
  const ZnUniString calledName = calledMachine.TrimmedName().Uppered();

  // Without this host's name server nobody writes browse lists: their
  // absence is the normal state then, not worth an error report.
  unsigned int naming = 1;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/run"), naming, 0, 1)) naming = 1;

  ZnBrowseListDump list;
  const auto ownList = [&] {
    if (domain.Length() != 0) return false;
    const ZnUniString own = OwnWorkgroup(dir, call, calledMachine);
    return own.Length() != 0 && BrowseListIn(dir, own, list, type, kAttempts) == 1;
  };
  if (BrowseListIn(dir, calledName, list, type, kAttempts) != 1 &&
      BrowseListIn(dir, domain, list, type, kAttempts) != 1 && !ownList()) {
    if (domain.Length() != 0 || filter != 0) {
      if (naming == 1) Log3305(domain, calledMachine, callingMachine);
      reply.status(ZnRAPStatus::kNoBrowserServers);
      return 0;
    }
    const ZnUniString calling = callingMachine.TrimmedName();
    const auto isClient = [&](ZnBrowseEntryDump& entry) { return call.FromSession(entry.name().Value()) == calling; };
    ZnUniString clientWorkgroup;
    if (!WorkgroupListing(dir, call, {ZnUniString("all_the_workgroups")}, isClient, clientWorkgroup) ||
        clientWorkgroup.Length() == 0) {
      if (naming == 1) Log3310(calledMachine, callingMachine);
      reply.status(ZnRAPStatus::kNoBrowserServers);
      return 0;
    }
    if (BrowseListIn(dir, clientWorkgroup, list, type, kAttempts) != 1) {
      if (naming == 1) Log3310(calledMachine, callingMachine);
      list = ZnBrowseListDump();
    }
  }

  uint32_t total = 0;
  uint32_t offset = 0;
  uint32_t returned = 0;
  uint32_t available = 0;
  bool moreData = false;
  std::set<ZnUniString> seen;
  ZnDListIterator<ZnBrowseEntryDump> it(list.entries());
  while (it++) {
    ZnBrowseEntryDump& entry = *it.Current();
    const uint32_t bits = entry.type();
    if ((bits & mask) == 0 && (mask & kDomainEnum) == 0) continue;
    if (call.in.level == 100) {
      if ((bits & kWeakMember) != 0) continue;
      if ((bits & kDomainEnum) == 0 && filter != 0 && entry.subnet() != filter) continue;
    }
    if (!seen.insert(call.FromSession(entry.name().Value()).Uppered()).second) continue;
    if (moreData) {
      ++available;
      continue;
    }

    ZnLANMANIPCNetServerEnum record(call.in.dataDesc, call.in.level);
    record.name(ZnRAPTermText<16>(entry.name().Value()));
    record.type(bits);
    record.address((bits & kDomainEnum) == 0 ? entry.ipaddress().AsUint32() : 0);
    const uint32_t size = record.HowBig();
    if (size == 0) {
      reply.status(ZnRAPStatus::kNotSupported);
      call.data.Clear();
      return 0;
    }
    total += size + entry.comment().Value().Length() + 1;
    if (total <= call.in.bufferSize) {
      ++returned;
      ++available;
      const ZnCString& comment = entry.comment().Value();
      call.Point(offset, record.PointerAt(ZnLANMANIPCNetServerEnum::comment),
                 ZnUniString::CreateFrom(comment.Data(), comment.Length(), ZnSmbEncoding::netbiosname,
                                         ZnSmbEncoding::netbiosnameopt));
      call.Append(record);
      offset += size;
    } else {
      moreData = true;
      ++available;
    }
  }
  call.FillStrings(call.encoding);
  reply.status(moreData ? ZnRAPStatus::kMoreData : ZnRAPStatus::kSuccess);
  reply.server_enum_returned(static_cast<uint16_t>(returned > 0xFFFF ? 0xFFFF : returned));
  reply.server_enum_available(static_cast<uint16_t>(available > 0xFFFF ? 0xFFFF : available));
  return 0;
}
