/*
 * Keeps the browse lists for workgroups, each taken together with one subnet, and competes to be
 * their master. Announcements fill members and otherWorkgroups, which share one expiry timer, and
 * changed lists are written to files in batches by another. ForceElection or a rival's request
 * starts an election that ElectionTurn carries on by timer; a win moves the workgroup to
 * wonElections, and NameRegOkay moves it to masterWorkgroups once both of its names are
 * registered. StandDown undoes that. After ShutDown, datagrams are no longer acted on.
 */
#include "browser/ZnMasterBrowserCore.h"

#include <algorithm>

#include "browser/ZnBrowseLog.h"
#include "browser/ZnBrowseSends.h"
#include "browser/ZnGroupRegisterCore.h"
#include "config/generated/logevents.h"
#include "netbios/ZnNameConfig.h"

namespace {

constexpr uint32_t kServerType = 0x203;
constexpr uint32_t kMasterBrowserBit = 0x40000;
constexpr uint32_t kWorkgroupType = 0x80000203;
constexpr uint32_t kUbiquitousWorkgroupType = 0xA0040203;
// Mastered workgroups have no expiry of their own, so their file entries are given this long from
// the time of writing.
constexpr uint32_t kMasteredEntrySeconds = 900;

// Wraps the word in control characters: 12 letters and 3 control bytes give 15, the full length of
// a NetBIOS name before its type byte.
ZnUniString Special(const char* word) {
  ZnUniString s;
  s.Append(0x01);
  s.Append(0x02);
  s = s + ZnUniString(word);
  s.Append(0x02);
  return s;
}

}  // namespace

ZnUniString ZnMasterBrowserCore::BrowserGroupText() { return Special("__MSBROWSE__"); }
ZnUniString ZnMasterBrowserCore::ProductGroupText() { return Special("__QUILLFEN__"); }

ZnMasterBrowserCore::ZnMasterBrowserCore(ZnBrowsePort& port, ZnGroupRegisterCore* groups)
    : port_(port), groups_(groups), files_(port.NamingDirectory()) {
  startTime = port.Now();
  nextExpiry = startTime;
}

ZnMasterBrowserCore::~ZnMasterBrowserCore() {
  port_.CancelTimer(kReannounceTimer);
  port_.CancelTimer(kExpiryTimer);
  port_.CancelTimer(kBadElectionTimer);
  port_.CancelTimer(kFileDumpTimer);
  // Elections have a timer each, numbered by serial, so they are cancelled one by one from the
  // running ones.
  for (const auto& [serial, election] : running_) port_.CancelTimer(kElectionTimers + serial);
}

ZnTimeVal ZnMasterBrowserCore::ExpiryAfter(uint32_t periodicityMs) const {
  return ZnBrowseExpiry(port_.Now(), periodicityMs);
}

ZnUniString ZnMasterBrowserCore::MangleWorkgroupName(const ZnBrowseGroup& w) const {
  return ZnBrowseStandInName(port_, w);
}

ZnBrowseNameRef ZnMasterBrowserCore::NameOf(const ZnBrowseGroup& w, uint8_t type, bool group) const {
  return ZnBrowseNameRef{w.name, type, group, w.subnet, false};
}

ZnBrowseNameRef ZnMasterBrowserCore::PseudoName(const ZnBrowseGroup& w, uint8_t type) const {
  return ZnBrowseNameRef{MangleWorkgroupName(w), type, false, w.subnet, true};
}

ZnBrowseNameRef ZnMasterBrowserCore::BrowserGroupName(const ZnBrowseSubnet& s) const {
  return ZnBrowseNameRef{BrowserGroupText(), 0x01, true, s, false};
}

// Leaves name as it was when there is no primary name, so callers fill in their fallback first.
void ZnMasterBrowserCore::PrimaryNameFor(const ZnBrowseGroup& w, ZnUniString& name) const {
  ZnUniString primary;
  if (groups_ != nullptr && groups_->PrimaryName(w, primary)) name = primary;
}

ZnBrowseGroup ZnMasterBrowserCore::DatagramGroup(const ZnBrowseIncoming& in) const {
  ZnBrowseGroup w;
  w.name = ZnBrowseGroupName(in.destName);
  w.subnet = in.subnet;
  return w;
}

// Life cycle.

void ZnMasterBrowserCore::Initialise() {
  // The name server knows its naming directory only once it has started.
  files_ = ZnBrowseFiles(port_.NamingDirectory());
  for (const ZnBrowseSubnet& s : port_.Subnets()) {
    port_.AddName(ZnBrowseNameRef{ProductGroupText(), 0x01, true, s, false}, true, false, false);
  }
  const ZnNameConfig& c = port_.Config();
  // The setting is in minutes. The product is taken in 64 bits because 32 would overflow from
  // 71583 minutes on.
  port_.ArmTimer(kReannounceTimer, Later(port_.Now(), uint64_t{c.election_reannounceinterval} * 60000));
  port_.ArmTimer(kBadElectionTimer, Later(port_.Now(), uint64_t{c.election_badretryinterval} * 60000));
  port_.ArmTimer(kFileDumpTimer, Later(port_.Now(), uint64_t{c.lists_dumpperiod} * 1000));
  ReadWgroupBrowseList();
}

