#pragma once
// The event loop of every qlnd process: descriptor and timeout registrations,
// deferred signals, and the list of NetBIOS circuits the process serves.

#include <poll.h>

#include <ctime>
#include <vector>

#include "foundation/ZnDList.h"
#include "foundation/ZnError.h"
#include "foundation/ZnTimeVal.h"
#include "system/ZnEventLoop.h"

class ZnNetBIOSCircuit;
class ZnUnixProcess;

class ZnNetBIOSController : public ZnEventLoopBase {
 public:
  enum shutdownMethod { graceful = 0, immediate = 1 };

  ZnNetBIOSController();
  ~ZnNetBIOSController() override;

  int EnterEventLoop() override { return EventLoop(); }
  // The loop ends through the shutdown state instead.
  void ExitEventLoop(int) override {}

  virtual int Shutdown(shutdownMethod method, ZnNetBIOSCircuit* circuit) = 0;
  virtual void ExitServer() = 0;
  virtual void RestartServer(const ZnTimeVal& when) = 0;
  virtual int EventLoop() = 0;
  // A circuit that has finished leaves the list; it is destroyed by the
  // loop once the callback that removed it has returned.
  virtual void Remove(ZnNetBIOSCircuit* circuit) = 0;

  ZnDList<ZnNetBIOSCircuit*>& Circuits() { return circuits; }
  bool IsCircuit(ZnNetBIOSCircuit* circuit) const { return circuits.IsMember(circuit); }
  unsigned int TimeoutCount() const { return registry.TimeoutCount(); }
  bool IsRegistered(unsigned int descriptor, bool write) const { return registry.IsRegistered(descriptor, write); }
  // Work for the next turn, which then polls without waiting: a circuit's
  // requests read and not yet served, one share a turn, so that no
  // connection's backlog holds up the others.
  void AddReadyWork(ZnCallback<ZnEvent::cbdispatch>* callback) { registry.AddReady(callback); }
  void RemoveReadyWork(ZnCallback<ZnEvent::cbdispatch>* callback) { registry.RemoveReady(callback); }

  // The current time; the loop and the timers read it here.
  virtual ZnTimeVal Now() const;

 protected:
  enum TurnResult { kTurnDone, kTurnFailed };

  // One turn from the wait on: waits for the earliest timeout or a ready
  // descriptor and dispatches. kTurnFailed leaves errno and the wait used.
  TurnResult Turn();
  // The kernel wait; a test replaces it.
  virtual int Wait(struct pollfd* fds, nfds_t count, const struct timespec* wait);
  // Dispatches and drops the earliest timeout.
  void FireFirstTimeout() { registry.FireFirstTimeout(); }
  // Keeps a finished circuit until the current callback has returned.
  void Retire(ZnNetBIOSCircuit* circuit);
  // Destroys the retired circuits.
  void Bury();
  // The error of a failed wait: "select" with the registered sets and the
  // wait, as the failure report shows it.
  void FailedWaitError(ZnUnixError& error) const;

  ZnDList<ZnNetBIOSCircuit*> circuits;

 private:
  void ReportBad(unsigned int descriptor, bool write);

  std::vector<ZnNetBIOSCircuit*> retired;
  std::vector<struct pollfd> pollSet;
  // The wait of the last turn, for the failure report; null: unlimited.
  bool lastWaitLimited = false;
  struct timespec lastWait = {0, 0};
  // Cleared when the signal wake-up descriptor turned out closed.
  bool watchWake = true;
};
