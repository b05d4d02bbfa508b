#pragma once
// The lock daemon's state and decisions: the session processes and their
// sessions, the opens of each file with share modes and oplocks, byte-range
// locks and change-notify registrations, driven by request datagrams and by
// a clock the caller supplies.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lockd/ZnLockRangeSet.h"
#include "lockd/ZnLockRecords.h"
#include "lockd/ZnLockShareMode.h"
#include "lockd/ZnLockdIndex.h"
#include "lockd/ZnLockdNotify.h"

// Where the daemon's datagrams go: the socket in the program, a recorder in
// tests. Addresses are in host byte order.
class ZnLockdOutput {
 public:
  virtual ~ZnLockdOutput() = default;
  virtual void Send(const unsigned char* data, uint32_t length, uint32_t address, uint16_t port) = 0;
};

struct ZnLockdSettings {
  // A session process silent this long is pinged, again after as long, and
  // dropped with all its sessions when that many pings went unanswered.
  uint32_t pingIntervalMs = 20000;
  uint32_t pingTries = 3;
  // How long an oplock holder has to give up its oplock after the break.
  uint32_t breakTimeoutMs = 35000;
  // Table limits: what a misbehaving sender can make the daemon hold.
  uint32_t maxClients = 4096;
  uint32_t maxSessions = 65536;
  uint32_t maxFiles = 65536;
  uint32_t maxOpens = 65536;
  uint32_t maxLocks = 1048576;
  uint32_t maxWaiters = 65536;
  // Bytes of file names held, all opens and files together.
  uint32_t maxNameBytes = 32u << 20;
  // How session processes turn Unix file names into the UTF-16 names they
  // send: needed to find the directories to watch.
  unsigned int fsEncoding = kLatin1;
  unsigned int fsOptions = 0;
  uint32_t daemonPid = 0;
};

class ZnLockDaemon {
 public:
  static constexpr uint32_t kNone = ZnLockdIndex::kNone;
  // The longest file name an open may carry.
  static constexpr uint32_t kMaxNameBytes = kLockMaxNameBytes;

  ZnLockDaemon(const ZnLockdSettings& settings, ZnLockdOutput& output);
  ZnLockDaemon(const ZnLockDaemon&) = delete;
  ZnLockDaemon& operator=(const ZnLockDaemon&) = delete;

  // One datagram from address:port; now is a monotonic time in milliseconds.
  void Receive(const unsigned char* data, uint32_t length, uint32_t address, uint16_t port, uint64_t now);
  // Pings, break time-outs and client expiry that are due by now.
  void Tick(uint64_t now);
  // Whether Tick has anything to watch over.
  bool HasTimedState() const { return clients_.Live() != 0 || !breaking_.empty(); }
  // The session process at that address is gone (its port refused a datagram).
  void Unreachable(uint32_t address, uint16_t port);

  // The change-notification descriptor (-1 while nothing is watched), and
  // the work to do when it is readable.
  int NotifyDescriptor() const { return notify_.Descriptor(); }
  void NotifyReady();

  uint32_t Clients() const { return clients_.Live(); }
  uint32_t Sessions() const { return sessions_.Live(); }
  uint32_t Files() const { return files_.Live(); }
  uint32_t Opens() const { return opens_.Live(); }
  uint32_t Locks() const { return locks_; }
  uint32_t Waiters() const { return static_cast<uint32_t>(waiters_.size()); }
  // Waiting lock requests: queued, and granted but not yet taken.
  uint32_t LockWaiters() const { return lockWaiters_.Live(); }
  uint32_t QueuedLocks() const;
  // Requests answered again from the cache of their first answer.
  uint32_t Repeats() const { return repeats_; }
  uint32_t Dropped() const { return droppedTotal_; }
  // Whether every count and link agrees with the tables.
  bool CheckInvariants() const;