void ZnMasterBrowserCore::ShutDown() {
  // Set first: from here on, incoming datagrams are ignored and the election version sent is 0.
  shuttingDown = true;
  // Written before the loop below, since ForceElection stands down and would take the mastered
  // workgroups out of the list.
  DumpWgroupBrowseList(ZnBrowseSubnet{}, true, true);
  for (ZnBrowseGroupList* list : {&masterWorkgroups, &wonElections}) {
    for (const ZnBrowseGroup& w : list->Copy()) {
      // A workgroup with nothing but weak members is left without an election.
      if (CheckUbiqWgroup(w)) continue;
      Log9050(w.name);
      ForceElection(w);
    }
  }
}

void ZnMasterBrowserCore::OnTimer(uint64_t timer) {
  // Election timers lie above the fixed ones, with the serial as offset. They are served even
  // while the port is stopping, so elections forced by ShutDown can go on; the other timers are
  // not.
  if (timer >= kElectionTimers) {
    ElectionTurn(timer - kElectionTimers, false);
    return;
  }
  if (port_.Stopping()) return;
  switch (timer) {
    case kReannounceTimer: ReannounceTurn(); return;
    case kExpiryTimer: ExpiryTurn(); return;
    case kBadElectionTimer: BadElectionTurn(); return;
    case kFileDumpTimer: FileDumpTurn(); return;
    default: return;
  }
}

// Browse datagrams.

int ZnMasterBrowserCore::IncomingDG(const ZnBrowseIncoming& in) {
  // Reported as handled without being looked at, so nothing is learnt or answered during shutdown.
  if (shuttingDown) return 1;
  switch (in.packet->opcode()) {
    case ZnNamingBrowsePacket::kHostAnnouncement: return IncomingHostAnn(in);
    case ZnNamingBrowsePacket::kAnnouncementRequest: return IncomingAnnReq(in);
    case ZnNamingBrowsePacket::kElectionRequest: return IncomingElection(in);
    case ZnNamingBrowsePacket::kBackupListRequest: return IncomingBackupReq(in);
    case ZnNamingBrowsePacket::kWorkgroupAnnouncement: return IncomingGroupAnn(in);
    case ZnNamingBrowsePacket::kLocalMasterAnnouncement: return IncomingMasterAnn(in);
    default: return 0;
  }
}

int ZnMasterBrowserCore::IncomingHostAnn(const ZnBrowseIncoming& in) {
  // Just senders on the receiving subnet are believed, as the lists are kept by subnet.
  if (!ZnBrowseOnSubnet(in.sender, in.subnet)) return 1;
  const ZnNamingBrowsePacket& p = *in.packet;
  ZnBrowseGroup w = DatagramGroup(in);
  if (w.name.Length() == 0) return 1;
  // Noted before AddMember, which can stand this server down when the member shows that the
  // workgroup is a domain. The changed list is then still written.
  const bool mastered = masterWorkgroups.Has(w);
  ZnBrowseMember m;
  m.workgroup = w.name;
  m.subnet = w.subnet;
  m.expiry = ExpiryAfter(p.periodicity());
  m.serverName = ZnBrowseText(p.name().Value());
  m.comment = ZnBrowseComment(p.comment().Value());
  m.serverType = p.server_type();
  m.address = in.sender;
  if (m.serverName.Length() == 0) return 1;
  // A period of 0 is a server saying goodbye, so it is removed instead of given an expiry.
  if (p.periodicity() != 0) {
    AddMember(m);
    AddExpiry(m.expiry);
  } else {
    RemoveMember(m);
  }
  if (mastered) DumpServerBrowseList(w, false);
  return 1;
}

int ZnMasterBrowserCore::IncomingAnnReq(const ZnBrowseIncoming& in) {
  if (!ZnBrowseOnSubnet(in.sender, in.subnet)) return 1;
  if (in.destType == 0x01) {
    SendAllWorkgroupAnnouncements(10);
  } else if (in.destType != 0x1E) {
    // Requests to type 0x1E are not answered here. For the remaining types the addressed workgroup
    // must be mastered by this server.
    ZnBrowseGroup w = DatagramGroup(in);
    if (masterWorkgroups.Has(w)) SendMasterAnnouncement(w, 10);
  }
  return 1;
}

int ZnMasterBrowserCore::IncomingGroupAnn(const ZnBrowseIncoming& in) {
  if (!ZnBrowseOnSubnet(in.sender, in.subnet)) return 1;
  const ZnNamingBrowsePacket& p = *in.packet;
  ZnBrowseGroup w;
  // The workgroup comes from the packet's contents, not from the name the datagram was sent to as
  // in DatagramGroup.
  w.name = ZnBrowseGroupName(ZnBrowseText(p.workgroup_name().Value()));
  w.subnet = in.subnet;
  if (w.name.Length() == 0) return 1;
  w.stamp = ExpiryAfter(p.periodicity());
  w.ubiquitous = (p.server_type() & kServerTypeWeakMember) != 0;
  if (groups_ != nullptr) groups_->FoundNewWorkgroup(w);
  MarkAsDomain(w, true);
  // A workgroup mastered here must not stand in otherWorkgroups too, or it would be listed twice.
  if (masterWorkgroups.Has(w)) return 1;
  const bool forced = forcedElections.Has(w);
  if (p.periodicity() != 0) {
    if (!otherWorkgroups.Has(w)) {
      const ZnUniString mangled = MangleWorkgroupName(w);
      // A workgroup heard of for the first time: its members are asked to announce themselves, so
      // the list fills without waiting for their next regular announcement.
      SendAnnouncementRequest(mangled, 0x20, w, w.name, 0x1E, mangled);
    }
    if (otherWorkgroups.Replace(w)) AddExpiry(w.stamp);
  } else {
    otherWorkgroups.Remove(w);
  }
  DumpWgroupBrowseList(in.subnet, false, false);
  DumpServerBrowseList(w, false);
  // An election already forced or under way is not started again, so a master's repeated
  // announcements do not set off one each.
  if (!forced && !elections.Has(w) && CheckAggressive(w)) {
    Log9060(w.name);
    ForceElection(w);
  }
  return 1;
}

