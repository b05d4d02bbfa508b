#pragma once
// The master browser: its lists, elections and browse-list files.

#include "netbios/ZnNameServerHandler.h"

class ZnMasterBrowser : public ZnMasterBrowserHandler {
 public:
  explicit ZnMasterBrowser(ZnNameServer* server) : ZnMasterBrowserHandler(server) {}

  void NameRegOkay(const ZnName& name) override;
  void NameRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet) override;
  uint32_t CheckName(const ZnName& name, const ZnSubnet& subnet) override;
  void FindOtherWorkgroups() override;
};