 private:
  // A process sends its request again when the answer is slow to come:
  // the last request of each process (sequence and a hash of its bytes)
  // is answered again from its first answer, not handled twice.
  static constexpr uint32_t kAnswerCache = 32;
  struct Client {
    bool live = false;
    uint32_t address = 0;
    uint16_t port = 0;
    uint64_t lastHeard = 0;
    uint64_t lastPing = 0;
    uint32_t missed = 0;
    uint32_t sessions = 0;
    uint32_t lastSequence = 0;
    uint32_t lastHash = 0;
    uint32_t lastLength = 0;  // 0: nothing cached
    unsigned char lastAnswer[kAnswerCache];
  };
  struct Session {
    bool live = false;
    uint32_t client = kNone;
    uint32_t key = 0;
    uint32_t opens = kNone;  // the most recent open first
  };
  struct File {
    bool live = false;
    uint32_t device = 0;
    uint32_t inode = 0;
    std::string name;  // only for a folded inode: part of the file's identity
    uint32_t opens = kNone;
    uint32_t openCount = 0;
    uint32_t waiters = 0;
    uint32_t breaking = 0;  // opens whose oplock break is under way
    ZnLockRangeSet locks;
    uint32_t queueHead = kNone, queueTail = kNone;  // waiting lock requests
  };
  struct Open {
    bool live = false;
    uint32_t client = kNone;
    uint32_t session = kNone;
    uint32_t file = kNone;
    uint32_t descriptor = 0;
    uint32_t device = 0;
    uint32_t inode = 0;
    uint16_t tid = 0;
    ZnLockShareMode mode;
    uint32_t oplock = 0;
    bool breaking = false;
    bool notify = false;
    uint64_t breakDue = 0;
    std::string name;  // the UTF-16LE bytes of the open's path
    uint32_t fileNext = kNone, filePrev = kNone;
    uint32_t sessionNext = kNone, sessionPrev = kNone;
    uint32_t lockWaits = 0;  // its lock waiters, queued or granted
  };
  // An open told to wait for an oplock break on the file.
  struct Waiter {
    uint32_t client;
    uint32_t session;
    uint32_t file;
    uint32_t key;
  };

  // A lock request that waits under its key (the request's value) for all
  // of its ranges. Queued, it is linked into its file's queue in arrival
  // order; at a release no later waiter is granted a byte it wants, but a
  // new request is granted whatever no granted lock holds. Granted by the
  // daemon, it holds its ranges and stays until its process has answered
  // the request (taken) or given it up (cancelled), so that a lost notice
  // or a cancel that crossed the grant is settled by the key.
  struct LockWaiter {
    bool live = false;
    bool granted = false;
    bool exclusive = true;
    uint32_t open = kNone;
    uint32_t key = 0;
    uint32_t next = kNone, prev = kNone;  // the file's queue
    std::vector<ZnLockWaitRange> ranges;
  };

  using Request = ZnLockRequestView;

  void Dispatch(const Request& req, uint32_t hash, uint32_t address, uint16_t port, uint64_t now);
  void DoOpen(const Request& req, uint32_t client, uint64_t now);
  void DoLock(const Request& req, uint32_t client);
  void DoUnlock(const Request& req, uint32_t client);
  void DoClose(const Request& req, uint32_t client);
  void DoRelease(const Request& req, uint32_t client);
  void DoAttemptAccess(const Request& req, uint32_t client);
  void DoIsOpen(const Request& req, uint32_t client);
  void DoChangeNotify(const Request& req, uint32_t client);
  void DoInUse(const Request& req, uint32_t client);
  void DoCancelWait(const Request& req, uint32_t client);
  void DoLockWait(const Request& req, uint32_t client);
  void DoWaitTaken(const Request& req, uint32_t client);
  // Handles one request; Dispatch answers a repeated one from the cache.
  void Handle(const Request& req, uint32_t client, uint64_t now);

  void Answer(const Request& req, uint32_t result, uint32_t value = 0, uint32_t oplock = 0);
  void SendResponse(const ZnLockResponseFields& fields, uint32_t client);
  void SendPing(uint32_t client);
  // Pings every process at once: one that has gone refuses the ping, and
  // Unreachable drops what it held.
  void PingAll();

