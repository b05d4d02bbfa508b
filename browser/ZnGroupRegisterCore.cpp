/*
 * Keeps the server's workgroup memberships and speaks for them on the network. A registered name
 * is matched with the configured entries, and Announce turns each new match into a NameStruct in
 * memberships plus a Record in records_ that drives its timer. Names configured for every
 * workgroup are kept in ubiquitousNames and join workgroups on their subnets, whether known
 * already or found later. AnnounceTurn chooses its step from the record's state and from
 * masterBrowsers, which IncomingDG fills from local master announcements. GiveUp undoes a
 * membership, and ShutDown sends a closing announcement for each one left.
 */
#include "browser/ZnGroupRegisterCore.h"

#include <algorithm>
#include <cstdio>

#include "browser/ZnBrowseFiles.h"
#include "browser/ZnBrowseLog.h"
#include "browser/ZnBrowseSends.h"
#include "browser/ZnElection.h"
#include "browser/ZnMasterBrowserCore.h"
#include "config/generated/logevents.h"
#include "netbios/ZnNameConfig.h"

namespace {

constexpr uint32_t kServerType = 0x203;
// Milliseconds, so 12 minutes; used where an announcement answers something rather than follows a
// timer turn.
constexpr uint32_t kAnsweringPeriodicity = 720000;

// The loop runs one past the end so that the last field is closed too: "a::b" gives "a", "" and
// "b", and an empty entry gives one empty field.
std::vector<ZnUniString> Split(const ZnUniString& entry) {
  std::vector<ZnUniString> fields;
  uint32_t start = 0;
  for (uint32_t i = 0; i <= entry.Length(); ++i) {
    if (i == entry.Length() || entry.CharAt(i) == ':') {
      fields.push_back(entry.SubString(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

bool Contains(const std::vector<ZnBrowseSubnet>& subnets, const ZnBrowseSubnet& s) {
  return std::find(subnets.begin(), subnets.end(), s) != subnets.end();
}

// "a.b.c.d/n" as a subnet; false when it does not scan.
bool ParseSubnet(const ZnUniString& text, ZnBrowseSubnet& subnet) {
  std::string narrow;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    const uint16_t c = text.CharAt(i);
    if (c > 0x7F) return false;
    narrow.push_back(static_cast<char>(c));
  }
  unsigned short a, b, c, d, n;
  if (std::sscanf(narrow.c_str(), "%hu.%hu.%hu.%hu/%hu", &a, &b, &c, &d, &n) != 5) return false;
  subnet.address = (uint32_t{static_cast<uint8_t>(a)} << 24) | (uint32_t{static_cast<uint8_t>(b)} << 16) |
                   (uint32_t{static_cast<uint8_t>(c)} << 8) | static_cast<uint8_t>(d);
  subnet.netmask = ZnElection::NetmaskOf(n);
  return true;
}

}  // namespace

ZnGroupRegisterCore::ZnGroupRegisterCore(ZnBrowsePort& port) : port_(port) {}

ZnGroupRegisterCore::~ZnGroupRegisterCore() {
  // The timer ids lead back to this object through the port, so none may stay armed after it is
  // gone.
  for (const auto& [serial, record] : records_) port_.CancelTimer(kAnnounceTimers + serial);
}

void ZnGroupRegisterCore::NameRegOkay(const ZnUniString& name, uint8_t type, const ZnUniString& hostName,
                                      const std::vector<ZnBrowseSubnet>& subnets) {
  if (type != 0x20) return;
  AnnounceName(name, hostName, subnets);
}

void ZnGroupRegisterCore::AnnounceName(const ZnUniString& name, const ZnUniString& hostName,
                                       const std::vector<ZnBrowseSubnet>& subnets) {
  std::vector<ZnUniString> entries;
  if (!port_.NamesEntries(entries) || entries.empty()) {
    Log9300(ZnUniString("smbserver/netbios/ip/naming/names"));
    return;
  }
  // Fields 0, 1, 2, 4 and 5 are read here: host, workgroup, subnet, alias mark and comment. A
  // leading '*' is a wildcard in the first three; an empty host or subnet means the same, while an
  // empty workgroup skips the entry.
  for (const ZnUniString& entry : entries) {
    const std::vector<ZnUniString> f = Split(entry);
    if (f.size() < 6) continue;
    std::vector<ZnBrowseSubnet> list;
    if (f[2].Length() == 0 || f[2].CharAt(0) == '*') {
      list = port_.Subnets();
    } else {
      ZnBrowseSubnet s;
      if (!ParseSubnet(f[2], s) || !Contains(port_.Subnets(), s)) continue;
      list.push_back(s);
    }
    const ZnUniString host = f[0].Length() == 0 || f[0].CharAt(0) == '*' ? port_.HostName() : f[0];
    if (!(host == hostName)) continue;
    const bool alias = f[4].Length() != 0;
    ZnUniString comment = f[5];
    // A comment may hold colons itself: "a" in field 5 and "b" in field 6 are joined back to
    // "a:b".
    for (size_t i = 6; i < f.size(); ++i) comment = comment + ZnUniString(":") + f[i];
    if (f[1].Length() == 0) continue;
    if (f[1].CharAt(0) == '*') {
      std::vector<ZnBrowseSubnet> held;
      for (const ZnBrowseSubnet& s : list) {
        if (Contains(subnets, s)) held.push_back(s);
      }
      AddUbiquitous(name, comment, held, alias);
      continue;
    }
    for (const ZnBrowseSubnet& s : list) {
      if (Contains(subnets, s)) Announce(ZnBrowseGroup{ZnBrowseGroupName(f[1]), s}, name, comment, alias, false);
    }
  }
}

void ZnGroupRegisterCore::Announce(const ZnBrowseGroup& given, const ZnUniString& name, const ZnUniString& comment,
                                   bool alias, bool joinedAll) {
  ZnBrowseGroup w{ZnBrowseGroupName(given.name), given.subnet};
  if (w.name.Length() == 0) return;
  // A membership is unique by workgroup and name, so a repeat with another comment or alias mark
  // changes nothing.
  for (const NameStruct& m : memberships) {
    if (m.workgroup.SameAs(w) && m.name == name) return;
  }
  // The size is tested first, so a full membership list leaves memberWorkgroups as it was. The log
  // flag below is static and so shared by the whole process: one line at most.
  if (memberships.size() >= kMaxMemberships || !memberWorkgroups.Add(w)) {
    static bool logged = false;
    if (!logged) ZnBrowseLogCap("workgroup memberships", w.name);
    logged = true;
    return;
  }
  memberships.push_back(NameStruct{w, name, comment, joinedAll, alias});
  port_.AddName(ZnBrowseNameRef{w.name, 0x1E, true, w.subnet, false}, true, false, false);
  port_.AddName(ZnBrowseNameRef{w.name, 0x00, true, w.subnet, false}, true, false, false);
  const uint64_t serial = nextRecord_++;
  // The record must be in the map before AnnounceTurn, which looks it up by serial and takes the
  // first turn at once. Serials are not reused, so a late timer of a dropped record finds nothing.
  records_[serial] = Record{w, name, comment, alias || joinedAll, ZnAnnounceState{}};
  AnnounceTurn(serial);
  if (master_ != nullptr && !master_->CheckMaster(w) && master_->CheckAggressive(w)) {
    Log9045(w.name);
    master_->ForceElection(w);
  }
}

void ZnGroupRegisterCore::AddUbiquitous(const ZnUniString& name, const ZnUniString& comment,
                                        const std::vector<ZnBrowseSubnet>& subnets, bool alias) {
  for (const UbiquitousName& u : ubiquitousNames) {
    if (u.name == name && u.subnets == subnets && u.comment == comment) return;
  }
  ubiquitousNames.push_back(UbiquitousName{name, subnets, comment, alias});
  // Walks a copy because Announce can reach GiveUp by way of AnnounceTurn, and GiveUp removes from
  // knownWorkgroups.
  for (const ZnBrowseGroup& k : knownWorkgroups.Copy()) {
    if (Contains(subnets, k.subnet)) Announce(k, name, comment, alias, true);
  }
}

void ZnGroupRegisterCore::FoundNewWorkgroup(const ZnBrowseGroup& given) {
  if (given.ubiquitous) return;
  ZnBrowseGroup w{ZnBrowseGroupName(given.name), given.subnet};
  if (knownWorkgroups.Has(w)) {
    for (const NameStruct& m : memberships) {
      if (!m.workgroup.SameAs(w)) continue;
      ZnBrowseSend out = ZnHostAnnouncement(w, m.name, m.comment, m.joinedAll || m.alias ? 0x20000203 : kServerType, 0,
                                            kAnsweringPeriodicity);
      port_.Send(out);
    }
    return;
  }
  if (!knownWorkgroups.Add(w)) return;
  for (const UbiquitousName& u : std::vector<UbiquitousName>(ubiquitousNames)) {
    if (Contains(u.subnets, w.subnet)) Announce(w, u.name, u.comment, u.alias, true);
  }
}

bool ZnGroupRegisterCore::PrimaryName(const ZnBrowseGroup& w, ZnUniString& name) const {
  ZnUniString comment;
  return PrimaryName(w, name, comment);
}

bool ZnGroupRegisterCore::PrimaryName(const ZnBrowseGroup& w, ZnUniString& name, ZnUniString& comment) const {
  for (const NameStruct& m : memberships) {
    if (m.workgroup.SameAs(w)) {
      name = m.name;
      comment = m.comment;
      return true;
    }
  }
  // Without a membership in the workgroup the first ubiquitous name stands in. With none of those
  // either, the outputs stay unchanged.
  if (ubiquitousNames.empty()) return false;
  name = ubiquitousNames.front().name;
  comment = ubiquitousNames.front().comment;
  return true;
}

// Strong means joined through an entry that names the workgroup, not through a '*' entry.
bool ZnGroupRegisterCore::IsStrongMember(const ZnBrowseGroup& w) const {
  for (const NameStruct& m : memberships) {
    if (!m.joinedAll && m.workgroup.SameAs(w)) return true;
  }
  return false;
}

void ZnGroupRegisterCore::OnTimer(uint64_t timer) {
  // Smaller ids are not announcement timers, and subtracting from them would wrap around to a huge
  // serial.
  if (timer < kAnnounceTimers) return;
  if (port_.Stopping()) return;
  AnnounceTurn(timer - kAnnounceTimers);
}

void ZnGroupRegisterCore::AnnounceTurn(uint64_t serial) {
  auto found = records_.find(serial);
  if (found == records_.end() || port_.Stopping()) return;
  Record& r = found->second;
  if (r.comment.Length() > kBrowseCommentLimit) r.comment.Truncate(kBrowseCommentLimit);
  const ZnTimeVal now = port_.Now();
  // Expired masters go first so that they cannot count as located; one whose stamp equals now
  // still does.
  masterBrowsers.erase(std::remove_if(masterBrowsers.begin(), masterBrowsers.end(),
                                      [&](const MasterBrowser& m) { return m.workgroup.stamp < now; }),
                       masterBrowsers.end());
  bool located = false;
  for (const MasterBrowser& m : masterBrowsers) located = located || m.workgroup.SameAs(r.workgroup);
  const ZnNameConfig& config = port_.Config();
  bool holds = false;
  // The name is checked only while no master is located and the requests sent are within the
  // configured retries; otherwise holds stays false for this turn.
  if (!located && r.state.requestsSent <= config.joingroup_annreqretries) {
    holds = port_.CheckName(ZnBrowseNameRef{r.workgroup.name, 0x1E, true, r.workgroup.subnet, false}, false);
  }
  bool joinedAll = false;
  for (const NameStruct& m : memberships) joinedAll = joinedAll || (m.joinedAll && m.workgroup.SameAs(r.workgroup));
  const ZnAnnounceTurn turn = ZnNextAnnounceTurn(r.state, located, holds, joinedAll, config);
  const uint32_t type = r.flagged ? 0x20000203 : kServerType;
  switch (turn.action) {
    case ZnAnnounceAction::kAnnounce: {
      ZnBrowseSend out = ZnHostAnnouncement(r.workgroup, r.name, r.comment, type, turn.updateCount, turn.periodicityMs);
      port_.Send(out);
      break;
    }
    case ZnAnnounceAction::kAnnounceAndRequest: {
      ZnBrowseSend out = ZnHostAnnouncement(r.workgroup, r.name, r.comment, type, turn.updateCount, 0);
      port_.Send(out);
      out.packet.opcode(ZnNamingBrowsePacket::kAnnouncementRequest);
      out.packet.request_flags(0);
      out.packet.reply_system_name(ZnBrowseString(ZnBrowseBytes(ZnBrowseGroupName(r.name))));
      port_.Send(out);
      break;
    }
    case ZnAnnounceAction::kWaitForName: break;
    case ZnAnnounceAction::kForceElection:
      Log9040(r.workgroup.name);
      if (master_ != nullptr) master_->ForceElection(r.workgroup);
      break;
    case ZnAnnounceAction::kGiveUp: {
      // Copied because r lies in the record that the erase destroys, and GiveUp still needs the
      // workgroup. Returning here leaves the timer unarmed, which ends the chain.
      const ZnBrowseGroup w = r.workgroup;
      records_.erase(found);
      GiveUp(w);
      return;
    }
  }
  // Every action but giving up re-arms. The product is taken in 64 bits, since in 32 bits a delay
  // above 4294967 seconds would wrap.
  port_.ArmTimer(kAnnounceTimers + serial, Later(port_.Now(), uint64_t{turn.delaySeconds} * 1000));
}

void ZnGroupRegisterCore::GiveUp(const ZnBrowseGroup& w) {
  for (auto it = memberships.begin(); it != memberships.end(); ++it) {
    if (it->joinedAll && it->workgroup.SameAs(w)) {
      memberships.erase(it);
      break;
    }
  }
  // Forgetting the workgroup lets a later FoundNewWorkgroup treat it as new and join it again.
  knownWorkgroups.Remove(w);
  bool stillUsed = false;
  for (const NameStruct& m : memberships) stillUsed = stillUsed || m.workgroup.SameAs(w);
  // Another membership in the same workgroup still needs the group names that all of them share.
  if (stillUsed) return;
  // Nothing of ours speaks in the workgroup any more: stop holding and
  // defending its names.
  memberWorkgroups.Remove(w);
  port_.RemoveName(ZnBrowseNameRef{w.name, 0x1E, true, w.subnet, false});
  port_.RemoveName(ZnBrowseNameRef{w.name, 0x00, true, w.subnet, false});
}

int ZnGroupRegisterCore::IncomingDG(const ZnBrowseIncoming& in) {
  const uint8_t opcode = in.packet->opcode();
  if (opcode == ZnNamingBrowsePacket::kLocalMasterAnnouncement) {
    if (!ZnBrowseOnSubnet(in.sender, in.subnet)) return 0;
    ZnBrowseGroup w{ZnBrowseGroupName(in.destName), in.subnet};
    w.stamp = ZnBrowseExpiry(port_.Now(), in.packet->periodicity());
    if (!memberWorkgroups.Has(w)) return 0;
    // The newest announcement replaces the earlier record for the workgroup, and periodicity 0
    // only removes it. The result is 0 even when a record was kept.
    masterBrowsers.erase(std::remove_if(masterBrowsers.begin(), masterBrowsers.end(),
                                        [&](const MasterBrowser& m) { return m.workgroup.SameAs(w); }),
                         masterBrowsers.end());
    if (in.packet->periodicity() != 0) {
      masterBrowsers.push_back(
          MasterBrowser{w, ZnBrowseText(in.packet->name().Value()), ZnBrowseComment(in.packet->comment().Value())});
    }
    return 0;
  }
  if (opcode != ZnNamingBrowsePacket::kAnnouncementRequest || in.destType != 0x1E) return 0;
  ZnBrowseGroup w{ZnBrowseGroupName(in.destName), in.subnet};
  const ZnAnnounceReply reply =
      ZnChooseAnnounceReply(port_.Config().behaviour_joingroup_respond, in.sender == in.headerSource,
                            ZnBrowseOnSubnet(in.headerSource, in.subnet));
  // Even a request that gets no answer counts as taken.
  if (reply == ZnAnnounceReply::kNone) return 1;
  for (const NameStruct& m : memberships) {
    if (!m.workgroup.SameAs(w)) continue;
    ZnBrowseSend out = ZnHostAnnouncement(w, m.name, m.comment, m.joinedAll || m.alias ? 0x20000203 : kServerType, 0,
                                          kAnsweringPeriodicity);
    if (reply != ZnAnnounceReply::kBroadcast) {
      out.broadcast = false;
      out.messageType = 0x10;
      out.to = reply == ZnAnnounceReply::kToHeaderSource ? in.headerSource : in.sender;
    }
    port_.Send(out);
  }
  return 1;
}

// Periodicity 0 and an empty comment mark the last announcement. Memberships and records stay; the
// timer turns end because AnnounceTurn returns while the port is stopping.
void ZnGroupRegisterCore::ShutDown() {
  for (const NameStruct& m : memberships) {
    ZnBrowseSend out =
        ZnHostAnnouncement(m.workgroup, m.name, ZnUniString(), m.joinedAll ? 0x20000203 : kServerType, 0, 0);
    port_.Send(out);
  }
}
