#include "server/ZnSessionLockHost.h"

#include <memory>

#include "server/ZnNetBIOSCircuit.h"
#include "server/ZnSession.h"
#include "shares/ZnLockManager.h"

namespace {

// Calls act on the session of every circuit of the controller, in list order;
// a copy of the list is walked, since a notice may end a circuit.
template <class Act>
void EachSession(ZnNetBIOSController& controller, Act act) {
  ZnDList<ZnNetBIOSCircuit*> circuits(controller.Circuits());
  ZnDListIterator<ZnNetBIOSCircuit*> it(circuits);
  while (it++) {
    ZnNetBIOSCircuit* circuit = *it.Current();
    if (!controller.IsCircuit(circuit) || circuit->Session() == nullptr) continue;
    act(*circuit->Session());
  }
}

}  // namespace

ZnLockManager* ZnSessionLockHost::ProcessManager(ZnNetBIOSController& controller) {
  // The manager keeps its host; a new manager (a forked engine's) gets a
  // host on its own controller.
  static std::unique_ptr<ZnSessionLockHost> host;
  if (the_lock_manager == nullptr || host == nullptr) host = std::make_unique<ZnSessionLockHost>(controller);
  return ZnLockManager::ForProcess(*host);
}

ZnEventLoopBase& ZnSessionLockHost::LockEventLoop() { return controller; }

void ZnSessionLockHost::LockBreakOplock(uint32_t session, uint32_t device, uint32_t inode, uint32_t descriptor) {
  EachSession(controller, [&](ZnSession& s) { s.BreakOplock(session, device, inode, descriptor); });
}

void ZnSessionLockHost::LockWakeup(uint32_t session, uint32_t key) {
  EachSession(controller, [&](ZnSession& s) { s.LockWakeup(session, key); });
}

void ZnSessionLockHost::LockDaemonLost() {
  if (endPending) return;
  endDue = controller.Now();
  endPending = controller.AddTimeoutEvent(endDue, &endConnections) != 0;
}

void ZnSessionLockHost::EndConnectionsCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch event) {
  endPending = false;
  if (event != ZnEvent::Happened) return;
  controller.Shutdown(ZnNetBIOSController::immediate, nullptr);
}

void ZnSessionLockHost::LockAddFilter(uint32_t session, uint32_t filter, uint16_t tid, uint32_t descriptor) {
  EachSession(controller, [&](ZnSession& s) { s.AddFilter(session, filter, tid, descriptor); });
}
