#pragma once
// The intranet browser: imports the workgroups of remote subnets from
// partner servers and makes them visible on this server's subnets.

#include <memory>
#include <vector>

#include "browser/ZnBrowseNameServerPort.h"
#include "browser/ZnIntranetBrowserCore.h"
#include "netbios/ZnNameLookupData.h"
#include "netbios/ZnNameServerHandler.h"

class ZnIntranetBrowser : public ZnNameServerHandler, private ZnIntranetPort {
 public:
  // Lookups of masters the browser waits for at once, at most.
  static constexpr size_t kMaxLookups = 1024;

  explicit ZnIntranetBrowser(ZnNameServer* server);
  ~ZnIntranetBrowser() override;

  void Initialise() override;
  uint32_t IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                      const ZnNetworkInterface& iface) override;
  uint32_t IncomingDG(const ZnNBTDatagram& datagram, const ZnNamingBrowsePacket& browse, const ZnInetAddr& sender,
                      const ZnNetworkInterface& iface) override;
  void NameLookupResult(bool success, ZnQLNLookup& lookup) override;
  void Dump(ZnOStream& out) override;

  ZnIntranetBrowserCore& Core() { return core_; }

 private:
  using MasterLookup = ZnQLNLookupWithData<ZnGroupReplicate*>;

  std::vector<std::pair<ZnInetAddr, ZnBrowseSubnet>> Interfaces() const override;
  std::unique_ptr<ZnGroupReplicate> MakeReplicator(const ZnMachine& exchangeName, const ZnInetAddr& interfaceAddress,
                                                   uint32_t firstDelay, uint32_t period,
                                                   ZnGroupReplicate::Done done) override;
  void LookupMaster(const ZnUniString& workgroup, const ZnInetAddr& broadcast, uint32_t seconds,
                    ZnGroupReplicate* replicator) override;
  void Answer(ZnNBTNSDatagram& answer, const ZnInetAddr& to) override;

  ZnBrowseNameServerPort port_;
  ZnIntranetBrowserCore core_;
  // Destroyed first: no answer reaches the browser once it is going.
  std::vector<std::unique_ptr<MasterLookup>> lookups_;
};
