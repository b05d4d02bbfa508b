#pragma once
// What the lock manager of a session engine sees of its process: the
// controller's event loop, and the sessions of the controller's circuits to
// hand the lock daemon's notices to.

#include "foundation/ZnCallback.h"
#include "foundation/ZnTimeVal.h"
#include "shares/ZnLockManagerHost.h"

class ZnLockManager;
class ZnNetBIOSController;

class ZnSessionLockHost : public ZnLockManagerHost {
 public:
  explicit ZnSessionLockHost(ZnNetBIOSController& controller) : controller(controller) {}

  // The process's lock manager, made with a host on the controller when
  // there is none yet (the first session of a process).
  static ZnLockManager* ProcessManager(ZnNetBIOSController& controller);

  ZnEventLoopBase& LockEventLoop() override;
  void LockBreakOplock(uint32_t session, uint32_t device, uint32_t inode, uint32_t descriptor) override;
  void LockWakeup(uint32_t session, uint32_t key) override;
  void LockAddFilter(uint32_t session, uint32_t filter, uint16_t tid, uint32_t descriptor) override;
  void LockDaemonLost() override;
  bool LockServerStopping(unsigned int waitMs) override;

 private:
  // Ends the connections from the loop, not inside the request that found
  // the daemon gone.
  void EndConnectionsCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);

  ZnNetBIOSController& controller;
  ZnSimpleCallback<ZnEvent::cbdispatch, ZnSessionLockHost> endConnections{this, &ZnSessionLockHost::EndConnectionsCB};
  ZnTimeVal endDue;
  bool endPending = false;
};
