#pragma once
// Host-name resolution: forward and reverse lookups through the platform
// resolver with an optional cache of recent answers (ZnDNSCache), and the
// host's fully qualified name and DNS domain (ZnDNS).

#include <cstdint>
#include <netdb.h>

#include "foundation/ZnDList.h"
#include "foundation/ZnDictionary.h"
#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"

class ZnDNSCache {
 public:
  // Result codes: 0 found, then the resolver's h_errno values.
  enum : int {
    kFound = 0,
    kHostNotFound = 1,
    kTryAgain = 2,
    kNoRecovery = 3,
    kNoData = 4,
  };

  // How long an answer may be served from the cache.
  static constexpr uint64_t kAnswerSeconds = 300;
  static constexpr uint64_t kFailureSeconds = 30;

  // A monotonic clock in seconds; replaceable so that ageing can be tested.
  using Clock = uint64_t (*)();

  class HostEntry {
   public:
    HostEntry() = default;
    HostEntry(const HostEntry&) = default;
    HostEntry& operator=(const HostEntry&) = default;
    ~HostEntry() = default;

    int status = 0;
    ZnUniString name;
    ZnDList<ZnUniString> aliases{5};
    ZnDList<ZnInetAddr> addresses{5};
  };

  // Keyed by the name as looked up (trailing dot included).
  class nameentry : public ZnDIAssocOwnsMemory<ZnUniString, HostEntry> {
   public:
    nameentry(const ZnUniString& key, HostEntry* entry, uint64_t expires)
        : ZnDIAssocOwnsMemory<ZnUniString, HostEntry>(key, entry), expires_(expires) {}
    uint64_t Expires() const { return expires_; }

   private:
    uint64_t expires_;
  };

  // Keyed by the whole socket address, port included.
  class addrentry : public ZnDIAssocOwnsMemory<ZnInetAddr, HostEntry> {
   public:
    addrentry(const ZnInetAddr& key, HostEntry* entry, uint64_t expires)
        : ZnDIAssocOwnsMemory<ZnInetAddr, HostEntry>(key, entry), expires_(expires) {}
    uint64_t Expires() const { return expires_; }
    uint32_t HashValue() const { return Key().AsUint32(); }

   private:
    uint64_t expires_;
  };

  explicit ZnDNSCache(unsigned int size);
  ZnDNSCache(const ZnDNSCache&) = delete;
  ZnDNSCache& operator=(const ZnDNSCache&) = delete;
  ~ZnDNSCache();

  // A dotted address answers itself without cache or resolver. With
  // addDot a final "." is appended unless present.
  static int GetHostByName(const ZnUniString& name, HostEntry& entry, ZnDNSCache* cache, bool addDot);
  static int GetHostByAddr(const ZnInetAddr& address, HostEntry& entry, ZnDNSCache* cache);

  // Counts a lookup; every 200th trims both dictionaries to the cache size.
  void AddCount();
  static void Convert(const hostent* answer, HostEntry& entry);

  void SetClock(Clock clock) { clock_ = clock; }
  uint32_t NameCount() const { return byName_.Length(); }
  uint32_t AddressCount() const { return byAddress_.Length(); }

 private:
  template <class E, class K>
  bool FindFresh(ZnDictionary<E>& dictionary, const K& key, HostEntry& entry);
  template <class E, class K>
  void Keep(ZnDictionary<E>& dictionary, const K& key, const HostEntry& entry);

  ZnDictionary<nameentry> byName_;
  ZnDictionary<addrentry> byAddress_;
  uint32_t count_ = 0;
  Clock clock_;
};

inline bool CanItemBeExpired(const ZnDNSCache::nameentry&) { return true; }
inline bool CanItemBeExpired(const ZnDNSCache::addrentry&) { return true; }

// The system's host-name services; process-wide state, single-threaded.
class ZnDNS {
 public:
  // Every ZnDNS lookup goes through this cache; gives the previous one.
  static ZnDNSCache* SetCache(ZnDNSCache* cache);

  static int GetAddressList(const ZnUniString& name, ZnDList<ZnInetAddr>& list, bool addDot);
  static int GetAllNames(const ZnUniString& name, ZnUniString& canonical, ZnDList<ZnUniString>& aliases, bool addDot);
  // The reverse name when a forward lookup of it gives the address back,
  // otherwise the dotted address; the name is unchanged when the reverse
  // lookup fails.
  static int GetName(const ZnInetAddr& address, ZnUniString& name);
  static int GetFQName(ZnUniString& name, bool addDot);
  static ZnUniString GetFQHostName();
  static ZnUniString GetDomainName();
  static ZnUniString Canonicalise(ZnUniString name);
  static int herrortocode(int error);

 private:
  static ZnDNSCache* cache_;
  static ZnUniString fqHostName_;
  static ZnUniString domain_;
  static bool consulted_;
  static bool computing_;
};
