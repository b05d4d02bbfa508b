/*
 * Decides what to do with a connection by trying the access entries in list order, so an earlier
 * entry overrides a later one. Each address is wrapped in a Side that lives for one decision and
 * is tested against one pattern per entry. Address patterns need no name lookup; the first name
 * pattern triggers one, and its result serves the remaining entries.
 */
#include "system/ZnIPAccess.h"

#include "foundation/ZnWildcard.h"
#include "system/ZnDNSCache.h"

namespace {

bool IsAddressPattern(const ZnUniString& pattern) {
  for (uint32_t i = 0; i < pattern.Length(); ++i) {
    uint16_t c = pattern.CharAt(i);
    // An empty pattern never gets here and so counts as an address pattern.
    if ((c < '0' || c > '9') && c != '.' && c != '?' && c != '*') return false;
  }
  return true;
}

// One side of a connection: its dotted text, and its host name once a name
// pattern asked for it.
class Side {
 public:
  explicit Side(const ZnInetAddr& address) : address_(address), dotted_(address.AsString(false)) {}

  bool Matches(const ZnUniString& pattern) {
    static const ZnUniString kNoToken;
    if (IsAddressPattern(pattern)) return ZnWildcardMatch(pattern, dotted_, true, 0, '?', '*', kNoToken, 0, 0);
    if (!named_) {
      // Set before the lookup, so GetName runs at most once per Side whatever its outcome.
      named_ = true;
      name_ = dotted_;
      ZnDNS::GetName(address_, name_);
    }
    return ZnWildcardMatch(pattern, name_, false, 0, '?', '*', kNoToken, 0, 0);
  }

 private:
  // Held by reference: the address must outlive the Side.
  const ZnInetAddr& address_;
  ZnUniString dotted_;
  ZnUniString name_;
  bool named_ = false;
};

}  // namespace

bool ZnIPAccessAction(const ZnInetAddr& first, const ZnInetAddr& second, ZnDList<ZnUniString>& accesses,
                      ZnUniString& action) {
  Side one(first);
  Side two(second);
  ZnDListIterator<ZnUniString> it(accesses);
  while (it++) {
    ZnDList<ZnUniString> fields(5);
    Split(*it.Current(), fields, ':');
    // An entry with two or four fields is skipped and the search goes on.
    if (fields.Length() != 3) continue;
    if (!one.Matches(*Member(0, fields))) continue;
    if (!two.Matches(*Member(1, fields))) continue;
    action = *Member(2, fields);
    return true;
  }
  return false;
}

bool ZnIsIPAccessAllowed(const ZnInetAddr& local, const ZnInetAddr& remote, ZnDList<ZnUniString>& accesses) {
  ZnUniString action;
  if (!ZnIPAccessAction(local, remote, accesses, action)) return false;
  return action == ZnUniString("1");
}
