/*
 * Holds the browser's state in public lists and takes its work from outside calls: datagrams come
 * in through IncomingDG, expired timers through OnTimer, and name results through the two NameReg
 * methods. The lists are the shared state: CheckMaster answers straight from masterWorkgroups, and
 * Dump reads the same lists for the report. Timer ids and election serials share one number space,
 * so several elections can each have a timer of their own. The port is fixed at construction,
 * while the group register can be exchanged later through SetGroups.
 */
#pragma once
// The master browser's state and rules: members and other workgroups heard
// on each subnet, the elections, mastership, the announcements it makes as
// master and the browse-list files it writes. Everything outside it goes
// through a ZnBrowsePort.

#include <cstdint>
#include <map>
#include <vector>

#include "browser/ZnBrowseFiles.h"
#include "browser/ZnBrowseGroup.h"
#include "browser/ZnBrowseIndex.h"
#include "browser/ZnBrowsePort.h"
#include "browser/ZnElection.h"

// Only pointers and references to these two types appear here, so declarations are enough; code
// that calls through them must include their full headers.
class ZnGroupRegisterCore;
class ZnOStream;

class ZnMasterBrowserCore {
 public:
  // Fixed ids must stay below kElectionTimers, because everything from 0x100 up belongs to
  // elections. Serial 0 gives 0x100 and serial 5 gives 0x105, so a new fixed id of 0x105 would
  // clash with the latter.
  enum Timer : uint64_t {
    kReannounceTimer = 1,
    kExpiryTimer = 2,
    kBadElectionTimer = 3,
    kFileDumpTimer = 4,
    // Election timers are this plus the election's serial number.
    kElectionTimers = 0x100,
  };

  // The port is kept as a reference, so it must outlive this object.
  ZnMasterBrowserCore(ZnBrowsePort& port, ZnGroupRegisterCore* groups);
  ~ZnMasterBrowserCore();
  ZnMasterBrowserCore(const ZnMasterBrowserCore&) = delete;
  ZnMasterBrowserCore& operator=(const ZnMasterBrowserCore&) = delete;

  // Replaces the pointer and does nothing else: no list is rebuilt and neither register is told.
  void SetGroups(ZnGroupRegisterCore* groups) { groups_ = groups; }
  void Initialise();
  void ShutDown();
  // 1 when taken.
  int IncomingDG(const ZnBrowseIncoming& in);
  void OnTimer(uint64_t timer);

  // Results of the name register.
  void NameRegOkay(const ZnUniString& text, uint8_t type, const ZnBrowseSubnet& subnet);
  void NameRegFailed(const ZnUniString& text, uint8_t type, const ZnBrowseSubnet& subnet);
  void FindOtherWorkgroups();

  // Asked by workgroup membership.
  bool CheckMaster(const ZnBrowseGroup& w) const { return masterWorkgroups.Has(w); }
  bool CheckAggressive(const ZnBrowseGroup& w);
  void ForceElection(const ZnBrowseGroup& w);
  bool CheckUbiqWgroup(const ZnBrowseGroup& w);
  ZnUniString MangleWorkgroupName(const ZnBrowseGroup& w) const;

  // Election values for a workgroup.
  uint32_t ElectionVersion(const ZnBrowseGroup& w);
  uint32_t ElectionOSSummary(const ZnBrowseGroup& w);
  uint32_t ElectionDesireSummary(const ZnBrowseGroup& w);
  uint32_t ElectionCriteria(const ZnBrowseGroup& w);
  uint32_t ElectionUpTime() const;
  bool CompareElectionCriteria(const ZnNamingBrowsePacket& request, const ZnBrowseGroup& w);
  bool CheckElectionEnabled(const ZnBrowseGroup& w);

  void MarkAsDomain(const ZnBrowseGroup& w, bool query);
  // Takes a modifiable reference, unlike the neighbouring calls, so the caller must pass a group
  // object of its own and expect that it may be changed.
  void StandDown(ZnBrowseGroup& w);
  void SendMasterAnnouncement(const ZnBrowseGroup& w, uint32_t minutes);
  void SendWorkgroupAnnouncement(const ZnBrowseGroup& w, uint32_t minutes);
  void SendAllWorkgroupAnnouncements(uint32_t minutes);
  void SendWorkgroupRequests(const std::vector<ZnBrowseSubnet>& subnets);
  void AddExpiry(const ZnTimeVal& t);

