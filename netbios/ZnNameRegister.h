#pragma once
// The server's own NetBIOS names and aliases: registration, refresh,
// release, answers and defence.

#include <cstdint>
#include <memory>

#include "foundation/ZnDList.h"
#include "foundation/ZnTimeVal.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameServerHandler.h"
#include "system/ZnInetAddr.h"

class ZnNBTNSDatagram;

// One of the server's names with the subnets it is registered, believed
// and pending on; each list is a subset of subnets.
class ZnRegisteredName : public ZnName {
 public:
  ZnRegisteredName() = default;
  explicit ZnRegisteredName(const ZnName& name) : ZnName(name) {}
  ZnRegisteredName(const ZnRegisteredName&) = default;
  ZnRegisteredName& operator=(const ZnRegisteredName&) = default;
  ~ZnRegisteredName() override = default;

  // The id of the current run's requests; responses must carry it.
  uint16_t transactionId = 0;
  uint32_t broadcastOnly = 0;
  // When a WINS server's wait-for-acknowledgement runs out; (0, 0) for none.
  ZnTimeVal wackDeadline;
  ZnDList<ZnSubnet> registeredSubnets{2};
  ZnDList<ZnSubnet> believedSubnets{2};
  ZnDList<ZnSubnet> pendingSubnets{2};
};

class ZnNameRegister : public ZnNameServerHandler {
 public:
  struct Alias {
    ZnName name;
    ZnInetAddr address;
    bool operator==(const Alias& other) const { return name == other.name && address == other.address; }
  };
  // The state of one registration run.
  struct NameRegistrationBroadcast_CallbackStruct {
    uint32_t attempt = 1;
    uint32_t demand = 0;
    uint32_t winsPasses = 0;
  };

  explicit ZnNameRegister(ZnNameServer* server);
  // Disarms its timers.
  ~ZnNameRegister() override;

  void Initialise() override;
  void ShutDown() override;
  uint32_t IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                      const ZnNetworkInterface& iface) override;
  void Dump(ZnOStream& out) override;

  void AddName(const ZnName& name, bool registerNow, bool believed, bool broadcastOnly);
  // Releases the name on the subnets of name where it is registered,
  // believed or pending, and forgets it on all of them.
  void RemoveName(const ZnName& name);
  // 1 when the name is registered on the subnet, or believed held there
  // unless ownedOnly.
  uint32_t CheckName(const ZnName& name, const ZnSubnet& subnet, bool ownedOnly);
  // 1 and the server's primary name on the subnet.
  uint32_t PrimaryName(const ZnSubnet& subnet, ZnName& name);
  void AddAlias(const ZnName& name, const ZnInetAddr& address, bool registerNow);
  void RemoveAlias(const ZnName& name, const ZnInetAddr& address);
  uint32_t CheckAlias(const ZnName& name, const ZnSubnet& subnet, ZnInetAddr& address);

  // The timers: refresh, one pass of the run, the WACK timer.
  void NameRegistration_Callback();
  void NameRegistrationBroadcast_Callback(bool firstPass);
  void NameRegistrationWACK_Callback(bool fired);
  uint32_t Incoming_Response(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender, const ZnNetworkInterface& iface);
  uint32_t Incoming_Request(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender, const ZnNetworkInterface& iface);
  void RespondToQuery(const ZnName& name, const ZnInetAddr& sender, const ZnNBTNSDatagram& request,
                      const ZnNetworkInterface& iface);
  void RespondToClash(const ZnName& name, const ZnInetAddr& sender, const ZnNBTNSDatagram& request,
                      const ZnNetworkInterface& iface);
  void RespondToNodeStatus(const ZnName& name, const ZnInetAddr& sender, const ZnNBTNSDatagram& request,
                           const ZnNetworkInterface& iface);

  ZnRegisteredName* FindName(const ZnName& name);
  bool RunActive() const { return registrationState != 0; }

  ZnDList<ZnRegisteredName> names{10};
  ZnDList<Alias> aliases{10};
  // 0 idle, 1 a run is active, 2 another run was asked for meanwhile.
  uint32_t registrationState = 0;
  // When the WACK timer is due; (0, 0) when it is not armed.
  ZnTimeVal wackTimer;
  NameRegistrationBroadcast_CallbackStruct run;

 protected:
  // Where packets and news leave the register; a test catches them here.
  virtual void SendTo(ZnNBTNSDatagram& packet, const ZnInetAddr& to);
  virtual void SendOn(ZnNBTNSDatagram& packet, const ZnSubnet& subnet);
  virtual void TellRegOkay(const ZnName& name);
  virtual void TellRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet);
  virtual void TellFindOtherWorkgroups();
  // The pseudo server name of a workgroup on a subnet.
  virtual ZnUniString MangledName(const ZnWorkgroup& workgroup);

  // Reads the configured names and aliases, as Initialise does, without
  // starting a run.
  void LoadConfiguredNames();

 private:
  bool WinsClient() const;
  const ZnDList<ZnInetAddr>& WinsServers() const;
  // The server's address on the subnet.
  ZnInetAddr AddressOn(const ZnSubnet& subnet) const;
  void StartRun(uint32_t winsPasses);
  void RequestRun();
  void EndRun();
  void ArmRunTimer();
  void SendRegistration(ZnRegisteredName& entry, const ZnSubnet& subnet, bool refresh);
  void SendMultiHomed(ZnRegisteredName& entry);
  bool FromWinsServer(const ZnInetAddr& sender);
  ZnInetAddr RegisteredAddress(const ZnName& name, const ZnSubnet& subnet);
  void ArmWackTimer();

  std::unique_ptr<ZnNameServerTimer> refreshTimer_;
  std::unique_ptr<ZnNameServerTimer> runTimer_;
  std::unique_ptr<ZnNameServerTimer> wackTimer_;
  std::unique_ptr<ZnNBTNSDatagram> queryAnswer_;
};
