#include "browser/ZnIntranetBrowserCore.h"

#include "browser/ZnBrowseFiles.h"
#include "browser/ZnBrowseSends.h"
#include "browser/ZnMasterBrowserCore.h"
#include "foundation/ZnDListEach.h"
#include "foundation/ZnOStream.h"
#include "netbios/ZnExchangeName.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnNameConfig.h"

namespace {

constexpr uint32_t kAnnouncedMinutes = 15;
// Fifteen minutes in milliseconds, the same span as kAnnouncedMinutes.
constexpr uint32_t kHostPeriodicityMs = 900000;
// The same value as the master browser core's type for a workgroup with nothing but weak members.
constexpr uint32_t kStandInType = 0xA0040203;

// The name is added, checked and removed in this one form; a difference between those places would
// leave a registered name behind.
ZnBrowseNameRef MasterName(const ZnBrowseGroup& w) { return ZnBrowseNameRef{w.name, 0x1D, false, w.subnet, false}; }

}  // namespace

ZnIntranetBrowserCore::ZnIntranetBrowserCore(ZnBrowsePort& port, ZnIntranetPort& intranet, ZnMasterBrowserCore* master)
    : port_(port), intranet_(intranet), master_(master) {}

ZnIntranetBrowserCore::~ZnIntranetBrowserCore() {
  for (const auto& [serial, w] : rechecks_) port_.CancelTimer(kRecheckTimers + serial);
  // The replicators' callbacks hold a pointer to this object, so they are deleted while its other
  // members still exist.
  replicators_.clear();
}

ZnUniString ZnIntranetBrowserCore::PseudoName(const ZnBrowseGroup& w) const { return ZnBrowseStandInName(port_, w); }

// Compares the pointer without following it, so it can be asked about a replicator that may no
// longer exist. Null gives false.
bool ZnIntranetBrowserCore::Known(const ZnGroupReplicate* replicator) const {
  for (const auto& r : replicators_) {
    if (r.get() == replicator) return true;
  }
  return false;
}

// Finds the subnet a replicator serves by its broadcast address. If that interface is gone the
// first subnet is used, and with no subnets at all a mask of all ones, which matches just the one
// address.
ZnBrowseSubnet ZnIntranetBrowserCore::SubnetOf(const ZnGroupReplicate& r) const {
  const std::vector<ZnBrowseSubnet> subnets = port_.Subnets();
  for (const ZnBrowseSubnet& s : subnets) {
    if (s.address == r.InterfaceAddress().AsUint32()) return s;
  }
  if (!subnets.empty()) return subnets.front();
  return ZnBrowseSubnet{r.InterfaceAddress().AsUint32(), 0xFFFFFFFF};
}

// A replicator provides a workgroup for one subnet, so the same workgroup name on another subnet
// gives false.
bool ZnIntranetBrowserCore::Provides(const ZnGroupReplicate& r, const ZnBrowseGroup& w) const {
  return r.Replicating(w.name, ZnInetAddr(w.subnet.address));
}

// Partners.

void ZnIntranetBrowserCore::Initialise(const Settings& settings) {
  if (!settings.run) return;
  std::vector<ZnInetAddr> candidates;
  ForEachMember(port_.Config().internet_workgroups_import, [&](const ZnInetAddr& a) { candidates.push_back(a); });
  // This server's own interfaces are partners too, which carries workgroups between its subnets.
  // With interfaces A and B, the address of A is skipped for A and gets a replicator that serves
  // B, and the other way round; with a single interface this adds nothing.
  for (const auto& [address, subnet] : intranet_.Interfaces()) candidates.push_back(address);
  for (const ZnInetAddr& a : candidates) AddReplicator(a, settings);
}

