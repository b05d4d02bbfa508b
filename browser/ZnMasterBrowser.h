/*
 * Declares the handler through which the name server reaches the master browser's rules, which are
 * kept in a core that knows the server just through a port.
 */
#pragma once
// The master browser: its lists, elections and browse-list files.

#include "browser/ZnBrowseNameServerPort.h"
#include "browser/ZnMasterBrowserCore.h"
#include "netbios/ZnNameServerHandler.h"

class ZnMasterBrowser : public ZnMasterBrowserHandler {
 public:
  explicit ZnMasterBrowser(ZnNameServer* server);
  ~ZnMasterBrowser() override;

  void Initialise() override;
  void ShutDown() override;
  uint32_t IncomingDG(const ZnNBTDatagram& datagram, const ZnNamingBrowsePacket& browse, const ZnInetAddr& sender,
                      const ZnNetworkInterface& iface) override;
  void NameRegOkay(const ZnName& name) override;
  void NameRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet) override;
  uint32_t CheckName(const ZnName& name, const ZnSubnet& subnet) override;
  void FindOtherWorkgroups() override;
  void Dump(ZnOStream& out) override;

  uint32_t CheckMaster(const ZnWorkgroup& workgroup);
  ZnUniString MangleWorkgroupName(const ZnWorkgroup& workgroup);
  void ForceElection(const ZnWorkgroup& workgroup);

  ZnMasterBrowserCore& Core() { return core_; }

 private:
  // Must stay declared before core_: the core's constructor already asks the port for the time,
  // and its destructor cancels timers on it.
  ZnBrowseNameServerPort port_;
  ZnMasterBrowserCore core_;
};
