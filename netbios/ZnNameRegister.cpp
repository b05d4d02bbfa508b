/*
 * Holds the NetBIOS names this server claims, gets them registered subnet by subnet, and answers
 * requests from other hosts about them. Each name sorts its subnets into pending, registered and
 * believed lists: AddName makes a subnet pending, a run repeats the requests for what is pending,
 * and either an answer in Incoming_Response or the quiet end of the run in EndRun settles it. One
 * run at a time serves all names, with registrationState 0 for idle, 1 for running and 2 for a run
 * that must start its count again. Names go to the WINS servers when those are configured,
 * otherwise to the subnet as a broadcast. IncomingNS is the entry for packets and sends responses
 * to the registration side and requests to the answering side.
 */
#include "netbios/ZnNameRegister.h"

#include <vector>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnDListEach.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnSmbEncoding.h"
#include "foundation/ZnSysEncoding.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnWinsServer.h"
#include "system/ZnDNSCache.h"
#include "system/ZnInterface.h"
#include "system/ZnSysInfo.h"

namespace {

constexpr int kMaxNames = 999;
// At this limit the record data of a node status answer is 47 + 18 * 24 = 479 bytes.
constexpr uint32_t kMaxNodeStatusNames = 24;
constexpr uint16_t kStatisticsVersion = 0x012C;
constexpr uint32_t kNodeNameBytes = 15;

void AddOnce(ZnDList<ZnSubnet>& list, const ZnSubnet& subnet) {
  if (!list.IsMember(subnet)) list.Insert(subnet);
}

// A zero time means that no deadline is set; wackDeadline and wackTimer both rely on this.
bool IsSet(const ZnTimeVal& t) { return !(t == ZnTimeVal()); }

// 1500 ms becomes 1 second and 500000 microseconds.
ZnTimeVal Milliseconds(uint32_t ms) { return ZnTimeVal(ms / 1000, (ms % 1000) * 1000); }

// The name as the wire carries it: text and type only.
ZnMachine WireName(const ZnMachine& name) { return ZnMachine(name.PaddedName(), name.Type()); }

// A lookup key: the text and type of name, not bound to its subnets.
ZnName Unbound(const ZnMachine& name) {
  ZnName key(WireName(name), false);
  return key;
}

ZnNBTNSDatagramQuestion Question(const ZnMachine& name) {
  ZnNBTNSDatagramQuestion q;
  q.name(WireName(name));
  q.qtype(ZnNBTNSDatagramQuestion::kNB);
  q.qclass(ZnNBTNSDatagramQuestion::kIN);
  return q;
}

void SetQuestion(ZnNBTNSDatagram& p, const ZnMachine& name) {
  ZnStructList<ZnNBTNSDatagramQuestion> questions;
  questions.Insert(Question(name));
  p.questions(questions);
}

// One NB record with a single address entry.
ZnNBTNSDatagramResource NBRecord(const ZnMachine& name, uint32_t ttl, bool group, uint32_t nodeType,
                                 const ZnInetAddr& address) {
  ZnNBTNSDatagramResource r;
  r.name(WireName(name));
  r.rrtype(ZnNBTNSDatagramResource::kNB);
  r.rrclass(ZnNBTNSDatagramResource::kIN);
  r.ttl(ttl);
  r.group(group ? 1 : 0);
  r.ont(static_cast<uint8_t>(nodeType));
  r.address(address.AsUint32());
  // A query response carries its entries as a list.
  ZnStructList<ZnNBTNSDatagramAddress> entries;
  ZnNBTNSDatagramAddress entry;
  entry.group(group ? 1 : 0);
  entry.ont(static_cast<uint8_t>(nodeType));
  entry.address(address.AsUint32());
  entries.Insert(entry);
  r.addresses(entries);
  // Two bytes of flags and four of address, for the single entry.
  r.rdlength(6);
  return r;
}

void SetRecord(ZnNBTNSDatagram::Resources& list, const ZnNBTNSDatagramResource& r) {
  // Emptied first, so the list ends up with exactly one record whatever it held before.
  list.Flush();
  list.Insert(r);
}

// The prefix length of a netmask.
unsigned int PrefixLength(const ZnInetAddr& netmask) {
  unsigned int n = 0;
  for (uint32_t mask = netmask.AsUint32(); (mask & 0x80000000u) != 0; mask <<= 1) ++n;
  return n;
}

ZnUniString SubnetText(const ZnSubnet& subnet) {
  return subnet.address.AsString(false) + ZnUniString("/") +
         ZnUniString::CreateFromUnsigned(PrefixLength(subnet.netmask));
}

// "a.b.c.d/n" with every number in range; false otherwise.
bool ParseSubnet(const ZnUniString& text, ZnSubnet& subnet) {
  const ZnByteBuffer bytes = text.AsEncoding(ZnSysEncoding::inetaddr, ZnSysEncoding::inetaddropt);
  const unsigned char* p = bytes.Data();
  const uint32_t length = bytes.Length();
  unsigned int numbers[5] = {0, 0, 0, 0, 0};
  uint32_t at = 0;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      const unsigned char separator = i == 4 ? '/' : '.';
      if (at >= length || p[at] != separator) return false;
      ++at;
    }
    uint32_t digits = 0;
    // Six digits at most keep the number below 1000000, so it cannot overflow; a seventh digit is
    // then taken for a wrong separator or for trailing text, and the parse fails.
    while (at < length && p[at] >= '0' && p[at] <= '9' && digits < 6) {
      numbers[i] = numbers[i] * 10 + static_cast<unsigned int>(p[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0) return false;
  }
  if (at != length) return false;
  for (int i = 0; i < 4; ++i) {
    if (numbers[i] > 255) return false;
  }
  if (numbers[4] > 32) return false;
  subnet.address = ZnInetAddr(static_cast<unsigned char>(numbers[0]), static_cast<unsigned char>(numbers[1]),
                              static_cast<unsigned char>(numbers[2]), static_cast<unsigned char>(numbers[3]));
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 24 shifts by
  // 8 and gives 0xFFFFFF00. The address keeps its host bits as written, and subnet is only changed
  // once the whole text has been accepted.
  const uint32_t mask = numbers[4] == 0 ? 0 : ~uint32_t{0} << (32 - numbers[4]);
  subnet.netmask = ZnInetAddr(static_cast<unsigned int>(mask));
  return true;
}

// Only the first character counts, so any field that starts with an asterisk is a wildcard, as is
// an empty one.
bool Wildcard(const ZnUniString& field) { return field.Length() == 0 || field.CharAt(0) == '*'; }

}  // namespace

