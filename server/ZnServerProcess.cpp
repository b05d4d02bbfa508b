#include "server/ZnServerProcess.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "config/ZnLog.h"
#include "config/ZnLogStreams.h"
#include "config/generated/logevents.h"
#include "server/ZnNetBIOSControllerTCPIP.h"
#include "server/ZnSessionAddressFile.h"
#include "system/ZnRandom.h"

ZnSMBServerProcess* the_smbserver_process = nullptr;

namespace {

// Engines share the session manager's counts of lines left out, and one that
// ends leaves the count of a second still running: the session manager
// writes it out about a second later, if nobody logged meanwhile.
class LeftOutTimer {
 public:
  explicit LeftOutTimer(ZnNetBIOSController& loop)
      : loop(loop), owner(getpid()), callback(this, &LeftOutTimer::DueCB) {
    Arm();
  }
  ~LeftOutTimer() {
    if (armed) loop.RemoveTimeoutEvent(due, &callback);
  }
  LeftOutTimer(const LeftOutTimer&) = delete;
  LeftOutTimer& operator=(const LeftOutTimer&) = delete;

 private:
  void Arm() {
    due = loop.Now() + ZnTimeVal(1, 0);
    loop.AddTimeoutEvent(due, &callback);
    armed = true;
  }
  void DueCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
    armed = false;
    // An engine forked with the registration lets it lapse.
    if (dispatch == ZnEvent::Removed || getpid() != owner) return;
    FlushLogStreams();
    Arm();
  }

  ZnNetBIOSController& loop;
  const pid_t owner;
  ZnSimpleCallback<ZnEvent::cbdispatch, LeftOutTimer> callback;
  ZnTimeVal due;
  bool armed = false;
};

}  // namespace

ZnSMBServerProcess::~ZnSMBServerProcess() {
  if (the_smbserver_process == this) the_smbserver_process = nullptr;
}

const char* ZnSMBServerProcess::StreamType(ProcessType type) {
  switch (type) {
    case connectionManager: return "cm";
    case sessionManager: return "sm";
    case sessionEngine: return "se";
    case helperProcess: return "hp";
  }
  return nullptr;
}

int ZnSMBServerProcess::Run() {
  the_smbserver_process = this;
  the_current_process = this;
  ZnNetBIOSControllerTCPIP controller;
  // Held by this process and the session manager while they live: the
  // session address file of a running server is never touched by another.
  ZnSessionAddressClaim claim;
  const ZnUniString sessionFile = ZnSessionAddressClaim::ConfiguredPath();
  ZnError why;
  if (sessionFile.Length() && claim.Take(sessionFile, why) != ZnSessionAddressClaim::kTaken) {
    Log1015(why);
    // Ends here, not through the daemon's end: the lock daemon it was
    // given may well be the running server's.
    Exit(10, false, false);
  }
  // Before the session manager exists, so that it can only be its own
  // address that clients are sent to.
  controller.ForgetSessionAddress();
  long pid = 0;
  if (!ServerFork(controller.ShutdownChildDiedCallback(), pid, sessionManager)) return 1;
  if (!logsCallback) {
    logsCallback = std::make_unique<ZnSimpleCallback<ZnEvent::cbdispatch, ZnSMBServerProcess>>(
        this, &ZnSMBServerProcess::RestartLogsCB);
    CatchSignal(SIGUSR1, logsCallback.get());
  }
  if (pid != 0) {
    // Only engines act on SIGUSR2; administrators who signal every qlnd must
    // not end the server through its default action here. A caught signal,
    // unlike an ignored one, is not passed on to the programs it runs.
    if (!usr2Callback) {
      usr2Callback = std::make_unique<ZnSimpleCallback<ZnEvent::cbdispatch, ZnSMBServerProcess>>(
          this, &ZnSMBServerProcess::NothingCB);
      CatchSignal(SIGUSR2, usr2Callback.get());
      // Nor the signal extra engines send the session manager.
      CatchSignal(unsigned(ZnNetBIOSControllerTCPIP::ExtraDoneSignal()), usr2Callback.get());
      CatchSignal(unsigned(ZnNetBIOSControllerTCPIP::AdoptSignal()), usr2Callback.get());
    }
    return controller.RunConnectionManager();
  }
  LeftOutTimer leftOut(controller);
  const int status = controller.RunSessionManager();
  if (type == sessionEngine) EndEngine(status);
  return status;
}

void ZnSMBServerProcess::EndEngine(int status) {
  // An engine's pages are its forker's until it writes them: freeing what
  // it holds on the way out would copy them one by one, for nothing. Its
  // loop ends only once every circuit of its own is gone, and with them
  // its sessions and trees, whose ends deleted the files marked delete on
  // close: what is left is the forker's or nobody's.
  CloseLogStreams();
  if (ZnLog::the_logger != nullptr) ZnLog::the_logger->WriteLeftOutAtEnd();
  std::fflush(nullptr);
  std::_Exit(status);
}

int ZnSMBServerProcess::ServerFork(ZnCallback<child_info>* callback, long& pid, ProcessType childType) {
  // After each fork the parent pays a page copy for every page it writes
  // first, and the session manager forks an engine per connection: what
  // needs no write is left alone (an empty stream is not flushed, the
  // parent's stream type is already its own).
  if (__fpending(stdout) > 0) std::fflush(stdout);
  if (__fpending(stderr) > 0) std::fflush(stderr);
  FlushLogStreams();
  ForkParams params;
  params.exitCallback = callback;
  const int forked = Fork(params);
  pid = forked ? params.childPid : 0;
  if (!forked || pid != 0) return forked;
  type = childType;
  if (type != sessionManager) ZnSessionAddressClaim::LetGoInChild();
  if (type == sessionEngine) ZnRandom::RndInitialise_Stage2(static_cast<long long>(getpid()));
  if (const char* stream = StreamType(type)) SetLogStreamType(ZnUniString(stream));
  ForkLogStreams();
  return forked;
}

void ZnSMBServerProcess::Exit(int status, bool children, bool parent) {
  Log0006();
  ZnUnixProcess::Exit(status, children, parent);
}

void ZnSMBServerProcess::Abort(bool children, bool parent) {
  Log0007();
  ZnUnixProcess::Abort(children, parent);
}

void ZnSMBServerProcess::RestartLogsCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) { ReopenLogStreams(); }

void ZnSMBServerProcess::NothingCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {}