int ZnMasterBrowserCore::IncomingMasterAnn(const ZnBrowseIncoming& in) {
  if (!ZnBrowseOnSubnet(in.sender, in.subnet)) return 1;
  ZnBrowseGroup w = DatagramGroup(in);
  if (masterWorkgroups.Has(w)) {
    // Two masters for one workgroup are settled by an election. This server's own broadcast also
    // arrives here and must not cause one.
    if (!port_.IsMe(in.sender)) {
      Log9061(in.sender.AsString(false), w.name);
      ForceElection(w);
    }
  } else if ((in.packet->server_type() & kMasterBrowserBit) != 0) {
    // The master is a member as well, so its announcement is entered in the member list like a
    // host's.
    IncomingHostAnn(in);
  }
  return 0;
}

int ZnMasterBrowserCore::IncomingBackupReq(const ZnBrowseIncoming& in) {
  if (!ZnBrowseOnSubnet(in.sender, in.subnet)) return 1;
  ZnBrowseGroup w = DatagramGroup(in);
  // Without mastership this server has no browse list to offer for the workgroup, so it sends no
  // reply.
  if (!masterWorkgroups.Has(w)) return 1;
  ZnBrowseSend out = ZnBackupListReply(in, MangleWorkgroupName(w));
  port_.Send(out);
  return 1;
}

// Members.

void ZnMasterBrowserCore::AddMember(const ZnBrowseMember& m) {
  ZnBrowseGroup w{m.workgroup, m.subnet};
  // The index treats members of mastered workgroups differently and may refuse an entry. A refused
  // member changes neither the domain mark nor the weak-member flag.
  const ZnMemberIndex::Added added = members.Add(m, masterWorkgroups.Has(w));
  if (added == ZnMemberIndex::Added::kDropped || added == ZnMemberIndex::Added::kDroppedFirst) return;
  if ((m.serverType & kServerTypeDomainControllers) != 0) MarkAsDomain(w, false);
  Reubiquitise(w);
}

void ZnMasterBrowserCore::RemoveMember(const ZnBrowseMember& m) {
  if (!members.Remove(m.workgroup, m.subnet, m.serverName)) return;
  Reubiquitise(ZnBrowseGroup{m.workgroup, m.subnet});
}

// Brings the stored flag into line after a member came or went: one strong member clears it, and
// losing the last strong one sets it. Workgroups not mastered here keep the flag from their
// announcement.
void ZnMasterBrowserCore::Reubiquitise(const ZnBrowseGroup& w) {
  if (ZnBrowseGroup* mastered = masterWorkgroups.Find(w)) mastered->ubiquitous = CheckUbiqWgroup(w);
}

// Tells whether a workgroup has just weak members: counted from the members if mastered here,
// otherwise as last announced, and false if unknown.
bool ZnMasterBrowserCore::CheckUbiqWgroup(const ZnBrowseGroup& w) {
  if (masterWorkgroups.Has(w)) return members.AllWeak(w.name, w.subnet);
  const ZnBrowseGroup* other = otherWorkgroups.Find(w);
  return other != nullptr && other->ubiquitous;
}

// Mastership and domains.

void ZnMasterBrowserCore::NameRegOkay(const ZnUniString& text, uint8_t type, const ZnBrowseSubnet& subnet) {
  ZnBrowseGroup w{ZnBrowseGroupName(text), subnet};
  if (type == 0x1D) {
    if (!wonElections.Has(w)) return;
  } else if (type == 0x20) {
    const ZnUniString name = ZnBrowseGroupName(text);
    bool found = false;
    for (const ZnBrowseGroup& won : wonElections.Items()) {
      if (MangleWorkgroupName(won) == name) {
        w = won;
        found = true;
        break;
      }
    }
    if (!found) return;
  } else {
    return;
  }
  // The first of the two confirmations ends here; the second finds both names registered and goes
  // on.
  if (!port_.CheckName(NameOf(w, 0x1D, false), true) || !port_.CheckName(PseudoName(w, 0x20), true)) return;
  Log9065(w.name);
  w.ubiquitous = false;
  masterWorkgroups.Replace(w);
  // Must follow the Replace, as it changes the entry within masterWorkgroups.
  Reubiquitise(w);
  otherWorkgroups.Remove(w);
  badElections.Remove(w);
  wonElections.Remove(w);
  SendMasterAnnouncement(w, 5);
  SendWorkgroupAnnouncement(w, 10);
  const ZnUniString mangled = MangleWorkgroupName(w);
  SendAnnouncementRequest(mangled, 0x20, w, w.name, 0x1E, mangled);
  // The saved file is read before the dump below writes to the same name; the other way round, the
  // saved members would be lost.
  ReadServerBrowseList(w);
  DumpServerBrowseList(w, true);
  DumpWgroupBrowseList(w.subnet, true, false);
}

