#pragma once
// Workgroup membership: joining the server's workgroups and announcing it.

#include "netbios/ZnNameServerHandler.h"

class ZnGroupRegister : public ZnGroupRegisterHandler {
 public:
  explicit ZnGroupRegister(ZnNameServer* server) : ZnGroupRegisterHandler(server) {}

  void NameRegOkay(const ZnName& name) override;
  void FoundNewWorkgroup(const ZnWorkgroup& workgroup) override;
};