ZnNameRegister::ZnNameRegister(ZnNameServer* server) : ZnNameServerHandler(server) {}

ZnNameRegister::~ZnNameRegister() = default;

// --- reading the name server ---

bool ZnNameRegister::WinsClient() const { return Config().wins_client_run; }

const ZnDList<ZnInetAddr>& ZnNameRegister::WinsServers() const { return Config().wins_client_servers; }

// Yields the zero address when no interface matches the subnet.
ZnInetAddr ZnNameRegister::AddressOn(const ZnSubnet& subnet) const {
  const ZnNetworkInterface* iface = server->BestInterfaceMatch(subnet);
  return iface != nullptr ? iface->Address() : ZnInetAddr();
}

// An alias is announced with the address it stands for, any other name with the address of our
// interface on the subnet.
ZnInetAddr ZnNameRegister::RegisteredAddress(const ZnName& name, const ZnSubnet& subnet) {
  ZnInetAddr address;
  if (CheckAlias(name, subnet, address)) return address;
  return AddressOn(subnet);
}

bool ZnNameRegister::FromWinsServer(const ZnInetAddr& sender) {
  bool found = false;
  // Ports are left out of the comparison; the configured entries are given theirs only on a copy,
  // at the time of sending.
  ForEachMember(WinsServers(), [&](const ZnInetAddr& wins) { found = found || wins.AsUint32() == sender.AsUint32(); });
  return found;
}

// --- where things leave the register ---

void ZnNameRegister::SendTo(ZnNBTNSDatagram& packet, const ZnInetAddr& to) {
  // The header counts are taken from the lists here, so callers only fill the lists. The packet
  // goes to the port inside the given address: an answer returns to the port the request came
  // from, while a request to a WINS server must have the port set first.
  packet.SetCountsFromLists();
  server->SendUnicast(packet.Where(), static_cast<long>(packet.HowBig()), server->nsSocket,
                      static_cast<uint16_t>(to.GetPort()), to);
}

void ZnNameRegister::SendOn(ZnNBTNSDatagram& packet, const ZnSubnet& subnet) {
  packet.SetCountsFromLists();
  ZnDList<ZnSubnet> one(1);
  one.Insert(subnet);
  server->SendBroadcast(packet.Where(), static_cast<long>(packet.HowBig()), server->nsSocket, server->nsPort, one);
}

void ZnNameRegister::TellRegOkay(const ZnName& name) { server->NameRegOkay(name); }

void ZnNameRegister::TellRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet) {
  server->NameRegFailed(name, subnet);
}

void ZnNameRegister::TellFindOtherWorkgroups() { server->FindOtherWorkgroups(); }

ZnUniString ZnNameRegister::MangledName(const ZnWorkgroup& workgroup) { return server->MangleWorkgroupName(workgroup); }

// --- the names ---

ZnRegisteredName* ZnNameRegister::FindName(const ZnName& name) {
  // The result points into the list itself, so a change made through it changes the register.
  // Subnets play no part in the match, which is why one entry can gather the subnets of several
  // AddName calls.
  const ZnName key = Unbound(name);
  ZnDListIterator<ZnRegisteredName> it(names);
  while (it++) {
    if (static_cast<const ZnName&>(*it.Current()) == key) return it.Current();
  }
  return nullptr;
}

void ZnNameRegister::Initialise() {
  // Names are loaded without starting a run; the callback at the end then starts a single run for
  // all of them.
  LoadConfiguredNames();
  if (WinsClient()) {
    // "*" in the server list stands for this server.
    ZnDList<ZnInetAddr>& servers = Config().wins_client_servers;
    const ZnNetworkInterface* first = Member(0, server->broadcastInterfaces);
    ZnDListIterator<ZnInetAddr> it(servers);
    while (first != nullptr && it++) {
      // Only the first zero address is replaced, by the address of the first broadcast interface.
      // The loop stops there because the list has just been changed under the iterator.
      if (it.Current()->AsUint32() != 0) continue;
      servers.Remove(it);
      servers.Insert(first->Address());
      break;
    }
  }
  NameRegistration_Callback();
}

