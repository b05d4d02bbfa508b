/*
 * Keeps byte-range locks in a vector sorted by start and decides lock, unlock and access requests
 * against it. Lock and MayAccess walk the overlapping entries through EachOverlap, each with a
 * predicate that stops at the first barring lock. The walk relies on maxSpan_ being no smaller
 * than the longest stored span; otherwise it would miss overlaps.
 */
#include "lockd/ZnLockRangeSet.h"

#include <algorithm>

namespace {

struct StartLess {
  bool operator()(const ZnLockRangeSet::Range& r, uint64_t start) const { return r.start < start; }
  bool operator()(uint64_t start, const ZnLockRangeSet::Range& r) const { return start < r.start; }
};

}  // namespace

template <class Visit>
bool ZnLockRangeSet::EachOverlap(uint64_t offset, uint64_t length, bool locking, Visit visit) const {
  if (length == 0 && !locking) return true;
  uint64_t last = length == 0 ? offset : offset + (length - 1);
  // With a longest span of 49, a query at 120 starts at 71; the clamp avoids wrapping below zero.
  uint64_t from = offset > maxSpan_ ? offset - maxSpan_ : 0;
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), from, StartLess());
  for (; it != ranges_.end() && it->start <= last; ++it) {
    bool meets = false;
    if (length == 0) {
      meets = it->length != 0 && it->start < offset && offset <= it->Last();
    } else if (it->length == 0) {
      // The loop has already bounded start by last, so a zero-length lock at 10 meets 5..10 but
      // not 10..20.
      meets = locking && it->start > offset;
    } else {
      meets = it->Last() >= offset;
    }
    if (meets && !visit(*it)) return false;
  }
  return true;
}

ZnLockRangeSet::Outcome ZnLockRangeSet::Lock(uint32_t open, uint32_t pid, uint64_t offset, uint64_t length,
                                             bool exclusive) {
  if (!ValidRange(offset, length)) return Invalid;
  bool free = EachOverlap(offset, length, true, [&](const Range& r) {
    if (!exclusive && !r.exclusive) return true;
    // The reverse is refused: an exclusive request conflicts even with the owner's own shared
    // lock.
    if (!exclusive && r.open == open && r.pid == pid) return true;
    return false;
  });
  if (!free) return Conflict;
  auto at = std::upper_bound(ranges_.begin(), ranges_.end(), offset, StartLess());
  ranges_.insert(at, Range{offset, length, open, pid, exclusive});
  if (length != 0) maxSpan_ = std::max(maxSpan_, length - 1);
  return Granted;
}

ZnLockRangeSet::Outcome ZnLockRangeSet::Unlock(uint32_t open, uint32_t pid, uint64_t offset, uint64_t length) {
  // Of a shared lock stacked on the owner's exclusive one, the exclusive
  // lock goes first.
  auto found = ranges_.end();
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), offset, StartLess());
  for (; it != ranges_.end() && it->start == offset; ++it) {
    if (it->length != length || it->open != open || it->pid != pid) continue;
    if (found == ranges_.end() || (it->exclusive && !found->exclusive)) found = it;
  }
  if (found == ranges_.end()) return NotHeld;
  ranges_.erase(found);
  // Otherwise maxSpan_ may stay too large, which lengthens scans but misses nothing.
  if (ranges_.empty()) maxSpan_ = 0;
  return Granted;
}

bool ZnLockRangeSet::MayAccess(uint32_t open, uint32_t pid, uint64_t offset, uint64_t length, bool write) const {
  // A range running past the top is cut there: offset 2^64 - 10 with length 100 becomes 10 bytes.
  if (!ValidRange(offset, length)) length = ~uint64_t{0} - offset + 1;
  return EachOverlap(offset, length, false, [&](const Range& r) {
    bool own = r.open == open && r.pid == pid && open != kNoOpen;
    if (own && r.exclusive) return true;
    // This includes the owner's shared lock, even when stacked on its exclusive one.
    if (write) return false;
    return !r.exclusive;
  });
}

uint32_t ZnLockRangeSet::RemoveOpen(uint32_t open) {
  size_t before = ranges_.size();
  std::erase_if(ranges_, [open](const Range& r) { return r.open == open; });
  // The dropped locks may have held the longest span, so it is recomputed from the rest.
  maxSpan_ = 0;
  for (const Range& r : ranges_) {
    if (r.length != 0) maxSpan_ = std::max(maxSpan_, r.length - 1);
  }
  return static_cast<uint32_t>(before - ranges_.size());
}

void ZnLockRangeSet::Clear() {
  ranges_.clear();
  maxSpan_ = 0;
}
