/*
 * Keeps members in one bucket per workgroup and subnet: a list in insertion order, plus a hash map
 * from server name to list position. Add and AddIfAbsent go through Insert, Remove and Expire
 * through Erase, and those two keep the list, the map, the weak count and size_ in step. A bucket
 * lasts only while it has members, so groups_.size() counts populated groups. Pointers from Find,
 * Group and Workgroup point into the lists and die when that member is removed or replaced.
 */
#include "browser/ZnBrowseIndex.h"

#include "browser/ZnBrowseLog.h"

std::u16string ZnBrowseKeyText(const ZnUniString& text) {
  std::u16string key;
  key.reserve(text.Length());
  for (uint32_t i = 0; i < text.Length(); ++i) key.push_back(static_cast<char16_t>(text.CharAt(i)));
  return key;
}

ZnMemberIndex::Key ZnMemberIndex::KeyOf(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet) {
  // The address takes the high 32 bits: 0x0A0000FF with netmask 0xFFFFFF00 gives
  // 0x0A0000FFFFFFFF00. The cast comes first because shifting a 32-bit value by 32 is undefined.
  return Key{ZnBrowseKeyText(workgroup), (static_cast<uint64_t>(subnet.address) << 32) | subnet.netmask};
}

ZnMemberIndex::Added ZnMemberIndex::Add(const ZnBrowseMember& m, bool reserved) { return Insert(m, true, reserved); }

ZnMemberIndex::Added ZnMemberIndex::AddIfAbsent(const ZnBrowseMember& m, bool reserved) {
  return Insert(m, false, reserved);
}

ZnMemberIndex::Added ZnMemberIndex::Drop(bool& logged, const char* what, const ZnBrowseMember& m) {
  // A bucket's flag goes with the bucket, so a group that empties and refills can log again; the
  // two index-wide flags stay set.
  if (logged) return Added::kDropped;
  logged = true;
  ZnBrowseLogCap(what, m.serverName);
  return Added::kDroppedFirst;
}

ZnMemberIndex::Added ZnMemberIndex::Insert(const ZnBrowseMember& m, bool replace, bool reserved) {
  const Key key = KeyOf(m.workgroup, m.subnet);
  auto g = groups_.find(key);
  const std::u16string server = ZnBrowseKeyText(m.serverName);
  Added result = Added::kNew;
  if (g != groups_.end()) {
    Bucket& group = g->second;
    auto found = group.byServer.find(server);
    if (found != group.byServer.end()) {
      if (!replace) return Added::kPresent;
      // Read the old entry's weak flag before its node is freed; the new entry is counted afresh
      // below.
      if (found->second->Weak()) --group.weak;
      group.members.erase(found->second);
      group.byServer.erase(found);
      --size_;
      result = Added::kReplaced;
    } else if (group.members.size() >= cap_) {
      return Drop(group.capLogged, "members of a workgroup", m);
    }
  } else if (cap_ == 0) {
    return Added::kDropped;
  } else if (!reserved && groups_.size() >= groupCap_) {
    return Drop(groupCapLogged_, "workgroups with members", m);
  }
  // A refreshed member takes back its own place.
  if (result == Added::kNew && !reserved && size_ >= totalCap_) {
    return Drop(totalCapLogged_, "members of all workgroups", m);
  }
  // Created only after the cap checks, so a dropped member leaves no empty group behind.
  if (g == groups_.end()) g = groups_.try_emplace(key).first;
  Bucket& group = g->second;
  group.members.push_back(m);
  group.byServer.emplace(server, std::prev(group.members.end()));
  if (m.Weak()) ++group.weak;
  ++size_;
  return result;
}

// m must belong to g. The name is read before the node is freed, and g itself is invalid once its
// last member has gone.
void ZnMemberIndex::Erase(std::map<Key, Bucket>::iterator g, std::list<ZnBrowseMember>::iterator m) {
  Bucket& group = g->second;
  if (m->Weak()) --group.weak;
  group.byServer.erase(ZnBrowseKeyText(m->serverName));
  group.members.erase(m);
  --size_;
  if (group.members.empty()) groups_.erase(g);
}

bool ZnMemberIndex::Remove(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet, const ZnUniString& serverName) {
  auto g = groups_.find(KeyOf(workgroup, subnet));
  if (g == groups_.end()) return false;
  auto found = g->second.byServer.find(ZnBrowseKeyText(serverName));
  if (found == g->second.byServer.end()) return false;
  Erase(g, found->second);
  return true;
}

const ZnBrowseMember* ZnMemberIndex::Find(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet,
                                          const ZnUniString& serverName) const {
  auto g = groups_.find(KeyOf(workgroup, subnet));
  if (g == groups_.end()) return nullptr;
  auto found = g->second.byServer.find(ZnBrowseKeyText(serverName));
  return found == g->second.byServer.end() ? nullptr : &*found->second;
}

std::vector<const ZnBrowseMember*> ZnMemberIndex::Group(const ZnUniString& workgroup,
                                                        const ZnBrowseSubnet& subnet) const {
  std::vector<const ZnBrowseMember*> out;
  auto g = groups_.find(KeyOf(workgroup, subnet));
  if (g == groups_.end()) return out;
  out.reserve(g->second.members.size());
  for (const ZnBrowseMember& m : g->second.members) out.push_back(&m);
  return out;
}

std::vector<const ZnBrowseMember*> ZnMemberIndex::Workgroup(const ZnUniString& workgroup) const {
  std::vector<const ZnBrowseMember*> out;
  const std::u16string name = ZnBrowseKeyText(workgroup);
  // Keys sort by workgroup, then subnet, so subnet 0 is the lowest possible key for the name and
  // the scan ends at the first other name.
  for (auto g = groups_.lower_bound(Key{name, 0}); g != groups_.end() && g->first.workgroup == name; ++g) {
    for (const ZnBrowseMember& m : g->second.members) out.push_back(&m);
  }
  return out;
}

uint32_t ZnMemberIndex::Count(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet) const {
  auto g = groups_.find(KeyOf(workgroup, subnet));
  return g == groups_.end() ? 0 : static_cast<uint32_t>(g->second.members.size());
}

bool ZnMemberIndex::AllWeak(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet) const {
  auto g = groups_.find(KeyOf(workgroup, subnet));
  return g == groups_.end() || g->second.weak == g->second.members.size();
}

ZnMemberIndex::Sweep ZnMemberIndex::Expire(const ZnTimeVal& now) {
  Sweep sweep;
  for (auto g = groups_.begin(); g != groups_.end();) {
    auto next = std::next(g);
    bool lost = false;
    GroupId id;
    for (auto m = g->second.members.begin(); m != g->second.members.end();) {
      auto after = std::next(m);
      // An expiry equal to now is kept: at now 100, expiries 90, 100 and 130 lose only the 90, and
      // next becomes 100.
      if (m->expiry < now) {
        if (!lost) id = GroupId{m->workgroup, m->subnet};
        lost = true;
        // Erasing the last member destroys the bucket too, so the inner loop must stop without
        // testing its condition again.
        const bool last = g->second.members.size() == 1;
        Erase(g, m);
        if (last) break;
      } else if (!sweep.hasNext || m->expiry < sweep.next) {
        sweep.hasNext = true;
        sweep.next = m->expiry;
      }
      m = after;
    }
    if (lost) sweep.groups.push_back(id);
    g = next;
  }
  return sweep;
}
