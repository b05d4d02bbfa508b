/*
 * Remembers account lookups in two dictionaries, by name and by id, and group lists in one vector
 * shared by the whole process. A caller asks Find or FindGroups first, reads the system database
 * on a miss and hands the answer to CacheInsert or InsertGroups. Expiry is checked during a
 * lookup, so a stale user entry stays in memory until its key is next used or the cache is
 * flushed.
 */
#include "system/ZnUserCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

uint32_t ZnUserCache::cachemode = 0;
uint32_t ZnUserCache::lifetime = 300;
std::vector<ZnUserCache::GroupList> ZnUserCache::groupLists;

namespace {

uint64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

// An entry stored at second 1000 with the default lifetime of 300 is served up to second 1299 and
// is stale from 1300 on; a lifetime of 0 makes it stale at once.
bool IsStale(const ZnUserCache::UserCacheEntry& e) { return Now() >= e.expires; }

// Looks the key up, dropping a stale entry on the way.
template <class Assoc, class Key>
Assoc* FindLive(ZnDictionary<Assoc>& dict, const Key& key) {
  Assoc probe(key, nullptr);
  Assoc* hit = dict.Find(probe);
  if (hit == nullptr) return nullptr;
  if (hit->Value() == nullptr || IsStale(*hit->Value())) {
    dict.Remove(hit);
    delete hit;
    return nullptr;
  }
  return hit;
}

template <class Assoc, class Key>
void Store(ZnDictionary<Assoc>& dict, const Key& key, const ZnUserCache::UserCacheEntry& entry) {
  // FindLive also clears out a stale entry for the key, so that the fresh answer can take its
  // place.
  if (FindLive(dict, key) != nullptr) return;
  auto* copy = new ZnUserCache::UserCacheEntry(entry);
  auto* assoc = new Assoc(key, copy);
  if (!dict.Insert(assoc)) delete assoc;
}

// What the group file was when a list was read: an edit replaces or
// rewrites it.
uint64_t GroupFileStamp() {
  struct stat st{};
  if (stat("/etc/group", &st) != 0) return 0;
  uint64_t stamp = uint64_t(st.st_ino) * 0x9E3779B97F4A7C15ull;
  stamp ^= uint64_t(st.st_size) + (stamp << 6) + (stamp >> 2);
  stamp ^= uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec) + (stamp << 6) + (stamp >> 2);
  // The low bit keeps a real stamp from being 0, the value for a file that could not be examined:
  // 6 becomes 7.
  return stamp | 1;
}

// Enough for the accounts one process serves at once.
constexpr size_t kGroupLists = 16;

}  // namespace

void ZnUserCache::InitialiseCache(unsigned int mode) { cachemode = mode >= 3 ? 0 : mode; }

bool ZnUserCache::Find(const ZnUniString& name, ZnUserCache* cache, UserCacheEntry& out) {
  if (cachemode == 0 || cache == nullptr) return false;
  usernameentry* hit = FindLive(cache->byName_, name);
  if (hit == nullptr) return false;
  out = *hit->Value();
  return true;
}

bool ZnUserCache::Find(unsigned int uid, ZnUserCache* cache, UserCacheEntry& out) {
  if (cachemode == 0 || cache == nullptr) return false;
  usernumentry* hit = FindLive(cache->byNumber_, uid);
  if (hit == nullptr) return false;
  out = *hit->Value();
  return true;
}

bool ZnUserCache::CacheInsert(UserCacheEntry& entry, ZnUserCache* cache) {
  if (cachemode == 0 || cache == nullptr) return true;
  UserCacheEntry copy = entry;
  copy.encryptedPassword = ZnUniString();
  copy.expires = Now() + lifetime;
  if (copy.found == 1) {
    Store(cache->byNumber_, copy.uid, copy);
    Store(cache->byName_, copy.name, copy);
    return true;
  }
  // An empty name marks a lookup by id. An unknown name must not be filed by number: its uid is 0,
  // and id 0 would then pass for unknown.
  if (copy.name.Length() == 0) {
    Store(cache->byNumber_, copy.uid, copy);
    return true;
  }
  Store(cache->byName_, copy.name, copy);
  return true;
}

bool ZnUserCache::FindGroups(const ZnUniString& name, uint32_t limit, ZnDVector<long>& out) {
  if (cachemode == 0) return false;
  const uint64_t now = Now();
  for (auto it = groupLists.begin(); it != groupLists.end(); ++it) {
    if (it->limit != limit || !(it->name == name)) continue;
    if (now >= it->expires || it->fileStamp != GroupFileStamp()) {
      // erase invalidates the iterator, so the loop must end here. InsertGroups keeps one list per
      // name and limit, so there is no second one to look for.
      groupLists.erase(it);
      return false;
    }
    out = it->groups;
    return true;
  }
  return false;
}

void ZnUserCache::InsertGroups(const ZnUniString& name, uint32_t limit, const ZnDVector<long>& groups) {
  if (cachemode == 0) return;
  std::erase_if(groupLists, [&](const GroupList& l) { return l.limit == limit && l.name == name; });
  if (groupLists.size() >= kGroupLists)
    groupLists.erase(std::min_element(groupLists.begin(), groupLists.end(),
                                      [](const GroupList& a, const GroupList& b) { return a.expires < b.expires; }));
  groupLists.push_back(GroupList{name, limit, Now() + lifetime, GroupFileStamp(), groups});
}

void ZnUserCache::Flush(ZnUserCache* cache) {
  if (cache == nullptr) return;
  // The lists belong to no single cache object; flushing one cache empties them for the whole
  // process.
  groupLists.clear();
  cache->byName_.Flush(true);
  cache->byNumber_.Flush(true);
}