void ZnMasterBrowserCore::NameRegFailed(const ZnUniString& text, uint8_t type, const ZnBrowseSubnet& subnet) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "<%02X>", type);
  const ZnUniString pretty = ZnBrowseGroupName(text) + ZnUniString(suffix);
  if (type == 0x1D) {
    ZnBrowseGroup w{ZnBrowseGroupName(text), subnet};
    if (badElections.Has(w)) {
      Log9064(pretty, w.name);
      return;
    }
    Log9063(pretty, w.name);
    ForceElection(w);
    return;
  }
  if (type != 0x20) return;
  const ZnUniString name = ZnBrowseGroupName(text);
  // Loops over a copy because ForceElection takes the entry out of wonElections.
  for (const ZnBrowseGroup& won : wonElections.Copy()) {
    if (MangleWorkgroupName(won) != name) continue;
    if (badElections.Has(won)) {
      Log9064(pretty, won.name);
      return;
    }
    Log9063(pretty, won.name);
    ForceElection(won);
    // Marked after the first failure, so that a further one is just logged and the next try is
    // left to BadElectionTurn.
    badElections.Add(won);
    return;
  }
}

void ZnMasterBrowserCore::StandDown(ZnBrowseGroup& w) {
  // Both names are released in the same form in which ElectionTurn added them, whether or not
  // their registration had finished.
  port_.RemoveName(PseudoName(w, 0x20));
  port_.RemoveName(NameOf(w, 0x1D, false));
  masterWorkgroups.Remove(w);
  wonElections.Remove(w);
  if (masterWorkgroups.Empty()) port_.RemoveName(BrowserGroupName(w.subnet));
  // The moment of standing down is kept, because ElectionDesireSummary goes on counting this
  // server as master for a while after it.
  w.stamp = port_.Now();
  stoodDown.Replace(w);
}

// With query false the workgroup is known to be a domain and is recorded. With query true it may
// be one, and the network is asked, but no more often than election_domainqueryinterval allows.
void ZnMasterBrowserCore::MarkAsDomain(const ZnBrowseGroup& w, bool query) {
  if (domains.Has(w)) return;
  if (!query) {
    domains.Add(w);
    // Election settings are matched with the domain mark among their keys, so mastership won
    // before the mark is put to a new election.
    if (masterWorkgroups.Has(w)) ForceElection(w);
    return;
  }
  const ZnTimeVal now = port_.Now();
  ZnBrowseGroup* entry = domainQueries.Find(w);
  // The stamp is the time from which the next query may go out. With an interval of 15 minutes,
  // one sent at minute 0 blocks others until minute 15.
  if (entry != nullptr && now < entry->stamp) return;
  const ZnTimeVal next = Later(now, uint64_t{port_.Config().election_domainqueryinterval} * 60000);
  if (entry != nullptr) {
    entry->stamp = next;
  } else {
    ZnBrowseGroup q = w;
    q.stamp = next;
    // If the query cannot be recorded it is not sent, as nothing would limit its repeats.
    if (!domainQueries.Add(q)) return;
  }
  port_.SendDomainQuery(w);
}

// Announcements.

void ZnMasterBrowserCore::SendAnnouncementRequest(const ZnUniString& from, uint8_t fromType, const ZnBrowseGroup& w,
                                                  const ZnUniString& destName, uint8_t destType,
                                                  const ZnUniString& reply) {
  // Just the subnet of w is used here; the names come from the other arguments, so callers may
  // pass a workgroup without a name.
  ZnBrowseSend out;
  out.packet.opcode(ZnNamingBrowsePacket::kAnnouncementRequest);
  out.packet.request_flags(0);
  out.packet.reply_system_name(ZnBrowseString(ZnBrowseBytes(reply)));
  out.sourceName = from;
  out.sourceType = fromType;
  out.destName = destName;
  out.destType = destType;
  out.destGroup = true;
  out.subnet = w.subnet;
  port_.Send(out);
}

void ZnMasterBrowserCore::SendMasterAnnouncement(const ZnBrowseGroup& w, uint32_t minutes) {
  ZnUniString source = MangleWorkgroupName(w);
  ZnUniString comment = port_.HostName() + ZnUniString(", Ryk Quillfen 3.0");
  if (groups_ != nullptr) {
    ZnUniString name, primaryComment;
    if (groups_->PrimaryName(w, name, primaryComment)) {
      source = name;
      comment = primaryComment;
    }
  }
  // Cut after the choice above, so the limit holds for a configured comment as well.
  if (comment.Length() > kBrowseCommentLimit) comment.Truncate(kBrowseCommentLimit);
  ZnBrowseSend out;
  ZnNamingBrowsePacket& p = out.packet;
  p.opcode(ZnNamingBrowsePacket::kLocalMasterAnnouncement);
  p.update_count(0);
  // Minutes to milliseconds: 10 becomes 600000.
  p.periodicity(minutes * 60000);
  p.name(ZnBrowseName(ZnBrowseBytes(ZnBrowseGroupName(source))));
  p.os_major(3);
  p.os_minor(0);
  p.server_type(kServerType);
  p.browser_version(ZnElection::kBrowserVersion);
  p.signature(kBrowseSignature);
  p.comment(ZnBrowseString(ZnBrowseBytes(comment)));
  out.sourceName = source;
  out.sourceType = 0x20;
  out.destName = w.name;
  out.destType = 0x1E;
  out.subnet = w.subnet;
  port_.Send(out);
}

