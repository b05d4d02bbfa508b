#pragma once
// The browsing handlers' port over the real name server: its clock and
// loop, its name register, its sockets and its configuration.

#include <functional>
#include <map>
#include <memory>

#include "browser/ZnBrowsePort.h"

class ZnName;
class ZnNameServer;
class ZnNameServerTimer;
class ZnNBTDatagram;
class ZnNetworkInterface;
struct ZnSubnet;

class ZnBrowseNameServerPort : public ZnBrowsePort {
 public:
  // onTimer runs for each timer that comes due.
  ZnBrowseNameServerPort(ZnNameServer& server, std::function<void(uint64_t)> onTimer);
  ~ZnBrowseNameServerPort() override;

  ZnTimeVal Now() const override;
  const ZnNameConfig& Config() const override;
  bool Stopping() const override;
  std::vector<ZnBrowseSubnet> Subnets() const override;
  std::vector<std::pair<ZnBrowseSubnet, ZnUniString>> InterfaceNames() const override;
  const ZnUniString& NamingDirectory() const override;
  ZnUniString HostName() const override;
  bool NamesEntries(std::vector<ZnUniString>& entries) override;
  bool IsMe(const ZnInetAddr& sender) const override;
  void ArmTimer(uint64_t timer, const ZnTimeVal& due) override;
  void CancelTimer(uint64_t timer) override;
  void AddName(const ZnBrowseNameRef& name, bool registerNow, bool believed, bool broadcastOnly) override;
  void RemoveName(const ZnBrowseNameRef& name) override;
  bool CheckName(const ZnBrowseNameRef& name, bool ownedOnly) override;
  bool RegisterPrimaryName(const ZnBrowseSubnet& subnet, ZnUniString& name) override;
  void Send(ZnBrowseSend& datagram) override;
  void SendDomainQuery(const ZnBrowseGroup& workgroup) override;

  // Conversions between the name server's records and the browsers' own.
  ZnSubnet ToSubnet(const ZnBrowseSubnet& s) const;
  static ZnBrowseSubnet FromSubnet(const ZnSubnet& s);
  ZnName ToName(const ZnBrowseNameRef& n) const;
  static ZnBrowseIncoming FromDatagram(const ZnNBTDatagram& datagram, const ZnNamingBrowsePacket& packet,
                                       const ZnInetAddr& sender, const ZnNetworkInterface& iface);

 private:
  ZnNameServer& server_;
  std::function<void(uint64_t)> onTimer_;
  std::map<uint64_t, std::unique_ptr<ZnNameServerTimer>> timers_;
};