// Gives a partner at most one replicator, for the first interface whose subnet it is not on. A
// partner already known by name and type gets no second one, so an address that is both configured
// and a local interface counts once.
void ZnIntranetBrowserCore::AddReplicator(const ZnInetAddr& candidate, const Settings& settings) {
  ZnMachine name(ZnExchangeName::GetString(candidate), ZnMachine::kWorkgroupExport);
  // Built from the bare address so that the candidate's own port is not carried over; the
  // connection is to port 139.
  ZnInetAddr partner(candidate.AsUint32());
  partner.Port(139);
  name.Name(partner);
  for (const auto& [address, subnet] : intranet_.Interfaces()) {
    // A partner on the interface's own subnet is reached by broadcast.
    if (ZnBrowseOnSubnet(candidate, subnet)) continue;
    bool known = false;
    for (const auto& r : replicators_) {
      known = known || (r->ExchangeName().PaddedName() == name.PaddedName() && r->ExchangeName().Type() == name.Type());
    }
    if (known) continue;
    replicators_.push_back(
        intranet_.MakeReplicator(name, ZnInetAddr(subnet.address), settings.firstDelay, settings.period,
                                 [this](ZnGroupReplicate& r, bool ok) { ReplicationResult(r, ok); }));
    return;
  }
}

void ZnIntranetBrowserCore::ReplicationResult(ZnGroupReplicate& r, bool ok) {
  if (port_.Stopping()) return;
  // Done after a failed pull as well, because a replicator may have stopped providing a workgroup
  // that is still stood in for.
  UpdateSpoofs();
  if (!ok) return;
  const ZnGroupReplicate::Servers* workgroups = r.ListOfWorkgroups();
  if (workgroups == nullptr) return;
  ForEachMember(*workgroups, [&](const ZnSMBCServerObject& w) {
    const ZnUniString name = ZnBrowseGroupName(w.name);
    if (name.Length() == 0) return;
    // The replicator travels with the lookup, so that the result is applied to the subnet and the
    // servers of this pull.
    intranet_.LookupMaster(name, r.InterfaceAddress(), kLookupSeconds, &r);
  });
}

void ZnIntranetBrowserCore::MasterLookupResult(bool ok, const ZnUniString& workgroup, ZnGroupReplicate* r) {
  // The lookup took seconds, so the replicator is checked before SubnetOf follows the pointer.
  if (port_.Stopping() || !Known(r)) return;
  const ZnBrowseGroup w(ZnBrowseGroupName(workgroup), SubnetOf(*r));
  // Unanswered also when this server is that master itself: its own
  // master-browser name must not be taken over and later released here.
  if (!ok && !port_.CheckName(MasterName(w), false)) {
    // A workgroup already stood in for passes too, which registers its master name again if it was
    // lost. If Add refuses, no names are taken, since StandDown releases names just for entries of
    // spoofs.
    if (spoofs.Has(w) || spoofs.Add(w)) {
      port_.AddName(MasterName(w), true, true, true);
      port_.AddName(ZnBrowseNameRef{PseudoName(w), 0x20, false, w.subnet, true}, true, true, true);
      SendWorkgroupAnnouncement(w, kAnnouncedMinutes);
    }
  }
  // Also done when a real master answered: it then learns of the imported servers from their
  // announcements.
  AnnounceMembers(w, r);
}

// Announcements.

int ZnIntranetBrowserCore::AnnounceMembers(const ZnBrowseGroup& w, ZnGroupReplicate* r) {
  // Null stands for all replicators that provide the workgroup. The loop stops at the first that
  // cannot announce and returns its 0; with no provider the result is 1.
  if (r == nullptr) {
    int result = 1;
    for (const auto& x : replicators_) {
      if (!Provides(*x, w)) continue;
      result = AnnounceMembers(w, x.get());
      if (result != 1) break;
    }
    return result;
  }
  // While a pull is under way the lists are being rebuilt, so nothing is announced from them.
  if (!r->Sleeping()) return 0;
  ZnGroupReplicate::Servers servers(8);
  if (!r->ListOfServers(w.name, servers)) return 0;
  // One count serves the whole batch of servers. It is a single byte, so 255 is followed by 0.
  ++announceCount;
  ForEachMember(servers, [&](const ZnSMBCServerObject& s) {
    const ZnUniString name = ZnBrowseGroupName(s.name);
    if (name.Length() == 0) return;
    // The weak-member bit is added to each imported server. Without it, IncomingDG would take such
    // an announcement for a real member and stand down.
    ZnBrowseSend out = ZnHostAnnouncement(w, name, s.comment, s.type | kServerTypeWeakMember, announceCount,
                                          kHostPeriodicityMs, s.major, s.minor);
    port_.Send(out);
  });
  return 1;
}

