#pragma once
// The intranet browser's pull of one partner's browse lists: its workgroups,
// then the servers of each with their addresses, kept until the next pull.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/ZnDList.h"
#include "netbios/ZnReplication.h"
#include "smbclient/ZnSMBCObjects.h"
#include "system/ZnInetAddr.h"

class ZnGroupReplicate : public ZnReplication {
 public:
  using Servers = ZnDList<ZnSMBCServerObject>;
  // Told the outcome when a pull ends, with the replicator idle again.
  using Done = std::function<void(ZnGroupReplicate&, bool)>;

  static constexpr uint32_t kFirstDelay = 60;
  static constexpr uint32_t kPeriod = 1200;
  // What one partner can make this server stand in for and answer for.
  static constexpr uint32_t kMaxWorkgroups = 64;
  static constexpr uint32_t kMaxServers = 2048;
  static constexpr uint16_t kLargestBuffer = 65535;

  // exchangeName is the partner's name of type 0x41 with its address on
  // port 139; interfaceAddress the broadcast address this replicator serves.
  ZnGroupReplicate(ZnEventLoopBase* loop, const ZnMachine& exchangeName, const ZnInetAddr& interfaceAddress,
                   uint32_t firstDelay, uint32_t periodSeconds, Done done);
  ~ZnGroupReplicate() override;

  Result Replicate(Result result, bool opened) override;
  ZnTimeVal Period() override { return ZnTimeVal(period_, 0); }

  const ZnMachine& ExchangeName() const { return Partner(); }
  const ZnInetAddr& InterfaceAddress() const { return interfaceAddress_; }
  const ZnTimeVal& LastPull() const { return lastPull_; }
  // The workgroups of the last pull; null before the first one started.
  const Servers* ListOfWorkgroups() const;
  // The servers of a workgroup (any case); false, out untouched, when none.
  bool ListOfServers(const ZnUniString& workgroup, Servers& out) const;
  // Whether the copy still counts as current.
  bool ReplicationOkay() const;
  // Whether this replicator provides the workgroup on the subnet whose
  // broadcast address is given.
  bool Replicating(const ZnUniString& workgroup, const ZnInetAddr& subnetAddress) const;
  // The address of an imported server of exactly that name.
  bool Replicating(const ZnUniString& server, ZnInetAddr& address) const;
  bool Sleeping() const { return step_ == 0; }

 protected:
  // The enumeration call; a test stands in for a partner by replacing it.
  // A bufferSize of 0 is the client's usual one.
  virtual Result ListServersCall(const ZnUniString& domain, Servers& into, uint32_t typeMask, uint16_t bufferSize);

 private:
  struct Group {
    ZnUniString key;
    std::unique_ptr<Servers> servers;
  };

  Result Ask(const ZnUniString& domain, Servers& into, uint32_t typeMask);
  Result Fail();
  Result Complete();
  Result AskNext();
  bool Current() const;
  void LogCap(const char* what, const ZnUniString& dropped);

  ZnInetAddr interfaceAddress_;
  ZnTimeVal lastPull_;
  uint32_t period_;
  Done done_;
  // The "*" list: present once a pull has started.
  std::unique_ptr<Servers> workgroups_;
  std::vector<Group> groups_;
  uint32_t step_ = 0;
  // The call under way, for the one request with the largest buffer.
  ZnUniString askedDomain_;
  Servers* askedList_ = nullptr;
  uint32_t askedMask_ = 0;
  bool askedLargest_ = false;
  bool capLogged_ = false;
};
