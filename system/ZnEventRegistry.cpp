/*
 * Keeps what an event loop waits for and calls the callbacks when something happens. Each
 * descriptor registration lives twice, as a table entry holding the callback and as a bit in the
 * set handed to select(), and adding or removing changes both together. Ready work passes through
 * two lists: AddReady fills one, TakeReady moves it to the other, and DispatchReady empties that.
 */
#include "system/ZnEventRegistry.h"

#include <algorithm>
#include <vector>

namespace {

// select() takes an int width of 32 bits per word: a larger number cannot be
// an open descriptor and would overflow it.
constexpr unsigned int kDescriptorLimit = 1u << 26;

}  // namespace

// Compares rather than subtracts, so no difference can wrap. Microseconds count only when the
// seconds are equal: 5 s 900000 against 6 s 100000 gives -1.
int ZnEventTimeout::SortFunction(const ZnEventTimeout& other) const {
  if (due.Seconds() != other.due.Seconds()) return due.Seconds() > other.due.Seconds() ? 1 : -1;
  if (due.Micro() != other.due.Micro()) return due.Micro() > other.due.Micro() ? 1 : -1;
  return 0;
}

ZnEventRegistry::ZnEventRegistry() : timeouts(10), readTable(10, 10), writeTable(10, 10), readSet(16), writeSet(16) {}

ZnEventRegistry::~ZnEventRegistry() {
  timeouts.Flush(true);
  readTable.Flush(true);
  writeTable.Flush(true);
}

void ZnEventRegistry::AddTimeout(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback) {
  timeouts.Insert(new ZnEventTimeout(callback, due));
  // FirstTimeout takes the head of the list as the earliest, so the order must be restored after
  // each insert.
  timeouts.Sort();
}

bool ZnEventRegistry::RemoveTimeout(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback, TellRemoved tell) {
  ZnIListIterator<ZnEventTimeout> it(timeouts);
  while (it++) {
    ZnEventTimeout* entry = it.Current();
    // Both the callback pointer and the exact due time must match. Of two equal registrations one
    // call drops only the first found.
    if (entry->callback != callback || !(entry->due == due)) continue;
    // Told while still listed, the callback must not touch the timeouts.
    if (tell == TellRemoved::whileListed) entry->callback->Dispatch(ZnEvent::Removed);
    timeouts.Remove(entry);
    if (tell == TellRemoved::afterUnlisting) entry->callback->Dispatch(ZnEvent::Removed);
    delete entry;
    // Leaves at once, so the iterator is not used after the list has changed.
    return true;
  }
  return false;
}

ZnEventTimeout* ZnEventRegistry::FirstTimeout() {
  ZnIListIterator<ZnEventTimeout> it(timeouts);
  return it++ ? it.Current() : nullptr;
}

void ZnEventRegistry::FireFirstTimeout() {
  ZnEventTimeout* first = FirstTimeout();
  if (!first) return;
  // Unlisted before the dispatch, so the callback may add or remove timeouts, even an equal one,
  // without meeting this entry.
  timeouts.Remove(first);
  first->callback->Dispatch(ZnEvent::Happened);
  delete first;
}

bool ZnEventRegistry::AddFile(unsigned int descriptor, bool read, bool write,
                              ZnCallback<ZnEvent::cbdispatch>* callback) {
  // This also turns away a negative number converted to unsigned: -1 arrives as 4294967295, above
  // the limit of 67108864.
  if (descriptor >= kDescriptorLimit) return false;
  auto add = [&](ZnISparseArray<ZnEventFile>& table, ZnFDSet& set, ZnFDSet& other) {
    delete table[descriptor];
    table.Set(descriptor, new ZnEventFile(callback));
    set.Set(descriptor, 1);
    // Grows the other set by the same rule, so both keep one size.
    other.Set(descriptor, other.IsSet(descriptor) ? 1 : 0);
  };
  // Each direction gets its own entry for the same callback, so one can be removed while the other
  // stays.
  if (read) add(readTable, readSet, writeSet);
  if (write) add(writeTable, writeSet, readSet);
  return true;
}

void ZnEventRegistry::RemoveFile(unsigned int descriptor, bool read, bool write) {
  auto remove = [&](ZnISparseArray<ZnEventFile>& table, ZnFDSet& set) {
    ZnEventFile* entry = table[descriptor];
    if (!entry) return;
    table.Set(descriptor, nullptr);
    delete entry;
    // Clearing a bit beyond the set would grow it.
    if (set.IsSet(descriptor)) set.Set(descriptor, 0);
  };
  if (read) remove(readTable, readSet);
  if (write) remove(writeTable, writeSet);
}

bool ZnEventRegistry::IsRegistered(unsigned int descriptor, bool write) const {
  return (write ? writeTable : readTable)[descriptor] != nullptr;
}

void ZnEventRegistry::DispatchFile(unsigned int descriptor, bool write) {
  // The callback may remove or replace this very registration, which deletes entry, so entry must
  // not be used after the call.
  if (ZnEventFile* entry = (write ? writeTable : readTable)[descriptor]) entry->callback->Dispatch(ZnEvent::Happened);
}

void ZnEventRegistry::AddReady(ZnCallback<ZnEvent::cbdispatch>* callback) {
  // Only the waiting list is searched: a callback that is being dispatched can list itself again
  // for the next turn.
  if (callback == nullptr || std::find(ready.begin(), ready.end(), callback) != ready.end()) return;
  ready.push_back(callback);
}

void ZnEventRegistry::RemoveReady(ZnCallback<ZnEvent::cbdispatch>* callback) {
  std::erase(ready, callback);
  // Blanked instead of erased, because DispatchReady may be walking this list by index.
  std::replace(dispatching.begin(), dispatching.end(), callback, static_cast<ZnCallback<ZnEvent::cbdispatch>*>(nullptr));
}

void ZnEventRegistry::TakeReady() {
  dispatching.insert(dispatching.end(), ready.begin(), ready.end());
  ready.clear();
}

void ZnEventRegistry::DispatchReady() {
  // A callback may end another's owner, which removes that one.
  for (size_t i = 0; i < dispatching.size(); ++i) {
    ZnCallback<ZnEvent::cbdispatch>* callback = dispatching[i];
    if (callback == nullptr) continue;
    // Cleared before the call, so a nested DispatchReady does not run the same callback again.
    dispatching[i] = nullptr;
    callback->Dispatch(ZnEvent::Happened);
  }
  dispatching.clear();
}

