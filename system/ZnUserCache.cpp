#include "system/ZnUserCache.h"

#include <ctime>

uint32_t ZnUserCache::cachemode = 0;
uint32_t ZnUserCache::lifetime = 300;

namespace {

uint64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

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
  if (FindLive(dict, key) != nullptr) return;
  auto* copy = new ZnUserCache::UserCacheEntry(entry);
  auto* assoc = new Assoc(key, copy);
  if (!dict.Insert(assoc)) delete assoc;
}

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
  if (copy.name.Length() == 0) {
    Store(cache->byNumber_, copy.uid, copy);
    return true;
  }
  Store(cache->byName_, copy.name, copy);
  return true;
}

void ZnUserCache::Flush(ZnUserCache* cache) {
  if (cache == nullptr) return;
  cache->byName_.Flush(true);
  cache->byNumber_.Flush(true);
}
