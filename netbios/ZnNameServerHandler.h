#pragma once
// The base of the name server's five handlers, the interfaces through which
// the name server reaches the browsers, and the timer and descriptor
// registrations the handlers own.

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/ZnTimeVal.h"

class ZnEventLoopBase;
class ZnInetAddr;
class ZnName;
class ZnNameConfig;
class ZnNameServer;
class ZnNamingBrowsePacket;
class ZnNBTDatagram;
class ZnNBTNSDatagram;
class ZnNBTNSManager;
class ZnNetworkInterface;
class ZnOStream;
class ZnQLNLookup;
class ZnQLNRegister;
class ZnRegisteredName;
class ZnSocket;
class ZnWINSLookup;
class ZnWorkgroup;
struct ZnSubnet;

class ZnNameServerHandler {
 public:
  explicit ZnNameServerHandler(ZnNameServer* server) : server(server) {}
  ZnNameServerHandler(const ZnNameServerHandler&) = delete;
  ZnNameServerHandler& operator=(const ZnNameServerHandler&) = delete;

  virtual void Initialise() {}
  virtual void ShutDown() {}
  // Non-zero takes the packet: no later handler sees it. The packet objects
  // are reused for the next packet; copy what is kept.
  virtual uint32_t IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender, const ZnNetworkInterface& iface);
  virtual uint32_t IncomingDG(const ZnNBTDatagram& datagram, const ZnNamingBrowsePacket& browse,
                              const ZnInetAddr& sender, const ZnNetworkInterface& iface);
  virtual void Dump(ZnOStream& out);
  virtual void NameLookupResult(bool success, ZnQLNLookup& lookup);
  virtual void WINSLookupResult(bool success, ZnWINSLookup& lookup);
  virtual void NameRegisterResult(bool success, ZnQLNRegister& registration);
  virtual ~ZnNameServerHandler() = default;

  // The loop for timers and descriptor events.
  ZnEventLoopBase& Circuit() const;
  // The name-service socket bound to any address.
  ZnSocket& Socket() const;
  ZnNameConfig& Config() const;
  ZnNBTNSManager& NBTNSManager() const;
  ZnTimeVal Now() const;
  ZnNameServer* Server() const { return server; }

 protected:
  ZnNameServer* server;
};

// Workgroup membership, as the name server tells it news.
class ZnGroupRegisterHandler : public ZnNameServerHandler {
 public:
  using ZnNameServerHandler::ZnNameServerHandler;
  // One of the server's names is registered.
  virtual void NameRegOkay(const ZnName& name) = 0;
  virtual void FoundNewWorkgroup(const ZnWorkgroup& workgroup) = 0;
};

// The master browser, as the name server and the name register reach it.
class ZnMasterBrowserHandler : public ZnNameServerHandler {
 public:
  using ZnNameServerHandler::ZnNameServerHandler;
  virtual void NameRegOkay(const ZnName& name) = 0;
  virtual void NameRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet) = 0;
  // 1 when a datagram to name on subnet is for this server.
  virtual uint32_t CheckName(const ZnName& name, const ZnSubnet& subnet) = 0;
  // Asks the other master browsers of every subnet for their workgroups.
  virtual void FindOtherWorkgroups() = 0;
};

// A one-shot timeout in the name server's loop, re-armed by its owner. It
// leaves the loop when disarmed or destroyed, so a callback never reaches a
// dead owner. The action runs only for a due timeout.
class ZnNameServerTimer {
 public:
  ZnNameServerTimer(ZnEventLoopBase& loop, std::function<void()> action);
  ZnNameServerTimer(const ZnNameServerTimer&) = delete;
  ZnNameServerTimer& operator=(const ZnNameServerTimer&) = delete;
  ~ZnNameServerTimer();

  // Replaces a timeout still armed.
  void Arm(const ZnTimeVal& due);
  void Disarm();
  bool Armed() const { return armed_; }
  const ZnTimeVal& Due() const { return due_; }

 private:
  class Callback;
  void Fired();

  ZnEventLoopBase& loop_;
  std::function<void()> action_;
  std::unique_ptr<Callback> callback_;
  ZnTimeVal due_;
  bool armed_ = false;
};

// A read registration of a descriptor in the name server's loop, removed
// when destroyed. The action runs when the descriptor is readable.
class ZnNameServerReadEvent {
 public:
  ZnNameServerReadEvent(ZnEventLoopBase& loop, int descriptor, std::function<void()> action);
  ZnNameServerReadEvent(const ZnNameServerReadEvent&) = delete;
  ZnNameServerReadEvent& operator=(const ZnNameServerReadEvent&) = delete;
  ~ZnNameServerReadEvent();

  bool Registered() const { return registered_; }

 private:
  class Callback;

  ZnEventLoopBase& loop_;
  int descriptor_;
  std::function<void()> action_;
  std::unique_ptr<Callback> callback_;
  bool registered_ = false;
};