void ZnIntranetBrowserCore::SendWorkgroupAnnouncement(const ZnBrowseGroup& w, uint32_t minutes) {
  ZnBrowseSend out = ZnWorkgroupAnnouncement(w, PseudoName(w), 0x00, kStandInType, announceCount++, minutes);
  port_.Send(out);
}

// Standing down.

void ZnIntranetBrowserCore::UpdateSpoofs() {
  // Works on a copy because StandDown removes entries from spoofs. The stand-down is not forced:
  // no replicator provides the workgroup any more, so a re-check would find nothing.
  for (const ZnBrowseGroup& w : spoofs.Copy()) {
    bool provided = false;
    for (const auto& r : replicators_) provided = provided || Provides(*r, w);
    if (!provided) StandDown(w, false);
  }
}

void ZnIntranetBrowserCore::StandDown(const ZnBrowseGroup& w, bool force) {
  // Ends here for a workgroup not stood in for, so that names held for another reason are not
  // released.
  if (!spoofs.Remove(w)) return;
  port_.RemoveName(MasterName(w));
  port_.RemoveName(ZnBrowseNameRef{PseudoName(w), 0x20, false, w.subnet, true});
  if (!force) return;
  // An election nobody can lose to: the subnet's own browsers pick a master.
  ZnBrowseSend out = ZnElectionRequest(w, PseudoName(w), 0, 0, 0);
  port_.Send(out);
  const uint64_t serial = nextRecheck_++;
  rechecks_[serial] = w;
  port_.ArmTimer(kRecheckTimers + serial, port_.Now() + ZnTimeVal(kRecheckDelay, 0));
}

void ZnIntranetBrowserCore::OnTimer(uint64_t timer) {
  if (timer < kRecheckTimers) return;
  const auto found = rechecks_.find(timer - kRecheckTimers);
  if (found == rechecks_.end()) return;
  // Copied before the erase, which destroys the map's entry.
  const ZnBrowseGroup w = found->second;
  rechecks_.erase(found);
  if (port_.Stopping()) return;
  for (const auto& r : replicators_) {
    // Each replicator that provides the workgroup gets its own lookup, since each has its own
    // servers to announce afterwards.
    if (Provides(*r, w)) intranet_.LookupMaster(w.name, r->InterfaceAddress(), kRecheckLookupSeconds, r.get());
  }
}

// Browse datagrams.

int ZnIntranetBrowserCore::IncomingDG(const ZnBrowseIncoming& in) {
  // Only a backup list request that was answered returns 1; the other kinds return 0 even when
  // they were acted on.
  if (in.packet == nullptr) return 0;
  const ZnBrowseGroup w(ZnBrowseGroupName(in.destName), in.subnet);
  switch (in.packet->opcode()) {
    case ZnNamingBrowsePacket::kAnnouncementRequest: IncomingAnnReq(in, w); return 0;
    case ZnNamingBrowsePacket::kBackupListRequest: return IncomingBackupReq(in, w);
    case ZnNamingBrowsePacket::kHostAnnouncement:
      // Imported servers are announced with the weak-member bit; a real
      // member of the workgroup has come to this subnet.
      if (spoofs.Has(w) && (in.packet->server_type() & kServerTypeWeakMember) == 0) StandDown(w, true);
      return 0;
    case ZnNamingBrowsePacket::kElectionRequest:
      if (spoofs.Has(w)) StandDown(w, true);
      return 0;
    default: return 0;
  }
}

void ZnIntranetBrowserCore::IncomingAnnReq(const ZnBrowseIncoming& in, const ZnBrowseGroup& w) {
  if (in.destType == 0x01) {
    for (const ZnBrowseGroup& v : spoofs.Copy()) SendWorkgroupAnnouncement(v, kAnnouncedMinutes);
    return;
  }
  if (!spoofs.Has(w)) return;
  if (in.destType == 0x1D) {
    if (master_ != nullptr) master_->SendMasterAnnouncement(w, kAnnouncedMinutes);
  } else if (in.destType == 0x1E) {
    AnnounceMembers(w, nullptr);
  }
}

int ZnIntranetBrowserCore::IncomingBackupReq(const ZnBrowseIncoming& in, const ZnBrowseGroup& w) {
  if (!spoofs.Has(w)) return 0;
  ZnBrowseSend out = ZnBackupListReply(in, ZnBrowseGroupName(PseudoName(w)));
  port_.Send(out);
  return 1;
}

