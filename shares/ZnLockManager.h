#pragma once
// The one client of the lock daemon in a session process: turns the disk
// shares' lock operations into request datagrams, waits for each answer,
// mirrors byte-range locks with local record locks, and hands the daemon's
// notices to the sessions of the process.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCallback.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnError.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "lockd/ZnLockRecords.h"
#include "shares/ZnLockManagerHost.h"
#include "smb/ZnSMBRecords.h"
#include "system/ZnInetAddr.h"
#include "system/ZnSocket.h"

class ZnLockManager {
 public:
  // 0 granted; 1-5 as the daemon answered (4 also for every local failure);
  // 55 for any other answer; Unavailable for an open the daemon could not
  // be asked about.
  using Result = unsigned int;
  static constexpr Result Unavailable = 6;

  // Behaviour bits; an operation acts on a bit only when both the mask it
  // is given and the manager's flags have it.
  enum : unsigned int {
    LocalLocks = 1,
    UseDaemon = 2,
    Oplocks = 4,
    AskBeforeAccess = 16,
    NotifyThroughDaemon = 32,
    BatchOplocks = 64,
  };

  // Local failures; each becomes result 4 with its error text.
  enum internal_errors {
    PartialWrite = 0,
    EndOfFile = 1,
    SocketError = 2,
    NoResponse = 3,
    WaitFailed = 4,  // the text is already set
    NoData = 5,
    Refused = 6,  // the daemon's port is closed: it is gone
  };

  // One received datagram; an empty one stands for a receive that failed.
  struct Packet {
    ZnByteBuffer data;
    bool HasData() const { return data.Length() != 0; }
  };

  // Default seconds of the back-off after the daemon missed an answer, and
  // the longest wait for the status request that ends a back-off.
  static constexpr unsigned int kDefaultBackOff = 10;
  static constexpr unsigned int kProbeSeconds = 2;
  // The back-off after the daemon's port refused a request: asking again
  // costs nothing, and a restarted daemon is found soon.
  static constexpr unsigned int kRefusedBackOffMs = 1000;
  // How long a daemon's end may precede the sign of the server's stop.
  static constexpr unsigned int kStopGraceMs = 1000;

  explicit ZnLockManager(ZnLockManagerHost& host);
  ~ZnLockManager();
  ZnLockManager(const ZnLockManager&) = delete;
  ZnLockManager& operator=(const ZnLockManager&) = delete;

  // Takes the behaviour bits and the answer time-out, binds the socket and,
  // with bit 2, asks the daemon at 127.0.0.1:port for its status. True when
  // the daemon answered (or is not wanted) and every bit asked is in force.
  bool Initialise(unsigned int port, unsigned int flags, int timeout);
  // The manager of the process, made and initialised from the configuration
  // by its first session (failures are logged; it works without the daemon).
  static ZnLockManager* ForProcess(ZnLockManagerHost& host);

  ZnError Error() const { return error_; }
  static Result IntToResult(unsigned int value) { return value <= 5 ? value : 55; }
  unsigned int Flags() const { return flags_; }
  // Seconds of the back-off that follows an answer the daemon did not give.
  void SetBackOff(unsigned int seconds) { backOffMs_ = uint64_t{seconds} * 1000; }
  bool InBackOff() const;
  uint16_t LocalPort();

  // 0 when the daemon answers a status request in time.
  int RemoteStatus();
  // Whether the daemon has, or may have, opens or parked opens of this
  // process that a new daemon would not know.
  bool HoldsState() const { return !held_.empty(); }
  // Tells the daemon at 127.0.0.1:port that a session process has ended,
  // so that it looks for the processes gone at once; nothing is answered.
  static void TellProcessEnded(unsigned int port);

  // Whether a request with this name can reach the daemon; a longer name
  // is refused before it is sent, not taken for a sharing conflict.
  bool NameFits(unsigned int mask, const ZnUniString& filename) const {
    return !Uses(mask, UseDaemon) || uint64_t{filename.Length()} * 2 <= kLockMaxNameBytes;
  }