// Each entry is a row of fields parted by colons: 0 the host name, 1 the workgroup, 2 the subnet,
// 3 a number whose lowest bit asks for the domain names, 4 the host an alias points to. At least
// six fields are required. A return inside the loop body drops only the rest of that entry, so one
// bad entry does not stop the others.
void ZnNameRegister::LoadConfiguredNames() {
  const ZnUniString key = ZnNameConfig::kPrefix + ZnUniString("names");
  ZnDList<ZnUniString> entries(4);
  if (!ZnSMBConfig::GetValue(key, entries, 0, kMaxNames)) {
    Log9300(ZnSMBConfig::lasterror);
    return;
  }
  ForEachMember(entries, [&](const ZnUniString& entry) {
    ZnDList<ZnUniString> fields(8);
    Split(entry, fields, ':');
    if (fields.Length() < 6) {
      Log9300(key);
      return;
    }
    const ZnUniString& subnetField = *Member(2, fields);
    ZnDList<ZnSubnet> subnets(4);
    if (Wildcard(subnetField)) {
      subnets = server->broadcastSubnets;
    } else {
      ZnSubnet subnet;
      if (!ParseSubnet(subnetField, subnet)) {
        Log9302(key, subnetField);
        return;
      }
      // A well-formed subnet is still refused unless the server broadcasts on it.
      if (!server->broadcastSubnets.IsMember(subnet)) {
        Log9306(key, subnetField);
        return;
      }
      subnets.Insert(subnet);
    }
    ZnUniString text = *Member(0, fields);
    if (Wildcard(text)) text = ZnSysInfoHostName();
    ZnName own(text, ZnMachine::kServer, false);
    own.subnets = subnets;
    // A non-empty hostName marks a name as configured: node status answers rank such names higher,
    // and a refusal by a WINS server is logged for them.
    own.hostName = text;
    // The host is claimed twice, with the server type and with the workstation type, on the same
    // subnets.
    ZnName own00(own);
    own00.NameType(ZnMachine::kWorkstation);

    const ZnUniString& aliasHost = *Member(4, fields);
    if (aliasHost.Length() == 0) {
      AddName(own, false, false, false);
      AddName(own00, false, false, false);
    } else {
      ZnDList<ZnInetAddr> found(4);
      // Resolved once, at load time; the first address found serves both types.
      if (ZnDNS::GetAddressList(aliasHost, found, false) != ZnDNSCache::kFound || found.Empty()) {
        Log9250(key, aliasHost);
        return;
      }
      AddAlias(own, *Member(0, found), false);
      AddAlias(own00, *Member(0, found), false);
    }

    const ZnUniString& workgroup = *Member(1, fields);
    if (Wildcard(workgroup)) return;
    const bool domain = (Member(3, fields)->AsUint32() & 1) != 0;
    // Subnets are added one by one, but AddName merges them into one entry for each text and type.
    ForEachMember(subnets, [&](const ZnSubnet& subnet) {
      auto add = [&](ZnMachine::nameType type, bool group, bool broadcastOnly) {
        ZnName name(workgroup, type, group);
        name.subnets.Insert(subnet);
        AddName(name, false, false, broadcastOnly);
      };
      add(ZnMachine::kBrowserServer, true, false);
      add(ZnMachine::kWorkstation, true, false);
      if (domain) {
        add(ZnMachine::kDomainController, false, false);
        // Marked as broadcast only, so this name is not sent to the WINS servers even when they
        // are configured.
        add(ZnMachine::kInternetGroup, true, true);
      }
    });
  });
}

void ZnNameRegister::ShutDown() {
  // Runs and timers end here: the releases below are the last word.
  refreshTimer_.reset();
  runTimer_.reset();
  wackTimer_.reset();
  registrationState = 0;
  // RemoveName takes entries out of the list, so the walk goes over a copy.
  const ZnDList<ZnRegisteredName> copy(names);
  ForEachMember(copy, [&](const ZnRegisteredName& entry) { RemoveName(entry); });
}

// Makes the given subnets pending, either in a new entry or in the one already there. Subnets that
// are registered or pending already are left alone, so adding the same name twice changes nothing
// and asks for no run. An existing entry keeps the broadcastOnly it was created with. Believed
// subnets can be answered for before registration ends, if the configuration allows it.
void ZnNameRegister::AddName(const ZnName& name, bool registerNow, bool believed, bool broadcastOnly) {
  bool changed = false;
  ZnRegisteredName* entry = FindName(name);
  if (entry == nullptr) {
    ZnRegisteredName fresh(name);
    fresh.subnetBound = false;
    fresh.transactionId = 0;
    fresh.broadcastOnly = broadcastOnly ? 1 : 0;
    fresh.wackDeadline = ZnTimeVal();
    fresh.registeredSubnets.Flush();
    fresh.believedSubnets.Flush();
    fresh.pendingSubnets.Flush();
    ForEachMember(name.subnets, [&](const ZnSubnet& s) {
      AddOnce(fresh.pendingSubnets, s);
      if (believed) AddOnce(fresh.believedSubnets, s);
    });
    names.Insert(fresh);
    changed = true;
  } else {
    ForEachMember(name.subnets, [&](const ZnSubnet& s) {
      if (!entry->subnets.IsMember(s)) {
        entry->subnets.Insert(s);
        changed = true;
      }
      if (!entry->registeredSubnets.IsMember(s) && !entry->pendingSubnets.IsMember(s)) {
        entry->pendingSubnets.Insert(s);
        changed = true;
      }
      if (believed) AddOnce(entry->believedSubnets, s);
    });
  }
  // Without registerNow the subnets simply stay pending and are taken up by the next run, whoever
  // starts it.
  if (registerNow && changed) RequestRun();
}

void ZnNameRegister::RequestRun() {
  if (registrationState == 0) {
    StartRun(0);
  } else {
    // A run is under way; its next pass sees the 2 and starts counting afresh, so the new name
    // gets its full number of tries.
    registrationState = 2;
  }
}

// Gives up the name on the listed subnets only; the entry goes once it has no subnet left. Each
// subnet still held is released with a time to live of 0, to the WINS servers or as a broadcast,
// by the same choice that registration makes.
void ZnNameRegister::RemoveName(const ZnName& name) {
  ZnRegisteredName* entry = FindName(name);
  if (entry == nullptr) return;
  // The caller may pass the very entry being emptied, so its subnets are copied before any is
  // removed.
  const ZnDList<ZnSubnet> subnets(name.subnets);
  ForEachMember(subnets, [&](const ZnSubnet& s) {
    // A subnet the name is not held on (refused to us) belongs to another host.
    const bool held =
        entry->registeredSubnets.IsMember(s) || entry->believedSubnets.IsMember(s) || entry->pendingSubnets.IsMember(s);
    if (held) {
      ZnNBTNSDatagram p;
      p.opcode(ZnNBTNSDatagram::kRelease);
      SetQuestion(p, *entry);
      ZnNBTNSDatagram::Resources additional;
      SetRecord(additional,
                NBRecord(*entry, 0, entry->group, Config().namereg_nodetype & 0xFF, RegisteredAddress(*entry, s)));
      p.additionals(additional);
      if (WinsClient() && !entry->broadcastOnly) {
        ForEachMember(WinsServers(), [&](const ZnInetAddr& wins) {
          ZnInetAddr to(wins);
          to.Port(server->nsPort);
          SendTo(p, to);
        });
      } else {
        p.b(1);
        SendOn(p, s);
      }
    }
    // Taken off after the release has gone out, and also where the name was refused and no release
    // was due.
    entry->subnets.Remove(s);
    entry->registeredSubnets.Remove(s);
    entry->believedSubnets.Remove(s);
    entry->pendingSubnets.Remove(s);
  });
  if (entry->subnets.Empty()) names.Remove(*entry);
}

