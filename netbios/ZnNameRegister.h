#pragma once
// The server's own NetBIOS names and aliases: registration, refresh,
// release, answers and defence.

#include <cstdint>

#include "netbios/ZnName.h"
#include "netbios/ZnNameServerHandler.h"

// One of the server's names with the subnets it is registered, believed
// and pending on.
class ZnRegisteredName : public ZnName {
 public:
  ZnRegisteredName() = default;
  explicit ZnRegisteredName(const ZnName& name) : ZnName(name) {}
};

class ZnNameRegister : public ZnNameServerHandler {
 public:
  explicit ZnNameRegister(ZnNameServer* server) : ZnNameServerHandler(server) {}

  void Initialise() override;
  void ShutDown() override;
  uint32_t IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                      const ZnNetworkInterface& iface) override;
  void Dump(ZnOStream& out) override;

  void AddName(const ZnName& name, bool registerNow, bool believed, bool broadcastOnly);
  void RemoveName(const ZnName& name);
  // 1 when the name is registered on the subnet, or believed held there
  // unless ownedOnly.
  uint32_t CheckName(const ZnName& name, const ZnSubnet& subnet, bool ownedOnly);
  // 1 and the server's primary name on the subnet.
  uint32_t PrimaryName(const ZnSubnet& subnet, ZnName& name);
  void AddAlias(const ZnName& name, const ZnInetAddr& address, bool registerNow);
  void RemoveAlias(const ZnName& name, const ZnInetAddr& address);
  uint32_t CheckAlias(const ZnName& name, const ZnSubnet& subnet, ZnInetAddr& address);
};
