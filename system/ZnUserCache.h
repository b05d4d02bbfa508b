#pragma once
// The process-wide cache of password-database lookups, by user name and by
// user id; unknown users are remembered as unknown. Entries live for a
// limited time, and encrypted passwords are never kept in it.

#include <cstdint>

#include <vector>

#include "foundation/ZnDVector.h"
#include "foundation/ZnDictionary.h"
#include "foundation/ZnUniString.h"

class ZnUserCache {
 public:
  // One user in cache format.
  struct UserCacheEntry {
    ZnUniString name;
    uint32_t found = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    ZnUniString home;
    ZnUniString shell;
    ZnUniString comment;
    // Only in the entry of one lookup; the cached copies hold it empty.
    ZnUniString encryptedPassword;
    // Monotonic second after which a cached copy is stale.
    uint64_t expires = 0;
  };

  using usernameentry = ZnDIAssocOwnsMemory<ZnUniString, UserCacheEntry>;
  using usernumentry = ZnDIAssocOwnsMemory<unsigned int, UserCacheEntry>;

  // 0 no caching, 1 and 2 caching (the encrypted password is read afresh
  // every time in both).
  static uint32_t cachemode;
  // Seconds a cached entry stays valid.
  static uint32_t lifetime;

  ZnUserCache() = default;
  ZnUserCache(const ZnUserCache&) = delete;
  ZnUserCache& operator=(const ZnUserCache&) = delete;
  ~ZnUserCache() { Flush(this); }

  // Values of 3 and above give 0.
  static void InitialiseCache(unsigned int mode);
  static void SetLifetime(uint32_t seconds) { lifetime = seconds; }

  // False without caching, on a miss and for a stale entry (then dropped).
  static bool Find(const ZnUniString& name, ZnUserCache* cache, UserCacheEntry& out);
  static bool Find(unsigned int uid, ZnUserCache* cache, UserCacheEntry& out);
  // Stores copies without the password; a live key keeps its first entry.
  static bool CacheInsert(UserCacheEntry& entry, ZnUserCache* cache);
  static void Flush(ZnUserCache* cache);

  // A user's supplementary groups as the group database listed them, up to
  // `limit` (0: all), kept under the same mode and lifetime as users; a
  // group file changed since is read again at once.
  static bool FindGroups(const ZnUniString& name, uint32_t limit, ZnDVector<long>& out);
  static void InsertGroups(const ZnUniString& name, uint32_t limit, const ZnDVector<long>& groups);

  uint32_t Length() const { return byName_.Length() + byNumber_.Length(); }

 private:
  struct GroupList {
    ZnUniString name;
    uint32_t limit = 0;
    uint64_t expires = 0;
    uint64_t fileStamp = 0;
    ZnDVector<long> groups;
  };
  static std::vector<GroupList> groupLists;

  ZnDictionary<usernameentry> byName_{4, 0};
  ZnDictionary<usernumentry> byNumber_{4, 0};
};