// Answers 1 if the name is registered on the subnet. Believed subnets count as well, unless
// ownedOnly is set.
uint32_t ZnNameRegister::CheckName(const ZnName& name, const ZnSubnet& subnet, bool ownedOnly) {
  const ZnName key = Unbound(name);
  uint32_t found = 0;
  ForEachMember(names, [&](const ZnRegisteredName& entry) {
    if (found != 0 || !(static_cast<const ZnName&>(entry) == key)) return;
    if (entry.registeredSubnets.IsMember(subnet) || (!ownedOnly && entry.believedSubnets.IsMember(subnet))) found = 1;
  });
  return found;
}

// The first match in list order wins; name is left untouched when 0 is returned.
uint32_t ZnNameRegister::PrimaryName(const ZnSubnet& subnet, ZnName& name) {
  ZnDListIterator<ZnRegisteredName> it(names);
  while (it++) {
    if (it.Current()->registeredSubnets.IsMember(subnet)) {
      name = *it.Current();
      return 1;
    }
  }
  return 0;
}

void ZnNameRegister::AddAlias(const ZnName& name, const ZnInetAddr& address, bool registerNow) {
  const ZnName key = Unbound(name);
  bool known = false;
  ForEachMember(aliases, [&](const Alias& alias) { known = known || alias.name == key; });
  // A name that is already an alias keeps its first address; a second call with another address
  // has no effect.
  if (known) return;
  const ZnSubnet* primary = name.PrimarySubnet();
  // A name that is registered or believed on its primary subnet as our own is not turned into an
  // alias.
  if (primary != nullptr && CheckName(name, *primary, false)) return;
  // The alias must be in place before AddName, which may start a run at once; the first request
  // already looks up the address to announce.
  aliases.Insert(Alias{key, address});
  AddName(name, registerNow, false, true);
}

// The text and type alone pick the alias; the address argument is not looked at.
void ZnNameRegister::RemoveAlias(const ZnName& name, const ZnInetAddr&) {
  const ZnName key = Unbound(name);
  ZnDListIterator<Alias> it(aliases);
  while (it++) {
    if (it.Current()->name == key) {
      aliases.Remove(it);
      RemoveName(name);
      return;
    }
  }
}

// On a match address receives the alias target; otherwise it is left as it was, and callers fall
// back to an interface address.
uint32_t ZnNameRegister::CheckAlias(const ZnName& name, const ZnSubnet&, ZnInetAddr& address) {
  // Aliases are held unbound: text and type decide. Compared in place, so an
  // answer makes no copies.
  ZnDListIterator<Alias> it(aliases);
  while (it++) {
    const ZnName& alias = it.Current()->name;
    if (alias.Type() == name.Type() && alias.PaddedName() == name.PaddedName()) {
      address = it.Current()->address;
      return 1;
    }
  }
  return 0;
}

// --- registration runs ---

void ZnNameRegister::NameRegistration_Callback() {
  if (ZnNameServer::shutDown) return;
  // A run already going on is not disturbed; only the next periodic call is armed.
  if (registrationState == 0) {
    if (WinsClient()) {
      ZnDListIterator<ZnRegisteredName> it(names);
      while (it++) {
        ZnRegisteredName& entry = *it.Current();
        // WINS registrations expire, so the registered subnets become pending again and are sent
        // as refreshes. They stay registered meanwhile, and queries for them are still answered.
        // Without WINS only subnets that were left pending are sent.
        ForEachMember(entry.registeredSubnets, [&](const ZnSubnet& s) { AddOnce(entry.pendingSubnets, s); });
      }
    }
    StartRun(0);
  }
  if (!refreshTimer_)
    refreshTimer_ = std::make_unique<ZnNameServerTimer>(Circuit(), [this] { NameRegistration_Callback(); });
  // The interval is in minutes: 5 gives 300 seconds, the same figure that requests and answers
  // give as their time to live.
  refreshTimer_->Arm(Now() + ZnTimeVal(Config().namereg_refreshinterval * 60, 0));
}

// The first pass runs inside this call. If nothing is pending it also ends the run, so
// registrationState may be 0 again on return. A nonzero winsPasses skips the WINS stage, and the
// names go out as broadcasts.
void ZnNameRegister::StartRun(uint32_t winsPasses) {
  run = NameRegistrationBroadcast_CallbackStruct{1, 0, winsPasses};
  registrationState = 1;
  NameRegistrationBroadcast_Callback(true);
}

void ZnNameRegister::ArmRunTimer() {
  if (!runTimer_) {
    // Timed passes are not first passes, so a run's repeats keep their transaction ids.
    runTimer_ = std::make_unique<ZnNameServerTimer>(Circuit(), [this] { NameRegistrationBroadcast_Callback(false); });
  }
  runTimer_->Arm(Now() + Milliseconds(Config().namereg_broadcastinterval));
}

