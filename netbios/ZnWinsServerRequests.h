#pragma once
// The WINS server's answers to name queries, registrations, refreshes,
// multi-homed registrations and releases, over its database. What it needs
// of the name server (clock, sending, owner checks, subnets) comes through
// an interface, so the decisions run on a fake one in tests.

#include <cstdint>
#include <unordered_map>

#include "foundation/ZnTimeVal.h"
#include "netbios/ZnWinsEntryTable.h"
#include "system/ZnInetAddr.h"

class ZnNBTNSDatagram;
class ZnNetworkInterface;

class ZnWINSRequests {
 public:
  class Env {
   public:
    virtual ~Env() = default;
    virtual ZnTimeVal Now() const = 0;
    virtual void Send(ZnNBTNSDatagram& answer, const ZnInetAddr& to) = 0;
    // Asks the entry's main address whether it still holds the name; false
    // when the query could not be sent.
    virtual bool StartOwnerCheck(const ZnWINSEntry& entry, const ZnNBTNSDatagram& request, const ZnInetAddr& sender,
                                 uint16_t& id) = 0;
    // The address lies on the subnet of the receiving interface.
    virtual bool OnSubnet(const ZnNetworkInterface& iface, const ZnInetAddr& address) const = 0;
    // How this server holds the name itself on the receiving interface's
    // subnet; not held leaves the rest unset.
    struct Own {
      bool held = false;
      bool group = false;
      // The name register answers queries for it there, with this address
      // and node type.
      bool answered = false;
      ZnInetAddr address;
      uint32_t ont = 0;
    };
    virtual Own OwnName(const ZnName& name, const ZnNetworkInterface& iface) const = 0;
    // The expiry pass must run no later than this.
    virtual void ExpiryDue(const ZnTimeVal& when) = 0;
  };

  struct Settings {
    uint32_t refreshMinutes = 5000;
    uint32_t broadcastQueryBehaviour = 1;
    uint32_t maxEntries = 100000;
    uint32_t maxOwnerChecks = 1024;
  };

  enum RCode : uint8_t { kOK = 0, kServerError = 2, kNameError = 3, kActiveError = 6 };

  ZnWINSRequests(Env& env, ZnWINSEntryTable& table) : env_(env), table_(table) {}

  Settings settings;

  // Non-zero takes the request.
  uint32_t Incoming(const ZnNBTNSDatagram& request, const ZnInetAddr& sender, const ZnNetworkInterface& iface);
  // The end of an owner check: whether the holder answered for the name,
  // and the addresses its answer gave.
  void OwnerCheckResult(uint16_t id, bool held, const ZnDList<ZnInetAddr>& listed, const ZnNBTNSDatagram& request,
                        const ZnInetAddr& sender);

  // Adds a copy expiring then, replacing an equal entry; false (nothing
  // added) for an entry without a usable address or beyond the cap.
  bool AddName(const ZnWINSEntry& entry, const ZnTimeVal& expiry);
  uint32_t OwnerChecks() const { return static_cast<uint32_t>(checks_.size()); }
  // Set once a cap has turned something away.
  bool entryCapReached = false;
  bool checkCapReached = false;

 private:
  // self: this server's own membership of the group asked for, listed first.
  uint32_t Query(const ZnNBTNSDatagram& request, const ZnInetAddr& sender, const ZnNetworkInterface& iface,
                 const Env::Own* self);
  uint32_t Registration(const ZnNBTNSDatagram& request, const ZnInetAddr& sender);
  uint32_t MultiHomed(const ZnNBTNSDatagram& request, const ZnInetAddr& sender);
  uint32_t Release(const ZnNBTNSDatagram& request, const ZnInetAddr& sender);
  // Sends the WACK and asks the holder; without a check nothing more follows.
  void OwnerCheck(ZnWINSEntryTable::Iterator holder, const ZnNBTNSDatagram& request, const ZnInetAddr& sender);
  uint32_t TTL(uint32_t asked) const;

  Env& env_;
  ZnWINSEntryTable& table_;
  // Owner checks in flight: id to the serial of the entry they wait on.
  std::unordered_map<uint16_t, uint64_t> checks_;
};