void ZnMasterBrowserCore::SendWorkgroupAnnouncement(const ZnBrowseGroup& w, uint32_t minutes) {
  ZnUniString source = MangleWorkgroupName(w);
  uint8_t sourceType = 0x00;
  ZnUniString primary;
  if (groups_ != nullptr && groups_->PrimaryName(w, primary)) {
    source = primary;
    sourceType = 0x20;
  }
  ZnBrowseSend out = ZnWorkgroupAnnouncement(
      w, source, sourceType, CheckUbiqWgroup(w) ? kUbiquitousWorkgroupType : kWorkgroupType, announceCount++, minutes);
  port_.Send(out);
}

void ZnMasterBrowserCore::SendAllWorkgroupAnnouncements(uint32_t minutes) {
  for (const ZnBrowseGroup& w : masterWorkgroups.Copy()) SendWorkgroupAnnouncement(w, minutes);
}

void ZnMasterBrowserCore::SendWorkgroupRequests(const std::vector<ZnBrowseSubnet>& subnets) {
  for (const ZnBrowseSubnet& s : subnets) {
    ZnUniString name;
    // Without a registered primary name on the subnet there is no name for the replies to go to,
    // so the subnet is left out.
    if (!port_.RegisterPrimaryName(s, name)) continue;
    name = ZnBrowseGroupName(name);
    SendAnnouncementRequest(name, 0x20, ZnBrowseGroup{ZnUniString(), s}, BrowserGroupText(), 0x01, name);
  }
}

void ZnMasterBrowserCore::FindOtherWorkgroups() { SendWorkgroupRequests(port_.Subnets()); }

void ZnMasterBrowserCore::ReannounceTurn() {
  for (const ZnBrowseGroup& w : masterWorkgroups.Copy()) SendMasterAnnouncement(w, 10);
  SendAllWorkgroupAnnouncements(10);
  // Each turn arms the next one, and the interval is read from the settings again each time.
  port_.ArmTimer(kReannounceTimer, Later(port_.Now(), uint64_t{port_.Config().election_reannounceinterval} * 60000));
}

// Moves the shared expiry timer forward when t comes before what it is set for. Set for second
// 100, it stays there for 160 and is moved for 40.
void ZnMasterBrowserCore::AddExpiry(const ZnTimeVal& t) {
  // An armed timer whose time has passed is only overdue (a busy loop runs
  // one due timer a turn): moving it on to t would keep every entry due
  // before t in the lists until t. Its turn re-arms for what is left.
  if (expiryArmed_ && !(t < nextExpiry)) return;
  nextExpiry = t;
  expiryArmed_ = true;
  port_.ArmTimer(kExpiryTimer, t);
}

void ZnMasterBrowserCore::ExpiryTurn() {
  // The timer has fired and counts as unarmed until the end of this turn sets it for what is left.
  expiryArmed_ = false;
  const ZnTimeVal now = port_.Now();
  ZnMemberIndex::Sweep sweep = members.Expire(now);
  for (const ZnMemberIndex::GroupId& id : sweep.groups) {
    ZnBrowseGroup w{id.workgroup, id.subnet};
    if (!masterWorkgroups.Has(w)) continue;
    // The members that went may have been the last strong ones, so the flag is worked out before
    // the list is marked for writing.
    Reubiquitise(w);
    // Clients read the file, not the members: it must lose them too, and
    // not only when some later announcement happens to rewrite it.
    DumpServerBrowseList(w, false);
    // Asks the remaining members to announce themselves, so that a server which merely missed its
    // time comes back soon.
    SendAnnouncementRequest(w.name, 0x1D, w, w.name, 0x1E, w.name);
  }
  bool hasNext = sweep.hasNext;
  ZnTimeVal next = sweep.next;
  std::vector<ZnBrowseSubnet> subnets;
  for (const ZnBrowseGroup& w : otherWorkgroups.Copy()) {
    // Strictly earlier: an entry due at this very moment stays for one more turn.
    if (w.stamp < now) {
      otherWorkgroups.Remove(w);
      DumpWgroupBrowseList(w.subnet, false, false);
      // Several workgroups lost on one subnet lead to a single request there.
      if (std::find(subnets.begin(), subnets.end(), w.subnet) == subnets.end()) subnets.push_back(w.subnet);
    } else if (!hasNext || w.stamp < next) {
      hasNext = true;
      next = w.stamp;
    }
  }
  SendWorkgroupRequests(subnets);
  // With nothing left to expire the timer stays off until AddExpiry sets it again.
  if (hasNext) {
    // An entry due this very instant is only removed once time has moved
    // on; arming for now again would spin the loop.
    const ZnTimeVal soonest = Later(now, 1);
    if (next < soonest) next = soonest;
    nextExpiry = next;
    expiryArmed_ = true;
    port_.ArmTimer(kExpiryTimer, next);
  }
}

// Elections.

ZnDList<ZnUniString> ZnMasterBrowserCore::Keys(const ZnBrowseGroup& w) const {
  // The keys by which election settings are matched include whether the workgroup is a domain, so
  // a setting can change when MarkAsDomain records one.
  return ZnElection::MatchKeys(w.name, w.subnet.address, w.subnet.netmask, domains.Has(w));
}

uint32_t ZnMasterBrowserCore::ElectionVersion(const ZnBrowseGroup& w) {
  // During shutdown version 0 is claimed whatever is configured, so that this server does not win.
  if (shuttingDown) return 0;
  ZnDList<ZnUniString> keys = Keys(w);
  return ZnElection::Setting(const_cast<ZnNameConfig&>(port_.Config()).election_version, keys,
                             ZnElection::kDefaultVersion);
}