  void DumpServerBrowseList(const ZnBrowseGroup& w, bool now);
  void DumpWgroupBrowseList(const ZnBrowseSubnet& s, bool now, bool all);
  void ReadServerBrowseList(const ZnBrowseGroup& w);
  void ReadWgroupBrowseList();

  // The state lists, read by the report and the tests.
  ZnBrowseGroupList elections{"on-going elections"};
  ZnBrowseGroupList badElections{"bad elections"};
  // An entry's stamp is the time until which the loss counts as recent. Entries may stay after
  // that time, so a list that isn't empty doesn't prove a recent loss; compare the stamp with the
  // present time.
  ZnBrowseGroupList lostElections{"lost elections"};
  ZnBrowseGroupList wonElections{"won elections"};
  ZnBrowseGroupList forcedElections{"forced elections"};
  ZnBrowseGroupList masterWorkgroups{"mastered workgroups"};
  ZnBrowseGroupList stoodDown{"workgroups stood down from"};
  // Kept apart from the workgroup lists so that one lookup serves both mastered and other
  // workgroups.
  ZnBrowseGroupList domains{"domains"};
  ZnBrowseGroupList domainQueries{"domain queries"};
  // One index serves mastered and other workgroups alike; the report looks members up by workgroup
  // name and subnet.
  ZnMemberIndex members;
  // Here the report treats an entry's stamp as its expiry time.
  ZnBrowseGroupList otherWorkgroups{"other workgroups"};
  ZnBrowseGroupList serverListsToWrite{"server lists to write"};
  // A plain vector, which doesn't reject a subnet that is already in it.
  std::vector<ZnBrowseSubnet> workgroupListsToWrite;
  ZnTimeVal startTime;
  ZnTimeVal nextExpiry;
  bool shuttingDown = false;
  // Eight bits wide, so counting past 255 wraps to 0.
  uint8_t announceCount = 0;

  // The master browser section of the name server's report.
  void Dump(ZnOStream& out) const;

  static ZnUniString BrowserGroupText();
  static ZnUniString ProductGroupText();

 private:
  // Holds its own copy of the workgroup, so changes to the public lists don't reach it.
  struct Election {
    ZnBrowseGroup workgroup;
    ZnElection::Round round;
  };

  ZnBrowseGroup DatagramGroup(const ZnBrowseIncoming& in) const;
  ZnTimeVal ExpiryAfter(uint32_t periodicityMs) const;
  ZnDList<ZnUniString> Keys(const ZnBrowseGroup& w) const;

  int IncomingHostAnn(const ZnBrowseIncoming& in);
  int IncomingAnnReq(const ZnBrowseIncoming& in);
  int IncomingGroupAnn(const ZnBrowseIncoming& in);
  int IncomingMasterAnn(const ZnBrowseIncoming& in);
  int IncomingBackupReq(const ZnBrowseIncoming& in);
  int IncomingElection(const ZnBrowseIncoming& in);

  void AddMember(const ZnBrowseMember& m);
  void RemoveMember(const ZnBrowseMember& m);
  void Reubiquitise(const ZnBrowseGroup& w);

  void StartElection(const ZnBrowseGroup& w, bool forced);
  void ElectionTurn(uint64_t serial, bool first);
  void BroadcastElectionDatagram(const ZnBrowseGroup& w, bool zeroCriteria);
  void SendAnnouncementRequest(const ZnUniString& from, uint8_t fromType, const ZnBrowseGroup& w,
                               const ZnUniString& destName, uint8_t destType, const ZnUniString& reply);

  void ReannounceTurn();
  void ExpiryTurn();
  void BadElectionTurn();
  void FileDumpTurn();

  ZnBrowseNameRef NameOf(const ZnBrowseGroup& w, uint8_t type, bool group) const;
  ZnBrowseNameRef PseudoName(const ZnBrowseGroup& w, uint8_t type) const;
  ZnBrowseNameRef BrowserGroupName(const ZnBrowseSubnet& s) const;
  void PrimaryNameFor(const ZnBrowseGroup& w, ZnUniString& name) const;

  ZnBrowsePort& port_;
  ZnGroupRegisterCore* groups_;
  ZnBrowseFiles files_;
  // Adding or erasing one election leaves references to the others valid, as std::map guarantees;
  // a reference to an erased one must not be used again.
  std::map<uint64_t, Election> running_;
  uint64_t nextElection_ = 0;
  bool expiryArmed_ = false;
};
