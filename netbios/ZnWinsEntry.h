#pragma once
// One record of the WINS database: a name with its owner's addresses, where
// the registration came from and when it expires (the name's `created`).

#include <cstdint>

#include "foundation/ZnDList.h"
#include "netbios/ZnName.h"
#include "system/ZnInetAddr.h"

class ZnWINSEntryDump;

class ZnWINSEntry : public ZnName {
 public:
  explicit ZnWINSEntry(const ZnName& name);
  ZnWINSEntry(const ZnName& name, const ZnInetAddr& address, const ZnInetAddr& source, unsigned int nodetype,
              bool broadcast);
  ZnWINSEntry(const ZnName& name, const ZnDList<ZnInetAddr>& list, const ZnInetAddr& source, unsigned int nodetype,
              bool broadcast);
  ZnWINSEntry(const ZnWINSEntry&) = default;
  ZnWINSEntry& operator=(const ZnWINSEntry&) = default;

  // Same name; for a group, the smaller address set lies inside the other.
  // The left side is the database's entry.
  bool operator==(const ZnWINSEntry& other) const;

  // The main address, or null.
  ZnInetAddr* Addr();
  const ZnInetAddr* Addr() const;
  // Makes the address the only one.
  void Addr(const ZnInetAddr& address);
  bool HasAddress(const ZnInetAddr& address) const;

  // Configured: neither a registering host nor a partner.
  bool IsStatic() const { return source.AsUint32() == 0 && syncsource.AsUint32() == 0; }

  bool AsZnWINSEntryDump(ZnWINSEntryDump& dump) const;
  // False, with nothing changed, for an invalid record.
  bool FromZnWINSEntryDump(const ZnWINSEntryDump& dump);

  uint32_t nodetype = 0;
  ZnDList<ZnInetAddr> addresses{2};
  bool broadcast = false;
  ZnInetAddr source;
  ZnInetAddr syncsource;
  // Owner checks waiting on this entry, by transaction id.
  ZnDList<unsigned int> pending{2};
};