void ZnNameRegister::SendRegistration(ZnRegisteredName& entry, const ZnSubnet& subnet, bool refresh) {
  // Once winsPasses leaves 0 the WINS stage is over, and the same name is broadcast instead.
  const bool toWins = WinsClient() && run.winsPasses == 0 && !entry.broadcastOnly;
  // Refreshes exist only towards WINS; a subnet that is already registered is not broadcast again.
  if (refresh && !toWins) return;
  ZnNBTNSDatagram p;
  // Incoming_Response matches answers by this id.
  p.trn_id(entry.transactionId);
  p.opcode(refresh ? ZnNBTNSDatagram::kRefresh : ZnNBTNSDatagram::kRegistration);
  p.rd(!refresh && run.demand == 0 ? 1 : 0);
  p.b(toWins ? 0 : 1);
  SetQuestion(p, entry);
  ZnNBTNSDatagram::Resources additional;
  SetRecord(additional, NBRecord(entry, Config().namereg_refreshinterval * 60, entry.group, Config().namereg_nodetype,
                                 RegisteredAddress(entry, subnet)));
  p.additionals(additional);
  if (toWins) {
    ForEachMember(WinsServers(), [&](const ZnInetAddr& wins) {
      ZnInetAddr to(wins);
      to.Port(server->nsPort);
      SendTo(p, to);
    });
  } else {
    SendOn(p, subnet);
  }
}

// Puts the addresses of all pending subnets into one request to each WINS server, so a single
// answer settles them together.
void ZnNameRegister::SendMultiHomed(ZnRegisteredName& entry) {
  ZnNBTNSDatagram p;
  p.trn_id(entry.transactionId);
  p.opcode(ZnNBTNSDatagram::kMultiHomedRegistration);
  p.rd(run.demand == 0 ? 1 : 0);
  SetQuestion(p, entry);
  ZnNBTNSDatagramResource r;
  r.name(WireName(entry));
  r.rrtype(ZnNBTNSDatagramResource::kNB);
  r.rrclass(ZnNBTNSDatagramResource::kIN);
  r.ttl(Config().namereg_refreshinterval * 60);
  r.group(entry.group ? 1 : 0);
  r.ont(static_cast<uint8_t>(Config().namereg_nodetype));
  ZnStructList<ZnInetAddr> addresses;
  ForEachMember(entry.pendingSubnets, [&](const ZnSubnet& s) { addresses.Insert(RegisteredAddress(entry, s)); });
  r.mh_addresses(addresses);
  // Two bytes of flags and four for each address: two subnets give 10.
  r.rdlength(static_cast<uint16_t>(2 + 4 * addresses.Length()));
  ZnNBTNSDatagram::Resources additional;
  SetRecord(additional, r);
  p.additionals(additional);
  ForEachMember(WinsServers(), [&](const ZnInetAddr& wins) {
    ZnInetAddr to(wins);
    to.Port(server->nsPort);
    SendTo(p, to);
  });
}

void ZnNameRegister::NameRegistrationBroadcast_Callback(bool firstPass) {
  if (ZnNameServer::shutDown) return;
  if (registrationState == 2) {
    // A restart sets the count back and returns to the WINS stage, if there is one.
    run.attempt = 0;
    run.winsPasses = 0;
  }
  registrationState = 1;
  // Without WINS that stage counts as done, so the run can end after its broadcasts.
  if (!WinsClient()) run.winsPasses = 1;
  bool sent = false;
  ZnDListIterator<ZnRegisteredName> it(names);
  while (it++) {
    ZnRegisteredName& entry = *it.Current();
    // A name that a WINS server asked to wait for is not sent again until the wait is over.
    if (IsSet(entry.wackDeadline) || entry.pendingSubnets.Empty()) continue;
    // A new id for each run, so late answers to an earlier run no longer match.
    if (firstPass) ++entry.transactionId;
    // One combined request is used only for a unique name on several subnets during the WINS
    // stage; groups and broadcast-only names go subnet by subnet.
    if (entry.subnets.Length() > 1 && run.winsPasses == 0 && !entry.group && !entry.broadcastOnly) {
      SendMultiHomed(entry);
      sent = true;
      continue;
    }
    const ZnDList<ZnSubnet> pending(entry.pendingSubnets);
    ForEachMember(pending, [&](const ZnSubnet& s) {
      // Counts as sent even when SendRegistration holds a refresh back, so the run goes on.
      sent = true;
      SendRegistration(entry, s, entry.registeredSubnets.IsMember(s));
    });
  }
  const uint32_t count = Config().namereg_broadcastcount;
  // With a count of 3 and demand at 1, attempt climbs from 0 to 3 over three passes, and the
  // fourth pass ends the run. If winsPasses is still 0 then, the fourth pass raises it instead,
  // and a fifth sends the names as broadcasts and ends the run. With demand at 0, an extra pass
  // goes by to set it. A pass that finds nothing to send ends the run at once.
  if ((run.attempt >= count && run.demand == 1 && run.winsPasses != 0) || !sent) {
    EndRun();
    return;
  }
  if (run.attempt >= count && run.demand == 1) {
    ++run.winsPasses;
  } else if (run.attempt < count) {
    ++run.attempt;
  } else {
    run.demand = 1;
  }
  ArmRunTimer();
}

// Silence counts as consent: whatever is still pending when the run ends becomes registered.
void ZnNameRegister::EndRun() {
  // Back to idle before the server is told, so a name added in response can start a run of its
  // own.
  registrationState = 0;
  if (runTimer_) runTimer_->Disarm();
  ZnDList<ZnName> done(4);
  ZnDListIterator<ZnRegisteredName> it(names);
  while (it++) {
    ZnRegisteredName& entry = *it.Current();
    // A name a WINS server asked to wait for stays pending until its final
    // answer or the end of the wait.
    if (IsSet(entry.wackDeadline)) continue;
    ZnName copy(entry);
    copy.subnets.Flush();
    ForEachMember(entry.pendingSubnets, [&](const ZnSubnet& s) {
      // Subnets that were only being refreshed are not reported again; the copy carries just the
      // newly gained ones.
      if (entry.registeredSubnets.IsMember(s)) return;
      entry.registeredSubnets.Insert(s);
      copy.subnets.Insert(s);
    });
    entry.believedSubnets.Flush();
    entry.pendingSubnets.Flush();
    if (!copy.subnets.Empty()) done.Insert(copy);
  }
  // Reported after the walk and from copies, so changes to the names made in response do not upset
  // the iteration.
  ForEachMember(done, [&](const ZnName& name) { TellRegOkay(name); });
  TellFindOtherWorkgroups();
}