uint32_t ZnMasterBrowserCore::ElectionOSSummary(const ZnBrowseGroup& w) {
  ZnDList<ZnUniString> keys = Keys(w);
  return ZnElection::Setting(const_cast<ZnNameConfig&>(port_.Config()).election_os, keys, ZnElection::kDefaultOS);
}

uint32_t ZnMasterBrowserCore::ElectionDesireSummary(const ZnBrowseGroup& w) {
  ZnDList<ZnUniString> keys = Keys(w);
  ZnElection::DesireInputs in;
  in.base =
      ZnElection::Setting(const_cast<ZnNameConfig&>(port_.Config()).election_desire, keys, ZnElection::kDefaultDesire);
  in.master = masterWorkgroups.Has(w);
  // A recent master still counts as one. With election_desirembttl at 60, standing down at second
  // 1000 keeps the claim until 1060, so an election it stood down for is not entered as a
  // newcomer.
  if (!in.master) {
    const ZnBrowseGroup* down = stoodDown.Find(w);
    in.master =
        down != nullptr && port_.Now() < Later(down->stamp, uint64_t{port_.Config().election_desirembttl} * 1000);
  }
  in.winsClient = port_.Config().wins_client_run;
  ZnUniString name;
  in.member = groups_ != nullptr && groups_->PrimaryName(w, name);
  return ZnElection::DesireByte(in);
}

uint32_t ZnMasterBrowserCore::ElectionCriteria(const ZnBrowseGroup& w) {
  return ZnElection::CriteriaWord(ElectionOSSummary(w), ElectionDesireSummary(w));
}

uint32_t ZnMasterBrowserCore::ElectionUpTime() const { return ZnElection::UpTime(startTime, port_.Now()); }

// True when the sender's claim beats this server's. The version is cut to one byte, the size the
// packet carries.
bool ZnMasterBrowserCore::CompareElectionCriteria(const ZnNamingBrowsePacket& request, const ZnBrowseGroup& w) {
  const ZnElection::Claim theirs{request.election_version(), request.criteria(), request.uptime()};
  const ZnElection::Claim ours{static_cast<uint8_t>(ElectionVersion(w) & 0xFF), ElectionCriteria(w), ElectionUpTime()};
  return ZnElection::SenderWins(theirs, ours);
}

// This check has a side effect: for a workgroup whose domain state has not been asked about, it
// sends the query and returns false. A later check then gives the real answer, when a domain reply
// has had a chance to change the settings used.
bool ZnMasterBrowserCore::CheckElectionEnabled(const ZnBrowseGroup& w) {
  // Just a strong member of the workgroup may stand for election. The filter setting can rule it
  // out further, and allows it when nothing matches.
  bool qualifies = groups_ != nullptr && groups_->IsStrongMember(w);
  if (qualifies) {
    ZnDList<ZnUniString> keys = Keys(w);
    qualifies = ZnElection::Setting(const_cast<ZnNameConfig&>(port_.Config()).election_filter, keys, 1) != 0;
  }
  // A domain was learnt from a member's announcement and needs no query.
  if (!domainQueries.Has(w) && !domains.Has(w)) {
    MarkAsDomain(w, true);
    return false;
  }
  return qualifies;
}

bool ZnMasterBrowserCore::CheckAggressive(const ZnBrowseGroup& w) {
  if (forcedElections.Has(w)) return false;
  ZnDList<ZnUniString> keys = Keys(w);
  return ZnElection::Setting(const_cast<ZnNameConfig&>(port_.Config()).election_aggressive, keys, 0) != 0;
}

void ZnMasterBrowserCore::ForceElection(const ZnBrowseGroup& given) {
  // Copied because the caller's reference may point into a list that is changed below, and because
  // StandDown writes a stamp into it.
  ZnBrowseGroup w = given;
  // Election datagrams are sent to this group name, so it must be held before the rounds can go
  // on; ElectionTurn waits for it.
  port_.AddName(NameOf(w, 0x1E, true), true, false, false);
  if (elections.Has(w)) return;
  if (masterWorkgroups.Has(w)) StandDown(w);
  // StandDown above also clears wonElections, so this applies to an election won whose names are
  // not yet confirmed.
  if (wonElections.Has(w)) StandDown(w);
  forcedElections.Add(w);
  StartElection(w, true);
}

void ZnMasterBrowserCore::StartElection(const ZnBrowseGroup& w, bool forced) {
  // At most one election runs for a workgroup on a subnet; a second start is ignored.
  if (!elections.Add(w)) return;
  const uint64_t serial = nextElection_++;
  // A new serial for each election means that a timer left from an ended one finds no entry and
  // does nothing.
  running_[serial] = Election{w, ZnElection::Round{forced ? 1u : 0u, 0}};
  ElectionTurn(serial, true);
}

