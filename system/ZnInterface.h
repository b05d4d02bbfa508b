#pragma once
// The host's IPv4 network interfaces with address, broadcast address,
// netmask and flags, kept in one process-wide list rebuilt on request.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnError.h"
#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"

class ZnNetworkInterface {
 public:
  ZnNetworkInterface() = default;
  ZnNetworkInterface(const ZnUniString& name, const ZnInetAddr& address, const ZnInetAddr& broadcast,
                     const ZnInetAddr& netmask, int32_t flags)
      : name_(name), address_(address), broadcast_(broadcast), netmask_(netmask), flags_(flags) {}

  const ZnUniString& Name() const { return name_; }
  const ZnInetAddr& Address() const { return address_; }
  // Both 0.0.0.0 without the broadcast flag.
  const ZnInetAddr& Broadcast() const { return broadcast_; }
  const ZnInetAddr& Netmask() const { return netmask_; }
  int32_t Flags() const { return flags_; }

  bool IsUp() const;
  bool IsBroadcastValid() const;
  bool IsLoopback() const;
  bool IsRunning() const;
  bool IsPointToPoint() const;
  // Linux has no private or unnumbered interface flag: never private, always
  // a unique address.
  bool IsPrivate() const { return false; }
  bool IsUniqueAddress() const { return true; }

 private:
  ZnUniString name_;
  ZnInetAddr address_;
  ZnInetAddr broadcast_;
  ZnInetAddr netmask_;
  int32_t flags_ = 0;
};

// Points list at the process-wide list, asking the kernel again when refresh
// is set or the list is empty; false (list null) on failure. The list belongs
// to the function and changes in place at the next refresh.
bool ZnGetNetworkInterfaces(bool refresh, ZnDList<ZnNetworkInterface>*& list);
// The last failure; empty texts while nothing has failed.
const ZnUnixError& ZnGetNetworkInterfacesError();
