#include "server/ZnNetBIOSController.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/ZnOStream.h"
#include "server/ZnNetBIOSCircuit.h"
#include "system/ZnUnixProcess.h"

namespace {

constexpr const char* kBanner = "Ryk Quillfen 3.00.925\n";

}  // namespace

ZnNetBIOSController::ZnNetBIOSController()
    : ZnEventLoopBase(ZnEventRegistry::TellRemoved::afterUnlisting), circuits(10) {}

ZnNetBIOSController::~ZnNetBIOSController() {
  Bury();
  ZnDListIterator<ZnNetBIOSCircuit*> it(circuits);
  while (it++) retired.push_back(*it.Current());
  circuits.Flush();
  Bury();
}

ZnTimeVal ZnNetBIOSController::Now() const {
  ZnTimeVal now;
  now.now();
  return now;
}

void ZnNetBIOSController::Retire(ZnNetBIOSCircuit* circuit) { retired.push_back(circuit); }

void ZnNetBIOSController::Bury() {
  while (!retired.empty()) {
    std::vector<ZnNetBIOSCircuit*> dead;
    dead.swap(retired);
    for (ZnNetBIOSCircuit* circuit : dead) delete circuit;
  }
}

int ZnNetBIOSController::Wait(struct pollfd* fds, nfds_t count, const struct timespec* wait) {
  return ppoll(fds, count, wait, nullptr);
}

void ZnNetBIOSController::ReportBad(unsigned int descriptor, bool write) {
  std::fprintf(stderr,
               "\n%sPID=%d SEVERE INTERNAL ERROR\nThe eventloop has bad %s file descriptor %d - this software "
               "will not function correctly.\n",
               kBanner, int(getpid()), write ? "write" : "read", int(descriptor));
  std::fflush(stderr);
  RemoveFileEvent(descriptor, !write, write, nullptr);
}

ZnNetBIOSController::TurnResult ZnNetBIOSController::Turn() {
  struct timespec wait = {0, 0};
  const struct timespec* waitFor = nullptr;
  if (ZnEventTimeout* first = registry.FirstTimeout()) {
    const ZnTimeVal now = Now();
    // Already past: no wait at all. Due exactly now still polls once.
    if (now > first->due) {
      FireFirstTimeout();
      return kTurnDone;
    }
    const ZnTimeVal left = first->due - now;
    wait.tv_sec = time_t(left.Seconds());
    wait.tv_nsec = long(left.Micro()) * 1000;
    waitFor = &wait;
  }
  // Work left from the last turn: the descriptors are only looked at.
  if (registry.HasReady()) {
    wait = {0, 0};
    waitFor = &wait;
  }

  // The kernel gets exactly the registered descriptors, so no set size
  // limits their numbers.
  pollSet.clear();
  const int wake = watchWake ? ZnUnixProcess::SignalDescriptor() : -1;
  const ZnFDSet& readSet = registry.ReadSet();
  const ZnFDSet& writeSet = registry.WriteSet();
  const unsigned int readWords = readSet.WordCount();
  const unsigned int writeWords = writeSet.WordCount();
  const unsigned int words = readWords > writeWords ? readWords : writeWords;
  for (unsigned int w = 0; w < words; ++w) {
    const uint32_t reads = w < readWords ? readSet.Words()[w] : 0;
    const uint32_t writes = w < writeWords ? writeSet.Words()[w] : 0;
    uint32_t any = reads | writes;
    while (any) {
      const unsigned int bit = unsigned(__builtin_ctz(any));
      any &= any - 1;
      short events = 0;
      if (reads & (uint32_t(1) << bit)) events |= POLLIN;
      if (writes & (uint32_t(1) << bit)) events |= POLLOUT;
      pollSet.push_back({int(32 * w + bit), events, 0});
    }
  }
  if (wake >= 0) pollSet.push_back({wake, POLLIN, 0});

  lastWaitLimited = waitFor != nullptr;
  lastWait = wait;
  const int result = Wait(pollSet.data(), nfds_t(pollSet.size()), waitFor);
  if (result == 0) {
    registry.TakeReady();
    registry.DispatchReady();
    // The kernel's clock is not the one the timeouts are on: look again.
    if (ZnEventTimeout* first = registry.FirstTimeout(); first && !(first->due > Now())) FireFirstTimeout();
    return kTurnDone;
  }
  if (result < 0) return errno == EINTR ? kTurnDone : kTurnFailed;
  // What is read in this turn is served from the next one on.
  registry.TakeReady();

  constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
  constexpr short kWritable = POLLOUT | POLLHUP | POLLERR;
  // The registrations as they were when the wait began: a later change
  // shows in the tables, which every dispatch reads afresh.
  const std::vector<struct pollfd> ready(pollSet);
  for (const struct pollfd& p : ready) {
    if (&p == &ready.back() && wake >= 0) {
      if (p.revents & POLLNVAL) watchWake = false;
      else if (p.revents) ZnUnixProcess::DrainSignalDescriptor();
      continue;
    }
    if ((p.events & POLLIN) && !(p.revents & POLLNVAL) && (p.revents & kReadable))
      registry.DispatchFile(unsigned(p.fd), false);
  }
  for (const struct pollfd& p : ready) {
    if ((p.events & POLLOUT) && !(p.revents & POLLNVAL) && (p.revents & kWritable))
      registry.DispatchFile(unsigned(p.fd), true);
  }
  for (const struct pollfd& p : ready) {
    if ((p.events & POLLIN) && (p.revents & POLLNVAL) && registry.IsRegistered(unsigned(p.fd), false))
      ReportBad(unsigned(p.fd), false);
  }
  for (const struct pollfd& p : ready) {
    if ((p.events & POLLOUT) && (p.revents & POLLNVAL) && registry.IsRegistered(unsigned(p.fd), true))
      ReportBad(unsigned(p.fd), true);
  }

  // The circuits with work left each serve their share, after every ready
  // descriptor has had its own.
  registry.DispatchReady();

  // A descriptor that stays ready must not hold due timeouts back.
  if (ZnEventTimeout* first = registry.FirstTimeout()) {
    if (!(first->due > Now())) FireFirstTimeout();
  }
  return kTurnDone;
}

void ZnNetBIOSController::FailedWaitError(ZnUnixError& error) const {
  const int failure = errno;
  ZnOSStream args;
  args << ZnUniString("0,") << registry.ReadSet() << ZnUniString(",") << registry.WriteSet() << ZnUniString(",NULL,");
  if (lastWaitLimited)
    args << ZnUniString("struct timeval {secs=") << long(lastWait.tv_sec) << ZnUniString(",usecs=")
         << long(lastWait.tv_nsec / 1000) << ZnUniString("}");
  else args << ZnUniString("(struct timeval *)NULL");
  errno = failure;
  error.Set(ZnUniString("select"), args);
}
