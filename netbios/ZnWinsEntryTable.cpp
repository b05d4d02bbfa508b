/*
 * Keeps the entries in one list and reaches them by name key, by serial and by due time. List
 * iterators stay valid while other entries come and go, which is why the index and the serial map
 * can store them. Append and Remove update list, index and serial map together, while the heap is
 * allowed to go stale. Prune clears stale tops, so Expire and Earliest run it before they trust
 * the top. Code that changes an entry's `created` in place has to call Rescheduled afterwards.
 */
#include "netbios/ZnWinsEntryTable.h"

#include <algorithm>

#include "foundation/ZnEndian.h"

std::string ZnWINSEntryTable::Key(const ZnMachine& name) {
  const ZnUniString& text = name.PaddedName();
  std::string key;
  key.reserve(text.Length() * 2 + 1);
  for (uint32_t i = 0; i < text.Length(); ++i) ZnAppend(key, static_cast<uint16_t>(text.CharAt(i)));
  key.push_back(static_cast<char>(name.Type()));
  return key;
}

std::vector<ZnWINSEntryTable::Iterator> ZnWINSEntryTable::Find(const ZnName& name) {
  std::vector<Iterator> found;
  const ZnUniString& text = name.PaddedName();
  // A wildcard cannot use the hash, so this branch walks the list and compares the type alone.
  if (text.Length() > 0 && text.CharAt(0) == '*') {
    for (Iterator it = list_.begin(); it != list_.end(); ++it) {
      if (it->entry.Type() == name.Type()) found.push_back(it);
    }
    return found;
  }
  const auto hit = index_.find(Key(name));
  if (hit != index_.end()) found = hit->second;
  return found;
}

ZnWINSEntry* ZnWINSEntryTable::First(const ZnName& name) {
  const std::vector<Iterator> found = Find(name);
  return found.empty() ? nullptr : &found.front()->entry;
}

bool ZnWINSEntryTable::Holds(const ZnName& name) const { return index_.count(Key(name)) != 0; }

ZnWINSEntryTable::Iterator ZnWINSEntryTable::Append(const ZnWINSEntry& entry) {
  list_.push_back(Node{entry, nextSerial_++});
  Iterator at = std::prev(list_.end());
  index_[Key(entry)].push_back(at);
  serials_.emplace(at->serial, at);
  Schedule(at);
  return at;
}

ZnWINSEntryTable::Iterator ZnWINSEntryTable::Replace(const ZnWINSEntry& probe, const ZnWINSEntry& entry) {
  RemoveEqual(probe);
  return Append(entry);
}

bool ZnWINSEntryTable::RemoveEqual(const ZnWINSEntry& probe) {
  const auto hit = index_.find(Key(probe));
  if (hit == index_.end()) return false;
  for (Iterator at : hit->second) {
    if (at->entry == probe) {
      // Return at once: Remove may erase the very vector this loop is walking.
      Remove(at);
      return true;
    }
  }
  return false;
}

void ZnWINSEntryTable::Remove(Iterator at) {
  // The key is computed afresh here, so an entry's text and type must not change while it is held.
  const auto hit = index_.find(Key(at->entry));
  if (hit != index_.end()) {
    auto& same = hit->second;
    same.erase(std::find(same.begin(), same.end(), at));
    if (same.empty()) index_.erase(hit);
  }
  serials_.erase(at->serial);
  list_.erase(at);
}

void ZnWINSEntryTable::Rescheduled(Iterator at) { Schedule(at); }

bool ZnWINSEntryTable::BySerial(uint64_t serial, Iterator& at) {
  const auto hit = serials_.find(serial);
  if (hit == serials_.end()) return false;
  at = hit->second;
  return true;
}

void ZnWINSEntryTable::Schedule(Iterator at) {
  if (at->entry.IsStatic()) return;
  heap_.push(Due{at->entry.created, at->serial});
}

void ZnWINSEntryTable::Prune() {
  while (!heap_.empty()) {
    const Due& top = heap_.top();
    const auto hit = serials_.find(top.serial);
    // A heap record counts only while its entry is held, dynamic and still due at that time. An
    // entry renewed from 100 to 200 has two records; the one for 100 is dropped here.
    if (hit != serials_.end() && !hit->second->entry.IsStatic() && hit->second->entry.created == top.when) return;
    heap_.pop();
  }
}

uint32_t ZnWINSEntryTable::Expire(const ZnTimeVal& now) {
  uint32_t removed = 0;
  for (Prune(); !heap_.empty() && heap_.top().when < now; Prune()) {
    const uint64_t serial = heap_.top().serial;
    heap_.pop();
    // Prune has just confirmed this serial, so the lookup succeeds.
    Remove(serials_.at(serial));
    ++removed;
  }
  return removed;
}

bool ZnWINSEntryTable::Earliest(ZnTimeVal& when) {
  Prune();
  if (heap_.empty()) return false;
  when = heap_.top().when;
  return true;
}

// nextSerial_ keeps counting, so a serial remembered from before cannot match a later entry.
void ZnWINSEntryTable::Clear() {
  list_.clear();
  index_.clear();
  serials_.clear();
  heap_ = {};
}
