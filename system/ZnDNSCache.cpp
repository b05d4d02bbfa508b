#include "system/ZnDNSCache.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnSysEncoding.h"
#include "system/ZnSysInfo.h"

namespace {

constexpr uint32_t kNotFound = 0xFFFFFFFF;
constexpr uint32_t kExpiryInterval = 200;
const char kResolverConfiguration[] = "/etc/resolv.conf";

uint64_t MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec);
}

bool Contains(const ZnUniString& text, uint16_t c) { return text.SearchFrom(0, c) != kNotFound; }

ZnUniString FromCText(const char* text, unsigned int encoding) {
  return ZnUniString::CreateFrom(text, static_cast<unsigned int>(std::strlen(text)), encoding, 0);
}

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  return p;
}

// The domain line's value, else the last search line's, cut at the first
// separator; empty when the file gives neither.
ZnUniString ResolverDomain() {
  ZnUniString domain;
  ZnUniString search;
  FILE* file = std::fopen(kResolverConfiguration, "re");
  if (file != nullptr) {
    char line[1024];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
      const char* p = SkipBlanks(line);
      if (*p == '#') continue;
      if (std::strncmp(p, "domain", 6) == 0) {
        domain = FromCText(SkipBlanks(p + 6), ZnCodesetConverter::kUTF8);
        break;
      }
      if (std::strncmp(p, "search", 6) == 0) search = FromCText(SkipBlanks(p + 6), ZnCodesetConverter::kUTF8);
    }
    std::fclose(file);
  }
  ZnUniString value = domain.Length() != 0 ? domain : search;
  for (uint32_t i = 0; i < value.Length(); ++i) {
    uint16_t c = value.CharAt(i);
    if (c == ',' || c == ' ' || c == '\t' || c == ';' || c == ':' || c == '\r' || c == '\n') {
      value.Truncate(i);
      break;
    }
  }
  return value;
}

}  // namespace

ZnDNSCache::ZnDNSCache(unsigned int size) : byName_(4, size), byAddress_(4, size), clock_(MonotonicSeconds) {}

ZnDNSCache::~ZnDNSCache() {
  byName_.Flush(true);
  byAddress_.Flush(true);
}

void ZnDNSCache::AddCount() {
  ++count_;
  if (count_ % kExpiryInterval != 0) return;
  byAddress_.Expire();
  byName_.Expire();
}

template <class E, class K>
bool ZnDNSCache::FindFresh(ZnDictionary<E>& dictionary, const K& key, HostEntry& entry) {
  E probe(key, nullptr, 0);
  E* found = dictionary.Find(probe);
  if (found == nullptr) return false;
  if (clock_() >= found->Expires()) {
    dictionary.Remove(found);
    delete found;
    return false;
  }
  entry = *found->Value();
  return true;
}

// A "try again" is the resolver's passing trouble, so it is never kept.
template <class E, class K>
void ZnDNSCache::Keep(ZnDictionary<E>& dictionary, const K& key, const HostEntry& entry) {
  if (entry.status == kTryAgain) return;
  uint64_t lifetime = entry.status == kFound ? kAnswerSeconds : kFailureSeconds;
  E* kept = new E(key, new HostEntry(entry), clock_() + lifetime);
  if (!dictionary.Insert(kept)) delete kept;
}

int ZnDNSCache::GetHostByName(const ZnUniString& name, HostEntry& entry, ZnDNSCache* cache, bool addDot) {
  ZnUniString ascii =
      ZnUniString::CreateFrom(name.AsEncoding(ZnCodesetConverter::kUSASCII, 0), ZnCodesetConverter::kUSASCII, 0);
  ZnInetAddr dotted;
  if (dotted.FromString(ascii, false)) {
    entry.aliases.Flush();
    entry.addresses.Flush();
    entry.name = ascii;
    entry.addresses.Insert(dotted);
    return kFound;
  }

  ZnUniString key = name;
  if (addDot && (key.Length() == 0 || key.CharAt(key.Length() - 1) != '.')) key.Append('.');

  if (cache != nullptr) {
    cache->AddCount();
    if (cache->FindFresh(cache->byName_, key, entry)) return entry.status;
  }

  ZnByteBuffer bytes = key.AsEncoding(ZnCodesetConverter::kUSASCII, 0);
  const hostent* answer = gethostbyname(reinterpret_cast<const char*>(bytes.Data()));
  if (answer == nullptr) {
    int code = ZnDNS::herrortocode(h_errno);
    if (cache != nullptr) {
      entry.status = code;
      cache->Keep(cache->byName_, key, entry);
    }
    return code;
  }
  Convert(answer, entry);
  if (cache != nullptr) {
    entry.status = kFound;
    cache->Keep(cache->byName_, key, entry);
  }
  return kFound;
}

