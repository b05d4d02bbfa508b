#pragma once
// The WINS database: entries in the order they were added (a replaced entry
// moves to the end), found by a hash on name and type, and expired from a
// heap of due times, so no operation walks the whole list.

#include <cstdint>
#include <list>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ZnTimeVal.h"
#include "netbios/ZnWinsEntry.h"

class ZnWINSEntryTable {
 public:
  struct Node {
    ZnWINSEntry entry;
    uint64_t serial;
  };
  using List = std::list<Node>;
  using Iterator = List::iterator;

  ZnWINSEntryTable() = default;
  ZnWINSEntryTable(const ZnWINSEntryTable&) = delete;
  ZnWINSEntryTable& operator=(const ZnWINSEntryTable&) = delete;

  const List& Entries() const { return list_; }
  uint32_t Size() const { return static_cast<uint32_t>(list_.size()); }

  // The entries of the name's text and type (group flags aside) in list
  // order; a text beginning with "*" matches every entry of the type.
  std::vector<Iterator> Find(const ZnName& name);
  // The first of those, or null.
  ZnWINSEntry* First(const ZnName& name);
  // Whether some entry has the name's text and type.
  bool Holds(const ZnName& name) const;

  // Appends a copy; its `created` is its expiry unless it is static.
  Iterator Append(const ZnWINSEntry& entry);
  // Takes out the first entry equal to probe (entry equality, the stored
  // entry on the left, as in the database's searches); then appends entry.
  Iterator Replace(const ZnWINSEntry& probe, const ZnWINSEntry& entry);
  // Takes out the first entry equal to probe; false when none is.
  bool RemoveEqual(const ZnWINSEntry& probe);
  void Remove(Iterator at);
  // After the entry's expiry (`created`) was changed in place.
  void Rescheduled(Iterator at);
  // The entry of that serial, if it is still held.
  bool BySerial(uint64_t serial, Iterator& at);

  // Removes every dynamic entry that expired before now (an entry due
  // exactly now stays) and gives the number removed.
  uint32_t Expire(const ZnTimeVal& now);
  // The earliest expiry of a dynamic entry; false when none is held.
  bool Earliest(ZnTimeVal& when);

  void Clear();

  // The hash key of a name's text and type: entries of one key form a block.
  static std::string Key(const ZnMachine& name);

 private:
  struct Due {
    ZnTimeVal when;
    uint64_t serial;
    bool operator>(const Due& other) const { return when != other.when ? when > other.when : serial > other.serial; }
  };
  // Drops heap tops that no longer match a held entry.
  void Prune();
  void Schedule(Iterator at);

  List list_;
  std::unordered_map<std::string, std::vector<Iterator>> index_;
  std::unordered_map<uint64_t, Iterator> serials_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> heap_;
  uint64_t nextSerial_ = 1;
};
