/*
 * Runs the lock daemon's process around one UDP socket on the loopback address. ParseArguments
 * fills the options; Run calls SetUp, which opens logs, signals and socket, creates the daemon
 * object and publishes the pid and port files, and then loops in poll. Each turn handles signals
 * first, then refused ports, requests and directory changes, and ends with the daemon's timers.
 * Requests go from ReceiveAll to the daemon object, which is given this server to send through. A
 * stop signal ends the loop, and Run removes the files.
 */
#include "lockd/ZnLockdServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/ZnLog.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnOStream.h"
#include "lockd/ZnLockdLog.h"
#include "lockd/ZnLockdPidFile.h"
#include "system/ZnSocket.h"

namespace {

// Datagrams taken from the socket in one turn before signals and timers
// get their look, and at most in one receive.
const int kBatch = 256;
// A batch of 256 is 16 full receives of 16 slots; the slots together take 1 MiB.
const int kSlots = 16;
const size_t kSlotBytes = 65536;
// While something is timed (pings, breaks) the loop looks at it this often.
const int kTickMs = 250;
// Failed sends are reported at most once in this time, so a lasting fault does not flood the log.
const uint64_t kReportIntervalMs = 60000;
// Room for a burst (hundreds of session processes asking at once): a
// request that finds the socket full is lost, and its sender waits to send
// it again; an answer is charged to the socket until its process reads it,
// and one that finds no room is not sent at all.
const int kSocketBytes = 8 << 20;

// This clock does not jump when the system time is set, so intervals stay true. 12 s and 345678901
// ns give 12345.
uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The whole text must be a decimal number within the bounds, both included; on failure value is
// left alone. The sign is tested because strtoull accepts "-1" and wraps it to a huge number.
bool ParseNumber(const char* text, uint64_t minimum, uint64_t maximum, uint64_t& value) {
  if (text == nullptr || *text == 0) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != 0 || text[0] == '-' || n < minimum || n > maximum) return false;
  value = n;
  return true;
}

}  // namespace

const char ZnLockdServer::kUsage[] =
    "usage: qlnlockd [options]\n"
    "The lock daemon of qlnd: answers lock requests on 127.0.0.1 (UDP) until SIGTERM.\n"
    "  --port N             UDP port to answer on (default 0: the system chooses)\n"
    "  --port-file FILE     write the port answered on to FILE once it is bound\n"
    "  --pidfile FILE       write the pid that SIGTERM stops the daemon by to FILE once it\n"
    "                       answers; refuse to start while FILE names a running qlnlockd\n"
    "  --log-dir DIR        directory of log files given by name (default .)\n"
    "  --error-log DEST     error reports: <stderr> (default), <syslog> or a file name\n"
    "  --event-log DEST     event lines: <stderr>, <syslog> or a file name (default none)\n"
    "  --ping-interval S    seconds of silence before a session process is pinged (default 20)\n"
    "  --ping-tries N       unanswered pings before its sessions are dropped (default 3)\n"
    "  --break-timeout S    seconds an oplock holder has to release it (default 35)\n"
    "  --fs-encoding NAME   encoding of Unix file names, as qlnd's (default ISO 8859-1)\n"
    "  --restart yes|no     start the serving process again when it dies (default yes)\n"
    "qlnd is started with _qlnlockd_port set to the port and _qlnlockd_pid to this process.\n";

