/*
 * Carries the lock requests of this process's sessions to a daemon over loopback UDP, and places
 * matching locks on the open descriptors. An operation builds a numbered request, and
 * SendAndReceive waits for the answer of the same type and sequence while other notices are queued
 * for the event loop. A daemon that fails to answer starts a back-off, during which requests fail
 * at once. Closes are normally sent without waiting, and releases that failed are kept until
 * Reachable can send them. The set of held opens decides whether the host hears of a lost daemon.
 */
#include "shares/ZnLockManager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnOStream.h"
#include "lockd/ZnLockFileId.h"
#include "system/ZnEventLoop.h"

ZnLockManager* the_lock_manager = nullptr;

namespace {

const uint32_t kLoopback = 0x7f000001;
// UDP over IPv4 carries at most this much.
const uint32_t kMaxDatagram = 65536;
const char kNoDataText[] = "No data in message on connectionless socket";
// An answer slow to come is asked for again, sooner at first: under a burst
// the daemon's socket may have dropped the request (the daemon answers a
// request it has seen from its first answer).
const uint64_t kFirstResendMs = 250;
// The steps double from 250 ms up to this cap, so copies go out about 250, 750, 1750, 3750 and
// 5750 ms after the wait began, as far as the deadline allows.
const uint64_t kResendCapMs = 2000;

// The monotonic clock does not jump when the system time is set, so deadlines and back-offs
// computed from it keep their length.
uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The first two words of a datagram: its type and sequence.
bool Header(const ZnByteBuffer& data, uint32_t& type, uint32_t& sequence) {
  // A datagram too short for both words gives false and leaves the outputs as the caller set them.
  // The words are read low byte first: 05 01 00 00 is 261.
  if (data.Length() < 8) return false;
  const unsigned char* p = data.Data();
  type = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  sequence = uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
  return true;
}

}  // namespace

ZnLockManager::ZnLockManager(ZnLockManagerHost& host) : host_(host), deferred_(10), releases_(16) {}

ZnLockManager::~ZnLockManager() {
  // The event loop keeps pointers to the callbacks, so each one is taken off the loop before it is
  // deleted. The daemon watch comes off first because StopWatchingDaemon still needs its callback.
  StopWatchingDaemon();
  delete daemonWatch_;
  if (socketWatch_ != nullptr)
    host_.LockEventLoop().RemoveFileEvent(socket_.FileDescriptor(), true, false, socketWatch_);
  if (timerPending_) host_.LockEventLoop().RemoveTimeoutEvent(timerDue_, queueTimer_);
  if (closeTimerPending_) host_.LockEventLoop().RemoveTimeoutEvent(closeTimerDue_, closeTimer_);
  for (auto& wait : waits_) StopTimers(*wait);
  if (waitEndsPending_) host_.LockEventLoop().RemoveTimeoutEvent(waitEndsDue_, &waitEnds_);
  delete socketWatch_;
  delete queueTimer_;
  delete closeTimer_;
  delete daemon_;
}

// ---------------------------------------------------------------- set-up

bool ZnLockManager::Initialise(unsigned int port, unsigned int flags, int timeout) {
  timeout_ = timeout;
  flags_ = flags;
  // Without the daemon there is no socket and daemon_ stays null, which Send and Ready report as
  // not connected. Local locks work without any of this.
  if ((flags_ & UseDaemon) == 0) return true;
  ZnInetAddr local;
  local.AddressLoopback();
  if (socket_.Bind(ZnSocketAddress(local), ZnSocket::Datagram, false, 0, false) == 0) {
    flags_ &= ~UseDaemon;
    error_.Set(socket_.Error().Reason());
    return false;
  }
  // Receive depends on a read that returns at once when nothing has arrived.
  socket_.SetBlocking(false);
  // A daemon that has gone shows up as a refused request at once.
  int one = 1;
  // An unconnected UDP socket is not normally told that a port refused its datagram; this option
  // queues such errors on the socket, where DrainRefusals reads them.
  setsockopt(socket_.FileDescriptor(), IPPROTO_IP, IP_RECVERR, &one, sizeof(one));
  if (port == 0 || port > 65535) {
    error_.Set(ZnUniString("No port configured"));
    flags_ &= ~UseDaemon;
    return false;
  }
  daemon_ = new ZnInetAddr();
  daemon_->AddressLoopback();
  daemon_->Port(port);
  // The request is sent before the socket watch is registered; its answer is read by the wait
  // itself and needs no event loop.
  const int status = RemoteStatus();
  // A daemon that did not answer stays in use: opens fail until it answers.
  if (status != 0 && !InBackOff()) flags_ &= ~UseDaemon;
  // A time-out or a refused port has started a back-off and keeps the daemon in use. Any other
  // failure, such as one of the socket itself, has dropped the flag, and then no watch is set up.
  if (flags_ & UseDaemon) {
    socketWatch_ = new ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>(this, &ZnLockManager::ProcessFileEvent);
    host_.LockEventLoop().AddFileEvent(static_cast<unsigned int>(socket_.FileDescriptor()), true, false, socketWatch_);
  }
  // False also when the daemon is merely silent, so a false result does not mean that the daemon
  // is out of use.
  return status == 0 && flags_ == flags;
}

ZnLockManager* ZnLockManager::ForProcess(ZnLockManagerHost& host) {
  // One manager serves the whole process. The host given with the first call stays; that of a
  // later call is ignored.
  if (the_lock_manager != nullptr) return the_lock_manager;
  the_lock_manager = new ZnLockManager(host);
  unsigned int port = 0;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/lock/port"), port, 1, 99999999);
  unsigned int flags = 3;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/lock/behavioursupported"), flags, 0, 9999)) {
    flags = 3;
    Log5500(ZnSMBConfig::lasterror);
  }
  int timeout = 30;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/lock/timeout"), timeout, 1, 99999999)) timeout = 30;
  // A failed start is logged but the manager is returned all the same, with the flags that
  // Initialise left.
  if (!the_lock_manager->Initialise(port, flags, timeout)) Log5505(the_lock_manager->Error());
  return the_lock_manager;
}

