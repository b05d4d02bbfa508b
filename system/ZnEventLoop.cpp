#include "system/ZnEventLoop.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/ZnError.h"
#include "foundation/ZnOStream.h"
#include "system/ZnUnixProcess.h"

namespace {

constexpr const char* kBanner = "Ryk Quillfen 3.00.925\n";

fd_set* AsFdSet(ZnFDSet& set) {
  // The words are laid out as the kernel's set, and the array always ends
  // on a whole long, so the kernel never reads or writes past it.
  return reinterpret_cast<fd_set*>(set.Words());
}

// Makes set at least as wide as model, for a select() of model's width.
void Widen(ZnFDSet& set, const ZnFDSet& model) {
  if (set.WordCount() >= model.WordCount()) return;
  const unsigned int last = 32 * model.WordCount() - 1;
  set.Set(last, set.IsSet(last) ? 1 : 0);
}

}  // namespace

void ZnEventLoopBase::ExitEventLoop(int) {}

int ZnEventLoopBase::AddTimeoutEvent(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback) {
  registry.AddTimeout(due, callback);
  return 1;
}

int ZnEventLoopBase::AddFileEvent(unsigned int descriptor, bool read, bool write,
                                  ZnCallback<ZnEvent::cbdispatch>* callback) {
  return registry.AddFile(descriptor, read, write, callback) ? 1 : 0;
}

int ZnEventLoopBase::RemoveFileEvent(unsigned int descriptor, bool read, bool write, ZnCallback<ZnEvent::cbdispatch>*) {
  registry.RemoveFile(descriptor, read, write);
  return 1;
}

int ZnEventLoopBase::RemoveTimeoutEvent(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback) {
  return registry.RemoveTimeout(due, callback, tellRemoved) ? 1 : 0;
}

ZnEventLoopBase::~ZnEventLoopBase() = default;

ZnEventLoop::ZnEventLoop(ZnUnixProcess* process)
    // Told while still listed: the callback must not touch the timeouts.
    : ZnEventLoopBase(ZnEventRegistry::TellRemoved::whileListed),
      exitValue(0),
      continueFlag(false),
      process(process),
      watchWake(true) {}

ZnEventLoop::~ZnEventLoop() = default;

bool ZnEventLoop::ShouldContinue() const { return continueFlag; }

void ZnEventLoop::ExitEventLoop(int value) {
  exitValue = value;
  continueFlag = false;
}

void ZnEventLoop::DispatchReady(ZnFDSet& ready, bool write, int& count, int wake) {
  ZnBitSetIter<unsigned long> it(ready);
  for (int fd = it.NextOne(); fd >= 0 && count > 0; fd = it.NextOne()) {
    --count;
    if (fd == wake) {
      ZnUnixProcess::DrainSignalDescriptor();
      continue;
    }
    // Looked up now: an earlier callback of this turn may have changed it.
    registry.DispatchFile(unsigned(fd), write);
  }
}

int ZnEventLoop::EnterEventLoop() {
  const ZnUnixProcess::LoopSignals signals;
  continueFlag = true;
  ZnFDSet readWork(16);
  ZnFDSet writeWork(16);
  for (;;) {
    if (!ShouldContinue()) return exitValue;
    if (process && process->ProcessSignals()) continue;

    readWork = registry.ReadSet();
    writeWork = registry.WriteSet();
    // Every recorded signal writes to this descriptor, so one arriving
    // after ProcessSignals still ends the wait.
    const int wake = watchWake ? ZnUnixProcess::SignalDescriptor() : -1;
    if (wake >= 0) {
      readWork.Set(unsigned(wake), 1);
      Widen(writeWork, readWork);
    }

    struct timeval wait = {0, 0};
    struct timeval* waitFor = nullptr;
    if (ZnEventTimeout* first = registry.FirstTimeout()) {
      ZnTimeVal now;
      now.now();
      if (first->due > now) wait = (first->due - now).Time();
      waitFor = &wait;
    }

    const int width = int(32 * readWork.WordCount());
    const int result = select(width, AsFdSet(readWork), AsFdSet(writeWork), nullptr, waitFor);
    if (result > 0) {
      int count = result;
      DispatchReady(readWork, false, count, wake);
      if (count > 0) DispatchReady(writeWork, true, count, -1);
      // Descriptors that stay ready must not hold due timeouts back:
      // one due timeout per turn in any case.
      if (ZnEventTimeout* first = registry.FirstTimeout()) {
        ZnTimeVal now;
        now.now();
        if (!(first->due > now)) registry.FireFirstTimeout();
      }
      continue;
    }
    if (result == 0) {
      registry.FireFirstTimeout();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EBADF) {
      remove_bad_fds();
      continue;
    }
    Fatal(width, waitFor);
  }
}

void ZnEventLoop::Fatal(int width, const struct timeval* wait) {
  const int failure = errno;
  ZnOSStream args;
  args << width << ZnUniString(",") << registry.ReadSet() << ZnUniString(",") << registry.WriteSet()
       << ZnUniString(",NULL,");
  if (wait)
    args << ZnUniString("struct timeval {secs=") << long(wait->tv_sec) << ZnUniString(",usecs=") << long(wait->tv_usec)
         << ZnUniString("}");
  else args << ZnUniString("(struct timeval *)NULL");
  errno = failure;
  const ZnUnixError error("select", args);
  const ZnByteBuffer reason = error.Reason().AsEncoding(kUTF8, 0);
  std::fprintf(stderr, "\n%sPID=%d FATAL ERROR:EventLoop has unexpected error: %.*s\n", kBanner, int(getpid()),
               int(reason.Length()), reinterpret_cast<const char*>(reason.Data()));
  std::fflush(stderr);
  ExitEventLoop(127);
}

void ZnEventLoop::remove_bad_fds() {
  ZnFDSet probe(16);
  auto isBad = [&probe](int fd, bool read) {
    probe.ClearAll();
    probe.Set(unsigned(fd), 1);
    struct timeval zero = {0, 0};
    fd_set* set = AsFdSet(probe);
    const int width = int(32 * probe.WordCount());
    return select(width, read ? set : nullptr, read ? nullptr : set, nullptr, &zero) < 0 && errno == EBADF;
  };

  // Each direction walks a copy: the removals change the set being walked.
  auto sweep = [&](const ZnFDSet& registered, bool read) {
    const ZnFDSet copy(registered);
    ZnBitSetIter<unsigned long> it(copy);
    for (int fd = it.NextOne(); fd >= 0; fd = it.NextOne()) {
      if (!isBad(fd, read)) continue;
      std::fprintf(stderr,
                   "\n%sPID=%d SEVERE INTERNAL ERROR\nThe eventloop has bad %s file descriptor %d - "
                   "this software will not function correctly.\n",
                   kBanner, int(getpid()), read ? "read" : "write", fd);
      RemoveFileEvent(unsigned(fd), read, !read, nullptr);
    }
  };
  sweep(registry.ReadSet(), true);
  sweep(registry.WriteSet(), false);
  // Someone closed the signal wake-up descriptor: stop watching it (its
  // number may come back as somebody else's) and rely on EINTR alone.
  const int wake = ZnUnixProcess::SignalDescriptor();
  if (watchWake && wake >= 0 && isBad(wake, true)) watchWake = false;
  std::fflush(stderr);
}