// False means the caller should not go on: with help set, message holds the usage text, else an
// error. Options read before the bad one have already been stored.
bool ZnLockdServer::ParseArguments(int argc, char** argv, Options& options, std::string& message, bool& help) {
  help = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help") {
      help = true;
      message = kUsage;
      return false;
    }
    // Every option but --help takes a value, so a missing one is caught here before the name is
    // looked at. The next argument is taken as it stands, even if it begins with dashes.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) {
      message = "qlnlockd: " + option + " needs a value (or is unknown)\n" + kUsage;
      return false;
    }
    ++i;
    uint64_t n = 0;
    bool ok = true;
    if (option == "--port") {
      ok = ParseNumber(value, 0, 65535, n);
      options.port = static_cast<uint16_t>(n);
    } else if (option == "--port-file") {
      options.portFile = value;
    } else if (option == "--pidfile") {
      options.pidFile = value;
    } else if (option == "--log-dir") {
      options.logDirectory = value;
    } else if (option == "--error-log") {
      options.errorLog = value;
    } else if (option == "--event-log") {
      options.eventLog = value;
    } else if (option == "--ping-interval") {
      ok = ParseNumber(value, 1, 86400, n);
      // The upper bound keeps the product in 32 bits: 86400 s are 86400000 ms.
      options.settings.pingIntervalMs = static_cast<uint32_t>(n * 1000);
    } else if (option == "--ping-tries") {
      ok = ParseNumber(value, 1, 1000, n);
      options.settings.pingTries = static_cast<uint32_t>(n);
    } else if (option == "--break-timeout") {
      ok = ParseNumber(value, 1, 86400, n);
      options.settings.breakTimeoutMs = static_cast<uint32_t>(n * 1000);
    } else if (option == "--restart") {
      ok = std::string(value) == "yes" || std::string(value) == "no";
      options.restart = std::string(value) == "yes";
    } else if (option == "--fs-encoding") {
      unsigned int encoding = ZnUniString::GetEncoding(value);
      // An encoding is accepted only if its number leads back to a name.
      ok = ZnUniString::GetEncodingName(encoding) != nullptr;
      options.settings.fsEncoding = encoding;
    } else {
      message = "qlnlockd: unknown option " + option + "\n" + kUsage;
      return false;
    }
    if (!ok) {
      message = "qlnlockd: bad value for " + option + ": " + value + "\n";
      return false;
    }
  }
  return true;
}

ZnLockdServer::ZnLockdServer(const Options& options) : options_(options) {}

ZnLockdServer::~ZnLockdServer() {
  // The daemon object was built with a reference to this server, so it goes before the descriptors
  // are closed.
  delete daemon_;
  if (socket_ >= 0) close(socket_);
  if (signals_ >= 0) close(signals_);
}

// Address and port come in host byte order. Nothing is returned to the caller: a datagram that
// cannot be sent is counted, and perhaps reported, but not kept for later.
void ZnLockdServer::Send(const unsigned char* data, uint32_t length, uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  // The second attempt is for an error that belongs to an earlier datagram; other errors, such as
  // a full send buffer, end the loop at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = sendto(socket_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n == static_cast<ssize_t>(length)) return;
    // An error left by an earlier datagram's ICMP reply is reported once,
    // by whatever call comes next: this datagram has not gone yet.
    if (n < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == EINTR)) continue;
    break;
  }
  ++sendFailures_;
  uint64_t now = MonotonicMs();
  // Zero means that nothing was reported yet, so the first failure is logged at once. The count
  // goes on rising while reports are held back, and the next one shows the total.
  if (lastSendReport_ != 0 && now - lastSendReport_ < kReportIntervalMs) return;
  lastSendReport_ = now;
  ZnOSStream args;
  args << socket_ << ZnUniString(",<datagram>,") << length << ZnUniString(",") << sendFailures_
       << ZnUniString(" failed");
  ZnUnixError error(ZnUniString("sendto"), args);
  Log9510(error);
}

// The port goes to a temporary file that is then renamed, so a process waiting for the file never
// reads half a number. An empty option means no file is wanted.
bool ZnLockdServer::WritePortFile() {
  if (options_.portFile.empty()) return true;
  std::string temp = options_.portFile + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    ZnUnixError error(ZnUniString("mkostemp"), ZnUniString(temp.c_str()));
    Log9505(error);
    return false;
  }
  std::string text = std::to_string(boundPort_) + "\n";
  // mkostemp creates the file for its owner alone; 0644 lets other users read the port.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, 0644) == 0 &&
            fsync(fd) == 0;
  ZnUnixError error(ZnUniString("write"), ZnUniString(temp.c_str()));
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), options_.portFile.c_str()) != 0) {
    error = ZnUnixError(ZnUniString("rename"), ZnUniString(options_.portFile.c_str()));
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    Log9505(error);
  }
  return ok;
}

bool ZnLockdServer::WritePidFile() {
  if (options_.pidFile.empty()) return true;
  // With a supervisor, the file must name the process that SIGTERM should reach, which is not this
  // one.
  const pid_t pid = options_.stopPid != 0 ? static_cast<pid_t>(options_.stopPid) : getpid();
  if (pid_t other = ZnLockdPidFile::NamesOtherDaemon(options_.pidFile, pid); other != 0) {
    ZnOSStream args;
    args << ZnUniString(options_.pidFile.c_str()) << ZnUniString(": qlnlockd ") << static_cast<uint32_t>(other)
         << ZnUniString(" runs");
    // No system call failed here, so errno is given a fitting value for the error built next.
    errno = EEXIST;
    Log9505(ZnUnixError(ZnUniString("pidfile"), args));
    return false;
  }
  std::string failed;
  if (!ZnLockdPidFile::Write(options_.pidFile, pid, failed)) {
    Log9505(ZnUnixError(ZnUniString(failed.c_str()), ZnUniString(options_.pidFile.c_str())));
    return false;
  }
  return true;
}