  // Admits an open under the share modes and grants oplocks. While the
  // daemon is in use, an open it cannot answer is refused (Unavailable)
  // rather than admitted without coordination.
  Result OpenLock(unsigned int session, uint16_t tid, unsigned int& device, unsigned int& inode, unsigned int mask,
                  unsigned int descriptor, const ZnUniString& filename, unsigned int oplocks, unsigned int mode,
                  const ZnUniString& clientname, unsigned int& granted, unsigned int& value);
  Result RecordLock(unsigned int session, unsigned int device, unsigned int inode, unsigned int mask,
                    unsigned int descriptor, unsigned int pid, uint64_t offset, uint64_t length, SMB_LOCKING_TYPE type);
  Result RecordUnlock(unsigned int session, unsigned int device, unsigned int inode, unsigned int mask,
                      unsigned int descriptor, unsigned int pid, uint64_t offset, uint64_t length);
  // 0 once the close is on its way: its answer is taken whenever it comes,
  // and a close left unanswered is sent again. 4 when it could not be sent
  // (it goes first once the daemon answers again).
  Result FileClose(unsigned int session, unsigned int descriptor, unsigned int device, unsigned int inode,
                   unsigned int mask);
  Result ReleaseOpLock(unsigned int session, unsigned int descriptor, unsigned int device, unsigned int inode,
                       unsigned int mask);
  Result EndSession(unsigned int session, unsigned int mask);
  // lockType 1 before a read, 0 before a write.
  Result AttemptAccess(unsigned int session, unsigned int device, unsigned int inode, unsigned int descriptor,
                       unsigned int pid, uint64_t offset, uint64_t length, unsigned int lockType);
  // 0 only when the daemon says the file is open nowhere else.
  Result IsOpen(unsigned int session, unsigned int device, unsigned int inode, unsigned int descriptor,
                unsigned int pid, uint64_t offset, uint64_t length, unsigned int lockType);
  Result ChangeNotify(unsigned int session, unsigned int device, unsigned int inode, unsigned int fid,
                      unsigned int filter, bool watchTree, uint16_t mid, unsigned int& value);
  // Whether an open other than the asker's own (descriptor, or
  // kLockNoDescriptor for none) holds the file against the rename or, with
  // kLockScopeDelete in scope, the delete: 1; with kLockScopeBelow, 2 when
  // one holds a file under the directory. 0 when none does, or without the
  // daemon; 4 when the daemon cannot tell.
  Result InUse(unsigned int session, unsigned int device, unsigned int inode, unsigned int mask,
               unsigned int descriptor, const ZnUniString& filename, unsigned int scope);
  // Renames and deletes break no other locks: always 0.
  Result BreakOtherLocks(unsigned int session, unsigned int device, unsigned int inode, unsigned int mask,
                         const ZnUniString& filename, unsigned int& key);

  // Lock requests that wait for their ranges. The session parks the
  // request's message under the wait's key and runs it again when the
  // lock may be granted (the daemon's wake-up, or a retry), when its time
  // runs out, or when the wait was ended (close, logoff, cancel).
  static constexpr uint32_t kWaitKeyBit = 0x80000000u;
  // Waiting: queued (with the daemon) or between retries; Woken: to be
  // asked again; Granted: the daemon gave it its ranges; Ended: to be
  // answered refused.
  enum class WaitState { Waiting, Woken, Granted, Ended };
  struct WaitRange {
    uint16_t pid;
    uint64_t offset;
    uint64_t length;
  };
  struct LockWait {
    uint32_t session = 0;
    uint32_t key = 0;
    uint16_t tid = 0;
    uint16_t uid = 0;
    uint16_t pid = 0;
    uint16_t mid = 0;
    uint32_t descriptor = 0;
    uint32_t device = 0;
    uint32_t inode = 0;
    uint32_t mask = 0;
    bool largeFiles = false;  // the ranges came in the 64-bit form
    uint32_t lockType = 0;    // the request's lock type (bit 0 shared)
    std::vector<WaitRange> ranges;
    WaitState state = WaitState::Waiting;
    bool closed = false;     // its file is gone, and with it the daemon's entry
    bool delivered = false;  // the end was passed to the session
    bool granted = false;    // the daemon granted it by a notice and keeps a record of it
    uint32_t retryMs = 0;
    ZnTimeVal due;  // the time-out, for a wait that has one
    ZnTimeVal retryDue;
    bool timed = false;
    bool timerPending = false;
    bool retryPending = false;
    std::unique_ptr<ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>> timer;
    std::unique_ptr<ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>> retry;
  };
  // Files the wait (its fields but key, state and timers) with a new key;
  // timeoutMs 0xFFFFFFFF waits without end. Returns the key.
  uint32_t BeginWait(const LockWait& wait, uint32_t timeoutMs);
  LockWait* FindWait(uint32_t session, uint32_t key);
  // A wait run again without its key (the session held the message while
  // another request waited): one of the request's that was woken or ended.
  LockWait* FindWokenWait(uint32_t session, uint16_t tid, uint16_t uid, uint16_t pid, uint16_t mid);
  // The retry found the range still taken: wait on, retrying later when no
  // notice will come.
  void WaitOn(LockWait& wait);
  // Asks the daemon for all the wait's ranges at once under its key: 0
  // granted (local locks placed too); 2 queued, or refused for now, to be
  // woken by the daemon's grant or asked again by the retry; 4 when the
  // daemon could not be asked (asked again by the retry); 3 for ranges
  // that can never be granted.
  Result AskWait(LockWait& wait);
  // The daemon's grant, taken up: 0 with the local locks placed; otherwise
  // the grant is given back and the wait asks again (as AskWait).
  Result TakeGrant(LockWait& wait);
  // The request was answered, holding its ranges when kept: nothing of the
  // wait is left, here or in the daemon, which undoes a grant not kept.
  void FinishWait(uint32_t session, uint32_t key, bool kept = false);
  // Ending waits: each is answered refused by its session soon after.
  bool CancelWaitByRequest(uint32_t session, uint16_t tid, uint16_t pid, uint16_t mid);
  // The cancel names the range in the form the request did.
  bool CancelWaitByRange(uint32_t session, uint32_t descriptor, bool largeFiles, uint16_t pid, uint64_t offset,
                         uint64_t length);
  void EndFileWaits(uint32_t session, uint32_t descriptor);
  void EndUserWaits(uint32_t session, uint16_t tid, uint16_t uid);
  size_t WaitCount() const { return waits_.size(); }
  // The key lock requests carry to the daemon while a waiting request
  // tries its ranges (0 for one that may not wait).
  void SetWaitKey(uint32_t key) { waitKey_ = key; }
  // Whether the last refused lock was refused by another owner's lock (and
  // so may be granted later), not for a bad range or a failure.
  bool LastConflict() const { return lastConflict_; }

