#pragma once
// A workgroup on one subnet as the browsing handlers keep it, and the
// ordered, duplicate-free, capped list of them that every state list is.

#include <cstdint>
#include <vector>

#include "browser/ZnBrowseIndex.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"

struct ZnBrowseGroup {
  ZnBrowseGroup() = default;
  ZnBrowseGroup(const ZnUniString& n, const ZnBrowseSubnet& s, const ZnTimeVal& t = ZnTimeVal(), bool u = false)
      : name(n), subnet(s), stamp(t), ubiquitous(u) {}

  // Upper case, without trailing blanks.
  ZnUniString name;
  ZnBrowseSubnet subnet;
  // The time each list gives it: an expiry, a time of standing down, the
  // next allowed query.
  ZnTimeVal stamp;
  bool ubiquitous = false;

  bool SameAs(const ZnBrowseGroup& o) const { return subnet == o.subnet && name == o.name; }
};

// The workgroup text of a NetBIOS name: upper case, trailing blanks off.
ZnUniString ZnBrowseGroupName(const ZnUniString& text);

// The longest period announcers settle at: the host announcement interval
// grows to 12 minutes. A silent entry is kept for three periods, so one
// announced with a longer period is kept for 36 minutes: a sender's 32-bit
// millisecond count could otherwise hold an entry for 149 days, and an
// announcer with a somewhat longer period is still heard twice in that time.
inline constexpr uint32_t kBrowseLongestPeriodMs = 12 * 60000;

// When an entry announced with this period lapses.
ZnTimeVal ZnBrowseExpiry(const ZnTimeVal& now, uint32_t periodicityMs);

class ZnBrowseGroupList {
 public:
  // Lists that the network can fill stop here.
  static constexpr uint32_t kDefaultCap = 1024;

  ZnBrowseGroupList(const char* what, uint32_t cap = kDefaultCap) : what_(what), cap_(cap) {}

  ZnBrowseGroup* Find(const ZnBrowseGroup& g);
  bool Has(const ZnBrowseGroup& g) const;
  // Appends unless an equal entry is there; false when the cap refused it
  // (the first refusal is logged).
  bool Add(const ZnBrowseGroup& g);
  // Removes an equal entry and appends this one.
  bool Replace(const ZnBrowseGroup& g);
  bool Remove(const ZnBrowseGroup& g);
  void Clear() { items_.clear(); }
  // A copy to walk while the list changes.
  std::vector<ZnBrowseGroup> Copy() const { return items_; }
  const std::vector<ZnBrowseGroup>& Items() const { return items_; }
  size_t Size() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<ZnBrowseGroup> items_;
  const char* what_;
  uint32_t cap_;
  bool capLogged_ = false;
};