void ZnNameRegister::ArmWackTimer() {
  if (!wackTimer_)
    wackTimer_ = std::make_unique<ZnNameServerTimer>(Circuit(), [this] { NameRegistrationWACK_Callback(true); });
  wackTimer_->Arm(wackTimer);
}

// Called with true when the timer fires, and with false when a new wait has just moved wackTimer
// and only the timer needs setting.
void ZnNameRegister::NameRegistrationWACK_Callback(bool fired) {
  if (ZnNameServer::shutDown) return;
  if (fired) {
    // Waits that ran out end; the timer follows the earliest one still ahead.
    const ZnTimeVal now = Now();
    bool ranOut = false;
    wackTimer = ZnTimeVal();
    ZnDListIterator<ZnRegisteredName> it(names);
    while (it++) {
      ZnRegisteredName& entry = *it.Current();
      if (!IsSet(entry.wackDeadline)) continue;
      // A deadline equal to now has run out. With deadlines 100, 130 and 160 and the time at 130,
      // the first two are cleared and the timer is set to 160.
      if (!(entry.wackDeadline > now)) {
        entry.wackDeadline = ZnTimeVal();
        ranOut = true;
      } else if (!IsSet(wackTimer) || entry.wackDeadline < wackTimer) {
        wackTimer = entry.wackDeadline;
      }
    }
    if (ranOut) {
      if (registrationState == 0) {
        // The pass count of 1 skips the WINS stage: the server had its time, so the names are now
        // broadcast. A run already under way is restarted instead.
        StartRun(1);
      } else {
        registrationState = 2;
      }
    }
  }
  // Nobody is waiting any more, so the timer rests until the next wait is asked for.
  if (!IsSet(wackTimer)) {
    if (wackTimer_) wackTimer_->Disarm();
    return;
  }
  ArmWackTimer();
}

uint32_t ZnNameRegister::Incoming_Response(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                                           const ZnNetworkInterface& iface) {
  // Answers with exactly one record are taken; the result is 1 in every case, even when the packet
  // is ignored.
  if (packet.b() || packet.ancount() != 1 || packet.answers().Length() != 1) return 1;
  const ZnNBTNSDatagramResource* answer = Member(0, packet.answers());
  if (answer == nullptr) return 1;
  const ZnName asked = Unbound(answer->name());
  const ZnSubnet here = ZnNameServer::SubnetOf(iface);
  ZnDListIterator<ZnRegisteredName> it(names);
  while (it++) {
    ZnRegisteredName& entry = *it.Current();
    // Both the name and the id of the current run have to match, which leaves out answers to
    // earlier runs.
    if (!(static_cast<const ZnName&>(entry) == asked) || entry.transactionId != packet.trn_id()) continue;
    const bool winsMode = WinsClient() && !entry.broadcastOnly;
    if (winsMode) {
      // Only a server that was asked answers for it.
      if (!FromWinsServer(sender)) return 1;
      if (packet.opcode() == ZnNBTNSDatagram::kWack) {
        const ZnTimeVal deadline = Now() + ZnTimeVal(answer->ttl(), 0);
        // A repeated request to wait can only lengthen the wait. The subnets stay pending
        // meanwhile, but the run's passes and EndRun both step over the entry.
        if (!(deadline > entry.wackDeadline)) return 1;
        entry.wackDeadline = deadline;
        // One timer serves all waits, so it moves only if it is unset, already past, or later than
        // this deadline.
        if (!IsSet(wackTimer) || wackTimer < Now() || deadline < wackTimer) {
          wackTimer = deadline;
          NameRegistrationWACK_Callback(false);
        }
        return 1;
      }
      // A final answer from WINS covers every subnet asked for. The pending list is copied and
      // then emptied, so a second server's answer finds nothing left to settle and reports
      // nothing.
      const ZnDList<ZnSubnet> asked_on(entry.pendingSubnets);
      entry.pendingSubnets.Flush();
      entry.believedSubnets.Flush();
      entry.wackDeadline = ZnTimeVal();
      bool newly = false;
      ZnDList<ZnSubnet> refused(2);
      ForEachMember(asked_on, [&](const ZnSubnet& s) {
        if (packet.rcode() == 0) {
          // An accepted refresh was registered before, so only a first success makes newly true
          // and reaches the server.
          if (!entry.registeredSubnets.IsMember(s)) {
            entry.registeredSubnets.Insert(s);
            newly = true;
          }
          return;
        }
        // A refusal also takes away a subnet held until now, for instance when a refresh is turned
        // down.
        entry.registeredSubnets.Remove(s);
        refused.Insert(s);
        if (entry.hostName.Length() != 0) Log9304(entry.PrettiestName(), SubnetText(s));
      });
      // The server gets a copy, and the function returns right after the calls, so the iterator is
      // not used again if the names change.
      const ZnRegisteredName copy(entry);
      if (newly) {
        TellRegOkay(copy);
      } else {
        ForEachMember(refused, [&](const ZnSubnet& s) { TellRegFailed(copy, s); });
      }
      return 1;
    }
    // For broadcasts the subnet the answer arrived on decides, since each subnet was asked
    // separately.
    if (!entry.subnets.IsMember(here)) continue;
    // Only a host of the subnet the registration was broadcast on objects.
    if (!ZnNameServer::IsIPOnSubnet(here, sender) || !entry.pendingSubnets.IsMember(here)) return 1;
    if (packet.opcode() == ZnNBTNSDatagram::kWack) return 1;
    entry.pendingSubnets.Remove(here);
    entry.believedSubnets.Remove(here);
    // A refused subnet stays in the entry's subnets but in none of the three lists. RemoveName
    // then sends no release for it, and a later AddName makes it pending again.
    entry.registeredSubnets.Remove(here);
    if (packet.rcode() == 0) {
      entry.registeredSubnets.Insert(here);
    } else {
      const ZnRegisteredName copy(entry);
      TellRegFailed(copy, here);
    }
    return 1;
  }
  return 1;
}