// Name queries for imported servers.

int ZnIntranetBrowserCore::IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                                      const ZnBrowseSubnet& subnet) {
  // Answers a broadcast query of one question for a server's address when a replicator of that
  // subnet has imported the server. Anything else returns 0 with nothing sent.
  if (replicators_.empty()) return 0;
  if (packet.response() != 0 || packet.b() == 0 || packet.opcode() != ZnNBTNSDatagram::kQuery ||
      packet.qdcount() != 1 || packet.questions().Length() != 1)
    return 0;
  const ZnNBTNSDatagramQuestion* first = Member(0, packet.questions());
  if (first == nullptr) return 0;
  const ZnNBTNSDatagramQuestion& q = *first;
  if (q.name().Type() != ZnMachine::kServer || q.qtype() != ZnNBTNSDatagramQuestion::kNB ||
      q.qclass() != ZnNBTNSDatagramQuestion::kIN)
    return 0;
  const ZnUniString name = q.name().TrimmedName();
  ZnInetAddr address;
  bool found = false;
  for (const auto& r : replicators_) {
    // A server is answered for just on the subnet its replicator serves; the first replicator that
    // has the name decides.
    if (r->InterfaceAddress().AsUint32() != subnet.address) continue;
    if (r->Replicating(name, address)) {
      found = true;
      break;
    }
  }
  if (!found) return 0;
  // The name register answers for this server's own names.
  if (port_.CheckName(ZnBrowseNameRef{name, 0x20, false, subnet, false}, false)) return 0;
  ZnNameConfig& config = const_cast<ZnNameConfig&>(port_.Config());
  ZnDList<ZnUniString> subjects(2);
  subjects.Insert(name);
  subjects.Insert(ZnInetAddr(address.AsUint32()).AsString(false));
  ZnDList<int> values(2);
  // A filter entry that matches the name and address with a first value of 0 silences the answer.
  // No match, or any other value, lets it go out.
  if (ZnNameConfig::Match(config.aliases_filter, subjects, values, ':') != 0 && Member(0, values) != nullptr &&
      *Member(0, values) == 0)
    return 0;

  ZnNBTNSDatagram answer;
  // The query's number is repeated so that the sender can pair the answer with it.
  answer.trn_id(packet.trn_id());
  answer.response(1);
  answer.opcode(packet.opcode());
  answer.aa(1);
  answer.rd(1);
  ZnNBTNSDatagramResource record;
  record.name(ZnMachine(q.name().PaddedName(), q.name().Type()));
  record.rrtype(ZnNBTNSDatagramResource::kNB);
  record.rrclass(ZnNBTNSDatagramResource::kIN);
  // The setting is in minutes and the record wants seconds: 15 becomes 900.
  record.ttl(config.namereg_refreshinterval * 60);
  record.group(0);
  record.ont(static_cast<uint8_t>(config.namereg_nodetype));
  record.address(address.AsUint32());
  ZnStructList<ZnNBTNSDatagramAddress> entries;
  ZnNBTNSDatagramAddress entry;
  entry.group(0);
  entry.ont(static_cast<uint8_t>(config.namereg_nodetype));
  entry.address(address.AsUint32());
  entries.Insert(entry);
  record.addresses(entries);
  // One address entry takes six bytes, two of flags and four of address. More entries would need a
  // larger length.
  record.rdlength(6);
  ZnNBTNSDatagram::Resources answers;
  answers.Insert(record);
  answer.answers(answers);
  // Must follow the setting of the answers, as the header's counts are taken from the lists.
  answer.SetCountsFromLists();
  intranet_.Answer(answer, sender);
  return 1;
}

// The report.

void ZnIntranetBrowserCore::Dump(ZnOStream& out) const {
  out << ZnUniString("\n\n== Internet Workgroup Status\n\n");
  if (spoofs.Empty()) {
    out << ZnUniString("Importing no workgroups.\n");
  } else {
    out << ZnUniString("Importing the following workgroups:\n |\n");
    for (const ZnBrowseGroup& w : spoofs.Items()) {
      out << ZnUniString(" |- ") << ZnMachine(w.name, ZnMachine::kBrowserServer) << ZnUniString("\n");
    }
    out << ZnUniString(" |\n");
  }
  out << ZnUniString("\n");
}
