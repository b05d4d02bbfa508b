#pragma once
// What an event loop waits for: timeouts in due order, and one callback per
// descriptor and direction with the sets of the registered descriptors.

#include <cstddef>
#include <vector>

#include "foundation/ZnCallback.h"
#include "foundation/ZnIList.h"
#include "foundation/ZnISparseArray.h"
#include "foundation/ZnTimeVal.h"
#include "system/ZnFDSet.h"

// One pending timeout; belongs to the loop, its callback does not.
class ZnEventTimeout {
 public:
  ZnEventTimeout(ZnCallback<ZnEvent::cbdispatch>* callback, const ZnTimeVal& due) : callback(callback), due(due) {}

  // 1 when this one is due later than other, -1 when earlier, 0 when equal.
  int SortFunction(const ZnEventTimeout& other) const;

  ZnCallback<ZnEvent::cbdispatch>* callback;
  ZnTimeVal due;
};

// One descriptor registration in one direction; belongs to the loop.
class ZnEventFile {
 public:
  explicit ZnEventFile(ZnCallback<ZnEvent::cbdispatch>* callback) : callback(callback) {}

  ZnCallback<ZnEvent::cbdispatch>* callback;
};

// Owns its registrations; those left when it is destroyed are dropped without
// a dispatch. The read and write sets always have one size.
class ZnEventRegistry {
 public:
  // When RemoveTimeout tells the callback: before or after unlisting it.
  enum class TellRemoved { whileListed, afterUnlisting };

  ZnEventRegistry();
  ZnEventRegistry(const ZnEventRegistry&) = delete;
  ZnEventRegistry& operator=(const ZnEventRegistry&) = delete;
  ~ZnEventRegistry();

  // The due time is absolute.
  void AddTimeout(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback);
  // Dispatches the timeout matching both with Removed and drops it; false
  // when none matched.
  bool RemoveTimeout(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback, TellRemoved tell);
  // The earliest timeout; null when there is none.
  ZnEventTimeout* FirstTimeout();
  // Dispatches and drops the earliest timeout, if any.
  void FireFirstTimeout();
  unsigned int TimeoutCount() const { return timeouts.Length(); }

  // Replaces an earlier registration of the descriptor and direction;
  // false for a number that cannot be an open descriptor.
  bool AddFile(unsigned int descriptor, bool read, bool write, ZnCallback<ZnEvent::cbdispatch>* callback);
  // By descriptor and direction.
  void RemoveFile(unsigned int descriptor, bool read, bool write);
  bool IsRegistered(unsigned int descriptor, bool write) const;
  // Dispatches the registration as it is now; nothing when there is none.
  void DispatchFile(unsigned int descriptor, bool write);

  // Work that waits for no descriptor (what a connection has read and not
  // yet served), for the loop's next turn, which then does not wait:
  // listed once however often added until that turn takes it.
  void AddReady(ZnCallback<ZnEvent::cbdispatch>* callback);
  void RemoveReady(ZnCallback<ZnEvent::cbdispatch>* callback);
  bool HasReady() const { return !ready.empty(); }
  // A turn takes the work listed, and dispatches it once, in the order
  // added; work added in between waits for the next turn.
  void TakeReady();
  void DispatchReady();

  const ZnFDSet& ReadSet() const { return readSet; }
  const ZnFDSet& WriteSet() const { return writeSet; }

 private:
  ZnISortedList<ZnEventTimeout> timeouts;
  ZnISparseArray<ZnEventFile> readTable;
  ZnISparseArray<ZnEventFile> writeTable;
  ZnFDSet readSet;
  ZnFDSet writeSet;
  std::vector<ZnCallback<ZnEvent::cbdispatch>*> ready;
  // The work of this turn; a removed entry is cleared.
  std::vector<ZnCallback<ZnEvent::cbdispatch>*> dispatching;
};
