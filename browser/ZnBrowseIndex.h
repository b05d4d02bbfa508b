#pragma once
// The servers heard announcing themselves, indexed by workgroup, subnet and
// server name, with caps on the members of one workgroup on one subnet, on
// the workgroups that have members and on the members in all.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"

// A subnet as the name server keeps it: broadcast address and netmask,
// first octet in the top byte.
struct ZnBrowseSubnet {
  uint32_t address = 0;
  uint32_t netmask = 0;
  bool operator==(const ZnBrowseSubnet&) const = default;
};

inline constexpr uint32_t kServerTypeWeakMember = 0x20000000;
inline constexpr uint32_t kServerTypeDomainControllers = 0x08 | 0x10;

struct ZnBrowseMember {
  // Upper case, without trailing blanks.
  ZnUniString workgroup;
  ZnBrowseSubnet subnet;
  ZnTimeVal expiry;
  ZnUniString serverName;
  ZnUniString comment;
  uint32_t serverType = 0;
  ZnInetAddr address;

  bool Weak() const { return (serverType & kServerTypeWeakMember) != 0; }
};

class ZnMemberIndex {
 public:
  // Enough for a large flat network; a flood of invented names stops here.
  static constexpr uint32_t kDefaultCapPerGroup = 8000;
  // Workgroup and subnet pairs with members. Any host on a LAN may announce
  // into a workgroup of its choosing, and nothing else bounds them; this is
  // as many as the lists of other workgroups hold, far beyond the tens a
  // real network has.
  static constexpr uint32_t kDefaultGroupCap = 1024;
  // Members of all workgroups together: room for two of the largest
  // workgroups, so that many middling ones cannot add up past it.
  static constexpr uint32_t kDefaultTotalCap = 2 * kDefaultCapPerGroup;

  explicit ZnMemberIndex(uint32_t capPerGroup = kDefaultCapPerGroup, uint32_t groupCap = kDefaultGroupCap,
                         uint32_t totalCap = kDefaultTotalCap)
      : cap_(capPerGroup), groupCap_(groupCap), totalCap_(totalCap) {}

  enum class Added {
    kNew,
    kReplaced,
    // Over a cap: the first drop of each cap (of each group for the cap per
    // group) is logged here and says so; later drops are silent.
    kDroppedFirst,
    kDropped,
    // AddIfAbsent found it there.
    kPresent,
  };
  // A member of the same workgroup, subnet and server name is replaced: it
  // moves to the end of the order. A reserved member (one of a workgroup
  // this server masters, whose lists clients are served) is held to the cap
  // per group only, so that a flood into other workgroups cannot crowd it
  // out.
  Added Add(const ZnBrowseMember& m, bool reserved = false);
  Added AddIfAbsent(const ZnBrowseMember& m, bool reserved = false);
  bool Remove(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet, const ZnUniString& serverName);
  const ZnBrowseMember* Find(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet,
                             const ZnUniString& serverName) const;

  // In the order they were added.
  std::vector<const ZnBrowseMember*> Group(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet) const;
  // Every subnet, subnet by subnet.
  std::vector<const ZnBrowseMember*> Workgroup(const ZnUniString& workgroup) const;
  uint32_t Count(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet) const;
  // True also for a group without members.
  bool AllWeak(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet) const;
  size_t Size() const { return size_; }

  struct GroupId {
    ZnUniString workgroup;
    ZnBrowseSubnet subnet;
  };
  struct Sweep {
    // The groups that lost members, each once, in the order found.
    std::vector<GroupId> groups;
    bool hasNext = false;
    // The earliest expiry of the members left.
    ZnTimeVal next;
  };
  // Removes every member whose expiry is earlier than now.
  Sweep Expire(const ZnTimeVal& now);

 private:
  struct Key {
    std::u16string workgroup;
    uint64_t subnet;
    auto operator<=>(const Key&) const = default;
  };
  struct Bucket {
    std::list<ZnBrowseMember> members;
    std::unordered_map<std::u16string, std::list<ZnBrowseMember>::iterator> byServer;
    uint32_t weak = 0;
    bool capLogged = false;
  };
  static Key KeyOf(const ZnUniString& workgroup, const ZnBrowseSubnet& subnet);
  Added Insert(const ZnBrowseMember& m, bool replace, bool reserved);
  Added Drop(bool& logged, const char* what, const ZnBrowseMember& m);
  void Erase(std::map<Key, Bucket>::iterator g, std::list<ZnBrowseMember>::iterator m);

  std::map<Key, Bucket> groups_;
  uint32_t cap_;
  uint32_t groupCap_;
  uint32_t totalCap_;
  size_t size_ = 0;
  bool groupCapLogged_ = false;
  bool totalCapLogged_ = false;
};

// A UTF-16 copy of the text, for keys.
std::u16string ZnBrowseKeyText(const ZnUniString& text);