uint16_t ZnLockManager::LocalPort() {
  ZnInetAddr local;
  if (socket_.LocalAddress(local) == 0) return 0;
  return static_cast<uint16_t>(local.GetPort());
}

// Zero means no back-off. A time already past gives false here too, but being non-zero it still
// makes Reachable probe the daemon before the next request.
bool ZnLockManager::InBackOff() const { return backOffUntil_ != 0 && MonotonicMs() < backOffUntil_; }

void ZnLockManager::StartBackOff(uint64_t ms) {
  backOffUntil_ = MonotonicMs() + ms;
  // A sum that wrapped to exactly 0 would read as no back-off at all.
  if (backOffUntil_ == 0) backOffUntil_ = 1;
}

void ZnLockManager::TellProcessEnded(unsigned int port) {
  if (port == 0 || port > 65535) return;
  // A socket of its own, closed again below, so that the notice needs nothing of a manager's
  // state.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return;
  ZnLockRequest notice;
  notice.Edit().type = ZnLockPacket::ProcessEnded;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(kLoopback);
  // Lost or not, the daemon's own pings find the process later.
  sendto(fd, notice.Where(), notice.HowBig(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  close(fd);
}

// ---------------------------------------------------------------- the daemon's life

bool ZnLockManager::DrainRefusals() {
  // Takes up to 64 queued errors off the socket and looks for the daemon's port among them;
  // refusals by other ports are dropped. refused_ is only ever set here: Ready and DaemonGone
  // clear it.
  bool refused = false;
  ZnDrainRefusedPorts(socket_.FileDescriptor(), 64, [&](const sockaddr_in& offender) {
    if (daemon_ != nullptr && ntohs(offender.sin_port) == daemon_->GetPort()) refused = true;
  });
  if (refused) refused_ = true;
  return refused;
}

void ZnLockManager::NoteDaemon(uint32_t pid) {
  // An answer without a process number, or with the known one, changes nothing. A different number
  // after a known one means a new daemon without our locks, so that state is given up before the
  // new process is watched.
  if (pid == 0 || pid == daemonPid_) return;
  // Another daemon than the one that answered before: it started afresh.
  if (daemonPid_ != 0) StateLost();
  StopWatchingDaemon();
  daemonPid_ = pid;
  // The descriptor becomes readable when the process ends, and this works for a process that is
  // not our child.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // the socket alone tells of its end
  daemonProcess_ = fd;
  if (daemonWatch_ == nullptr) {
    daemonWatch_ = new ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>(this, &ZnLockManager::DaemonEndedCB);
  }
  host_.LockEventLoop().AddFileEvent(static_cast<unsigned int>(fd), true, false, daemonWatch_);
}

bool ZnLockManager::DaemonEnded() const {
  if (daemonProcess_ < 0) return false;
  // A wait of 0 only looks: the call returns at once whether or not the daemon has ended.
  pollfd fd{daemonProcess_, POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

void ZnLockManager::DaemonEndedCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch event) {
  if (event == ZnEvent::Removed) return;
  if (DaemonEnded()) DaemonGone();
}

void ZnLockManager::StopWatchingDaemon() {
  if (daemonProcess_ < 0) return;
  // The watch is removed before the descriptor is closed. Once closed, its number can be given to
  // another file, which the loop would then be watching.
  host_.LockEventLoop().RemoveFileEvent(static_cast<unsigned int>(daemonProcess_), true, false, daemonWatch_);
  close(daemonProcess_);
  daemonProcess_ = -1;
}

// The report must precede StartBackOff, since a back-off already running is the sign that the
// outage is known. Clearing the process number keeps NoteDaemon from declaring the state lost a
// second time when a new daemon answers.
void ZnLockManager::DaemonGone() {
  StopWatchingDaemon();
  daemonPid_ = 0;
  refused_ = false;
  // One report for the outage, not one per request.
  if (!InBackOff()) ReportFailure();
  StartBackOff(kRefusedBackOffMs);
  StateLost();
}

void ZnLockManager::ReportFailure() {
  if (!host_.LockServerStopping(kStopGraceMs)) Log5510();
}

void ZnLockManager::StateLost() {
  // What the daemon missed is moot now: it holds nothing for us. An
  // answer to a close may still come from the daemon that has gone.
  releases_.Flush();
  // The entries stay in the list so that a late answer is still recognised; they just will not be
  // sent again.
  for (PendingClose& pending : pendingCloses_) pending.resend = false;
  if (held_.empty()) return;
  // Emptied before the host is told, so a call that comes back here from the host finds nothing
  // held and does not report again.
  held_.clear();
  host_.LockDaemonLost();
}

// ---------------------------------------------------------------- transport

ZnLockManager::Result ZnLockManager::doerror(internal_errors kind) {
  switch (kind) {
    case PartialWrite: error_.Set(ZnUniString("Partial write on connectionless socket")); break;
    case EndOfFile: error_.Set(ZnUniString("End of file on connectionless socket <impossible!>")); break;
    case SocketError: error_.Set(socket_.Error().Reason()); break;
    case NoResponse:
      error_.Set(ZnUniString("No response from lock server - lock requests fail until it answers again"));
      break;
    // The caller has already set the error with the details of the failed poll.
    case WaitFailed: break;
    case NoData: error_.Set(ZnUniString(kNoDataText)); break;
    case Refused: error_.Set(ZnUniString("Lock daemon gone - its port refuses requests")); break;
  }
  return ZnLockResultCode::Failure;
}

// Granted here means only that the datagram was handed over; what the daemon thinks of it is in
// the answer.
ZnLockManager::Result ZnLockManager::Send(ZnLockRequest& request) {
  if (daemon_ == nullptr) {
    error_.Set(ZnUniString("Not connected to lock daemon"));
    return ZnLockResultCode::Failure;
  }
  long count = 0;
  long length = static_cast<long>(request.HowBig());
  switch (socket_.WriteMessage(request.Where(), length, count, *daemon_)) {
    case ZnFile::ioComplete: return ZnLockResultCode::Granted;
    case ZnFile::ioPartial: return doerror(PartialWrite);
    case ZnFile::ioEOF: return doerror(EndOfFile);
    // The error may stem from an earlier datagram, as a refusal is reported on a later call. The
    // queued errors tell a refused port from a plain socket failure.
    case ZnFile::ioError: return doerror(DrainRefusals() ? Refused : SocketError);
  }
  return doerror(SocketError);
}

ZnLockManager::Result ZnLockManager::Receive(Packet& packet) {
  packet.data = ZnByteBuffer();
  if (receiveBuffer_.Length() != kMaxDatagram) receiveBuffer_.SetLength(kMaxDatagram);
  ZnInetAddr sender;
  long count = 0;
  ZnFile::IOResult io = socket_.ReadMessage(receiveBuffer_.WritableData(), kMaxDatagram, count, sender);
  if (io == ZnFile::ioError) return doerror(DrainRefusals() ? Refused : SocketError);
  // Nothing was waiting. ReceiveWithTimeout recognises this case by its text and goes on waiting.
  if (io == ZnFile::ioPartial && count == 0) return doerror(NoData);
  // Only the daemon, on this host, speaks to us.
  if (daemon_ == nullptr || sender.AsUint32() != kLoopback || sender.GetPort() != daemon_->GetPort()) {
    Log5515(sender.AsString(false));
    // Other means that a datagram was read but is none of the caller's business, here and for a
    // settled answer below.
    return ZnLockResultCode::Other;
  }
  // The daemon is alive: whatever back-off there was is over.
  backOffUntil_ = 0;
  if (io == ZnFile::ioEOF) return doerror(EndOfFile);
  packet.data = ZnByteBuffer(receiveBuffer_.Data(), static_cast<uint32_t>(count));
  if (TakeSettledAnswer(packet)) {
    packet.data = ZnByteBuffer();
    return ZnLockResultCode::Other;
  }
  return ZnLockResultCode::Granted;
}

// Polls the socket and the daemon's process until the matching answer, a failure or the deadline.
// The deadline is fixed at the start, so a stream of other datagrams cannot prolong the wait. Only
// a passed deadline sets timedOut_.
ZnLockManager::Result ZnLockManager::ReceiveWithTimeout(const ZnLockRequest& request, Packet& packet, uint64_t waitMs) {
  // Whatever way the wait ends, a later copy of this answer is one to drop.
  struct Awaiting {
    uint32_t& awaited;
    ~Awaiting() { awaited = 0; }
  } awaiting{awaited_};
  // While this is set TakeSettledAnswer lets the sequence through. Without it the answer waited
  // for would be dropped as one already settled.
  awaited_ = request->sequence;
  timedOut_ = false;
  uint64_t deadline = MonotonicMs() + waitMs;
  uint64_t resendAfter = kFirstResendMs;
  uint64_t resendAt = MonotonicMs() + resendAfter;
  for (;;) {
    uint64_t now = MonotonicMs();
    if (now >= deadline) break;
    if (now >= resendAt) {
      Resend(request);
      resendAfter = std::min(resendAfter * 2, kResendCapMs);
      resendAt = now + resendAfter;
    }
    // The daemon's end cuts the wait short: it will not answer.
    pollfd fds[2] = {{socket_.FileDescriptor(), POLLIN, 0}, {daemonProcess_, POLLIN, 0}};
    pollfd& fd = fds[0];
    // Both times lie after now, as the deadline was tested and a due resend has been moved on, so
    // the subtraction below cannot wrap.
    const uint64_t until = std::min(deadline, resendAt);
    int wait = static_cast<int>(until - now > INT_MAX ? INT_MAX : until - now);
    // Without a process descriptor only the socket is polled.
    int ready = poll(fds, daemonProcess_ >= 0 ? 2 : 1, wait);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ZnOSStream args;
      args << socket_.FileDescriptor() << ZnUniString(",POLLIN,") << wait;
      ZnUnixError failure(ZnUniString("poll"), args);
      error_.Set(failure.Reason());
      ReportFailure();
      return doerror(WaitFailed);
    }
    if (ready == 0) continue;
    // Something is ready but not the socket, so it is the daemon's end. When both are ready the
    // socket is read first, and an answer sent just before the end still counts.
    if (fd.revents == 0) {
      refused_ = true;
      return doerror(Refused);
    }
    Result received = Receive(packet);
    if (refused_) return received;
    if (received == ZnLockResultCode::Other ||
        (received != ZnLockResultCode::Granted && !packet.HasData() && error_.Reason() == ZnUniString(kNoDataText))) {
      continue;
    }
    uint32_t type = 0;
    uint32_t sequence = 0;
    if (received == ZnLockResultCode::Granted && Header(packet.data, type, sequence) && type == request->type &&
        sequence == request->sequence) {
      SettleCloses();
      return ZnLockResultCode::Granted;
    }
    // A notice is queued rather than processed because processing calls the host, which would then
    // run in the middle of the request that is waiting here.
    QueuePacket(packet);
  }
  timedOut_ = true;
  SettleCloses();
  return doerror(NoResponse);
}

// The copy keeps its sequence, so an answer to either copy ends the wait. A failed write is
// ignored: the loop tries again or runs into its deadline.
void ZnLockManager::Resend(const ZnLockRequest& request) {
  if (daemon_ == nullptr) return;
  const ZnByteBuffer& image = request.Image();
  long count = 0;
  socket_.WriteMessage(image.Data(), static_cast<long>(image.Length()), count, *daemon_);
}

ZnLockManager::Result ZnLockManager::Exchange(ZnLockRequest& request, Packet& packet, uint64_t waitMs) {
  Result sent = Send(request);
  if (sent != ZnLockResultCode::Granted) return sent;
  return ReceiveWithTimeout(request, packet, waitMs);
}

// Tells whether a request may go out now, probing after a back-off and sending the remembered
// releases first. It uses Exchange and not SendAndReceive, which would come back here through
// Ready.
bool ZnLockManager::Reachable() {
  if (backOffUntil_ != 0) {
    if (MonotonicMs() < backOffUntil_) {
      error_.Set(ZnUniString("Lock daemon not answering - lock requests fail until it answers again"));
      return false;
    }
    // A short status request tells whether the daemon is back.
    ZnLockRequest status = NewRequest(ZnLockPacket::Status, 0, 0, 0, 0);
    status.Edit().version = kLockProtocolVersion;
    status.Edit().answer = 1;
    Packet packet;
    uint64_t probe = uint64_t{kProbeSeconds} * 1000;
    uint64_t full = timeout_ > 0 ? uint64_t(timeout_) * 1000 : 0;
    // The shorter of the two limits applies, and a time-out setting of 0 or less gives the probe
    // no waiting time.
    if (Exchange(status, packet, full < probe ? full : probe) != ZnLockResultCode::Granted) {
      StartBackOff(refused_ ? kRefusedBackOffMs : backOffMs_);
      return false;
    }
    backOffUntil_ = 0;
    ZnLockResponse answer(packet.data);
    // This comes before the releases are sent. If a different daemon than the one known answers,
    // StateLost empties the list, and no close meant for the old one reaches it.
    if (answer.IsValid()) NoteDaemon(answer->daemonpid);
  }
  if (releases_.Empty() || flushing_) return true;
  // Closes and ends of sessions the daemon missed go first, in order.
  flushing_ = true;
  // Working on a copy leaves the list free to collect what fails, and any lost closes that an
  // answer settles on the way.
  ZnDList<Release> pending(releases_);
  releases_.Flush();
  bool ok = true;
  ZnDListIterator<Release> it(pending);
  while (it++) {
    const Release& r = *it.Current();
    // After the first failure the rest goes back unsent, so that no release overtakes an earlier
    // one.
    if (!ok) {
      releases_.Insert(r);
      continue;
    }
    ZnLockRequest request = NewRequest(r.type, r.session, r.descriptor, r.device, r.inode);
    request.Edit().pid = r.pid;
    request.Edit().offset = r.offset;
    request.Edit().length = r.length;
    Packet packet;
    if (Exchange(request, packet, uint64_t(timeout_) * 1000) != ZnLockResultCode::Granted) {
      ok = false;
      releases_.Insert(r);
      continue;
    }
    // Any answer counts as done. An unlock leaves the open itself held, so only closes and ends of
    // sessions are forgotten.
    if (r.type == ZnLockPacket::Close) Forget(r.session, r.descriptor);
    if (r.type == ZnLockPacket::EndSession) Forget(r.session);
  }
  flushing_ = false;
  if (!ok) {
    ReportFailure();
    StartBackOff(backOffMs_);
  }
  return ok;
}

bool ZnLockManager::Ready() {
  if (daemon_ == nullptr) {
    error_.Set(ZnUniString("Not connected to lock daemon"));
    return false;
  }
  // An ended daemon is noticed before anything is sent. DaemonGone starts a back-off, so Reachable
  // then refuses at once.
  if (DaemonEnded()) DaemonGone();
  // Cleared so that from here on the flag speaks of this request alone.
  refused_ = false;
  bool reachable = Reachable();
  // Only this request's own wait counts as a time-out for the caller.
  timedOut_ = false;
  if (!reachable && refused_) DaemonGone();
  return reachable;
}

// Granted means that an answer came, not that the daemon agreed; AnswerResult reads the verdict. A
// refused port counts as a lost daemon, a time-out only as a back-off that leaves the held opens
// recorded.
ZnLockManager::Result ZnLockManager::SendAndReceive(ZnLockRequest& request, Packet& packet) {
  if (!Ready()) return ZnLockResultCode::Failure;
  Result result = Exchange(request, packet, uint64_t(timeout_ > 0 ? timeout_ : 0) * 1000);
  if (refused_) {
    DaemonGone();
    return ZnLockResultCode::Failure;
  }
  if (timedOut_) {
    ReportFailure();
    StartBackOff(backOffMs_);
  }
  return result;
}

ZnLockManager::Result ZnLockManager::AnswerResult(const Packet& packet, ZnLockResponse& answer) {
  // The answer is replaced even when it is truncated, so a caller can test its validity and tell
  // this failure from one the daemon sent.
  answer = ZnLockResponse(packet.data);
  if (!answer.IsValid()) {
    error_.Set(ZnUniString("Truncated answer from lock daemon"));
    return ZnLockResultCode::Failure;
  }
  return IntToResult(answer->result);
}

ZnLockRequest ZnLockManager::NewRequest(uint32_t type, uint32_t session, uint32_t descriptor, uint32_t device,
                                        uint32_t inode) {
  ZnLockRequest request;
  auto& f = request.Edit();
  f.type = type;
  f.sequence = ++sequence_;
  // Zero is left out when the counter wraps, 4294967295 being followed by 1, because awaited_ uses
  // 0 for no wait and TakeSettledAnswer ignores that sequence.
  if (f.sequence == 0) f.sequence = ++sequence_;
  // A ring of the latest requests, with the slot given by the remainder; a newer request
  // overwrites the one kMadeMemory before it.
  made_[f.sequence % kMadeMemory] = Made{f.sequence, type};
  f.session = session;
  f.descriptor = descriptor;
  f.device = device;
  f.inode = inode;
  f.value = 0;
  return request;
}

void ZnLockManager::Forget(uint32_t session, uint32_t descriptor) { held_.erase({session, descriptor}); }

void ZnLockManager::Forget(uint32_t session) {
  // Takes out every descriptor of the session, the entry of a waiting open included. For session 7
  // the entries {7, 3} and {7, 12} go and {8, 3} stays.
  held_.erase(held_.lower_bound({session, 0}), held_.upper_bound({session, UINT32_MAX}));
}

void ZnLockManager::Remember(const Release& release) {
  // The list is bounded: once it is full a further release is not recorded.
  if (releases_.Length() >= kMaxReleases) return;
  releases_.Insert(release);
}

// ---------------------------------------------------------------- closes not waited for

ZnLockManager::Result ZnLockManager::SendClose(const Release& release) {
  // A close that cannot go out is remembered and its open stays in held_ until Reachable has sent
  // it.
  if (!Ready()) {
    Remember(release);
    return ZnLockResultCode::Failure;
  }
  ZnLockRequest request =
      NewRequest(ZnLockPacket::Close, release.session, release.descriptor, release.device, release.inode);
  // No wait is needed for order: sendto on loopback has put the datagram in
  // the daemon's socket before the client can see the close's reply, so
  // every later request of this process and of every other queues behind
  // it, and the daemon handles them in that order.
  Result sent = Send(request);
  if (sent != ZnLockResultCode::Granted) {
    // DaemonGone empties the list of releases, so this one is added only afterwards.
    if (refused_) DaemonGone();
    Remember(release);
    return sent;
  }
  Forget(release.session, release.descriptor);
  uint64_t due = MonotonicMs() + uint64_t(timeout_ > 0 ? timeout_ : 0) * 1000;
  pendingCloses_.push_back(PendingClose{request->sequence, due, release, true});
  ArmCloseTimer(due);
  return ZnLockResultCode::Granted;
}

// True when the datagram belongs to a request that nobody waits for any longer, so Receive drops
// it. Taking a close's answer also ends its entry in the list.
bool ZnLockManager::TakeSettledAnswer(const Packet& packet) {
  uint32_t type = 0;
  uint32_t sequence = 0;
  if (!Header(packet.data, type, sequence)) return false;
  if (type == ZnLockPacket::Close) {
    // Whatever the daemon answered, it no longer holds the open: the
    // waiting close's callers never looked further.
    auto pending = std::find_if(pendingCloses_.begin(), pendingCloses_.end(),
                                [&](const PendingClose& close) { return close.sequence == sequence; });
    if (pending != pendingCloses_.end()) {
      pendingCloses_.erase(pending);
      return true;
    }
  }
  if (sequence == 0 || sequence == awaited_) return false;
  // Pings share the status type, with the daemon's own sequences; they are
  // requests, where the answer to a status request of ours is not.
  if (type == ZnLockPacket::Status && ZnLockRequest(packet.data).IsValid()) return false;
  // A copy sent again after a slow answer, answered too, or the answer to
  // a wait given up: the request is settled either way.
  const Made& made = made_[sequence % kMadeMemory];
  // The type is compared too, since a notice the daemon numbered itself can carry the same
  // sequence as one of our requests.
  return made.sequence == sequence && made.type == type;
}

void ZnLockManager::SettleCloses() {
  // The daemon answers each process in the order it sent: an answer to a
  // later request means these closes, or their answers, were lost.
  for (const PendingClose& pending : pendingCloses_) {
    // Closes marked as not to be sent again are simply dropped with the list.
    if (pending.resend) Remember(pending.release);
  }
  pendingCloses_.clear();
}

void ZnLockManager::SupersedeCloses(uint32_t descriptor) {
  // Descriptor numbers are reused. If the close of 9 got lost and a new open has 9, sending the
  // old close again would end the new open at the daemon. The session is not compared because the
  // numbers belong to the whole process.
  for (PendingClose& pending : pendingCloses_) {
    if (pending.release.descriptor == descriptor) pending.resend = false;
  }
}

void ZnLockManager::ArmCloseTimer(uint64_t dueMs) {
  // One timer serves all closes. It is set for the oldest, and ProcessCloseTimeout sets it again
  // for the next.
  if (closeTimerPending_) return;
  if (closeTimer_ == nullptr) {
    closeTimer_ = new ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>(this, &ZnLockManager::ProcessCloseTimeout);
  }
  uint64_t now = MonotonicMs();
  uint64_t wait = dueMs > now ? dueMs - now : 0;
  closeTimerPending_ = 1;
  closeTimerDue_.now();
  closeTimerDue_ = Later(closeTimerDue_, wait);
  host_.LockEventLoop().AddTimeoutEvent(closeTimerDue_, closeTimer_);
}

void ZnLockManager::ProcessCloseTimeout(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch event) {
  // Cleared first, as the timeout is spent; otherwise ArmCloseTimer below would think one was
  // still running.
  closeTimerPending_ = 0;
  if (event != ZnEvent::Happened) return;
  // An idle process has no later answer to settle its closes by.
  uint64_t now = MonotonicMs();
  size_t kept = 0;
  for (const PendingClose& pending : pendingCloses_) {
    if (pending.dueMs > now) {
      // Entries not yet due move to the front in place. The write position never passes the read
      // position, so nothing unread is overwritten.
      pendingCloses_[kept++] = pending;
    } else if (pending.resend) {
      Remember(pending.release);
    }
  }
  pendingCloses_.resize(kept);
  // Each close is due the same time after it was sent, so the front entry is the earliest.
  if (!pendingCloses_.empty()) ArmCloseTimer(pendingCloses_.front().dueMs);
  if (!releases_.Empty() && !InBackOff()) Reachable();
}

// ---------------------------------------------------------------- notices

void ZnLockManager::AnswerPing(const Packet& packet) {
  ZnLockRequest ping(packet.data);
  if (!ping.IsValid()) {
    Log5520();
    return;
  }
  // The reply is the ping itself with this field at 0, and a ping that carries 0 gets no reply, so
  // the two ends do not answer each other without end.
  if (ping->answer == 0) return;
  ping.Edit().answer = 0;
  Send(ping);
}

void ZnLockManager::QueuePacket(Packet& packet) {
  uint32_t type = 0;
  uint32_t sequence = 0;
  if (Header(packet.data, type, sequence) && type == ZnLockPacket::Status) {
    // A ping is answered even in the middle of a wait: this only sends, and calls nothing of the
    // host.
    AnswerPing(packet);
    return;
  }
  deferred_.Insert(packet);
  // The caller uses the same packet for its next read, and the queue now has its own entry.
  packet.data = ZnByteBuffer();
  if (timerPending_) return;
  timerPending_ = 1;
  if (queueTimer_ == nullptr) {
    queueTimer_ = new ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>(this, &ZnLockManager::ProcessQueueTimeout);
  }
  // Due at once, so the queue is worked off when control next returns to the event loop.
  timerDue_.now();
  host_.LockEventLoop().AddTimeoutEvent(timerDue_, queueTimer_);
}

void ZnLockManager::ProcessQueueTimeout(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch event) {
  timerPending_ = 0;
  if (event != ZnEvent::Happened) return;
  ProcessQueue();
}

void ZnLockManager::ProcessFileEvent(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {
  // Queued notices came in before the datagram now on the socket, so they are handled first to
  // keep the order.
  ProcessQueue();
  Packet packet;
  if (Receive(packet) != ZnLockResultCode::Granted) {
    // A ping's answer came back refused: the daemon is gone.
    if (refused_) DaemonGone();
    return;
  }
  Process(packet);
  // The daemon is speaking again: what it missed is settled now, not at the
  // process's next request.
  if (!releases_.Empty() && !InBackOff()) Reachable();
}

void ZnLockManager::ProcessQueue() {
  if (deferred_.Empty()) return;
  // The list is emptied before any notice is handled. Handling one may lead to new requests, and
  // notices queued during those go into a fresh list instead of the one being walked.
  ZnDList<Packet> taken(deferred_);
  deferred_.Flush();
  ZnDListIterator<Packet> it(taken);
  while (it++) Process(*it.Current());
}

void ZnLockManager::Process(Packet& packet) {
  if (!packet.HasData()) {
    Log5520();
    return;
  }
  uint32_t type = 0;
  uint32_t sequence = 0;
  if (Header(packet.data, type, sequence) && type == ZnLockPacket::Status) {
    AnswerPing(packet);
    return;
  }
  ZnLockResponse notice(packet.data);
  if (!notice.IsValid()) {
    Log5520();
    return;
  }
  switch (notice->type) {
    case ZnLockPacket::NotifyFilter:
      host_.LockAddFilter(notice->session, notice->filter, notice->tid, notice->notifydescriptor);
      return;
    case ZnLockPacket::OplockBreak:
      host_.LockBreakOplock(notice->session, notice->device, notice->inode, notice->descriptor);
      return;
    case ZnLockPacket::Wakeup:
      NoteWoken(notice->session, notice->value);
      host_.LockWakeup(notice->session, notice->value);
      return;
    case ZnLockPacket::LockGranted: NoteGranted(notice->session, notice->value); return;
    default: Log5525(notice->type); return;
  }
}

// ---------------------------------------------------------------- operations

int ZnLockManager::RemoteStatus() {
  // The result says only whether an answer came. The answer's process number lets NoteDaemon start
  // watching the daemon.
  ZnLockRequest request = NewRequest(ZnLockPacket::Status, 0, 0, 0, 0);
  request.Edit().version = kLockProtocolVersion;
  request.Edit().answer = 1;
  Packet packet;
  Result result = SendAndReceive(request, packet);
  if (result == ZnLockResultCode::Granted) {
    ZnLockResponse answer(packet.data);
    if (answer.IsValid()) NoteDaemon(answer->daemonpid);
  }
  return static_cast<int>(result);
}

ZnLockManager::Result ZnLockManager::OpenLock(unsigned int session, uint16_t tid, unsigned int& device,
                                              unsigned int& inode, unsigned int mask, unsigned int descriptor,
                                              const ZnUniString& filename, unsigned int oplocks, unsigned int mode,
                                              const ZnUniString& clientname, unsigned int& granted,
                                              unsigned int& value) {
  // An oplock is asked for only if the caller wants it and its kind is enabled for this mask.
  unsigned int asked = 0;
  if ((oplocks & kLockOplockExclusive) && Uses(mask, Oplocks)) asked |= kLockOplockExclusive;
  if ((oplocks & kLockOplockBatch) && Uses(mask, BatchOplocks)) asked |= kLockOplockBatch;
  if (device == 0 && inode == 0) {
    // The open descriptor is the file: its name may be past what a path
    // call takes, or name another file by now.
    struct stat status;
    if (fstat(static_cast<int>(descriptor), &status) != 0) {
      error_.Set(ZnUnixError(ZnUniString("fstat"), filename).Reason());
      return ZnLockResultCode::Failure;
    }
    ZnLockFileId id = ZnLockFileId::Fold(status);
    device = id.device;
    inode = id.inode;
  }
  // By now the caller has its device and inode, which it gets even when no daemon is used.
  if (!Uses(mask, UseDaemon)) return ZnLockResultCode::Granted;
  // The descriptor is in use again, so an old close of the same number must not be repeated from
  // here on.
  SupersedeCloses(descriptor);
  ZnLockRequest request = NewRequest(ZnLockPacket::Open, session, descriptor, device, inode);
  auto& f = request.Edit();
  f.value = value;
  f.mode = mode;
  f.oplock = asked;
  f.tid = tid;
  f.clientname = ZnLockString(clientname);
  f.filename = ZnLockString(filename);
  Packet packet;
  if (SendAndReceive(request, packet) != ZnLockResultCode::Granted) {
    // The daemon may admit the open after all: the caller closes it.
    if (timedOut_) {
      // The remembered close goes out before the next request after the back-off, so an open the
      // daemon did admit does not stay behind there.
      Remember(Release{ZnLockPacket::Close, session, descriptor, device, inode, 0, 0, 0});
      held_.insert({session, descriptor});
    }
    return Unavailable;
  }
  ZnLockResponse answer;
  Result result = AnswerResult(packet, answer);
  // An answer that cannot be read is treated as a refusal, so the file is not opened on a guess.
  if (!answer.IsValid()) return ZnLockResultCode::SharingViolation;
  value = answer->value;
  // Without an oplock request the result is 0, whatever the answer carries.
  granted = asked != 0 ? answer->oplock : 0;
  if (result == ZnLockResultCode::Wait) {
    // A waiting open has not been admitted yet, so it is recorded without its descriptor. The host
    // still hears of it if the daemon is lost.
    held_.insert({session, kLockNoDescriptor});
  } else if (result != ZnLockResultCode::SharingViolation) {
    held_.insert({session, descriptor});
  }
  return result;
}

ZnLockManager::Result ZnLockManager::RecordLock(unsigned int session, unsigned int device, unsigned int inode,
                                                unsigned int mask, unsigned int descriptor, unsigned int pid,
                                                uint64_t offset, uint64_t length, SMB_LOCKING_TYPE type) {
  // The lowest bit of the type marks a shared lock: type 0 is exclusive, type 1 is shared.
  bool shared = (type.Type() & 1) != 0;
  bool daemon = Uses(mask, UseDaemon);
  lastConflict_ = false;
  if (daemon) {
    SupersedeCloses(descriptor);
    ZnLockRequest request = NewRequest(ZnLockPacket::Lock, session, descriptor, device, inode);
    auto& f = request.Edit();
    f.value = waitKey_;
    f.pid = pid;
    f.offset = offset;
    f.length = length;
    f.locktype = type.Type();
    Packet packet;
    Result sent = SendAndReceive(request, packet);
    if (sent != ZnLockResultCode::Granted) {
      // The daemon may have granted the lock after the wait ended, so an unlock for the same range
      // is kept for later.
      if (timedOut_) Remember(Release{ZnLockPacket::Unlock, session, descriptor, device, inode, pid, offset, length});
      return sent;
    }
    ZnLockResponse answer;
    Result result = AnswerResult(packet, answer);
    lastConflict_ = result == ZnLockResultCode::Conflict;
    if (result != ZnLockResultCode::Granted) return result;
    held_.insert({session, descriptor});
  }
  // The local lock comes second, once the daemon has agreed, so a refusal by the daemon leaves
  // nothing on the descriptor to undo.
  if (!Uses(mask, LocalLocks)) return ZnLockResultCode::Granted;
  Result local = PlaceLocalLock(static_cast<int>(descriptor), offset, length, shared);
  if (local == ZnLockResultCode::Granted) return local;
  if (daemon) {
    // Give the daemon's lock back; its answer changes nothing here.
    ZnError kept = error_;
    ZnLockRequest request = NewRequest(ZnLockPacket::Unlock, session, descriptor, device, inode);
    auto& f = request.Edit();
    f.pid = pid;
    f.offset = offset;
    f.length = length;
    Packet packet;
    SendAndReceive(request, packet);
    error_ = kept;
  }
  return local;
}

ZnLockManager::Result ZnLockManager::RecordUnlock(unsigned int session, unsigned int device, unsigned int inode,
                                                  unsigned int mask, unsigned int descriptor, unsigned int pid,
                                                  uint64_t offset, uint64_t length) {
  if (Uses(mask, UseDaemon)) {
    ZnLockRequest request = NewRequest(ZnLockPacket::Unlock, session, descriptor, device, inode);
    auto& f = request.Edit();
    f.value = waitKey_;
    f.pid = pid;
    f.offset = offset;
    f.length = length;
    Packet packet;
    Result sent = SendAndReceive(request, packet);
    // When the daemon does not confirm, the local lock stays in place as well.
    if (sent != ZnLockResultCode::Granted) return sent;
    ZnLockResponse answer;
    Result result = AnswerResult(packet, answer);
    if (result != ZnLockResultCode::Granted) return result;
  }
  if (!Uses(mask, LocalLocks)) return ZnLockResultCode::Granted;
  return RemoveLocalLock(static_cast<int>(descriptor), offset, length);
}

ZnLockManager::Result ZnLockManager::FileClose(unsigned int session, unsigned int descriptor, unsigned int device,
                                               unsigned int inode, unsigned int mask) {
  // Waits on the file end in any case, also when the mask leaves the daemon out.
  EndFileWaits(session, descriptor);
  if (!Uses(mask, UseDaemon)) return ZnLockResultCode::Granted;
  const Release release{ZnLockPacket::Close, session, descriptor, device, inode, 0, 0, 0};
  // Normally the close is sent without waiting. With the list full this one is waited for, and its
  // answer lets SettleCloses clear the whole list.
  if (pendingCloses_.size() < kMaxPendingCloses) return SendClose(release);
  ZnLockRequest request = NewRequest(ZnLockPacket::Close, session, descriptor, device, inode);
  Packet packet;
  Result sent = SendAndReceive(request, packet);
  if (sent != ZnLockResultCode::Granted) {
    Remember(release);
    return sent;
  }
  Forget(session, descriptor);
  ZnLockResponse answer;
  return AnswerResult(packet, answer);
}

ZnLockManager::Result ZnLockManager::ReleaseOpLock(unsigned int session, unsigned int descriptor, unsigned int device,
                                                   unsigned int inode, unsigned int mask) {
  if (!Uses(mask, UseDaemon)) return ZnLockResultCode::Granted;
  ZnLockRequest request = NewRequest(ZnLockPacket::ReleaseOplock, session, descriptor, device, inode);
  Packet packet;
  Result sent = SendAndReceive(request, packet);
  if (sent != ZnLockResultCode::Granted) return sent;
  ZnLockResponse answer;
  return AnswerResult(packet, answer);
}

ZnLockManager::Result ZnLockManager::EndSession(unsigned int session, unsigned int mask) {
  DropWaits(session);
  if (!Uses(mask, UseDaemon)) return ZnLockResultCode::Granted;
  ZnLockRequest request = NewRequest(ZnLockPacket::EndSession, session, 0, 0, 0);
  Packet packet;
  Result sent = SendAndReceive(request, packet);
  if (sent != ZnLockResultCode::Granted) {
    // Remembered so that the daemon still gives up the session's opens once it answers again.
    Remember(Release{ZnLockPacket::EndSession, session, 0, 0, 0, 0, 0, 0});
    return sent;
  }
  Forget(session);
  ZnLockResponse answer;
  return AnswerResult(packet, answer);
}

ZnLockManager::Result ZnLockManager::AttemptAccess(unsigned int session, unsigned int device, unsigned int inode,
                                                   unsigned int descriptor, unsigned int pid, uint64_t offset,
                                                   uint64_t length, unsigned int lockType) {
  ZnLockRequest request = NewRequest(ZnLockPacket::AttemptAccess, session, descriptor, device, inode);
  auto& f = request.Edit();
  f.pid = pid;
  f.offset = offset;
  f.length = length;
  f.locktype = lockType;
  Packet packet;
  Result sent = SendAndReceive(request, packet);
  if (sent != ZnLockResultCode::Granted) return sent;
  ZnLockResponse answer;
  return AnswerResult(packet, answer);
}

ZnLockManager::Result ZnLockManager::IsOpen(unsigned int session, unsigned int device, unsigned int inode,
                                            unsigned int descriptor, unsigned int, uint64_t, uint64_t, unsigned int) {
  ZnLockRequest request = NewRequest(ZnLockPacket::IsOpen, session, descriptor, device, inode);
  Packet packet;
  if (SendAndReceive(request, packet) != ZnLockResultCode::Granted) return 1;
  ZnLockResponse answer;
  // 0 only if the daemon grants the request. Every other outcome is 1, an unanswered request
  // included.
  return AnswerResult(packet, answer) == ZnLockResultCode::Granted ? 0 : 1;
}

ZnLockManager::Result ZnLockManager::ChangeNotify(unsigned int session, unsigned int device, unsigned int inode,
                                                  unsigned int fid, unsigned int filter, bool watchTree, uint16_t mid,
                                                  unsigned int& value) {
  ZnLockRequest request = NewRequest(ZnLockPacket::ChangeNotify, session, fid, device, inode);
  auto& f = request.Edit();
  f.value = value;
  f.filter = filter;
  f.watchtree = watchTree ? 1 : 0;
  f.mid = mid;
  Packet packet;
  // The daemon's verdict is not read here. Changes arrive later as NotifyFilter notices, which
  // Process hands to the host.
  return SendAndReceive(request, packet);
}

ZnLockManager::Result ZnLockManager::InUse(unsigned int session, unsigned int device, unsigned int inode,
                                           unsigned int mask, unsigned int descriptor, const ZnUniString& filename,
                                           unsigned int scope) {
  if (!Uses(mask, UseDaemon)) return ZnLockResultCode::Granted;
  ZnLockRequest request = NewRequest(ZnLockPacket::InUse, session, descriptor, device, inode);
  auto& f = request.Edit();
  f.scope = scope;
  f.filename = ZnLockString(filename);
  Packet packet;
  Result sent = SendAndReceive(request, packet);
  if (sent != ZnLockResultCode::Granted) return ZnLockResultCode::Failure;
  ZnLockResponse answer;
  return AnswerResult(packet, answer);
}

ZnLockManager::Result ZnLockManager::BreakOtherLocks(unsigned int, unsigned int, unsigned int, unsigned int,
                                                     const ZnUniString&, unsigned int&) {
  return ZnLockResultCode::Granted;
}

// ---------------------------------------------------------------- local locks

namespace {

// The part of the range inside what off_t addresses; false when none is.
bool LocalRange(uint64_t offset, uint64_t length, off_t& start, off_t& span) {
  const uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // A length of 0 must not reach fcntl, which takes it to mean everything up to the end of the
  // file.
  if (length == 0 || offset > kMax) return false;
  // Compared by subtraction, so that the sum cannot overflow. Offset 100 with length 50 ends at
  // 149 and spans 50; an offset 9 below the maximum with length 100 is cut at the maximum and
  // spans 10.
  uint64_t last = length - 1 > kMax - offset ? kMax : offset + (length - 1);
  start = static_cast<off_t>(offset);
  span = static_cast<off_t>(last - offset + 1);
  return true;
}

}  // namespace

ZnLockManager::Result ZnLockManager::PlaceLocalLock(int descriptor, uint64_t offset, uint64_t length, bool shared) {
  off_t start = 0;
  off_t span = 0;
  // A zero-length lock, or one wholly beyond what off_t reaches, has no
  // local counterpart: the daemon alone keeps it.
  if (!LocalRange(offset, length, start, span)) return ZnLockResultCode::Granted;
  struct flock fl {};
  fl.l_type = shared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = span;
  // This kind of lock belongs to the open file description, not the process, so two opens of one
  // file within this process conflict as they should. It needs l_pid to be 0, which the
  // initialiser above provides.
  if (fcntl(descriptor, F_OFD_SETLK, &fl) == 0) return ZnLockResultCode::Granted;
  // fcntl also gives this error when the descriptor's access does not suit the lock, such as an
  // exclusive lock on a file opened for reading only. The lock is then tried once more as the kind
  // that fits.
  if (errno == EBADF) {
    // The descriptor's access decides which kind of lock it can hold.
    int flags = fcntl(descriptor, F_GETFL);
    short fitting = fl.l_type;
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) fitting = F_RDLCK;
    if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) fitting = F_WRLCK;
    // A descriptor open for both reading and writing changes nothing here, so there is no second
    // try.
    if (fitting != fl.l_type) {
      fl.l_type = fitting;
      if (fcntl(descriptor, F_OFD_SETLK, &fl) == 0) return ZnLockResultCode::Granted;
    }
  }
  // Another open's lock: it may go.
  if (errno == EAGAIN || errno == EACCES) lastConflict_ = true;
  ZnOSStream args;
  args << descriptor << ZnUniString(",F_OFD_SETLK,") << ZnUniString(fl.l_type == F_RDLCK ? "F_RDLCK" : "F_WRLCK")
       << ZnUniString(",") << static_cast<unsigned long long>(start) << ZnUniString(",")
       << static_cast<unsigned long long>(span);
  error_.Set(ZnUnixError(ZnUniString("fcntl"), args).Reason());
  return ZnLockResultCode::Failure;
}

ZnLockManager::Result ZnLockManager::RemoveLocalLock(int descriptor, uint64_t offset, uint64_t length) {
  off_t start = 0;
  off_t span = 0;
  // The range is cut in the same way as when the lock was placed, so the same bytes are released,
  // and a range without a local lock counts as done.
  if (!LocalRange(offset, length, start, span)) return ZnLockResultCode::Granted;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = span;
  if (fcntl(descriptor, F_OFD_SETLK, &fl) == 0) return ZnLockResultCode::Granted;
  ZnOSStream args;
  args << descriptor << ZnUniString(",F_OFD_SETLK,F_UNLCK,") << static_cast<unsigned long long>(start)
       << ZnUniString(",") << static_cast<unsigned long long>(span);
  error_.Set(ZnUnixError(ZnUniString("fcntl"), args).Reason());
  return ZnLockResultCode::Failure;
}
