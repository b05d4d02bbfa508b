/*
 * Keeps a fixed array of places in one anonymous shared mapping, guarded by a mutex in its header,
 * so that processes forked after Create work on the same data. Admit hands out an index and a
 * token; Heard, Release, Holds and Move act only while the slot still bears that token, so a
 * holder that lost its place cannot disturb its successor. When the array is full, Admit asks
 * Victim whose place goes and reports the pid that lost it. A slot with pid 0 is free, and
 * assigning an empty Slot frees it.
 */
#include "server/ZnStartupTable.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "system/ZnSharedMutex.h"

class ZnStartupTable::Guard : public ZnSharedMutexGuard {
 public:
  using ZnSharedMutexGuard::ZnSharedMutexGuard;
};

std::unique_ptr<ZnStartupTable> ZnStartupTable::Create(unsigned int total, unsigned int perSource) {
  if (total == 0) return nullptr;
  // Rounds the header up to the alignment of the slots that follow it: 44 bytes at an alignment of
  // 8 would become (44 + 7) / 8 * 8 = 48.
  const size_t head = (sizeof(Shared) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
  const size_t bytes = head + size_t(total) * sizeof(Slot);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* shared = new (memory) Shared{};
  const bool ready = ZnInitSharedMutex(shared->lock);
  if (!ready) {
    munmap(memory, bytes);
    return nullptr;
  }
  // Starting at 1 keeps the token 0 of a default Place from matching a slot in use.
  shared->nextToken = 1;
  auto* slots = reinterpret_cast<Slot*>(static_cast<char*>(memory) + head);
  for (unsigned int i = 0; i < total; ++i) new (&slots[i]) Slot{};
  return std::unique_ptr<ZnStartupTable>(new ZnStartupTable(shared, slots, bytes, total, perSource));
}

// The lock is left as it is: other processes go on using it.
ZnStartupTable::~ZnStartupTable() { munmap(shared, bytes); }

ZnStartupTable::Admission ZnStartupTable::Admit(uint32_t source, long pid, int64_t now) {
  Admission admission;
  // The places in use by address, to find who holds the most when full;
  // sized before the lock so that nobody waits on the allocation.
  std::vector<std::pair<uint32_t, int>> held;
  held.reserve(total);
  Guard guard(shared->lock);
  unsigned int fromSource = 0;
  int vacant = -1;
  for (unsigned int i = 0; i < total; ++i) {
    const Slot& slot = slots[i];
    if (slot.pid == 0) {
      if (vacant < 0) vacant = int(i);
      continue;
    }
    if (slot.source == source) ++fromSource;
    held.emplace_back(slot.source, int(i));
  }
  // Checked before looking for room, so an address at its bound is refused even while places are
  // free: with a bound of 64, its 65th connection.
  if (perSource != 0 && fromSource >= perSource) {
    admission.refused = kAddressBound;
    return admission;
  }
  int at = vacant;
  if (at < 0) {
    at = Victim(held, fromSource);
    if (at < 0) {
      admission.refused = kAddressShare;
      return admission;
    }
    admission.displaced = slots[at].pid;
  }
  Slot& slot = slots[at];
  // The fresh token is what makes the displaced holder's Place stale, though both name the same
  // index.
  slot = Slot{pid, source, shared->nextToken++, now, false};
  admission.place = Place{at, slot.token};
  return admission;
}

// Sorting puts the places of one address side by side, so each run of equal addresses is its
// count. The first pass finds the longest run, the second the place to give up.
int ZnStartupTable::Victim(std::vector<std::pair<uint32_t, int>>& held, unsigned int fromSource) const {
  std::sort(held.begin(), held.end());
  size_t most = 0;
  for (size_t run = 0, next = 0; run < held.size(); run = next) {
    while (next < held.size() && held[next].first == held[run].first) ++next;
    most = std::max(most, next - run);
  }
  // Taking a place from an address that would then hold no more than the
  // newcomer's only moves the top, and invites it to take the place back.
  // A client with no place yet, as a real one starting is, always gets one
  // from the top.
  if (size_t(fromSource) >= most || (fromSource != 0 && size_t(fromSource) + 1 >= most)) return -1;
  // With most = 5, an address holding 3 gets this far (3 + 1 < 5) and one holding 4 does not; one
  // holding 0 does even when most is 1.
  int quietest = -1;
  for (size_t run = 0, next = 0; run < held.size(); run = next) {
    while (next < held.size() && held[next].first == held[run].first) ++next;
    // Addresses tied for the most compete together; the least recently heard place loses, and on
    // equal times the smaller token, which was admitted earlier.
    if (next - run != most) continue;
    for (size_t k = run; k < next; ++k) {
      const Slot& slot = slots[held[k].second];
      if (quietest < 0 || slot.heard < slots[quietest].heard ||
          (slot.heard == slots[quietest].heard && slot.token < slots[quietest].token))
        quietest = held[k].second;
    }
  }
  return quietest;
}

void ZnStartupTable::Heard(const Place& place, int64_t now) {
  if (place.index < 0 || unsigned(place.index) >= total) return;
  Guard guard(shared->lock);
  Slot& slot = slots[place.index];
  if (slot.pid != 0 && slot.token == place.token) slot.heard = now;
}

// Releasing twice does no harm: the first call clears the pid and token that the second would have
// to match.
void ZnStartupTable::Release(const Place& place) {
  if (place.index < 0 || unsigned(place.index) >= total) return;
  Guard guard(shared->lock);
  Slot& slot = slots[place.index];
  if (slot.pid != 0 && slot.token == place.token) slot = Slot{};
}

bool ZnStartupTable::Holds(const Place& place) {
  if (place.index < 0 || unsigned(place.index) >= total) return false;
  Guard guard(shared->lock);
  const Slot& slot = slots[place.index];
  return slot.pid != 0 && slot.token == place.token;
}

void ZnStartupTable::ReleaseProcess(long pid) {
  // Pid 0 marks free slots, so it must not be taken for a process.
  if (pid <= 0) return;
  Guard guard(shared->lock);
  for (unsigned int i = 0; i < total; ++i) {
    if (slots[i].pid == pid) slots[i] = Slot{};
  }
}

bool ZnStartupTable::Move(const Place& place, long pid) {
  if (place.index < 0 || unsigned(place.index) >= total || pid <= 0) return false;
  Guard guard(shared->lock);
  Slot& slot = slots[place.index];
  if (slot.pid == 0 || slot.token != place.token) return false;
  // The token stays, so the caller's Place remains valid under the new pid.
  slot.pid = pid;
  slot.alone = true;
  return true;
}

long ZnStartupTable::DisplaceQuietestEngine() {
  Guard guard(shared->lock);
  int quietest = -1;
  for (unsigned int i = 0; i < total; ++i) {
    const Slot& slot = slots[i];
    if (slot.pid != 0 && slot.alone && (quietest < 0 || slot.heard < slots[quietest].heard)) quietest = int(i);
  }
  if (quietest < 0) return 0;
  const long pid = slots[quietest].pid;
  // The place is free at once, before the engine named by the returned pid has dropped its
  // connection.
  slots[quietest] = Slot{};
  return pid;
}

unsigned int ZnStartupTable::InUse() {
  Guard guard(shared->lock);
  unsigned int used = 0;
  for (unsigned int i = 0; i < total; ++i) used += slots[i].pid != 0 ? 1 : 0;
  return used;
}
