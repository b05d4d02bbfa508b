#pragma once
// What the browsing handlers need of the name server, in their own terms:
// the clock and timers, names held through the name register, datagrams
// sent, and what the other handlers know. The name-server handlers
// implement it over the real name server; tests over a fake clock.

#include <cstdint>
#include <vector>

#include "browser/ZnBrowseGroup.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "netbios/ZnNamingBrowsePacket.h"
#include "system/ZnInetAddr.h"

class ZnNameConfig;

// A NetBIOS name the handlers ask the name register about.
struct ZnBrowseNameRef {
  ZnUniString text;
  uint8_t type = 0;
  bool group = false;
  // The subnet it is held on (every name of these handlers has one).
  ZnBrowseSubnet subnet;
  bool subnetBound = false;
};

// One browse datagram to "\MAILSLOT\BROWSE".
struct ZnBrowseSend {
  ZnNamingBrowsePacket packet;
  ZnUniString sourceName;
  uint8_t sourceType = 0x20;
  ZnUniString destName;
  uint8_t destType = 0x1E;
  bool destGroup = true;
  // Broadcast on subnet, or sent to `to` (address and port).
  bool broadcast = true;
  ZnBrowseSubnet subnet;
  ZnInetAddr to;
  uint16_t id = 0;
  // 0x11 direct group, 0x10 direct unique.
  uint8_t messageType = 0x11;
};

// A received browse datagram.
struct ZnBrowseIncoming {
  const ZnNamingBrowsePacket* packet = nullptr;
  ZnUniString destName;
  uint8_t destType = 0;
  ZnUniString sourceName;
  uint8_t sourceType = 0;
  uint16_t id = 0;
  // Where the UDP datagram came from.
  ZnInetAddr sender;
  // The source address and port the datagram header names.
  ZnInetAddr headerSource;
  // The receiving interface's subnet.
  ZnBrowseSubnet subnet;
};

inline bool ZnBrowseOnSubnet(const ZnInetAddr& a, const ZnBrowseSubnet& s) {
  return (a.AsUint32() & s.netmask) == (s.address & s.netmask);
}

class ZnBrowsePort {
 public:
  virtual ~ZnBrowsePort() = default;

  virtual ZnTimeVal Now() const = 0;
  virtual const ZnNameConfig& Config() const = 0;
  // The name server has begun to stop.
  virtual bool Stopping() const = 0;
  // The name server's subnets, in order.
  virtual std::vector<ZnBrowseSubnet> Subnets() const = 0;
  // Each broadcast interface: its subnet and its exchange name.
  virtual std::vector<std::pair<ZnBrowseSubnet, ZnUniString>> InterfaceNames() const = 0;
  virtual const ZnUniString& NamingDirectory() const = 0;
  virtual ZnUniString HostName() const = 0;
  // The entries of the configured names list; false when it cannot be read.
  virtual bool NamesEntries(std::vector<ZnUniString>& entries) = 0;
  // The datagram came from this server's own datagram socket.
  virtual bool IsMe(const ZnInetAddr& sender) const = 0;

  // Timers by number: arming again replaces the earlier time.
  virtual void ArmTimer(uint64_t timer, const ZnTimeVal& due) = 0;
  virtual void CancelTimer(uint64_t timer) = 0;

  virtual void AddName(const ZnBrowseNameRef& name, bool registerNow, bool believed, bool broadcastOnly) = 0;
  virtual void RemoveName(const ZnBrowseNameRef& name) = 0;
  virtual bool CheckName(const ZnBrowseNameRef& name, bool ownedOnly) = 0;
  // The name register's primary name on the subnet.
  virtual bool RegisterPrimaryName(const ZnBrowseSubnet& subnet, ZnUniString& name) = 0;

  virtual void Send(ZnBrowseSend& datagram) = 0;
  // A broadcast name query for the workgroup's <1C> name.
  virtual void SendDomainQuery(const ZnBrowseGroup& workgroup) = 0;
};
