#pragma once
// The WINS server: the name-server handler that answers other hosts'
// registrations, releases and queries from its database, keeps static names
// from the profile, dumps the database to "winsdbase" and pulls partners'
// databases.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ZnUniString.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameServerHandler.h"
#include "netbios/ZnWinsEntryTable.h"
#include "netbios/ZnWinsServerRequests.h"
#include "netbios/ZnWinsServerStore.h"

class ZnWINSReplication;

class ZnWinsServer : public ZnNameServerHandler, private ZnWINSRequests::Env {
 public:
  // Seconds before the first pull of a partner unless the profile says.
  static constexpr uint32_t kFirstPullDelay = 60;

  explicit ZnWinsServer(ZnNameServer* server);
  ~ZnWinsServer() override;

  void Initialise() override;
  void ShutDown() override;
  uint32_t IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                      const ZnNetworkInterface& iface) override;
  void NameLookupResult(bool success, ZnQLNLookup& lookup) override;
  void WINSLookupResult(bool success, ZnWINSLookup& lookup) override;
  void Dump(ZnOStream& out) override;

  // Makes sure one replication pulls from the partner.
  void ReplicationAvailable(const ZnInetAddr& partner);
  // The end of one pull.
  void ReplicationResult(ZnWINSReplication& replication, bool success);
  // False for one of this host's own addresses.
  bool CheckSync(const ZnInetAddr& address) const;
  // Makes sure the expiry pass runs no later than then.
  void AddExpiry(const ZnTimeVal& when);
  // Writes "winsdbase" now.
  void WriteDump();

  bool Running() const { return running_; }
  const ZnWINSEntryTable& Database() const { return database; }
  ZnWINSEntryTable& Database() { return database; }
  const std::vector<std::unique_ptr<ZnWINSReplication>>& Replications() const { return replications; }
  const ZnUniString& DumpFile() const { return dumpFile; }

 private:
  // ZnWINSRequests::Env
  ZnTimeVal Now() const override { return ZnNameServerHandler::Now(); }
  void Send(ZnNBTNSDatagram& answer, const ZnInetAddr& to) override;
  bool StartOwnerCheck(const ZnWINSEntry& entry, const ZnNBTNSDatagram& request, const ZnInetAddr& sender,
                       uint16_t& id) override;
  bool OnSubnet(const ZnNetworkInterface& iface, const ZnInetAddr& address) const override;
  Own OwnName(const ZnName& name, const ZnNetworkInterface& iface) const override;
  void ExpiryDue(const ZnTimeVal& when) override { AddExpiry(when); }

  void LoadStatic();
  void Reload();
  void ExpiryPass();
  void DumpTick();
  void SyncTick();

  std::vector<std::unique_ptr<ZnWINSReplication>> replications;
  ZnWINSEntryTable database;
  ZnWINSRequests requests{*this, database};
  // Owner checks and discovery queries in flight.
  std::vector<std::shared_ptr<ZnWINSLookup>> lookups;
  std::vector<std::shared_ptr<ZnQLNLookup>> discoveries;
  ZnUniString dumpFile;
  ZnWINSStore::Interval dumpInterval{1, 2, 12};
  ZnName groupName;
  uint32_t firstPullDelay = kFirstPullDelay;
  bool running_ = false;
  bool partnerCapReached_ = false;
  std::unique_ptr<ZnNameServerTimer> expiryTimer_;
  std::unique_ptr<ZnNameServerTimer> dumpTimer_;
  std::unique_ptr<ZnNameServerTimer> syncTimer_;
};