// Carries out one step of an election. The first call sends at once; later ones come from the
// timer and begin by asking NextTimerStep whether to wait, stop, claim the win or send again.
void ZnMasterBrowserCore::ElectionTurn(uint64_t serial, bool first) {
  auto found = running_.find(serial);
  if (found == running_.end()) return;
  Election& e = found->second;
  // Copied because the entry it comes from is erased on several of the paths below.
  const ZnBrowseGroup w = e.workgroup;
  if (!first) {
    const ZnElection::TimerStep step =
        ZnElection::NextTimerStep(e.round, port_.CheckName(NameOf(w, 0x1E, true), false), elections.Has(w));
    if (step == ZnElection::TimerStep::kWaitForName) {
      port_.ArmTimer(kElectionTimers + serial, Later(port_.Now(), ZnElection::kNameWaitSeconds * 1000));
      return;
    }
    if (step == ZnElection::TimerStep::kEnd) {
      running_.erase(found);
      return;
    }
    if (step == ZnElection::TimerStep::kWon) {
      running_.erase(found);
      elections.Remove(w);
      // Must be recorded before the names are added, since NameRegOkay and NameRegFailed look for
      // the workgroup in wonElections.
      wonElections.Replace(w);
      port_.AddName(NameOf(w, 0x1D, false), true, true, true);
      if (!port_.CheckName(BrowserGroupName(w.subnet), true)) {
        port_.AddName(BrowserGroupName(w.subnet), true, false, false);
      }
      port_.AddName(PseudoName(w, 0x20), true, true, true);
      SendMasterAnnouncement(w, 1);
      return;
    }
  }
  BroadcastElectionDatagram(w, e.round.forced != 0);
  // Checked after the datagram is out, so a forced election is announced even by a server that
  // does not take part itself.
  if (ZnElection::AfterSend(e.round, shuttingDown, CheckElectionEnabled(w))) {
    port_.ArmTimer(kElectionTimers + serial, Later(port_.Now(), port_.Config().election_broadcastinterval));
    return;
  }
  // The election ends here without a win: nothing further is sent and no names are claimed.
  elections.Remove(w);
  running_.erase(serial);
}

void ZnMasterBrowserCore::BroadcastElectionDatagram(const ZnBrowseGroup& w, bool zeroCriteria) {
  ZnUniString source = MangleWorkgroupName(w);
  PrimaryNameFor(w, source);
  // Zero criteria are a call for others to stand, not a claim; the true values go out in the
  // unforced rounds.
  ZnBrowseSend out = zeroCriteria ? ZnElectionRequest(w, source, 0, 0, 0)
                                  : ZnElectionRequest(w, source, static_cast<uint8_t>(ElectionVersion(w) & 0xFF),
                                                      ElectionCriteria(w), ElectionUpTime());
  port_.Send(out);
}

int ZnMasterBrowserCore::IncomingElection(const ZnBrowseIncoming& in) {
  if (shuttingDown) return 1;
  if (!ZnBrowseOnSubnet(in.sender, in.subnet)) return 1;
  if (in.destType != 0x1E) return 0;
  ZnBrowseGroup w = DatagramGroup(in);
  if (w.name.Length() == 0) return 1;
  // Also sends the domain query for a workgroup not met before, so the first request for it goes
  // without a reaction.
  if (!CheckElectionEnabled(w)) return 1;
  if (port_.IsMe(in.sender)) return 1;
  const ZnNamingBrowsePacket& request = *in.packet;
  if (ZnBrowseGroup* lost = lostElections.Find(w)) {
    const ZnTimeVal now = port_.Now();
    // After a loss, requests are not contested until the stamp has passed.
    if (!(lost->stamp < now)) {
      if (request.criteria() == 0 && CompareElectionCriteria(request, w)) {
        lost->stamp = Later(now, uint64_t{port_.Config().election_lostttl} * 1000);
      }
      return 1;
    }
    lostElections.Remove(w);
  }
  // Won but the names are not confirmed yet: the win is defended by repeating this server's true
  // claim.
  if (wonElections.Has(w)) {
    BroadcastElectionDatagram(w, false);
    return 1;
  }
  if (elections.Has(w)) {
    if (CompareElectionCriteria(request, w)) {
      Log9066(w.name);
      elections.Remove(w);
      // With election_lostttl at 30, a loss at second 100 keeps this server out until second 130.
      w.stamp = Later(port_.Now(), uint64_t{port_.Config().election_lostttl} * 1000);
      lostElections.Replace(w);
    }
    return 1;
  }
  // A master gives up its names before comparing. If its claim is the better one it has to win
  // them back through the election started below; otherwise it stays down.
  if (masterWorkgroups.Has(w)) StandDown(w);
  if (!CompareElectionCriteria(request, w)) {
    Log9055(w.name, in.sender.AsString(false));
    StartElection(w, false);
  }
  return 1;
}

void ZnMasterBrowserCore::BadElectionTurn() {
  // An entry stays in badElections until NameRegOkay removes it, so the election is tried again at
  // each turn while the names cannot be had.
  for (const ZnBrowseGroup& w : badElections.Copy()) ForceElection(w);
  port_.ArmTimer(kBadElectionTimer, Later(port_.Now(), uint64_t{port_.Config().election_badretryinterval} * 60000));
}

// Browse-list files.

void ZnMasterBrowserCore::DumpServerBrowseList(const ZnBrowseGroup& w, bool now) {
  // Unless now is set the workgroup is just noted, and FileDumpTurn writes it later, so a burst of
  // announcements costs one write.
  if (!now) {
    serverListsToWrite.Add(w);
    return;
  }
  const ZnTimeVal t = port_.Now();
  ZnBrowseListDump list;
  for (const ZnBrowseMember* m : members.Group(w.name, w.subnet)) {
    // Expired members are passed over; the loop ends early when Append refuses an entry, and what
    // has been gathered is written.
    if (t < m->expiry && !files_.Append(list, ZnBrowseFiles::ServerEntry(*m))) break;
  }
  files_.Write(MangleWorkgroupName(w), list, kBrowseServers);
  ZnBrowseListDump all;
  // The second file, under the plain workgroup name, joins the members from all subnets, while the
  // first holds those of this subnet.
  for (const ZnBrowseMember* m : members.Workgroup(w.name)) {
    if (t < m->expiry && !files_.Append(all, ZnBrowseFiles::ServerEntry(*m))) break;
  }
  files_.Write(w.name, all, kBrowseServers);
}

