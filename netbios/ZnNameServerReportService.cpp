#include "netbios/ZnNameServerReportService.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "config/generated/logevents.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnSysEncoding.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnNameServerHandler.h"
#include "netbios/ZnNameServerReport.h"
#include "system/ZnInetAddr.h"
#include "system/ZnUnixProcess.h"

namespace {

constexpr unsigned int kBacklog = 5;

uintptr_t ProgramBreak() { return reinterpret_cast<uintptr_t>(sbrk(0)); }

std::string FileSystemPath(const ZnUniString& path) {
  const ZnByteBuffer bytes = path.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

void CloseAllBut(int keep) {
  const bool below = keep == 0 || syscall(SYS_close_range, 0U, static_cast<unsigned int>(keep - 1), 0U) == 0;
  if (below && syscall(SYS_close_range, static_cast<unsigned int>(keep + 1), ~0U, 0U) == 0) return;
  // A kernel without close_range: every descriptor the process may hold.
  const long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < (limit > 0 ? limit : 1024); ++fd) {
    if (fd != keep) close(fd);
  }
}

// The parent's handlers only record signals for a loop the child never runs,
// so a child left with them could not be stopped by SIGTERM.
void DefaultSignals() {
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) std::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

ZnNameServerReportService::ZnNameServerReportService(ZnNameServer& server)
    : server_(server), initialBreak_(ProgramBreak()) {}

ZnNameServerReportService::~ZnNameServerReportService() {
  event_.reset();
  listener_.Close();
  // Forked processes inherit the service; only the writer removes the file,
  // and only while it still names this service's port.
  if (!portFile_.empty() && publisher_ == static_cast<long>(getpid())) {
    std::string text;
    if (FILE* in = std::fopen(portFile_.c_str(), "re")) {
      char buffer[16];
      const size_t n = std::fread(buffer, 1, sizeof buffer, in);
      std::fclose(in);
      text.assign(buffer, n);
    }
    if (text == std::to_string(port_)) unlink(portFile_.c_str());
  }
}

uint16_t ZnNameServerReportService::Open() {
  // Only local tools read the report: it shows every name and address the
  // server holds.
  ZnInetAddr loopback;
  loopback.FromString(ZnUniString("127.0.0.1"), false);
  loopback.Port(0);
  ZnInetAddr local;
  if (!listener_.Bind(ZnSocketAddress(loopback), ZnSocket::Stream, false, 0, false) || !listener_.LocalAddress(local) ||
      !listener_.Listen(kBacklog)) {
    Log9252(listener_.Error());
    listener_.Close();
    return 0;
  }
  // A connection that goes away between readiness and accept must not block
  // the loop.
  const int flags = fcntl(listener_.FileDescriptor(), F_GETFL);
  if (flags >= 0) fcntl(listener_.FileDescriptor(), F_SETFL, flags | O_NONBLOCK);
  port_ = static_cast<uint16_t>(local.GetPort());
  return port_;
}

bool ZnNameServerReportService::WritePortFile(const ZnUniString& dir, uint16_t port) {
  const ZnUniString name = dir + ZnUniString("/named.port");
  const std::string path = FileSystemPath(name);
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Log9254(name);
    return false;
  }
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(port));
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text, static_cast<size_t>(n)) == n && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    Log9254(name);
  }
  return ok;
}

void ZnNameServerReportService::Publish(const ZnUniString& dir) {
  // The port's failures are logged and start-up goes on; the file then records 0.
  if (!WritePortFile(dir, Open())) return;
  portFile_ = FileSystemPath(dir + ZnUniString("/named.port"));
  publisher_ = static_cast<long>(getpid());
}

void ZnNameServerReportService::Arm() {
  if (listener_.FileDescriptor() < 0 || event_) return;
  event_ = std::make_unique<ZnNameServerReadEvent>(server_.Loop(), listener_.FileDescriptor(), [this] { Serve(); });
}