int ZnDNSCache::GetHostByAddr(const ZnInetAddr& address, HostEntry& entry, ZnDNSCache* cache) {
  if (cache != nullptr) {
    cache->AddCount();
    if (cache->FindFresh(cache->byAddress_, address, entry)) return entry.status;
  }

  const hostent* answer = gethostbyaddr(&address.SockAddr()->sin_addr, 4, AF_INET);
  if (answer == nullptr) {
    int code = ZnDNS::herrortocode(h_errno);
    if (cache != nullptr) {
      entry.status = code;
      cache->Keep(cache->byAddress_, address, entry);
    }
    return code;
  }
  Convert(answer, entry);
  if (cache != nullptr) {
    entry.status = kFound;
    cache->Keep(cache->byAddress_, address, entry);
  }
  return kFound;
}

void ZnDNSCache::Convert(const hostent* answer, HostEntry& entry) {
  entry.aliases.Flush();
  entry.addresses.Flush();
  entry.name = answer->h_name != nullptr ? FromCText(answer->h_name, ZnSysEncoding::dnsname) : ZnUniString();
  for (char** alias = answer->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    entry.aliases.Insert(FromCText(*alias, ZnSysEncoding::dnsname));
  }
  if (answer->h_addrtype != AF_INET || answer->h_length != 4) return;
  for (char** address = answer->h_addr_list; address != nullptr && *address != nullptr; ++address) {
    in_addr a;
    std::memcpy(&a, *address, 4);
    entry.addresses.Insert(ZnInetAddr(&a));
  }
}

ZnDNSCache* ZnDNS::cache_ = nullptr;
ZnUniString ZnDNS::fqHostName_;
ZnUniString ZnDNS::domain_;
bool ZnDNS::consulted_ = false;
bool ZnDNS::computing_ = false;

ZnDNSCache* ZnDNS::SetCache(ZnDNSCache* cache) {
  ZnDNSCache* previous = cache_;
  cache_ = cache;
  return previous;
}

int ZnDNS::herrortocode(int error) {
  switch (error) {
    case HOST_NOT_FOUND: return ZnDNSCache::kHostNotFound;
    case TRY_AGAIN: return ZnDNSCache::kTryAgain;
    case NO_RECOVERY: return ZnDNSCache::kNoRecovery;
    case NO_DATA: return ZnDNSCache::kNoData;
  }
  return ZnDNSCache::kNoRecovery;
}

ZnUniString ZnDNS::Canonicalise(ZnUniString name) { return name.Lowered(); }

int ZnDNS::GetAddressList(const ZnUniString& name, ZnDList<ZnInetAddr>& list, bool addDot) {
  ZnDNSCache::HostEntry entry;
  int code = ZnDNSCache::GetHostByName(name, entry, cache_, addDot);
  if (code != ZnDNSCache::kFound) return code;
  list.Flush();
  ZnDListIterator<ZnInetAddr> it(entry.addresses);
  while (it++) list.Insert(*it.Current());
  return code;
}

int ZnDNS::GetAllNames(const ZnUniString& name, ZnUniString& canonical, ZnDList<ZnUniString>& aliases, bool addDot) {
  ZnDNSCache::HostEntry entry;
  int code = ZnDNSCache::GetHostByName(name, entry, cache_, addDot);
  if (code != ZnDNSCache::kFound) return code;
  canonical = entry.name;
  aliases.Flush();
  ZnDListIterator<ZnUniString> it(entry.aliases);
  while (it++) aliases.Insert(*it.Current());
  return code;
}