// Writes either the workgroups of subnet s or, with all set, those of all subnets together.
// Without now the subnet is noted for FileDumpTurn, once however often it is asked for.
void ZnMasterBrowserCore::DumpWgroupBrowseList(const ZnBrowseSubnet& s, bool now, bool all) {
  if (!now) {
    if (std::find(workgroupListsToWrite.begin(), workgroupListsToWrite.end(), s) == workgroupListsToWrite.end()) {
      workgroupListsToWrite.push_back(s);
    }
    return;
  }
  const ZnTimeVal t = port_.Now();
  ZnBrowseListDump list;
  for (const ZnBrowseGroup& x : otherWorkgroups.Items()) {
    if (!(t < x.stamp)) continue;
    // The joint list leaves out workgroups with just weak members; the list of one subnet keeps
    // them.
    if (all ? CheckUbiqWgroup(x) : !(x.subnet == s)) continue;
    list.entries().Insert(ZnBrowseFiles::WorkgroupEntry(x.name, x.subnet, x.stamp.Seconds(), CheckUbiqWgroup(x)));
  }
  for (const ZnBrowseGroup& x : masterWorkgroups.Copy()) {
    if (all ? CheckUbiqWgroup(x) : !(x.subnet == s)) continue;
    list.entries().Insert(
        ZnBrowseFiles::WorkgroupEntry(x.name, x.subnet, t.Seconds() + kMasteredEntrySeconds, CheckUbiqWgroup(x)));
  }
  if (all) {
    files_.Write(ZnBrowseFiles::kAllWorkgroups, list, kBrowseWorkgroups);
    // An empty subnet has mask 0 and means that the joint list alone was wanted.
    if (s.netmask != 0) DumpWgroupBrowseList(s, true, false);
    return;
  }
  for (const auto& [subnet, exchange] : port_.InterfaceNames()) {
    if (subnet == s) files_.Write(exchange, list, kBrowseWorkgroups);
  }
  for (const ZnBrowseGroup& x : masterWorkgroups.Copy()) {
    if (!(x.subnet == s)) continue;
    files_.Write(MangleWorkgroupName(x), list, kBrowseWorkgroups);
    files_.Write(x.name, list, kBrowseWorkgroups);
  }
}

void ZnMasterBrowserCore::FileDumpTurn() {
  for (const ZnBrowseGroup& w : serverListsToWrite.Copy()) DumpServerBrowseList(w, true);
  serverListsToWrite.Clear();
  const std::vector<ZnBrowseSubnet> subnets = std::move(workgroupListsToWrite);
  // A vector that has been moved from is valid but not sure to be empty, so it is cleared for the
  // next round.
  workgroupListsToWrite.clear();
  for (const ZnBrowseSubnet& s : subnets) DumpWgroupBrowseList(s, true, false);
  // The joint list can differ just when some subnet's list did, so an idle period writes no
  // workgroup files.
  if (!subnets.empty()) DumpWgroupBrowseList(ZnBrowseSubnet{}, true, true);
  port_.ArmTimer(kFileDumpTimer, Later(port_.Now(), uint64_t{port_.Config().lists_dumpperiod} * 1000));
}

void ZnMasterBrowserCore::ReadServerBrowseList(const ZnBrowseGroup& w) {
  std::vector<ZnBrowseMember> saved;
  if (!files_.ReadServers(MangleWorkgroupName(w), port_.Now(), saved)) return;
  for (ZnBrowseMember& m : saved) {
    // The workgroup and subnet are set from the mastership just gained, whatever the file's
    // entries held.
    m.workgroup = w.name;
    m.subnet = w.subnet;
    // A member already heard from is kept as it is, since its announcement is newer than the file.
    members.AddIfAbsent(m, masterWorkgroups.Has(w));
  }
}

void ZnMasterBrowserCore::ReadWgroupBrowseList() {
  std::vector<ZnBrowseFiles::SavedWorkgroup> saved;
  if (!files_.ReadWorkgroups(port_.Now(), saved)) return;
  const std::vector<ZnBrowseSubnet> subnets = port_.Subnets();
  for (const ZnBrowseFiles::SavedWorkgroup& entry : saved) {
    // An entry for a subnet this server no longer has could not be refreshed or announced, so it
    // is left out.
    if (std::find(subnets.begin(), subnets.end(), entry.subnet) == subnets.end()) continue;
    ZnBrowseGroup x{ZnBrowseGroupName(entry.name), entry.subnet, entry.expiry, entry.ubiquitous};
    if (x.name.Length() == 0) continue;
    if (groups_ != nullptr) groups_->FoundNewWorkgroup(x);
    MarkAsDomain(x, true);
    // A second copy of an entry is skipped; the entries after it still count.
    if (masterWorkgroups.Has(x) || otherWorkgroups.Has(x)) continue;
    if (!otherWorkgroups.Add(x)) continue;
    // The saved expiry is kept, so a restart does not lengthen an entry's life.
    AddExpiry(x.stamp);
    DumpWgroupBrowseList(x.subnet, false, false);
    if (CheckAggressive(x)) {
      Log9060(x.name);
      ForceElection(x);
    }
  }
}
