/*
 * Normalises workgroup names, works out when entries lapse and keeps the capped lists of groups.
 * Entries match on name and subnet alone, compared exactly, so names must be normalised before
 * they reach a list.
 */
#include "browser/ZnBrowseGroup.h"

#include <algorithm>

#include "browser/ZnBrowseLog.h"

ZnUniString ZnBrowseGroupName(const ZnUniString& text) {
  uint32_t n = text.Length();
  while (n > 0 && text.CharAt(n - 1) == ' ') --n;
  ZnUniString out = text.SubString(0, n);
  for (uint32_t i = 0; i < n; ++i) out.Set(i, ZnUniString::Upper(out.CharAt(i)));
  return out;
}

ZnTimeVal ZnBrowseExpiry(const ZnTimeVal& now, uint32_t periodicityMs) {
  // A period of 60000 ms lapses after 180000 ms; anything above 12 minutes lapses after 2160000
  // ms.
  return Later(now, uint64_t{3} * std::min(periodicityMs, kBrowseLongestPeriodMs));
}

// The pointer refers into the vector, so adding or removing entries can invalidate it.
ZnBrowseGroup* ZnBrowseGroupList::Find(const ZnBrowseGroup& g) {
  for (ZnBrowseGroup& item : items_) {
    if (item.SameAs(g)) return &item;
  }
  return nullptr;
}

bool ZnBrowseGroupList::Has(const ZnBrowseGroup& g) const {
  for (const ZnBrowseGroup& item : items_) {
    if (item.SameAs(g)) return true;
  }
  return false;
}

bool ZnBrowseGroupList::Add(const ZnBrowseGroup& g) {
  // The stored entry keeps its old stamp; Replace updates it.
  if (Has(g)) return true;
  if (items_.size() >= cap_) {
    if (!capLogged_) {
      capLogged_ = true;
      ZnBrowseLogCap(what_, g.name);
    }
    return false;
  }
  items_.push_back(g);
  return true;
}

bool ZnBrowseGroupList::Replace(const ZnBrowseGroup& g) {
  Remove(g);
  return Add(g);
}

bool ZnBrowseGroupList::Remove(const ZnBrowseGroup& g) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->SameAs(g)) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}