// --- answers ---

uint32_t ZnNameRegister::IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                                    const ZnNetworkInterface& iface) {
  // Only registration, refresh and wait responses and query, registration and refresh requests are
  // taken up; for anything else the result is 0.
  const uint8_t opcode = packet.opcode();
  if (packet.response()) {
    if (opcode == ZnNBTNSDatagram::kRegistration || opcode == ZnNBTNSDatagram::kWack ||
        opcode == ZnNBTNSDatagram::kRefresh)
      return Incoming_Response(packet, sender, iface);
    return 0;
  }
  if (opcode == ZnNBTNSDatagram::kQuery || opcode == ZnNBTNSDatagram::kRegistration ||
      opcode == ZnNBTNSDatagram::kRefresh)
    return Incoming_Request(packet, sender, iface);
  return 0;
}

uint32_t ZnNameRegister::Incoming_Request(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                                          const ZnNetworkInterface& iface) {
  if (packet.qdcount() != 1) return 1;
  const uint8_t opcode = packet.opcode();
  // Our own registration broadcasts come back to us and must not be seen as a clash. Address and
  // port both have to be ours, so another program on this machine is still answered.
  if (opcode != ZnNBTNSDatagram::kQuery && server->IsIPAddressMe(sender) && sender.GetPort() == server->nsPort)
    return 0;
  const ZnNBTNSDatagramQuestion* question = Member(0, packet.questions());
  if (question == nullptr) return 1;
  const ZnMachine& asked = question->name();
  const bool classIN = question->qclass() == ZnNBTNSDatagramQuestion::kIN;
  const bool nbstat = question->qtype() == ZnNBTNSDatagramQuestion::kNBSTAT && classIN;
  // A unicast node status request is answered whatever name it asks for; a broadcast one only if
  // we hold the name on this subnet.
  if (nbstat && opcode == ZnNBTNSDatagram::kQuery && !packet.b()) {
    RespondToNodeStatus(Unbound(asked), sender, packet, iface);
    return 1;
  }
  const ZnSubnet here = ZnNameServer::SubnetOf(iface);
  const bool answerBelieved = Config().behaviour_namereg_respond;
  const bool winsLists = server->WinsServer().Running();
  // The common path, a query for one of our names, makes no copies: sending
  // changes nothing in the list.
  ZnDListIterator<ZnRegisteredName> it(names);
  while (it++) {
    const ZnRegisteredName& entry = *it.Current();
    if (entry.Type() != asked.Type() || !(entry.PaddedName() == asked.PaddedName())) continue;
    // Pending subnets are not answered for, unless they are also believed and the configuration
    // allows answering for those.
    if (!entry.registeredSubnets.IsMember(here) && !(answerBelieved && entry.believedSubnets.IsMember(here))) continue;
    if (nbstat && opcode == ZnNBTNSDatagram::kQuery) {
      RespondToNodeStatus(Unbound(asked), sender, packet, iface);
      return 1;
    }
    if (question->qtype() != ZnNBTNSDatagramQuestion::kNB || !classIN) return 1;
    if (opcode == ZnNBTNSDatagram::kQuery) {
      // A WINS server lists a group's other members too: a unicast query
      // for one of our group names is its to answer, in one answer.
      if (entry.group && !packet.b() && winsLists) continue;
      // The walk goes on after an answer, and the result is 0 even when a query was answered.
      RespondToQuery(entry, sender, packet, iface);
      continue;
    }
    const ZnNBTNSDatagramResource* record = Member(0, packet.additionals());
    if (record == nullptr) continue;
    // Several hosts may share a group name; a clash needs at least one side to claim the name as
    // unique.
    if (record->group() != 0 && entry.group) continue;
    RespondToClash(entry, sender, packet, iface);
  }
  return 0;
}

void ZnNameRegister::RespondToQuery(const ZnName& name, const ZnInetAddr& sender, const ZnNBTNSDatagram& request,
                                    const ZnNetworkInterface& iface) {
  // An alias answers with its target address, any other name with that of the interface the query
  // came in on.
  ZnInetAddr address;
  if (!CheckAlias(name, ZnNameServer::SubnetOf(iface), address)) address = iface.Address();
  // One answer packet, refilled for every query: answering allocates nothing.
  if (!queryAnswer_) {
    queryAnswer_ = std::make_unique<ZnNBTNSDatagram>();
    queryAnswer_->response(1);
    queryAnswer_->aa(1);
    queryAnswer_->rd(1);
    ZnNBTNSDatagram::Resources answer;
    // This first record only gives the packet its shape, one record with one entry. The lines
    // below overwrite the id, opcode, name, time to live, flags and address for each query; a new
    // field that varies by query has to be set there as well.
    SetRecord(answer, NBRecord(name, 0, false, 0, address));
    queryAnswer_->answers(answer);
    queryAnswer_->SetCountsFromLists();
  }
  ZnNBTNSDatagram& p = *queryAnswer_;
  p.trn_id(request.trn_id());
  p.opcode(request.opcode());
  // Both pointers lead into the stored packet, so writing through them changes the answer in
  // place.
  ZnNBTNSDatagramResource* r = Member(0, p.answers());
  ZnNBTNSDatagramAddress* entry = Member(0, r->addresses());
  r->name(name);
  r->ttl(Config().namereg_refreshinterval * 60);
  entry->group(name.group ? 1 : 0);
  entry->ont(static_cast<uint8_t>(Config().namereg_nodetype));
  entry->address(address.AsUint32());
  r->rdlength(6);
  SendTo(p, sender);
}

