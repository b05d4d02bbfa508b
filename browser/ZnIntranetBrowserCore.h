#pragma once
// The intranet browser's rules: which partners it pulls from, the remote
// workgroups it announces or stands in for on each local subnet, and the
// broadcast names of imported servers it answers. Everything outside goes
// through a ZnBrowsePort and a ZnIntranetPort.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "browser/ZnBrowseGroup.h"
#include "browser/ZnBrowsePort.h"
#include "browser/ZnGroupReplicate.h"

class ZnMasterBrowserCore;
class ZnNBTNSDatagram;
class ZnOStream;

// What the intranet browser needs beyond the browsing handlers' port.
class ZnIntranetPort {
 public:
  virtual ~ZnIntranetPort() = default;
  // Each broadcast interface, in order: its own address and its subnet.
  virtual std::vector<std::pair<ZnInetAddr, ZnBrowseSubnet>> Interfaces() const = 0;
  virtual std::unique_ptr<ZnGroupReplicate> MakeReplicator(const ZnMachine& exchangeName,
                                                           const ZnInetAddr& interfaceAddress, uint32_t firstDelay,
                                                           uint32_t period, ZnGroupReplicate::Done done) = 0;
  // A broadcast query for workgroup<1D> to the broadcast address; its
  // outcome comes back through ZnIntranetBrowserCore::MasterLookupResult
  // with the same replicator.
  virtual void LookupMaster(const ZnUniString& workgroup, const ZnInetAddr& broadcast, uint32_t seconds,
                            ZnGroupReplicate* replicator) = 0;
  // A name-service answer by unicast.
  virtual void Answer(ZnNBTNSDatagram& answer, const ZnInetAddr& to) = 0;
};

class ZnIntranetBrowserCore {
 public:
  struct Settings {
    bool run = false;
    uint32_t firstDelay = ZnGroupReplicate::kFirstDelay;
    uint32_t period = ZnGroupReplicate::kPeriod;
  };
  // The re-check after a forced stand-down: this plus its serial number.
  static constexpr uint64_t kRecheckTimers = 0x1000;
  static constexpr uint32_t kLookupSeconds = 5;
  static constexpr uint32_t kRecheckLookupSeconds = 10;
  static constexpr uint32_t kRecheckDelay = 5;

  ZnIntranetBrowserCore(ZnBrowsePort& port, ZnIntranetPort& intranet, ZnMasterBrowserCore* master);
  // Deletes the replicators (each removes its timer and closes its
  // connection) and cancels the re-checks.
  ~ZnIntranetBrowserCore();
  ZnIntranetBrowserCore(const ZnIntranetBrowserCore&) = delete;
  ZnIntranetBrowserCore& operator=(const ZnIntranetBrowserCore&) = delete;

  void SetMaster(ZnMasterBrowserCore* master) { master_ = master; }
  void Initialise(const Settings& settings);
  void OnTimer(uint64_t timer);

  void ReplicationResult(ZnGroupReplicate& replicator, bool ok);
  void MasterLookupResult(bool ok, const ZnUniString& workgroup, ZnGroupReplicate* replicator);
  // 1 when every qualifying replicator announced; 0 when one could not.
  int AnnounceMembers(const ZnBrowseGroup& w, ZnGroupReplicate* replicator);
  void SendWorkgroupAnnouncement(const ZnBrowseGroup& w, uint32_t minutes);
  void UpdateSpoofs();
  void StandDown(const ZnBrowseGroup& w, bool force);

  // 1 when taken.
  int IncomingDG(const ZnBrowseIncoming& in);
  int IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender, const ZnBrowseSubnet& subnet);
  // The report's "Internet Workgroup Status" section.
  void Dump(ZnOStream& out) const;

  const std::vector<std::unique_ptr<ZnGroupReplicate>>& Replicators() const { return replicators_; }
  bool Known(const ZnGroupReplicate* replicator) const;
  ZnUniString PseudoName(const ZnBrowseGroup& w) const;

  // The workgroups stood in for, each on one local subnet.
  ZnBrowseGroupList spoofs{"imported workgroups stood in for"};
  uint8_t announceCount = 0;

 private:
  bool Provides(const ZnGroupReplicate& r, const ZnBrowseGroup& w) const;
  ZnBrowseSubnet SubnetOf(const ZnGroupReplicate& r) const;
  void AddReplicator(const ZnInetAddr& candidate, const Settings& settings);

  void IncomingAnnReq(const ZnBrowseIncoming& in, const ZnBrowseGroup& w);
  int IncomingBackupReq(const ZnBrowseIncoming& in, const ZnBrowseGroup& w);

  ZnBrowsePort& port_;
  ZnIntranetPort& intranet_;
  ZnMasterBrowserCore* master_;
  std::vector<std::unique_ptr<ZnGroupReplicate>> replicators_;
  std::map<uint64_t, ZnBrowseGroup> rechecks_;
  uint64_t nextRecheck_ = 0;
};