unsigned int ZnNameServerReportService::RunningChildren() {
  // The process's SIGCHLD handling reaps every child and drops it from its
  // list; a report child no longer listed has ended. Counting against that
  // list needs no exit callback, which would have to outlive this service.
  ZnUnixProcess* process = the_current_process;
  std::erase_if(children_, [process](long pid) { return process == nullptr || !process->Children().IsMember(pid); });
  return static_cast<unsigned int>(children_.size());
}

void ZnNameServerReportService::Serve() {
  // Left queued while the server shuts down.
  if (ZnNameServer::shutDown) return;
  ZnSocket client;
  if (!client.AcceptFrom(listener_)) {
    const int error = client.Error().Errno();
    if (error != EAGAIN && error != EWOULDBLOCK && error != ECONNABORTED && error != EINTR) Log9258(client.Error());
    return;
  }
  const uintptr_t now = ProgramBreak();
  const ZnTimeVal time = server_.Now();
  const int64_t growth = static_cast<int64_t>(now - initialBreak_);
  const uint32_t seconds = ZnReportElapsedSeconds(server_.startTime, time);
  initialBreak_ = now;
  server_.startTime = time;

  // Beyond the cap, and when the child cannot be made, the client sees the
  // connection closed with no data.
  if (RunningChildren() >= kMaxChildren) return;
  ZnUnixProcess* process = the_current_process;
  if (process == nullptr) return;
  ZnUnixProcess::ForkParams params;
  if (!process->Fork(params)) return;
  if (params.childPid != 0) {
    children_.push_back(params.childPid);
    return;
  }
  RunChild(client.FileDescriptor(), growth, seconds);
}

void ZnNameServerReportService::RunChild(int client, int64_t growth, uint32_t seconds) {
  DefaultSignals();
  // Never a qlnd process left behind by a connection manager that was
  // killed; this child keeps its identity, so the death signal holds.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (the_current_process && the_current_process->ParentEnded()) _exit(0);
  // Nothing of the parent's (its ports, files, its loop's pipes) stays open
  // in a child that may wait on a slow client.
  CloseAllBut(client);
  timeval timeout{};
  timeout.tv_sec = kSendTimeoutSeconds;
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // A fixed buffer: the kernel would otherwise grow it to megabytes that a
  // client that never reads keeps pinned, and the send timeout would never
  // see a report that fits.
  const int buffer = kSendBufferBytes;
  setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

  ZnOSStream out;
  ZnReportMeasure measure;
  measure.growth = growth;
  measure.seconds = seconds;
  ZnWriteNameServerReport(out, server_, measure);
  const ZnUniString text = out;
  const ZnByteBuffer bytes = text.AsEncoding(kLatin1, 0);
  if (SendAll(client, bytes.Data(), bytes.Length(), kSendDeadlineSeconds)) Finish(client);
  close(client);
  // Never the parent's destructors: they would release names and write dumps.
  _exit(0);
}

void ZnNameServerReportService::Finish(int descriptor) {
  // Closing a socket with unread input resets the connection and throws away
  // the report's tail still queued: a client that sent a line first would
  // lose it. So the end is marked, and what the client sent is discarded
  // until it closes, for a bounded time.
  if (shutdown(descriptor, SHUT_WR) != 0) return;
  timeval timeout{};
  timeout.tv_sec = kSendTimeoutSeconds;
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  char sink[4096];
  for (;;) {
    const ssize_t n = recv(descriptor, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= kSendTimeoutSeconds) return;
  }
}

bool ZnNameServerReportService::SendAll(int descriptor, const unsigned char* data, size_t length, int deadlineSeconds) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  size_t done = 0;
  while (done < length) {
    const size_t piece = std::min(length - done, kSendChunkBytes);
    const ssize_t n = send(descriptor, data + done, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // An error, or a piece the client did not take within the send timeout:
    // one that stalls is cut off after one timeout, not one per piece left.
    if (n <= 0 || static_cast<size_t>(n) < piece) return false;
    done += static_cast<size_t>(n);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (done < length && now.tv_sec - start.tv_sec >= deadlineSeconds) return false;
  }
  return true;
}