  uint32_t FindClient(uint32_t address, uint16_t port) const;
  uint32_t EnsureClient(uint32_t address, uint16_t port, uint64_t now);
  uint32_t FindSession(uint32_t client, uint32_t key) const;
  uint32_t EnsureSession(uint32_t client, uint32_t key);
  uint32_t FindFile(uint32_t device, uint32_t inode, std::string_view name) const;
  uint32_t EnsureFile(uint32_t device, uint32_t inode, std::string_view name);
  uint32_t FindOpen(uint32_t client, uint32_t descriptor) const;
  // The open the request names: the process's descriptor, for the same
  // session and file; kNone when the daemon holds none such.
  uint32_t MatchingOpen(const Request& req, uint32_t client) const;
  // The matching open, or a new one standing for an open the daemon never
  // saw (after its restart): no data access, so it denies nothing.
  uint32_t AdoptOpen(const Request& req, uint32_t client);
  uint32_t AddOpen(uint32_t client, uint32_t session, uint32_t file, const Request& req, ZnLockShareMode mode);

  void RemoveOpen(uint32_t open);
  void EndSession(uint32_t session);
  void ExpireClient(uint32_t client);
  void MaybeFreeFile(uint32_t file);
  // Forgets a name; a long one gives its storage back.
  void DropName(std::string& name);
  void MaybeFreeClient(uint32_t client);

  void Break(uint32_t open, uint64_t now);
  void ReleaseOplock(uint32_t open);
  bool Park(uint32_t client, uint32_t session, uint32_t file, uint32_t key);
  void Wake(uint32_t file);
  // The open a lock request of the ranges in scratch_ acts for (adopted for
  // a process the daemon never saw); kNone once the request is refused.
  uint32_t LockingOpen(const Request& req, uint32_t& client);
  // The waiter of the client's session under key, or kNone.
  uint32_t FindLockWaiter(uint32_t client, uint32_t session, uint32_t key) const;
  // Whether a queued waiter of the file before stop wants a byte of the
  // ranges in a way that one of them would deny the other.
  bool Claimed(uint32_t file, uint32_t stop, const std::vector<ZnLockWaitRange>& ranges, bool exclusive) const;
  // Locks every range for the open or none; Conflict, Invalid or Granted.
  ZnLockRangeSet::Outcome LockAll(uint32_t file, uint32_t open, const std::vector<ZnLockWaitRange>& ranges,
                                  bool exclusive);
  void UnlockAll(uint32_t file, uint32_t open, const std::vector<ZnLockWaitRange>& ranges);
  void Enqueue(uint32_t file, uint32_t waiter);
  void Unqueue(uint32_t waiter);
  void FreeLockWaiter(uint32_t waiter);
  // Grants, in queue order, the waiters of the file that can have all their
  // ranges now that the freed ones (none given: anything) are free, and
  // tells each of them; nobody else hears of it.
  void GrantWaiters(uint32_t file, const ZnLockWaitRange* freed, uint32_t count);

  void NoteDropped(uint32_t address, uint64_t now);
  void NoteFull(const char* table, uint64_t now);

  ZnLockdSettings settings_;
  ZnLockdOutput& output_;
  ZnLockdPool<Client> clients_;
  ZnLockdPool<Session> sessions_;
  ZnLockdPool<File> files_;
  ZnLockdPool<Open> opens_;
  ZnLockdIndex clientIndex_;
  ZnLockdIndex sessionIndex_;
  ZnLockdIndex fileIndex_;
  ZnLockdIndex openIndex_;
  std::vector<Waiter> waiters_;
  ZnLockdPool<LockWaiter> lockWaiters_;
  ZnLockdIndex lockWaiterIndex_;
  std::vector<ZnLockWaitRange> scratch_;
  std::vector<uint32_t> breaking_;  // opens with a break under way
  ZnLockdNotify notify_;
  std::vector<std::pair<uint32_t, uint32_t>> changes_;
  uint32_t locks_ = 0;
  uint32_t nameBytes_ = 0;
  uint32_t nextKey_ = 0;
  uint32_t noticeSequence_ = 0;
  uint32_t droppedTotal_ = 0;
  uint32_t repeats_ = 0;
  uint32_t droppedSinceReport_ = 0;
  uint64_t lastDropReport_ = 0;
  uint64_t lastFullReport_ = 0;
  bool reportedDrop_ = false;
  bool reportedFull_ = false;
  // The sender of the request being handled.
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  uint64_t now_ = 0;
  unsigned char out_[64];
  // The answer to the request being handled, for the sender's cache.
  unsigned char answer_[kAnswerCache];
  uint32_t answerLength_ = 0;
};
