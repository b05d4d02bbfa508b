// Child processes of a session: started in a process group of their own,
// watched by a time-out, and never waited for by the engine.

#include <signal.h>
#include <unistd.h>

#include "server/ZnNetBIOSCircuit.h"
#include "server/ZnServerProcess.h"
#include "server/ZnSession.h"

namespace {

// How long a stopped child's process group has to go before SIGKILL.
constexpr uint32_t kGraceSeconds = 2;

}  // namespace

// Watches one child. While attached, the child's end reaches its session;
// once detached (time-out, end of session) it only sees that the child's
// process group goes, with SIGKILL after a grace period.
class ZnSession::ChildWatch : public ZnCallback<ZnUnixProcess::child_info> {
 public:
  ChildWatch(ZnSession* session, ZnNetBIOSController& loop)
      : session(session), loop(loop), graceCallback(this, &ChildWatch::GraceCB) {}
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  void Dispatch(ZnUnixProcess::child_info info) override {
    Disarm();
    if (session != nullptr) {
      session->RunProcessCB(this, info);
      return;
    }
    delete this;
  }

  void Detach(int signal) {
    session = nullptr;
    Signal(signal);
    due = loop.Now() + ZnTimeVal(kGraceSeconds, 0);
    armed = loop.AddTimeoutEvent(due, &graceCallback) != 0;
  }

  long pid = 0;

 private:
  void GraceCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch event) {
    if (event != ZnEvent::Happened) return;
    armed = false;
    Signal(SIGKILL);
  }

  void Disarm() {
    if (!armed) return;
    armed = false;
    loop.RemoveTimeoutEvent(due, &graceCallback);
  }

  // The child leads its own group; should it not have got there, it is
  // signalled by itself too.
  void Signal(int signal) const {
    if (pid <= 0) return;
    kill(static_cast<pid_t>(-pid), signal);
    kill(static_cast<pid_t>(pid), signal);
  }

  ZnSession* session;
  ZnNetBIOSController& loop;
  ZnSimpleCallback<ZnEvent::cbdispatch, ChildWatch> graceCallback;
  ZnTimeVal due;
  bool armed = false;
};

int ZnSession::RunProcess(ZnUnixProcess::ForkParams& params, const ZnTimeVal& timeout, bool wait) {
  if (childRunning != 0) return 0;
  timedOut = 0;
  finished = 0;
  stopping = 0;
  ChildWatch* watch = nullptr;
  if (wait) {
    watch = new ChildWatch(this, circuit.Controller());
    params.exitCallback = watch;
    childRunning = 1;
  }

  // Forked without a program so that the child can leave the engine's
  // process group before it runs one.
  ZnUnixProcess::ForkParams fork = params;
  fork.argv = nullptr;
  if (!the_smbserver_process->Fork(fork)) {
    delete watch;
    params.exitCallback = nullptr;
    childRunning = 0;
    return 0;
  }
  if (fork.childPid == 0) {
    setpgid(0, 0);
    if (params.argv == nullptr) _exit(2);
    if (params.wantPipe && fork.pipeEnd >= 0) {
      if (dup2(fork.pipeEnd, 0) < 0 || dup2(fork.pipeEnd, 1) < 0) _exit(1);
      if (fork.pipeEnd > 1) close(fork.pipeEnd);
    }
    the_smbserver_process->Exec(params.argv, params);
    _exit(1);
  }

  const long pid = fork.childPid;
  params.childPid = pid;
  params.pipeEnd = fork.pipeEnd;
  setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
  childPid = pid;
  if (!wait) return 1;
  watch->pid = pid;
  childWatch = watch;
  childTimeoutDue = circuit.Controller().Now() + timeout;
  childTimeout = new TimeoutCallback(this, &ZnSession::TimeoutProcessCB);
  EventLoop().AddTimeoutEvent(childTimeoutDue, childTimeout);
  return 1;
}

void ZnSession::RunProcessCB(ZnCallback<ChildInfo>* callback, ChildInfo info) {
  if (callback == childWatch) childWatch = nullptr;
  delete callback;
  childPid = 0;
  childRunning = 0;
  CancelChildTimeout();
  if (timedOut != 0 || stopping != 0) return;
  lastChild = info;
  finished = 1;
  Resume();
}

void ZnSession::TimeoutProcessCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event) {
  if (callback == childTimeout) childTimeout = nullptr;
  delete callback;
  if (event != ZnEvent::Happened) return;
  if (finished != 0 || stopping != 0 || childRunning == 0) return;
  timedOut = 1;
  lastChild.pid = childPid;
  StopChild(SIGABRT);
  Resume();
}

void ZnSession::StopChild(int signal) {
  if (childWatch != nullptr) {
    childWatch->Detach(signal);
    childWatch = nullptr;
  }
  childPid = 0;
  childRunning = 0;
}

void ZnSession::CancelChildTimeout() {
  if (childTimeout == nullptr) return;
  TimeoutCallback* pendingTimeout = childTimeout;
  if (EventLoop().RemoveTimeoutEvent(childTimeoutDue, pendingTimeout) != 0) return;
  // Not registered any more: nothing will dispatch it.
  childTimeout = nullptr;
  delete pendingTimeout;
}
