#pragma once
// Workgroup membership: the workgroups this server joins under which of its
// names, each membership's announcement timer, the master browsers located
// for them, and the answers to announcement requests.

#include <cstdint>
#include <map>
#include <vector>

#include "browser/ZnAnnounceTurn.h"
#include "browser/ZnBrowseGroup.h"
#include "browser/ZnBrowsePort.h"

class ZnMasterBrowserCore;
class ZnOStream;

class ZnGroupRegisterCore {
 public:
  // Announcement timers are this plus the membership record's serial.
  static constexpr uint64_t kAnnounceTimers = uint64_t{1} << 40;
  // Memberships and known workgroups stop here.
  static constexpr uint32_t kMaxMemberships = 512;

  explicit ZnGroupRegisterCore(ZnBrowsePort& port);
  ~ZnGroupRegisterCore();
  ZnGroupRegisterCore(const ZnGroupRegisterCore&) = delete;
  ZnGroupRegisterCore& operator=(const ZnGroupRegisterCore&) = delete;

  void SetMaster(ZnMasterBrowserCore* master) { master_ = master; }

  // A name of ours was registered: hostName is the configured host text it
  // was made for, subnets where it is held.
  void NameRegOkay(const ZnUniString& name, uint8_t type, const ZnUniString& hostName,
                   const std::vector<ZnBrowseSubnet>& subnets);
  void FoundNewWorkgroup(const ZnBrowseGroup& w);
  bool PrimaryName(const ZnBrowseGroup& w, ZnUniString& name) const;
  bool PrimaryName(const ZnBrowseGroup& w, ZnUniString& name, ZnUniString& comment) const;
  bool IsStrongMember(const ZnBrowseGroup& w) const;

  // 1 when taken.
  int IncomingDG(const ZnBrowseIncoming& in);
  void ShutDown();
  void OnTimer(uint64_t timer);

  void Announce(const ZnBrowseGroup& w, const ZnUniString& name, const ZnUniString& comment, bool alias,
                bool joinedAll);
  void AddUbiquitous(const ZnUniString& name, const ZnUniString& comment, const std::vector<ZnBrowseSubnet>& subnets,
                     bool alias);

  struct NameStruct {
    ZnBrowseGroup workgroup;
    ZnUniString name;
    ZnUniString comment;
    bool joinedAll = false;
    bool alias = false;
  };
  struct UbiquitousName {
    ZnUniString name;
    std::vector<ZnBrowseSubnet> subnets;
    ZnUniString comment;
    bool alias = false;
  };
  struct MasterBrowser {
    // stamp: the record's expiry.
    ZnBrowseGroup workgroup;
    ZnUniString serverName;
    ZnUniString comment;
  };

  ZnBrowseGroupList memberWorkgroups{"member workgroups", kMaxMemberships};
  std::vector<MasterBrowser> masterBrowsers;
  std::vector<NameStruct> memberships;
  std::vector<UbiquitousName> ubiquitousNames;
  ZnBrowseGroupList knownWorkgroups{"known workgroups", ZnBrowseGroupList::kDefaultCap};

  size_t TimerCount() const { return records_.size(); }
  // The group registration section of the name server's report.
  void Dump(ZnOStream& out) const;

 private:
  struct Record {
    ZnBrowseGroup workgroup;
    ZnUniString name;
    ZnUniString comment;
    bool flagged = false;
    ZnAnnounceState state;
  };

  void AnnounceName(const ZnUniString& name, const ZnUniString& hostName, const std::vector<ZnBrowseSubnet>& subnets);
  void AnnounceTurn(uint64_t serial);
  void GiveUp(const ZnBrowseGroup& w);

  ZnBrowsePort& port_;
  ZnMasterBrowserCore* master_ = nullptr;
  std::map<uint64_t, Record> records_;
  uint64_t nextRecord_ = 0;
};
