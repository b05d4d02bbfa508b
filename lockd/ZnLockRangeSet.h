#pragma once
// The byte-range locks of one file, sorted by start, each owned by an open
// and an SMB process id, with the SMB1 rules for locking and for access.

#include <cstdint>
#include <vector>

class ZnLockRangeSet {
 public:
  // An owner that matches no lock: the access of an unknown open.
  static constexpr uint32_t kNoOpen = 0xffffffffu;

  enum Outcome { Granted, Conflict, NotHeld, Invalid };

  struct Range {
    uint64_t start;
    uint64_t length;  // 0: a zero-length lock, standing at its offset
    uint32_t open;
    uint32_t pid;
    bool exclusive;

    // The last byte; only for a range of non-zero length.
    uint64_t Last() const { return start + (length - 1); }
  };

  // Whether offset and length describe a range inside 0 .. 2^64 - 1.
  static bool ValidRange(uint64_t offset, uint64_t length) {
    return length == 0 || length - 1 <= ~uint64_t{0} - offset;
  }

  // Whether a lock of one range would meet a lock of the other under the
  // rules of Lock: a zero-length range meets a range that holds its offset
  // past that range's first byte, and no zero-length range.
  static bool Overlap(uint64_t offset, uint64_t length, uint64_t otherOffset, uint64_t otherLength) {
    if (length == 0 && otherLength == 0) return false;
    if (length == 0) return otherOffset < offset && offset - otherOffset <= otherLength - 1;
    if (otherLength == 0) return offset < otherOffset && otherOffset - offset <= length - 1;
    return offset <= otherOffset + (otherLength - 1) && otherOffset <= offset + (length - 1);
  }

  // A lock overlapping another owner's lock is refused unless both are
  // shared; an owner may put a shared lock over its own exclusive one, but
  // two exclusive locks never overlap. A zero-length lock overlaps a lock
  // that holds its offset past that lock's first byte, and no zero-length
  // lock.
  Outcome Lock(uint32_t open, uint32_t pid, uint64_t offset, uint64_t length, bool exclusive);
  // Removes one lock of exactly that owner, offset and length, an exclusive
  // one before a shared one.
  Outcome Unlock(uint32_t open, uint32_t pid, uint64_t offset, uint64_t length);
  // Reading is barred by another owner's exclusive lock; writing by any lock
  // but the owner's own exclusive one. Zero-length locks and accesses bar
  // nothing.
  bool MayAccess(uint32_t open, uint32_t pid, uint64_t offset, uint64_t length, bool write) const;
  // Drops every lock of the open; the count dropped.
  uint32_t RemoveOpen(uint32_t open);
  void Clear();

  uint32_t Size() const { return static_cast<uint32_t>(ranges_.size()); }
  bool Empty() const { return ranges_.empty(); }
  const std::vector<Range>& Ranges() const { return ranges_; }

 private:
  // Calls visit(range) for each lock that overlaps the range until visit
  // returns false; false when it was stopped. Zero-length locks and ranges
  // take part only when locking.
  template <class Visit>
  bool EachOverlap(uint64_t offset, uint64_t length, bool locking, Visit visit) const;

  std::vector<Range> ranges_;
  // The longest span (last - start) among the locks: no lock starting more
  // than this before an offset can reach it.
  uint64_t maxSpan_ = 0;
};
