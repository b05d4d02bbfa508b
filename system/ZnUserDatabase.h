#pragma once
// Read access to the host's password, shadow and group databases, with
// iterators over users (through the user cache) and groups. Names are
// exchanged with the host in ZnSysEncoding::userdb.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"
#include "system/ZnUserCache.h"

class ZnUserDatabaseIterator;
class ZnGroupDatabaseIterator;

class ZnUserGroupDatabase {
 public:
  // A view of an iterator's current user; valid while the iterator stays.
  class UserEntry {
   public:
    explicit UserEntry(const ZnUserDatabaseIterator& it) : it_(it) {}
    ZnUniString Name() const;
    uint32_t UserNumber() const;
    uint32_t GroupNumber() const;
    ZnUniString HomeDirectory() const;
    ZnUniString Shell() const;
    ZnUniString Comment() const;
    // Read from the shadow database at every call while the cache is on.
    ZnUniString EncryptedPassword() const;

   private:
    const ZnUserDatabaseIterator& it_;
  };

  // A view of a group iterator's current group.
  class GroupEntry {
   public:
    explicit GroupEntry(const ZnGroupDatabaseIterator& it) : it_(it) {}
    ZnUniString Name() const;
    uint32_t GroupNumber() const;
    // The non-empty member names, in the record's order.
    ZnDList<ZnUniString> Members() const;

   private:
    const ZnGroupDatabaseIterator& it_;
  };

  static bool InitialiseSecurity() { return true; }
  // The shadow password of name; "x" when there is none or it is empty.
  static ZnUniString GetEncryptedPassword(const ZnUniString& name, const ZnUniString& fallback);
  static void CleanupPasswords();
  // Makes the C library load the host's account sources (its name-service
  // modules) now, so that the processes forked from this one share them
  // instead of each loading and binding its own copy at its first lookup.
  static void LoadSources();
};

class ZnUserDatabaseIterator {
 public:
  ZnUserDatabaseIterator() = default;
  ZnUserDatabaseIterator(const ZnUserDatabaseIterator&) = delete;
  ZnUserDatabaseIterator& operator=(const ZnUserDatabaseIterator&) = delete;

  // By name or id, through the cache; true when the account exists.
  bool Find(const ZnUniString& name);
  bool Find(unsigned int uid);
  // A text of digits only is a user id, anything else a name.
  bool FindNameOrNumber(const ZnUniString& text);
  // The next record of the password database; the cache is not used.
  bool operator++(int);
  void Reset();
  ZnUserGroupDatabase::UserEntry Current() const { return ZnUserGroupDatabase::UserEntry(*this); }

  static void FlushUserCache() { ZnUserCache::Flush(&usercache); }

  static ZnUserCache usercache;

 private:
  friend class ZnUserGroupDatabase::UserEntry;

  // Fills the current entry from the record just read (or its absence).
  void ConvertToCacheFormat(const struct passwd* record);

  ZnUserCache::UserCacheEntry current_;
  bool rewind_ = true;
};

class ZnGroupDatabaseIterator {
 public:
  ZnGroupDatabaseIterator() = default;
  ZnGroupDatabaseIterator(const ZnGroupDatabaseIterator&) = delete;
  ZnGroupDatabaseIterator& operator=(const ZnGroupDatabaseIterator&) = delete;

  bool Find(unsigned int gid);
  bool Find(const ZnUniString& name);
  bool operator++(int);
  void Reset();
  ZnUserGroupDatabase::GroupEntry Current() const { return ZnUserGroupDatabase::GroupEntry(*this); }

 private:
  friend class ZnUserGroupDatabase::GroupEntry;

  // Copies the record out of the C library's static storage.
  bool Take(const struct group* record);

  ZnUniString name_;
  uint32_t gid_ = 0;
  ZnDList<ZnUniString> members_{10};
  bool rewind_ = true;
};
