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
  uint32_t LockWaiters() const { return static_cast<uint32_t>(lockWaiters_.size()); }
  uint32_t Dropped() const { return droppedTotal_; }
  // Whether every count and link agrees with the tables.
  bool CheckInvariants() const;

 private:
  struct Client {
    bool live = false;
    uint32_t address = 0;
    uint16_t port = 0;
    uint64_t lastHeard = 0;
    uint64_t lastPing = 0;
    uint32_t missed = 0;
    uint32_t sessions = 0;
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
  };
  // An open told to wait for an oplock break on the file.
  struct Waiter {
    uint32_t client;
    uint32_t session;
    uint32_t file;
    uint32_t key;
  };

  // A lock request that was refused and waits under its key (the request's
  // value) for the range; waiters of one file are served in this order.
  struct LockWaiter {
    uint32_t open;
    uint32_t key;
    uint32_t pid;
    uint64_t offset;
    uint64_t length;
    bool exclusive;
  };

  using Request = ZnLockRequestView;

  void Dispatch(const Request& req, uint32_t address, uint16_t port, uint64_t now);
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
  // The waiter of the client's session under key, or lockWaiters_.size().
  size_t FindLockWaiter(uint32_t client, uint32_t session, uint32_t key) const;
  // Whether a waiter ahead of position (on the file) wants part of the range
  // in a way the request would deny: the range is kept for it.
  bool QueuedAhead(size_t position, uint32_t file, uint32_t open, uint32_t pid, uint64_t offset, uint64_t length,
                   bool exclusive) const;
  // Tells the waiters of the file whose range meets the freed one (all of
  // them for length ~0 from 0) to try again; not the waiter under except.
  void WakeLocks(uint32_t file, uint64_t offset, uint64_t length, size_t except);
  void DropLockWaiter(size_t position);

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
  std::vector<LockWaiter> lockWaiters_;
  std::vector<uint32_t> breaking_;  // opens with a break under way
  ZnLockdNotify notify_;
  std::vector<std::pair<uint32_t, uint32_t>> changes_;
  uint32_t locks_ = 0;
  uint32_t nameBytes_ = 0;
  uint32_t nextKey_ = 0;
  uint32_t noticeSequence_ = 0;
  uint32_t droppedTotal_ = 0;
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
};
