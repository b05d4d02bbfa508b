#pragma once
// What the lock manager needs of the session process it serves: the event
// loop its socket is watched in, and the sessions it hands the lock daemon's
// notices to. The process's controller implements it.

#include <cstdint>

class ZnEventLoopBase;

class ZnLockManagerHost {
 public:
  virtual ~ZnLockManagerHost() = default;

  virtual ZnEventLoopBase& LockEventLoop() = 0;
  // Each notice is offered to every session of the process in turn; a
  // session acts only when the number is its own.
  // An oplock break for the open file with that descriptor, device and inode.
  virtual void LockBreakOplock(uint32_t session, uint32_t device, uint32_t inode, uint32_t descriptor) = 0;
  // The request parked under the key may run again.
  virtual void LockWakeup(uint32_t session, uint32_t key) = 0;
  // A change-notify filter for the open file with that descriptor in the tree.
  virtual void LockAddFilter(uint32_t session, uint32_t filter, uint16_t tid, uint32_t descriptor) = 0;
  // The daemon that knew this process's opens and locks is gone: a new one
  // would grant against them, so every connection of the process ends.
  virtual void LockDaemonLost() = 0;
  // Whether the server is being stopped, waiting up to waitMs for its stop
  // to show: a daemon that ends then was stopped with it, not lost.
  virtual bool LockServerStopping(unsigned int waitMs) {
    (void)waitMs;
    return false;
  }
};
