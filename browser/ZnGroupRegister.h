#pragma once
// Workgroup membership: joining the server's workgroups and announcing it.

#include <memory>

#include "browser/ZnBrowseNameServerPort.h"
#include "browser/ZnGroupRegisterCore.h"
#include "netbios/ZnNameServerHandler.h"

class ZnUniString;

class ZnGroupRegister : public ZnGroupRegisterHandler {
 public:
  explicit ZnGroupRegister(ZnNameServer* server);
  ~ZnGroupRegister() override;

  void Initialise() override;
  void ShutDown() override;
  uint32_t IncomingDG(const ZnNBTDatagram& datagram, const ZnNamingBrowsePacket& browse, const ZnInetAddr& sender,
                      const ZnNetworkInterface& iface) override;
  void NameRegOkay(const ZnName& name) override;
  void FoundNewWorkgroup(const ZnWorkgroup& workgroup) override;
  void Dump(ZnOStream& out) override;

  uint32_t PrimaryName(const ZnWorkgroup& workgroup, ZnName& name);
  uint32_t IsStrongMember(const ZnWorkgroup& workgroup);

  ZnGroupRegisterCore& Core() { return core_; }

 private:
  ZnBrowseNameServerPort port_;
  ZnGroupRegisterCore core_;
};

// The browsers' own view of a workgroup: its name and primary subnet.
ZnBrowseGroup ZnBrowseGroupOf(const ZnName& workgroup);