// Order matters here: logs come first so that later steps can report, and the pid and port files
// come last, when the socket is bound and the daemon object exists. On false, what was opened is
// left to the destructor.
bool ZnLockdServer::SetUp() {
  ZnLog::SetMessageStrings(qlnlockd_log_events);
  ZnLog* log = ZnLog::InitLogs(ZnUniString(options_.logDirectory.c_str()));
  ZnDList<ZnUniString> filters(4);
  filters.Insert(ZnUniString("*"));
  ZnLog::SetupFilters(filters, true);
  if (log->AddLogFile(ZnUniString(options_.errorLog.c_str()), kUTF8, false, false) == 0) return false;
  if (!options_.eventLog.empty() && log->AddLogFile(ZnUniString(options_.eventLog.c_str()), kUTF8, true, false) == 0) {
    return false;
  }

  // Termination and log reopening come through a descriptor, not a handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  // Writing to a closed pipe then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The signals must be blocked, or their default action would still end the process instead of
  // leaving them to be read from the descriptor.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || (signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)) < 0) {
    Log9505(ZnUnixError(ZnUniString("signalfd"), ZnUniString("SIGTERM,SIGINT,SIGUSR1,SIGHUP")));
    return false;
  }

  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (socket_ < 0) {
    Log9505(ZnUnixError(ZnUniString("socket"), ZnUniString("AF_INET,SOCK_DGRAM")));
    return false;
  }
  // A session process that has gone shows up as a refused ping at once.
  int one = 1;
  // With this option Linux keeps ICMP errors in a queue on the socket, together with the address
  // each datagram was sent to. ReadErrorQueue depends on that.
  setsockopt(socket_, IPPROTO_IP, IP_RECVERR, &one, sizeof(one));
  // Beyond the system's cap where the daemon may (it runs as root), else
  // up to the cap.
  int room = kSocketBytes;
  if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0) {
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  }
  if (setsockopt(socket_, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room)) != 0) {
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  // Bound to loopback, the socket can be reached only by processes on this host.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ZnOSStream args;
    args << ZnUniString("127.0.0.1:") << static_cast<unsigned int>(options_.port);
    Log9505(ZnUnixError(ZnUniString("bind"), args));
    return false;
  }
  socklen_t length = sizeof(address);
  // With port 0 the system picks one at bind, and this call is how it becomes known.
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Log9505(ZnUnixError(ZnUniString("getsockname"), ZnUniString("")));
    return false;
  }
  boundPort_ = ntohs(address.sin_port);
  slots_.reset(new unsigned char[kSlots * kSlotBytes]);
  // Set before the daemon object is built, since the settings are handed over there.
  options_.settings.daemonPid = static_cast<uint32_t>(getpid());
  daemon_ = new ZnLockDaemon(options_.settings, *this);
  // The pid file goes first: if it names another running daemon, start-up stops before that
  // daemon's port file could be overwritten. Requests sent as soon as the port is published wait
  // in the socket until Run polls.
  if (!WritePidFile() || !WritePortFile()) return false;
  Log9500(boundPort_);
  // A previous pid is set when this process takes the place of one that ended.
  if (options_.previousPid != 0) Log9535(options_.previousPid, ZnUniString(options_.previousEnd.c_str()));
  return true;
}

void ZnLockdServer::ReadErrorQueue() {
  // The destination of the datagram the port refused names the process.
  ZnDrainRefusedPorts(socket_, kBatch, [this](const sockaddr_in& offender) {
    daemon_->Unreachable(ntohl(offender.sin_addr.s_addr), ntohs(offender.sin_port));
  });
}