 private:
  // What undoes a request the daemon may or may not have carried out (a
  // close, an unlock, an end of session); sent once it answers again.
  struct Release {
    uint32_t type;
    uint32_t session;
    uint32_t descriptor;
    uint32_t device;
    uint32_t inode;
    uint32_t pid;
    uint64_t offset;
    uint64_t length;
  };
  static constexpr uint32_t kMaxReleases = 256;
  // A close sent without waiting for its answer. Its descriptor may be
  // reused by a later open, which the daemon then takes as the end of the
  // old one: sending the close again would end the new open instead.
  struct PendingClose {
    uint32_t sequence;
    uint64_t dueMs;  // monotonic; the answer counts as missed after it
    Release release;
    bool resend;
  };
  // Beyond this many unanswered closes a close waits for its answer.
  static constexpr size_t kMaxPendingCloses = 64;

  bool Uses(unsigned int mask, unsigned int bit) const { return (mask & flags_ & bit) != 0; }
  ZnLockRequest NewRequest(uint32_t type, uint32_t session, uint32_t descriptor, uint32_t device, uint32_t inode);

  Result Send(ZnLockRequest& request);
  // One datagram from the daemon; an answer no wait takes (a close's, or
  // one to a request answered already) is taken here and reported as
  // Other, like a datagram that is not ours.
  Result Receive(Packet& packet);
  Result ReceiveWithTimeout(const ZnLockRequest& request, Packet& packet, uint64_t waitMs);
  // Whether a request may go to the daemon now: false at once while
  // backing off or when the daemon is known to be gone.
  bool Ready();
  // Sends, then waits for the answer; fails at once while backing off.
  Result SendAndReceive(ZnLockRequest& request, Packet& packet);
  // The close's request goes out; its answer is taken whenever it comes.
  Result SendClose(const Release& release);
  // Whether the datagram answers a request of ours whose answer no wait
  // takes: a close not waited for (settled by it), or a request answered
  // already or given up, whose copy sent again the daemon answered too.
  bool TakeSettledAnswer(const Packet& packet);
  // The answer awaited came, or its wait ended: the daemon has handled or
  // lost every close sent before, and one still unanswered is sent again.
  void SettleCloses();
  // A later open or lock on the descriptor: no close of it is sent again.
  void SupersedeCloses(uint32_t descriptor);
  void ArmCloseTimer(uint64_t dueMs);
  void ProcessCloseTimeout(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  Result Exchange(ZnLockRequest& request, Packet& packet, uint64_t waitMs);
  // Reads the answer's result, or 4 when the answer is cut short.
  Result AnswerResult(const Packet& packet, ZnLockResponse& answer);
  void QueuePacket(Packet& packet);
  void AnswerPing(const Packet& packet);
  Result doerror(internal_errors kind);
  void Process(Packet& packet);
  void ProcessQueue();
  void ProcessFileEvent(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  void ProcessQueueTimeout(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  void WaitTimeoutCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  void WaitRetryCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  void WaitEndsCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  void ArmRetry(LockWait& wait);
  void StopTimers(LockWait& wait);
  // Marks the wait ended and has the loop hand it to its session.
  void EndWait(LockWait& wait);
  // Hands an ended wait to its session, which answers it refused.
  void Deliver(uint32_t session, uint32_t key);
  // The daemon's wake-up for a wait: it runs again.
  void NoteWoken(uint32_t session, uint32_t key);
  // The daemon granted the wait: it runs again to be answered.
  void NoteGranted(uint32_t session, uint32_t key);
  // A request sent again while its answer is awaited; errors are left to
  // the wait.
  void Resend(const ZnLockRequest& request);
  void DropWaits(uint32_t session);
  void Remember(const Release& release);
  // The daemon holds no more the open, or nothing of the session.
  void Forget(uint32_t session, uint32_t descriptor);
  void Forget(uint32_t session);
  // Whether the daemon may be asked now: outside a back-off, or after a
  // short status request that ends it; then the missed releases go first.
  bool Reachable();
  void StartBackOff(uint64_t ms);
  // Reads the socket's queued ICMP errors; true when one says the daemon's
  // port is closed.
  bool DrainRefusals();
  // The daemon at this process id answered; a new one has lost our state.
  void NoteDaemon(uint32_t pid);
  // Whether the watched daemon process has ended (checked without waiting).
  bool DaemonEnded() const;
  void DaemonEndedCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  void StopWatchingDaemon();
  // The daemon is gone: requests fail at once for a while, and what it
  // held for this process is given up, ending the process's connections.
  void DaemonGone();
  // The report that the daemon cannot be reached, unless the server is
  // being stopped (which stops the daemon too).
  void ReportFailure();
  void StateLost();

  // Local record locks over the part of a range that off_t can address.
  Result PlaceLocalLock(int descriptor, uint64_t offset, uint64_t length, bool shared);
  Result RemoveLocalLock(int descriptor, uint64_t offset, uint64_t length);

  ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>* queueTimer_ = nullptr;
  ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>* socketWatch_ = nullptr;
  ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>* daemonWatch_ = nullptr;
  int daemonProcess_ = -1;  // a pidfd of the daemon
  uint32_t daemonPid_ = 0;
  bool refused_ = false;  // the last exchange found the daemon's port closed
  // Opens the daemon may hold for this process, by session and descriptor;
  // a parked open counts under kLockNoDescriptor until its session ends.
  std::set<std::pair<uint32_t, uint32_t>> held_;
  ZnLockManagerHost& host_;
  int timerPending_ = 0;
  ZnTimeVal timerDue_;
  ZnSocket socket_;
  ZnError error_;
  unsigned int flags_ = 0;
  ZnInetAddr* daemon_ = nullptr;
  int timeout_ = 30;
  uint32_t sequence_ = 0;
  // The requests made lately, by sequence, whatever their type: an answer
  // to one of them that no wait takes is expected, not unknown.
  struct Made {
    uint32_t sequence;
    uint32_t type;
  };
  static constexpr uint32_t kMadeMemory = 1024;
  std::array<Made, kMadeMemory> made_{};
  // The request whose answer the current wait takes (0: none).
  uint32_t awaited_ = 0;
  ZnDList<Packet> deferred_;
  uint64_t backOffMs_ = uint64_t{kDefaultBackOff} * 1000;
  uint64_t backOffUntil_ = 0;  // monotonic milliseconds; 0: not backing off
  bool flushing_ = false;
  bool timedOut_ = false;  // the last wait ended without the answer
  ZnDList<Release> releases_;
  std::vector<PendingClose> pendingCloses_;
  ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>* closeTimer_ = nullptr;
  int closeTimerPending_ = 0;
  ZnTimeVal closeTimerDue_;
  ZnByteBuffer receiveBuffer_;
  // Waiting lock requests in the order they came.
  std::vector<std::unique_ptr<LockWait>> waits_;
  // Finished waits, kept until no timer of theirs can be running.
  std::vector<std::unique_ptr<LockWait>> finished_;
  uint32_t nextWaitKey_ = 0;
  uint32_t waitKey_ = 0;
  bool lastConflict_ = false;
  ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager> waitEnds_{this, &ZnLockManager::WaitEndsCB};
  bool waitEndsPending_ = false;
  ZnTimeVal waitEndsDue_;
};

// The process's lock manager; null until its first session makes it, and
// set back to null in every forked child.
extern ZnLockManager* the_lock_manager;
