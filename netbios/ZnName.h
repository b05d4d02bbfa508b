#pragma once
// NetBIOS names as the name server and the browsers carry them: a name with
// its group flag, time stamp and subnets; a workgroup; a subnet.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"

// A subnet named by an (address, netmask) pair; equal when both halves are
// equal as whole socket addresses.
struct ZnSubnet {
  ZnInetAddr address;
  ZnInetAddr netmask;

  bool operator==(const ZnSubnet& other) const { return address == other.address && netmask == other.netmask; }
};

// The time new names are stamped with. The name server points it at its
// controller's clock while it runs, so tests can run on a fake clock; without
// one it is the system clock.
using ZnNameClockFunction = ZnTimeVal (*)(const void* context);
void ZnSetNameClock(ZnNameClockFunction clock, const void* context);
ZnTimeVal ZnNameNow();

class ZnName : public ZnMachine {
 public:
  // Nothing known, type 0, unique, stamped now.
  ZnName();
  // Padded and upper-cased text with the type, no address.
  ZnName(ZnUniString text, ZnMachine::nameType type, bool isGroup);
  ZnName(const ZnMachine& machine, bool isGroup);
  ZnName(const ZnName&) = default;
  ZnName& operator=(const ZnName&) = default;
  virtual ~ZnName() = default;

  // Text and type; the subnet lists too when both names are subnet-bound.
  bool operator==(const ZnName& other) const;

  // The text without trailing blanks or type; a blank name stays 15 blanks.
  ZnUniString PrettyName() const;
  // Every unprintable character and the type as "<%02X>": 19 characters
  // for a printable name.
  ZnUniString PrettiestName() const;
  // The way back from PrettiestName; false, with nothing changed, when the
  // text gives no bytes or more than 16.
  bool FromPrettiestName(const ZnUniString& text);
  // The first subnet, or null.
  ZnSubnet* PrimarySubnet();
  const ZnSubnet* PrimarySubnet() const;

  bool group = false;
  // Reused by the handlers that keep names as a time of their own.
  ZnTimeVal created;
  ZnDList<ZnSubnet> subnets{4};
  // The configured server name a name of this server was made from.
  ZnUniString hostName;
  bool subnetBound = false;
};

// A workgroup name: group, type 0x1E, subnet-bound.
class ZnWorkgroup : public ZnName {
 public:
  ZnWorkgroup();
  explicit ZnWorkgroup(const ZnMachine& machine);
  ZnWorkgroup(const ZnWorkgroup&) = default;
  ZnWorkgroup& operator=(const ZnWorkgroup&) = default;

  // 1 when the master browser treats the workgroup as ubiquitous.
  uint32_t ubiquitous = 0;
};