// Stops when the queue is empty or about 256 datagrams were taken, so that a flood cannot keep
// signals and timers waiting. The count is tested only between receives, so after errors it can
// pass 256: 1 error and 15 full receives make 241, and one more makes 257.
void ZnLockdServer::ReceiveAll(uint64_t now) {
  // One call takes what is queued, up to a batch: a turn with one datagram
  // costs one receive, not a second one that finds the queue empty.
  mmsghdr messages[kSlots];
  iovec vectors[kSlots];
  sockaddr_in from[kSlots];
  for (int taken = 0; taken < kBatch;) {
    // The headers are set up again for every receive, because the kernel writes the name length
    // and flags back into them.
    for (int i = 0; i < kSlots; ++i) {
      vectors[i] = iovec{slots_.get() + static_cast<size_t>(i) * kSlotBytes, kSlotBytes};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof(from[i]);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(socket_, messages, kSlots, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH) {
        // An error counts like a datagram, so a run of errors also uses up the batch.
        ++taken;
        continue;
      }
      Log9510(ZnUnixError(ZnUniString("recvmmsg"), ZnUniString("")));
      return;
    }
    // In arrival order, as each answer must follow the requests before it.
    for (int i = 0; i < n; ++i) {
      const msghdr& header = messages[i].msg_hdr;
      // A datagram longer than its slot was cut short: it is no request.
      uint32_t length = (header.msg_flags & MSG_TRUNC) != 0 ? 0 : messages[i].msg_len;
      // The sender is used only if the kernel filled in a whole IPv4 address. A truncated datagram
      // still goes to Receive, with length 0.
      if (header.msg_namelen < sizeof(from[i]) || from[i].sin_family != AF_INET) continue;
      daemon_->Receive(static_cast<unsigned char*>(vectors[i].iov_base), length, ntohl(from[i].sin_addr.s_addr),
                       ntohs(from[i].sin_port), now);
    }
    // Fewer than 16 means the queue ran empty, so another call would find nothing. Anything that
    // arrives later wakes poll.
    if (n < kSlots) return;
    taken += n;
  }
}

// Returns false on a stop signal, which it keeps in stopSignal_ for the log, and leaves any
// signals behind it unread. The descriptor does not block, so the read fails and ends the loop
// once no signal is left.
bool ZnLockdServer::HandleSignals() {
  signalfd_siginfo info;
  while (read(signals_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    switch (info.ssi_signo) {
      case SIGTERM:
      case SIGINT: stopSignal_ = static_cast<int>(info.ssi_signo); return false;
      case SIGUSR1:
        if (ZnLog::the_logger != nullptr) ZnLog::the_logger->ReOpen();
        break;
      default:  // SIGHUP: nothing to reload
        break;
    }
  }
  return true;
}

int ZnLockdServer::Run() {
  if (!SetUp()) {
    // SetUp may have failed after the pid file was written. The check of the pid leaves the file
    // alone when it names another daemon that made this start fail.
    ZnLockdPidFile::RemoveIfNames(options_.pidFile, getpid());
    return kExitSetup;
  }
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    // The socket and the signals hold places 0 and 1; the notify descriptor takes place 2 only
    // when there is one, which is why its events are read only if count is above 2.
    fds[count++] = pollfd{socket_, POLLIN, 0};
    fds[count++] = pollfd{signals_, POLLIN, 0};
    // Asked for on each turn, so a descriptor that appears while the daemon runs joins the next
    // poll.
    int notify = daemon_->NotifyDescriptor();
    if (notify >= 0) fds[count++] = pollfd{notify, POLLIN, 0};
    // With nothing timed, -1 lets the process sleep until a descriptor wakes it.
    int wait = daemon_->HasTimedState() ? kTickMs : -1;
    int ready = poll(fds, count, wait);
    // An interrupted poll is no failure: ready stays below zero, the descriptors are skipped and
    // Tick still runs.
    if (ready < 0 && errno != EINTR) {
      Log9510(ZnUnixError(ZnUniString("poll"), ZnUniString("")));
      continue;
    }
    uint64_t now = MonotonicMs();
    if (ready > 0) {
      // Signals come first, so a stop takes effect before any more requests are answered.
      if (fds[1].revents != 0 && !HandleSignals()) break;
      // POLLERR stays raised while errors are queued, so without reading them poll would return at
      // once on every turn.
      if (fds[0].revents & POLLERR) ReadErrorQueue();
      if (fds[0].revents & POLLIN) ReceiveAll(now);
      if (count > 2 && fds[2].revents != 0) daemon_->NotifyReady();
    }
    // Runs after a timeout too, which is how timed work moves on when no datagram arrives.
    daemon_->Tick(now);
    if (ZnLog::the_logger != nullptr) ZnLog::the_logger->Flush();
  }
  Log9501(stopSignal_);
  // Removed so that no process starting later picks up a port that nobody answers on.
  if (!options_.portFile.empty()) unlink(options_.portFile.c_str());
  // A serving child's file names its supervisor, which removes it.
  ZnLockdPidFile::RemoveIfNames(options_.pidFile, getpid());
  if (ZnLog::the_logger != nullptr) ZnLog::the_logger->Flush();
  return kExitOk;
}
