#include "server/ZnSessionLockHost.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "server/ZnNetBIOSCircuit.h"
#include "server/ZnNetBIOSControllerTCPIP.h"
#include "server/ZnServerProcess.h"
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

bool ZnSessionLockHost::LockServerStopping(unsigned int waitMs) {
  if (ZnNetBIOSControllerTCPIP::shutdownState != 0) return true;
  // The connection manager leads the server's session and sends the daemon
  // SIGTERM last thing at a stop, once the session manager has ended: an
  // engine that outlived the session manager sees the daemon end before,
  // or as, the connection manager does. While the session manager lives,
  // no stop has got that far.
  const pid_t manager = getsid(0);
  if (manager <= 0 || manager == getpid()) return false;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, manager, 0));
  if (fd < 0) return errno == ESRCH;
  const bool orphaned = the_smbserver_process != nullptr && the_smbserver_process->ParentEnded();
  pollfd ended{fd, POLLIN, 0};
  const bool stopped = poll(&ended, 1, orphaned ? static_cast<int>(waitMs) : 0) > 0;
  close(fd);
  return stopped;
}