int ZnDNS::GetName(const ZnInetAddr& address, ZnUniString& name) {
  ZnDNSCache::HostEntry reverse;
  int code = ZnDNSCache::GetHostByAddr(address, reverse, cache_);
  if (code != ZnDNSCache::kFound) return code;
  ZnDNSCache::HostEntry forward;
  int found = ZnDNSCache::GetHostByName(reverse.name, forward, cache_, true);
  // The hosts file never matches a name with the final dot, so a name known
  // only from there is looked up again as it came.
  bool dotted = reverse.name.Length() != 0 && reverse.name.CharAt(reverse.name.Length() - 1) == '.';
  if (found != ZnDNSCache::kFound && !dotted) found = ZnDNSCache::GetHostByName(reverse.name, forward, cache_, false);
  if (found == ZnDNSCache::kFound) {
    ZnDListIterator<ZnInetAddr> it(forward.addresses);
    while (it++) {
      if (!it.Current()->IsAddressEqual(address)) continue;
      name = reverse.name;
      return ZnDNSCache::kFound;
    }
  }
  name = address.AsString(false);
  return ZnDNSCache::kFound;
}

namespace {

// True when text is at least as long as prefix and begins with it, letter
// case ignored; prefix is already lower case.
bool BeginsWith(const ZnUniString& text, const ZnUniString& prefix) {
  if (text.Length() < prefix.Length()) return false;
  return ZnDNS::Canonicalise(text.SubString(0, prefix.Length())) == prefix;
}

}  // namespace

int ZnDNS::GetFQName(ZnUniString& name, bool addDot) {
  ZnDNSCache::HostEntry found;
  int code = ZnDNSCache::GetHostByName(name, found, cache_, addDot);
  if (code != ZnDNSCache::kFound) return code;

  if (domain_.Length() != 0 && !Contains(name, '.') && found.name == name) {
    ZnUniString qualified = name + ZnUniString(".") + domain_;
    ZnDNSCache::HostEntry second;
    if (ZnDNSCache::GetHostByName(qualified, second, cache_, false) == ZnDNSCache::kFound) {
      if (second.name == found.name && second.name.Length() < qualified.Length()) second.name = qualified;
      found = second;
    }
  }

  name = Canonicalise(name);
  if (BeginsWith(found.name, name)) {
    name = found.name;
    return code;
  }
  ZnDListIterator<ZnUniString> it(found.aliases);
  while (it++) {
    if (!BeginsWith(*it.Current(), name)) continue;
    name = *it.Current();
    return code;
  }
  if (name.Length() == 0 || !Contains(name, '.')) {
    name = found.name;
    return code;
  }

  ZnUniString unqualified = found.name;
  if (unqualified.Length() != 0 && !Contains(unqualified, '.')) {
    unqualified = unqualified + ZnUniString(".") + GetDomainName();
  }
  ZnDNSCache::HostEntry check;
  if (ZnDNSCache::GetHostByName(unqualified, check, cache_, false) == ZnDNSCache::kFound && check.name == found.name &&
      name.Length() <= unqualified.Length()) {
    name = unqualified;
  } else {
    name = found.name;
  }
  return code;
}

ZnUniString ZnDNS::GetFQHostName() {
  if (fqHostName_.Length() != 0) return fqHostName_;

  // GetDomainName, reached from inside, must not start this over.
  struct Computing {
    bool previous = computing_;
    Computing() { computing_ = true; }
    ~Computing() { computing_ = previous; }
  } computing;

  ZnUniString host = ZnSysInfoHostName();
  ZnUniString name = host;
  if (GetFQName(name, false) != ZnDNSCache::kFound) {
    fqHostName_ = host;
    return fqHostName_;
  }
  fqHostName_ = name;
  uint32_t dot = fqHostName_.SearchFrom(0, '.');
  if (dot != kNotFound) {
    domain_ = fqHostName_.SubString(dot + 1, 0xFFFFFFFF);
    return fqHostName_;
  }
  if (consulted_) return fqHostName_;
  consulted_ = true;
  ZnUniString value = ResolverDomain();
  if (value.Length() == 0) return fqHostName_;
  domain_ = value;
  fqHostName_ = ZnUniString();
  GetFQHostName();
  if (!Contains(fqHostName_, '.')) domain_ = ZnUniString();
  return fqHostName_;
}

ZnUniString ZnDNS::GetDomainName() {
  if (fqHostName_.Length() == 0 && domain_.Length() == 0 && !computing_) GetFQHostName();
  return domain_;
}