void ZnNameRegister::RespondToClash(const ZnName& name, const ZnInetAddr& sender, const ZnNBTNSDatagram& request,
                                    const ZnNetworkInterface& iface) {
  ZnInetAddr address;
  if (!CheckAlias(name, ZnNameServer::SubnetOf(iface), address)) address = iface.Address();
  ZnNBTNSDatagram p;
  // The id and opcode are echoed so that the other host can match the refusal to its request.
  p.trn_id(request.trn_id());
  p.response(1);
  p.opcode(request.opcode());
  p.aa(1);
  p.rd(1);
  p.ra(1);
  // Any rcode other than 0 is a refusal, just as Incoming_Response reads the answers to our own
  // requests.
  p.rcode(6);
  ZnNBTNSDatagram::Resources answer;
  SetRecord(answer,
            NBRecord(name, Config().namereg_refreshinterval * 60, name.group, Config().namereg_nodetype, address));
  p.answers(answer);
  SendTo(p, sender);
}

void ZnNameRegister::RespondToNodeStatus(const ZnName& name, const ZnInetAddr& sender, const ZnNBTNSDatagram& request,
                                         const ZnNetworkInterface& iface) {
  const ZnSubnet here = ZnNameServer::SubnetOf(iface);
  ZnUniString mangled;
  // For a query about a master browser name, the mangled form of that workgroup's name is worked
  // out, so that the first pass can put it at the head of the list.
  if (name.Type() == ZnMachine::kMasterBrowser) {
    ZnWorkgroup workgroup(WireName(name));
    workgroup.NameType(ZnMachine::kBrowserServer);
    workgroup.subnets.Flush();
    workgroup.subnets.Insert(here);
    mangled = ZnMachine(MangledName(workgroup), ZnMachine::kServer).PaddedName();
  }
  // The six passes choose the names in a fixed order of importance.
  auto takes = [&](int pass, const ZnRegisteredName& entry) {
    const bool configured = entry.hostName.Length() != 0;
    switch (pass) {
      case 0: return mangled.Length() != 0 && entry.Type() == ZnMachine::kServer && entry.PaddedName() == mangled;
      case 1: return entry.Type() == ZnMachine::kServer && configured;
      case 2: return entry.Type() == 0x01;
      case 3: return entry.Type() == ZnMachine::kMasterBrowser;
      case 4: return configured;
      default: return entry.Type() == ZnMachine::kServer;
    }
  };
  // These point into the names list, which must not change until the answer has been built.
  std::vector<const ZnRegisteredName*> chosen;
  chosen.reserve(kMaxNodeStatusNames);
  for (int pass = 0; pass < 6 && chosen.size() < kMaxNodeStatusNames; ++pass) {
    ZnDListIterator<ZnRegisteredName> it(names);
    while (it++ && chosen.size() < kMaxNodeStatusNames) {
      const ZnRegisteredName& entry = *it.Current();
      ZnInetAddr ignored;
      // Only names registered on this subnet are listed; believed names and aliases are left out.
      if (!entry.registeredSubnets.IsMember(here) || CheckAlias(entry, here, ignored)) continue;
      if (!takes(pass, entry)) continue;
      bool listed = false;
      // An entry can satisfy several passes: a configured server name fits passes 1, 4 and 5 but
      // is listed once, at its earliest place.
      for (const ZnRegisteredName* c : chosen) listed = listed || static_cast<const ZnName&>(*c) == entry;
      if (!listed) chosen.push_back(&entry);
    }
  }
  ZnNBTNSDatagram p;
  p.trn_id(request.trn_id());
  p.response(1);
  p.opcode(request.opcode());
  p.aa(1);
  ZnNBTNSDatagramResource r;
  r.name(WireName(name));
  r.rrtype(ZnNBTNSDatagramResource::kNBSTAT);
  r.rrclass(ZnNBTNSDatagramResource::kIN);
  r.ttl(0);
  ZnStructList<ZnNBTNSDatagramNode> nodes;
  bool first = true;
  for (const ZnRegisteredName* c : chosen) {
    const ZnByteBuffer bytes = c->PaddedName().AsEncoding(ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
    char text[kNodeNameBytes];
    // Shorter names are filled up with spaces and longer ones cut at 15 bytes, since the field has
    // a fixed width and no terminator.
    for (uint32_t i = 0; i < kNodeNameBytes; ++i)
      text[i] = i < bytes.Length() ? static_cast<char>(bytes.Data()[i]) : ' ';
    ZnNBTNSDatagramNode node;
    node.name(ZnNBTNSDatagramNode::Name(ZnCString(text, kNodeNameBytes)));
    node.suffix(c->Type());
    node.group(c->group ? 1 : 0);
    node.ont(static_cast<uint8_t>(Config().namereg_nodetype & 3));
    node.act(1);
    // Only the first name chosen carries this flag, so the order of the passes decides which one
    // it is.
    node.prm(first ? 1 : 0);
    first = false;
    nodes.Insert(node);
  }
  r.nodelist(nodes);
  r.num_names(static_cast<uint8_t>(chosen.size()));
  // Each name takes 18 bytes: 15 of text, 1 of suffix and 2 of flags. Three names give 47 + 54 =
  // 101. With no names the answer still goes out, with a count of 0.
  r.rdlength(static_cast<uint16_t>(47 + 18 * chosen.size()));
  r.unit_id0(0xFFFF);
  r.unit_id1(0xFFFF);
  r.unit_id2(0xFFFF);
  r.version_number(kStatisticsVersion);
  ZnNBTNSDatagram::Resources answer;
  SetRecord(answer, r);
  p.answers(answer);
  SendTo(p, sender);
}
