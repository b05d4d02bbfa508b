// The daemon core driven by datagrams and a fake clock: share modes, oplock
// breaks with parked opens, byte-range locks, session clean-up, pings and
// change notification.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lockd/ZnLockDaemon.h"
#include "lockd/ZnLockFileId.h"

namespace lockdaemon_test {

const uint32_t kLoopback = 0x7f000001;

struct Sent {
  std::vector<unsigned char> data;
  uint32_t address;
  uint16_t port;
};

class Recorder : public ZnLockdOutput {
 public:
  void Send(const unsigned char* data, uint32_t length, uint32_t address, uint16_t port) override {
    sent.push_back(Sent{std::vector<unsigned char>(data, data + length), address, port});
  }
  std::vector<Sent> sent;
};

// Open-mode bytes.
const uint32_t kReadDenyWrite = 0x20;
const uint32_t kReadDenyNone = 0x40;
const uint32_t kReadWriteDenyNone = 0x42;
const uint32_t kReadWriteDenyWrite = 0x22;

class LockDaemon : public ::testing::Test {
 protected:
  LockDaemon() { Make(ZnLockdSettings()); }

  void Make(ZnLockdSettings settings) {
    settings.pingIntervalMs = 1000;
    settings.pingTries = 2;
    settings.breakTimeoutMs = 5000;
    settings.fsEncoding = 46;
    settings_ = settings;
    daemon_ = std::make_unique<ZnLockDaemon>(settings_, out_);
  }

  static ZnLockRequest Req(uint32_t type, uint32_t session, uint32_t fd, uint32_t device = 0x801,
                           uint32_t inode = 100) {
    static uint32_t sequence = 0;
    ZnLockRequest r;
    auto& f = r.Edit();
    f.type = type;
    f.sequence = ++sequence;
    f.session = session;
    f.descriptor = fd;
    f.device = device;
    f.inode = inode;
    return r;
  }

  static ZnLockRequest OpenReq(uint32_t session, uint32_t fd, uint32_t mode, uint32_t oplock = 0,
                               const char* name = "/s/f", uint32_t device = 0x801, uint32_t inode = 100,
                               uint32_t key = 0) {
    ZnLockRequest r = Req(ZnLockPacket::Open, session, fd, device, inode);
    auto& f = r.Edit();
    f.mode = mode;
    f.oplock = oplock;
    f.tid = 0x0802;
    f.value = key;
    f.clientname = ZnLockString(ZnUniString("PC1"));
    f.filename = ZnLockString(ZnUniString(name));
    return r;
  }

  static ZnLockRequest LockReq(uint32_t type, uint32_t session, uint32_t fd, uint32_t pid, uint64_t offset,
                               uint64_t length, uint32_t locktype) {
    ZnLockRequest r = Req(type, session, fd);
    auto& f = r.Edit();
    f.pid = pid;
    f.offset = offset;
    f.length = length;
    f.locktype = locktype;
    return r;
  }

  // Sends the request from port and returns the answer (the last datagram
  // to that port); everything sent is kept in out_.
  ZnLockResponse Ask(ZnLockRequest request, uint16_t port) {
    size_t before = out_.sent.size();
    daemon_->Receive(request.Where(), request.HowBig(), kLoopback, port, now_);
    EXPECT_TRUE(daemon_->CheckInvariants());
    for (size_t i = out_.sent.size(); i > before; --i) {
      const Sent& s = out_.sent[i - 1];
      if (s.port != port) continue;
      ZnLockResponse answer(ZnByteBuffer(s.data.data(), static_cast<uint32_t>(s.data.size())));
      if (answer->type == request->type && answer->sequence == request->sequence) return answer;
    }
    ADD_FAILURE() << "no answer to type " << request->type;
    return ZnLockResponse();
  }

  uint32_t Result(ZnLockRequest request, uint16_t port) { return Ask(request, port)->result; }

  static ZnLockRequest InUseReq(uint32_t session, uint32_t fd, const char* name, uint32_t scope,
                                uint32_t device = 0x801, uint32_t inode = 100) {
    ZnLockRequest r = Req(ZnLockPacket::InUse, session, fd, device, inode);
    r.Edit().scope = scope;
    r.Edit().filename = ZnLockString(ZnUniString(name));
    return r;
  }

  // The notices sent since the mark, of one type.
  std::vector<ZnLockResponse> Notices(size_t from, uint32_t type, uint16_t port) {
    std::vector<ZnLockResponse> found;
    for (size_t i = from; i < out_.sent.size(); ++i) {
      const Sent& s = out_.sent[i];
      ZnLockResponse r(ZnByteBuffer(s.data.data(), static_cast<uint32_t>(s.data.size())));
      if (s.port == port && r.IsValid() && r->type == type) found.push_back(r);
    }
    return found;
  }

  ZnLockdSettings settings_;
  Recorder out_;
  std::unique_ptr<ZnLockDaemon> daemon_;
  uint64_t now_ = 1000;
};

TEST_F(LockDaemon, StatusAndMalformedDatagrams) {
  ZnLockRequest status = Req(ZnLockPacket::Status, 0, 0, 0, 0);
  status.Edit().version = kLockProtocolVersion;
  status.Edit().answer = 1;
  ZnLockResponse answer = Ask(status, 1001);
  EXPECT_EQ(answer.HowBig(), 24u);
  EXPECT_EQ(answer->version, kLockProtocolVersion);

  ZnLockResponse unknown = Ask(Req(77, 1, 1), 1001);
  EXPECT_EQ(unknown->result, ZnLockResultCode::Failure);
  EXPECT_EQ(unknown.HowBig(), 16u);

  size_t sent = out_.sent.size();
  ZnLockRequest open = OpenReq(1, 3, kReadDenyNone);
  // Truncated at every length, empty, and from outside the host: dropped.
  for (uint32_t n = 0; n < open.HowBig(); ++n) daemon_->Receive(open.Where(), n, kLoopback, 1001, now_);
  daemon_->Receive(open.Where(), open.HowBig(), 0x0a000001, 1001, now_);
  status.Edit().answer = 0;  // a reply to a ping is not answered
  daemon_->Receive(status.Where(), status.HowBig(), kLoopback, 1001, now_);
  EXPECT_EQ(out_.sent.size(), sent);
  EXPECT_EQ(daemon_->Dropped(), open.HowBig() + 1);
  EXPECT_EQ(daemon_->Opens(), 0u);
}

TEST_F(LockDaemon, ShareModesAcrossProcesses) {
  EXPECT_EQ(Result(OpenReq(1, 3, kReadDenyWrite), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(OpenReq(2, 3, kReadWriteDenyNone), 1002), ZnLockResultCode::SharingViolation);
  EXPECT_EQ(Result(OpenReq(2, 4, kReadDenyWrite), 1002), ZnLockResultCode::Granted);
  EXPECT_EQ(daemon_->Opens(), 2u);
  // Another file is not affected.
  EXPECT_EQ(Result(OpenReq(2, 5, kReadWriteDenyNone, 0, "/s/g", 0x801, 101), 1002), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(Req(ZnLockPacket::Close, 1, 3), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(Req(ZnLockPacket::Close, 2, 4), 1002), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(OpenReq(1, 3, kReadWriteDenyNone), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(Req(ZnLockPacket::Close, 1, 99), 1001), ZnLockResultCode::NotHeld);
}

TEST_F(LockDaemon, OplockBreakParksOpenersUntilRelease) {
  ZnLockResponse first = Ask(OpenReq(1, 3, kReadWriteDenyNone, kLockOplockExclusive | kLockOplockBatch), 1001);
  ASSERT_EQ(first->result, ZnLockResultCode::Granted);
  EXPECT_EQ(first->oplock, kLockOplockExclusive | kLockOplockBatch);

  size_t mark = out_.sent.size();
  ZnLockResponse second = Ask(OpenReq(2, 7, kReadDenyNone, kLockOplockExclusive), 1002);
  EXPECT_EQ(second->result, ZnLockResultCode::Wait);
  EXPECT_NE(second->value, 0u);
  ZnLockResponse third = Ask(OpenReq(3, 8, kReadDenyNone, 0, "/s/f", 0x801, 100, 0x55), 1003);
  EXPECT_EQ(third->result, ZnLockResultCode::Wait);
  EXPECT_EQ(third->value, 0x55u);  // a key the opener had is kept
  std::vector<ZnLockResponse> breaks = Notices(mark, ZnLockPacket::OplockBreak, 1001);
  ASSERT_EQ(breaks.size(), 1u);  // one break however many wait
  EXPECT_EQ(breaks[0]->descriptor, 3u);
  EXPECT_EQ(breaks[0]->session, 1u);
  EXPECT_EQ(breaks[0]->device, 0x801u);
  EXPECT_EQ(breaks[0]->inode, 100u);
  EXPECT_EQ(daemon_->Waiters(), 2u);

  mark = out_.sent.size();
  EXPECT_EQ(Result(Req(ZnLockPacket::ReleaseOplock, 1, 3), 1001), ZnLockResultCode::Granted);
  std::vector<ZnLockResponse> woken = Notices(mark, ZnLockPacket::Wakeup, 1002);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0]->value, second->value);
  EXPECT_EQ(woken[0]->session, 2u);
  ASSERT_EQ(Notices(mark, ZnLockPacket::Wakeup, 1003).size(), 1u);
  EXPECT_EQ(daemon_->Waiters(), 0u);

  // Trying again gets in, without an oplock beside the first open.
  ZnLockResponse again =
      Ask(OpenReq(2, 7, kReadDenyNone, kLockOplockExclusive, "/s/f", 0x801, 100, second->value), 1002);
  EXPECT_EQ(again->result, ZnLockResultCode::Granted);
  EXPECT_EQ(again->oplock, 0u);
}

TEST_F(LockDaemon, WaitersWokenByCloseTimeoutAndSessionEnd) {
  struct Case {
    const char* what;
    int how;
  };
  for (Case c : {Case{"close", 0}, Case{"break time-out", 1}, Case{"end of session", 2}}) {
    Make(ZnLockdSettings());
    ASSERT_EQ(Ask(OpenReq(1, 3, kReadWriteDenyNone, kLockOplockExclusive), 1001)->oplock, kLockOplockExclusive);
    ASSERT_EQ(Result(OpenReq(2, 7, kReadDenyNone), 1002), ZnLockResultCode::Wait) << c.what;
    size_t mark = out_.sent.size();
    if (c.how == 0) Result(Req(ZnLockPacket::Close, 1, 3), 1001);
    if (c.how == 1) {
      daemon_->Tick(now_ + 4999);
      EXPECT_TRUE(Notices(mark, ZnLockPacket::Wakeup, 1002).empty()) << c.what;
      daemon_->Tick(now_ + 5000);
    }
    if (c.how == 2) Result(Req(ZnLockPacket::EndSession, 1, 0, 0, 0), 1001);
    EXPECT_EQ(Notices(mark, ZnLockPacket::Wakeup, 1002).size(), 1u) << c.what;
    EXPECT_TRUE(daemon_->CheckInvariants()) << c.what;
  }
  // A waiter whose own session ends is simply forgotten.
  Make(ZnLockdSettings());
  Ask(OpenReq(1, 3, kReadWriteDenyNone, kLockOplockExclusive), 1001);
  ASSERT_EQ(Result(OpenReq(2, 7, kReadDenyNone), 1002), ZnLockResultCode::Wait);
  Result(Req(ZnLockPacket::EndSession, 2, 0, 0, 0), 1002);
  EXPECT_EQ(daemon_->Waiters(), 0u);
  size_t mark = out_.sent.size();
  Result(Req(ZnLockPacket::ReleaseOplock, 1, 3), 1001);
  EXPECT_TRUE(Notices(mark, ZnLockPacket::Wakeup, 1002).empty());
}

TEST_F(LockDaemon, ShareConflictBeforeExclusiveBreakButAfterBatchBreak) {
  ASSERT_EQ(Ask(OpenReq(1, 3, kReadWriteDenyWrite, kLockOplockExclusive), 1001)->oplock, kLockOplockExclusive);
  size_t mark = out_.sent.size();
  EXPECT_EQ(Result(OpenReq(2, 7, kReadWriteDenyNone), 1002), ZnLockResultCode::SharingViolation);
  EXPECT_TRUE(Notices(mark, ZnLockPacket::OplockBreak, 1001).empty());

  Make(ZnLockdSettings());
  Ask(OpenReq(1, 3, kReadWriteDenyWrite, kLockOplockExclusive | kLockOplockBatch), 1001);
  mark = out_.sent.size();
  EXPECT_EQ(Result(OpenReq(2, 7, kReadWriteDenyNone), 1002), ZnLockResultCode::Wait);
  EXPECT_EQ(Notices(mark, ZnLockPacket::OplockBreak, 1001).size(), 1u);
  // The holder closes in answer to the break: the retry is admitted.
  Result(Req(ZnLockPacket::Close, 1, 3), 1001);
  EXPECT_EQ(Result(OpenReq(2, 7, kReadWriteDenyNone), 1002), ZnLockResultCode::Granted);
}

TEST_F(LockDaemon, ByteRangeLocksBetweenProcesses) {
  Ask(OpenReq(1, 3, kReadWriteDenyNone), 1001);
  Ask(OpenReq(2, 4, kReadWriteDenyNone), 1002);
  const uint64_t big = (uint64_t{1} << 32) + 5;
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 1, 3, 10, big, 10, 0), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 2, 4, 10, big + 9, 1, 1), 1002), ZnLockResultCode::Conflict);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 2, 4, 10, 5, 1, 0), 1002), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::AttemptAccess, 2, 4, 10, big, 1, 1), 1002), ZnLockResultCode::Conflict);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::AttemptAccess, 1, 3, 10, big, 1, 0), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 1, 3, 10, ~uint64_t{0}, 2, 0), 1001), ZnLockResultCode::NotHeld);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Unlock, 1, 3, 10, big, 9, 0), 1001), ZnLockResultCode::NotHeld);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Unlock, 1, 3, 10, big, 10, 0), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 2, 4, 10, big + 9, 1, 1), 1002), ZnLockResultCode::Granted);
  EXPECT_EQ(daemon_->Locks(), 2u);
  // Closing the open drops its locks.
  Result(Req(ZnLockPacket::Close, 2, 4), 1002);
  EXPECT_EQ(daemon_->Locks(), 0u);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::AttemptAccess, 9, 9, 1, 0, 100, 0), 1009), ZnLockResultCode::Granted);
}

// A waiting request carries its key and all its ranges; refused, it queues
// whole on the file. Only the daemon grants from the queue: a release gives
// the freed bytes to the first waiters that can have all their ranges, in
// the order they came, and tells those alone.
class LockWaits : public LockDaemon {
 protected:
  LockWaits() {
    for (uint32_t s = 1; s <= 5; ++s) Ask(OpenReq(s, s + 2, kReadWriteDenyNone), Port(s));
  }
  // Session s has descriptor s + 2 and talks from port 1000 + s.
  static uint16_t Port(uint32_t s) { return static_cast<uint16_t>(1000 + s); }
  uint32_t Wait(uint32_t s, uint32_t key, std::vector<ZnLockWaitRange> ranges, bool shared = false) {
    ZnLockRequest r = Req(ZnLockPacket::LockWait, s, s + 2);
    r.Edit().value = key;
    r.Edit().locktype = shared ? 1 : 0;
    r.Edit().ranges = std::move(ranges);
    return Result(r, Port(s));
  }
  uint32_t Lock(uint32_t s, uint32_t pid, uint64_t offset, uint64_t length, bool shared = false) {
    return Result(LockReq(ZnLockPacket::Lock, s, s + 2, pid, offset, length, shared ? 1 : 0), Port(s));
  }
  uint32_t Unlock(uint32_t s, uint32_t pid, uint64_t offset, uint64_t length) {
    return Result(LockReq(ZnLockPacket::Unlock, s, s + 2, pid, offset, length, 0), Port(s));
  }
  uint32_t Keyed(uint32_t type, uint32_t s, uint32_t key) {
    ZnLockRequest r = Req(type, s, s + 2);
    r.Edit().value = key;
    return Result(r, Port(s));
  }
  // The keys granted since the mark, session by session in sending order,
  // as "session:key"; no plain wake-up may be among the notices.
  std::vector<std::string> Granted(size_t mark) {
    std::vector<std::string> found;
    for (size_t i = mark; i < out_.sent.size(); ++i) {
      const Sent& sent = out_.sent[i];
      ZnLockResponse r(ZnByteBuffer(sent.data.data(), static_cast<uint32_t>(sent.data.size())));
      EXPECT_NE(r->type, ZnLockPacket::Wakeup);
      if (!r.IsValid() || r->type != ZnLockPacket::LockGranted) continue;
      EXPECT_EQ(sent.port, Port(r->session));
      found.push_back(std::to_string(r->session) + ":" + std::to_string(r->value));
    }
    return found;
  }
  using Strings = std::vector<std::string>;
};

TEST_F(LockWaits, QueuedRequestsAreGrantedByTheDaemonInArrivalOrder) {
  using C = ZnLockResultCode;
  ASSERT_EQ(Lock(1, 10, 0, 10), C::Granted);
  EXPECT_EQ(Wait(2, 21, {{20, 0, 10}}), C::Conflict);
  EXPECT_EQ(Wait(3, 31, {{30, 5, 1}}), C::Conflict);
  EXPECT_EQ(Wait(4, 41, {{40, 0, 10}}), C::Conflict);
  EXPECT_EQ(daemon_->QueuedLocks(), 3u);
  // Asked again, a queued request keeps its place.
  EXPECT_EQ(Wait(3, 31, {{30, 5, 1}}), C::Conflict);
  // A release elsewhere in the file grants nothing.
  ASSERT_EQ(Lock(1, 10, 100, 1), C::Granted);
  size_t mark = out_.sent.size();
  ASSERT_EQ(Unlock(1, 10, 100, 1), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{});
  // The release goes to the first in the queue, and nobody else hears of it.
  mark = out_.sent.size();
  ASSERT_EQ(Unlock(1, 10, 0, 10), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{"2:21"});
  EXPECT_EQ(daemon_->Locks(), 1u);
  EXPECT_EQ(Lock(5, 50, 5, 1), C::Conflict);
  // A notice that was lost: asking again hands the grant over.
  EXPECT_EQ(Wait(2, 21, {{20, 0, 10}}), C::Granted);
  EXPECT_EQ(daemon_->LockWaiters(), 2u);
  mark = out_.sent.size();
  ASSERT_EQ(Unlock(2, 20, 0, 10), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{"3:31"});
  // Taken: the grant record goes, the lock stays.
  EXPECT_EQ(Keyed(ZnLockPacket::LockWaitTaken, 3, 31), C::Granted);
  EXPECT_EQ(Keyed(ZnLockPacket::LockWaitTaken, 3, 31), C::NotHeld);
  mark = out_.sent.size();
  ASSERT_EQ(Unlock(3, 30, 5, 1), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{"4:41"});
  EXPECT_EQ(daemon_->QueuedLocks(), 0u);
  // A request whose ranges are free is granted in its answer, queued nowhere.
  EXPECT_EQ(Wait(5, 51, {{50, 20, 1}, {50, 30, 1}}), C::Granted);
  EXPECT_EQ(daemon_->LockWaiters(), 1u);
  EXPECT_EQ(Wait(5, 52, {{50, 0, 1}, {50, ~uint64_t{0}, 2}}), C::NotHeld);
  EXPECT_EQ(Wait(5, 0, {{50, 40, 1}}), C::NotHeld);
}

// smbtorture's multilock2 across the daemon: a request for two ranges that
// waits keeps its place for both against later waiters: one waiting for
// one of them is not granted it when it is freed. A newcomer is granted
// what no granted lock holds.
TEST_F(LockWaits, ARequestForSeveralRangesKeepsItsPlaceAgainstLaterWaiters) {
  using C = ZnLockResultCode;
  ASSERT_EQ(Lock(1, 1, 100, 10), C::Granted);
  ASSERT_EQ(Lock(1, 1, 120, 10), C::Granted);
  EXPECT_EQ(Wait(1, 12, {{2, 100, 10}, {2, 120, 10}}), C::Conflict);
  EXPECT_EQ(Wait(2, 23, {{3, 100, 10}}), C::Conflict);
  size_t mark = out_.sent.size();
  ASSERT_EQ(Unlock(1, 1, 100, 10), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{});
  EXPECT_EQ(Lock(3, 4, 105, 1, true), C::Granted);
  EXPECT_EQ(Lock(3, 4, 100, 10), C::Conflict);
  ASSERT_EQ(Unlock(3, 4, 105, 1), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{});
  // The later one gives up (its time ran out): still nobody gains.
  EXPECT_EQ(Keyed(ZnLockPacket::CancelWait, 2, 23), C::Granted);
  EXPECT_EQ(Keyed(ZnLockPacket::CancelWait, 2, 23), C::NotHeld);
  EXPECT_EQ(Granted(mark), Strings{});
  ASSERT_EQ(Unlock(1, 1, 120, 10), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{"1:12"});
  EXPECT_EQ(daemon_->Locks(), 2u);
}

// A holder, a waiter queued behind it and a newcomer: the newcomer is
// granted at once whatever no granted lock holds, waiter or not (records
// inside a region someone waits for stay usable); refused by a granted
// lock, a newcomer that may wait queues behind the waiter and never passes
// it for a byte it wants. The holder lets go of each of its ranges in
// turn, then the newcomer of what it got.
TEST_F(LockWaits, ANewcomerIsRefusedOnlyByGrantedLocks) {
  using C = ZnLockResultCode;
  using Ranges = std::vector<ZnLockWaitRange>;
  struct Case {
    const char* what;
    Ranges held;  // session 1's locks, exclusive unless heldShared
    bool heldShared;
    Ranges waited;  // session 2's wait, key 1
    bool waitShared;
    bool newcomerWaits;  // session 3: a wait (key 1) or a lock
    ZnLockWaitRange asked;
    bool askShared;
    uint32_t answer;
    Strings grantedAtRelease;
    Strings grantedAfterNewcomer;
  };
  const Case cases[] = {
      {"a free record inside the waited region", {{1, 100, 10}}, false, {{2, 0, 200}}, false, false,
       {3, 0, 10}, false, C::Granted, {}, {"2:1"}},
      {"a free record, asked by a request that may wait", {{1, 100, 10}}, false, {{2, 0, 200}}, false, true,
       {3, 150, 10}, false, C::Granted, {}, {"2:1"}},
      {"a free record past the holder's", {{1, 100, 10}}, false, {{2, 0, 200}}, false, false,
       {3, 110, 10}, true, C::Granted, {}, {"2:1"}},
      {"the holder's bytes", {{1, 100, 10}}, false, {{2, 0, 200}}, false, false,
       {3, 100, 10}, false, C::Conflict, {"2:1"}, {}},
      {"a range that meets the holder's", {{1, 100, 10}}, false, {{2, 0, 200}}, false, false,
       {3, 95, 10}, false, C::Conflict, {"2:1"}, {}},
      {"the holder's bytes, waited for: queued behind", {{1, 100, 10}}, false, {{2, 0, 200}}, false, true,
       {3, 105, 1}, false, C::Conflict, {"2:1"}, {}},
      {"a record held, waited for behind the region's waiter", {{1, 0, 10}, {1, 100, 10}}, false, {{2, 0, 200}},
       false, true, {3, 0, 10}, false, C::Conflict, {"2:1"}, {}},
      {"shared over a shared holder, an exclusive waiter", {{1, 0, 10}}, true, {{2, 0, 10}}, false, false,
       {3, 0, 10}, true, C::Granted, {}, {"2:1"}},
      {"exclusive on free bytes a shared waiter wants", {{1, 0, 10}}, false, {{2, 0, 20}}, true, false,
       {3, 15, 1}, false, C::Granted, {}, {"2:1"}},
      {"shared waiters behind an exclusive holder; shared newcomer elsewhere", {{1, 0, 10}}, false, {{2, 0, 20}},
       true, true, {3, 10, 10}, true, C::Granted, {"2:1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(ZnLockdSettings());
    for (uint32_t s = 1; s <= 3; ++s) Ask(OpenReq(s, s + 2, kReadWriteDenyNone), Port(s));
    for (const ZnLockWaitRange& r : c.held) ASSERT_EQ(Lock(1, r.pid, r.offset, r.length, c.heldShared), C::Granted);
    ASSERT_EQ(Wait(2, 1, c.waited, c.waitShared), C::Conflict);
    const uint32_t answer = c.newcomerWaits ? Wait(3, 1, {c.asked}, c.askShared)
                                            : Lock(3, c.asked.pid, c.asked.offset, c.asked.length, c.askShared);
    EXPECT_EQ(answer, c.answer);
    size_t mark = out_.sent.size();
    for (const ZnLockWaitRange& r : c.held) ASSERT_EQ(Unlock(1, r.pid, r.offset, r.length), C::Granted);
    EXPECT_EQ(Granted(mark), c.grantedAtRelease);
    mark = out_.sent.size();
    if (answer == C::Granted) {
      ASSERT_EQ(Unlock(3, c.asked.pid, c.asked.offset, c.asked.length), C::Granted);
      EXPECT_EQ(Granted(mark), c.grantedAfterNewcomer);
    }
  }
}

// Shared waiters are granted together; an exclusive one ahead keeps later
// shared ones out of what it wants; a waiter freed of part of its range
// still waits for the rest.
TEST_F(LockWaits, OverlappingWaitersAndPartsOfRanges) {
  using C = ZnLockResultCode;
  ASSERT_EQ(Lock(1, 1, 0, 100), C::Granted);
  EXPECT_EQ(Wait(2, 1, {{2, 0, 10}}, true), C::Conflict);
  EXPECT_EQ(Wait(3, 1, {{3, 50, 10}}, true), C::Conflict);
  EXPECT_EQ(Wait(4, 1, {{4, 0, 100}}), C::Conflict);
  EXPECT_EQ(Wait(5, 1, {{5, 5, 1}}, true), C::Conflict);
  size_t mark = out_.sent.size();
  ASSERT_EQ(Unlock(1, 1, 0, 100), C::Granted);
  EXPECT_EQ(Granted(mark), (Strings{"2:1", "3:1"}));
  mark = out_.sent.size();
  ASSERT_EQ(Unlock(2, 2, 0, 10), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{});
  ASSERT_EQ(Unlock(3, 3, 50, 10), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{"4:1"});
  // Held in two parts: the first part freed is not enough.
  ASSERT_EQ(Unlock(4, 4, 0, 100), C::Granted);
  EXPECT_EQ(Granted(mark), (Strings{"4:1", "5:1"}));
  ASSERT_EQ(Unlock(5, 5, 5, 1), C::Granted);
  ASSERT_EQ(Lock(1, 1, 0, 50), C::Granted);
  ASSERT_EQ(Lock(2, 2, 50, 50), C::Granted);
  EXPECT_EQ(Wait(3, 2, {{3, 0, 100}}), C::Conflict);
  EXPECT_EQ(Wait(4, 2, {{4, 60, 10}}), C::Conflict);
  mark = out_.sent.size();
  EXPECT_EQ(Unlock(2, 2, 50, 10), C::NotHeld);
  ASSERT_EQ(Unlock(1, 1, 0, 50), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{});
  ASSERT_EQ(Unlock(2, 2, 50, 50), C::Granted);
  EXPECT_EQ(Granted(mark), Strings{"3:2"});
  EXPECT_TRUE(daemon_->CheckInvariants());
}

// A cancel that crosses a grant undoes it, and the next in line gets the
// range; a close drops the open's waiters and frees what it held.
TEST_F(LockWaits, CancelsAndClosesPassTheRangeOn) {
  using C = ZnLockResultCode;
  ASSERT_EQ(Lock(1, 1, 0, 10), C::Granted);
  EXPECT_EQ(Wait(2, 7, {{2, 0, 10}}), C::Conflict);
  EXPECT_EQ(Wait(3, 7, {{3, 0, 10}}), C::Conflict);
  EXPECT_EQ(Wait(4, 7, {{4, 0, 10}}), C::Conflict);
  size_t mark = out_.sent.size();
  ASSERT_EQ(Unlock(1, 1, 0, 10), C::Granted);
  EXPECT_EQ(Keyed(ZnLockPacket::CancelWait, 2, 7), C::Granted);
  EXPECT_EQ(Granted(mark), (Strings{"2:7", "3:7"}));
  EXPECT_EQ(daemon_->Locks(), 1u);
  // The waiter's file closed: it leaves the queue; the holder's: the
  // range goes on.
  Result(Req(ZnLockPacket::Close, 4, 6), Port(4));
  EXPECT_EQ(daemon_->LockWaiters(), 1u);
  EXPECT_EQ(Wait(5, 7, {{5, 0, 10}}), C::Conflict);
  mark = out_.sent.size();
  Result(Req(ZnLockPacket::Close, 3, 5), Port(3));
  EXPECT_EQ(Granted(mark), Strings{"5:7"});
  EXPECT_EQ(daemon_->LockWaiters(), 1u);
  EXPECT_EQ(daemon_->Locks(), 1u);
}

// A process sends a request again when its answer is slow to come: the
// repeat gets the first answer and changes nothing.
TEST_F(LockDaemon, ARequestSentAgainIsAnsweredAsTheFirstTime) {
  Ask(OpenReq(1, 3, kReadWriteDenyNone), 1001);
  ZnLockRequest lock = LockReq(ZnLockPacket::Lock, 1, 3, 10, 0, 10, 0);
  EXPECT_EQ(Result(lock, 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(lock, 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(daemon_->Locks(), 1u);
  EXPECT_EQ(daemon_->Repeats(), 1u);
  // The same sequence from another process, or with other bytes, is new.
  ZnLockRequest other = lock;
  other.Edit().offset = 20;
  EXPECT_EQ(Result(other, 1001), ZnLockResultCode::Granted);
  Ask(OpenReq(2, 3, kReadWriteDenyNone), 1002);
  ZnLockRequest theirs = lock;
  theirs.Edit().session = 2;
  EXPECT_EQ(Result(theirs, 1002), ZnLockResultCode::Conflict);
  EXPECT_EQ(daemon_->Locks(), 2u);
  EXPECT_EQ(daemon_->Repeats(), 1u);
}

TEST_F(LockDaemon, LockOnAnUnknownOpenIsAdoptedAndDeniesNothing) {
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 1, 3, 10, 0, 10, 0), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(daemon_->Opens(), 1u);
  EXPECT_EQ(Result(OpenReq(2, 4, kReadWriteDenyWrite), 1002), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 2, 4, 10, 5, 1, 1), 1002), ZnLockResultCode::Conflict);
  // An access check from a process the daemon never heard of sees the lock.
  EXPECT_EQ(Result(LockReq(ZnLockPacket::AttemptAccess, 5, 5, 1, 0, 1, 1), 1005), ZnLockResultCode::Conflict);
  EXPECT_EQ(Result(Req(ZnLockPacket::IsOpen, 2, 4), 1002), 1u);
  EXPECT_EQ(Result(Req(ZnLockPacket::IsOpen, 7, 7, 0x801, 555), 1007), 0u);
  Result(Req(ZnLockPacket::EndSession, 1, 0, 0, 0), 1001);
  EXPECT_EQ(Result(Req(ZnLockPacket::IsOpen, 2, 4), 1002), 0u);
  EXPECT_EQ(daemon_->Locks(), 0u);
}

// Whether another open holds a file, or a file below a directory, before it
// is deleted or renamed; the asker's own open (a delete on close) does not.
TEST_F(LockDaemon, InUseSeesOtherOpensOfTheFileAndBelowTheDirectory) {
  const uint32_t kNo = kLockNoDescriptor;
  const uint32_t kFile = kLockScopeFile;
  const uint32_t kBelow = kLockScopeBelow;
  EXPECT_EQ(Result(InUseReq(1, kNo, "/s/f", kFile), 1001), ZnLockResultCode::Granted);
  ASSERT_EQ(Result(OpenReq(1, 3, kReadWriteDenyNone, 0, "/s/d/f"), 1001), ZnLockResultCode::Granted);
  ASSERT_EQ(Result(OpenReq(1, 4, kReadDenyNone, 0, "/s/dd", 0x801, 200), 1001), ZnLockResultCode::Granted);
  struct Case {
    uint32_t session;
    uint32_t fd;
    uint16_t port;
    const char* name;
    uint32_t scope;
    uint32_t inode;
    uint32_t expect;
  };
  const Case cases[] = {
      {2, kNo, 1002, "/s/d/f", kFile, 100, ZnLockResultCode::SharingViolation},  // another process
      {1, kNo, 1001, "/s/d/f", kFile, 100, ZnLockResultCode::SharingViolation},  // by name: any open
      {1, 3, 1001, "/s/d/f", kFile, 100, ZnLockResultCode::Granted},             // its own open
      {2, 3, 1001, "/s/d/f", kFile, 100, ZnLockResultCode::SharingViolation},    // another session's
      {1, 3, 1002, "/s/d/f", kFile, 100, ZnLockResultCode::SharingViolation},    // another process's
      {2, kNo, 1002, "/s/d", kBelow, 50, ZnLockResultCode::Conflict},
      {2, kNo, 1002, "/s/d/", kBelow, 50, ZnLockResultCode::Conflict},
      {2, kNo, 1002, "/s", kBelow, 50, ZnLockResultCode::Conflict},
      {2, kNo, 1002, "/s/d", kFile, 50, ZnLockResultCode::Granted},  // nothing below asked
      {2, kNo, 1002, "/s/d/f", kBelow, 100, ZnLockResultCode::SharingViolation},
      {2, kNo, 1002, "/s/dd", kBelow, 300, ZnLockResultCode::Granted},  // "/s/dd/" holds nothing
      {2, kNo, 1002, "/s/dd", kBelow, 200, ZnLockResultCode::SharingViolation},
      {2, kNo, 1002, "/s/d/f/x", kBelow, 50, ZnLockResultCode::Granted},
      {2, kNo, 1002, "", kBelow, 50, ZnLockResultCode::Failure},
  };
  for (const Case& c : cases) {
    ZnLockResponse answer = Ask(InUseReq(c.session, c.fd, c.name, c.scope, 0x801, c.inode), c.port);
    EXPECT_EQ(answer->result, c.expect) << c.name << " fd " << c.fd << " session " << c.session;
    EXPECT_EQ(answer.HowBig(), 16u);
  }
  // Once the opens are gone, so is the hold.
  Result(Req(ZnLockPacket::Close, 1, 3), 1001);
  EXPECT_EQ(Result(InUseReq(2, kNo, "/s/d/f", kFile), 1002), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(InUseReq(2, kNo, "/s/d", kBelow, 0x801, 50), 1002), ZnLockResultCode::Granted);
  Result(Req(ZnLockPacket::EndSession, 1, 0, 0, 0), 1001);
  EXPECT_EQ(Result(InUseReq(2, kNo, "/s", kBelow, 0x801, 50), 1002), ZnLockResultCode::Granted);
}

// Only an open with data or delete access holds its file: against a rename
// when it does not share delete, against a delete (which shares nothing)
// whether it shares delete or not; the others let it go, whoever asks.
TEST_F(LockDaemon, InUseCountsOnlyOpensWithDataAccessAndTheirDeleteSharing) {
  const uint32_t kShares = kReadDenyNone | kLockModeSharesDelete;
  const uint32_t kNoData = kReadWriteDenyWrite | kLockModeNoDataAccess;
  const uint32_t kHeld = ZnLockResultCode::SharingViolation;
  const uint32_t kFree = ZnLockResultCode::Granted;
  struct Case {
    const char* what;
    std::vector<uint32_t> modes;  // the opens of the file, one descriptor each, from session 1
    uint32_t rename;
    uint32_t remove;
  };
  const Case cases[] = {
      {"shares delete", {kShares}, kFree, kHeld},
      {"no data access", {kNoData}, kFree, kFree},
      {"both", {kShares | kLockModeNoDataAccess}, kFree, kFree},
      {"a plain open", {kReadDenyNone}, kHeld, kHeld},
      {"one of three holds", {kShares, kNoData, kReadDenyNone}, kHeld, kHeld},
  };
  for (const Case& c : cases) {
    uint32_t fd = 10;
    for (uint32_t mode : c.modes) ASSERT_EQ(Result(OpenReq(1, fd++, mode), 1001), kFree) << c.what;
    // From another process and from the holder's own session by name.
    for (uint16_t port : {1002, 1001}) {
      const uint32_t session = port - 1000;
      EXPECT_EQ(Result(InUseReq(session, kLockNoDescriptor, "/s/f", kLockScopeFile), port), c.rename) << c.what;
      EXPECT_EQ(Result(InUseReq(session, kLockNoDescriptor, "/s/f", kLockScopeDelete), port), c.remove) << c.what;
    }
    Result(Req(ZnLockPacket::EndSession, 1, 0, 0, 0), 1001);
  }
  // A directory with a file open below stays put, shared delete or not.
  ASSERT_EQ(Result(OpenReq(1, 3, kShares, 0, "/s/d/f"), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(InUseReq(2, kLockNoDescriptor, "/s/d", kLockScopeBelow, 0x801, 50), 1002),
            ZnLockResultCode::Conflict);
}

TEST_F(LockDaemon, DescriptorReusedWithoutCloseReplacesTheOpen) {
  Ask(OpenReq(1, 3, kReadWriteDenyWrite), 1001);
  Ask(OpenReq(1, 3, kReadWriteDenyWrite, 0, "/s/g", 0x801, 101), 1001);
  EXPECT_EQ(daemon_->Opens(), 1u);
  EXPECT_EQ(Result(OpenReq(2, 3, kReadWriteDenyWrite), 1002), ZnLockResultCode::Granted);
}

TEST_F(LockDaemon, FoldedInodesAreTheSameFileOnlyWithTheSameName) {
  const uint32_t folded = ZnLockFileId::FoldInode(uint64_t{5} << 33);
  ASSERT_TRUE(ZnLockFileId::IsFolded(folded));
  EXPECT_EQ(Result(OpenReq(1, 3, kReadWriteDenyWrite, 0, "/s/a", 0x801, folded), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(OpenReq(2, 3, kReadWriteDenyWrite, 0, "/s/b", 0x801, folded), 1002), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(OpenReq(2, 4, kReadWriteDenyWrite, 0, "/s/a", 0x801, folded), 1002),
            ZnLockResultCode::SharingViolation);
  // Inode numbers that are exact make hard links one file.
  EXPECT_EQ(Result(OpenReq(1, 5, kReadWriteDenyWrite, 0, "/s/link1", 0x801, 7), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(OpenReq(2, 5, kReadWriteDenyWrite, 0, "/s/link2", 0x801, 7), 1002),
            ZnLockResultCode::SharingViolation);
}

TEST_F(LockDaemon, SilentProcessIsPingedThenDropped) {
  Ask(OpenReq(1, 3, kReadWriteDenyWrite), 1001);
  Ask(OpenReq(2, 3, kReadDenyNone, 0, "/s/g", 0x801, 101), 1002);
  size_t mark = out_.sent.size();
  daemon_->Tick(now_ + 999);
  EXPECT_EQ(out_.sent.size(), mark);
  daemon_->Tick(now_ + 1000);
  std::vector<ZnLockResponse> pings;
  for (size_t i = mark; i < out_.sent.size(); ++i) {
    ZnLockRequest ping(ZnByteBuffer(out_.sent[i].data.data(), static_cast<uint32_t>(out_.sent[i].data.size())));
    ASSERT_TRUE(ping.IsValid());
    EXPECT_EQ(ping->type, ZnLockPacket::Status);
    EXPECT_EQ(ping->answer, 1u);
    EXPECT_EQ(ping.HowBig(), 36u);
  }
  EXPECT_EQ(out_.sent.size() - mark, 2u);
  // Only process 1002 answers its pings.
  for (uint64_t t = 1500; t <= 4000; t += 500) {
    now_ = 1000 + t;
    ZnLockRequest pong = Req(ZnLockPacket::Status, 0, 0, 0, 0);
    pong.Edit().answer = 0;
    daemon_->Receive(pong.Where(), pong.HowBig(), kLoopback, 1002, now_);
    daemon_->Tick(now_);
  }
  EXPECT_EQ(daemon_->Clients(), 1u);
  EXPECT_EQ(daemon_->Opens(), 1u);
  EXPECT_EQ(Result(OpenReq(3, 3, kReadWriteDenyNone), 1003), ZnLockResultCode::Granted);
  // A process whose port refuses datagrams is dropped at once.
  daemon_->Unreachable(kLoopback, 1003);
  EXPECT_EQ(daemon_->Clients(), 1u);
  EXPECT_TRUE(daemon_->CheckInvariants());
}

// The reaper's notice pings every process at once, without counting it as a
// missed ping; the one that refuses it loses its opens, locks and oplock, and
// the opener parked behind that oplock is woken and gets the file and range.
TEST_F(LockDaemon, ReapedProcessIsFoundByOneRoundOfPings) {
  ASSERT_EQ(Ask(OpenReq(1, 3, kReadWriteDenyWrite, kLockOplockBatch), 1001)->oplock,
            kLockOplockExclusive | kLockOplockBatch);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 1, 3, 7, 0, 10, 0), 1001), ZnLockResultCode::Granted);
  ZnLockResponse parked = Ask(OpenReq(2, 4, kReadWriteDenyNone), 1002);
  ASSERT_EQ(parked->result, ZnLockResultCode::Wait);

  size_t mark = out_.sent.size();
  ZnLockRequest ended = Req(ZnLockPacket::ProcessEnded, 0, 0, 0, 0);
  daemon_->Receive(ended.Where(), ended.HowBig(), kLoopback, 40000, now_);
  std::vector<uint16_t> pinged;
  for (size_t i = mark; i < out_.sent.size(); ++i) pinged.push_back(out_.sent[i].port);
  std::sort(pinged.begin(), pinged.end());
  EXPECT_EQ(pinged, (std::vector<uint16_t>{1001, 1002}));  // nothing back to the reaper

  // Still there a ping interval later: the round was not a missed ping.
  now_ += 1000;
  ZnLockRequest pong = Req(ZnLockPacket::Status, 0, 0, 0, 0);
  daemon_->Receive(pong.Where(), pong.HowBig(), kLoopback, 1002, now_);
  daemon_->Tick(now_);
  EXPECT_EQ(daemon_->Clients(), 2u);

  mark = out_.sent.size();
  daemon_->Unreachable(kLoopback, 1001);
  EXPECT_EQ(daemon_->Clients(), 1u);
  EXPECT_EQ(daemon_->Locks(), 0u);
  std::vector<ZnLockResponse> woken = Notices(mark, ZnLockPacket::Wakeup, 1002);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0]->value, parked->value);
  EXPECT_EQ(Result(OpenReq(2, 4, kReadWriteDenyNone, 0, "/s/f", 0x801, 100, parked->value), 1002),
            ZnLockResultCode::Granted);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 2, 4, 7, 0, 10, 0), 1002), ZnLockResultCode::Granted);
  EXPECT_TRUE(daemon_->CheckInvariants());
}

TEST_F(LockDaemon, TablesAreBounded) {
  ZnLockdSettings small;
  small.maxOpens = 2;
  small.maxLocks = 1;
  small.maxWaiters = 0;
  Make(small);
  EXPECT_EQ(Result(OpenReq(1, 3, kReadDenyNone, kLockOplockExclusive, "/s/a", 0x801, 1), 1001),
            ZnLockResultCode::Granted);
  EXPECT_EQ(Result(OpenReq(1, 4, kReadDenyNone, 0, "/s/b", 0x801, 2), 1001), ZnLockResultCode::Granted);
  // An open the daemon has no room for is refused, never admitted unseen.
  EXPECT_EQ(Result(OpenReq(1, 5, kReadDenyNone, 0, "/s/c", 0x801, 3), 1001), ZnLockResultCode::SharingViolation);
  // No room to wait: refused rather than admitted past the oplock.
  EXPECT_EQ(Result(OpenReq(2, 5, kReadDenyNone, 0, "/s/a", 0x801, 1), 1002), ZnLockResultCode::SharingViolation);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 1, 4, 1, 0, 1, 0), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(LockReq(ZnLockPacket::Lock, 1, 4, 1, 5, 1, 0), 1001), ZnLockResultCode::Failure);
  EXPECT_EQ(daemon_->Files(), 2u);

  // File names: one longer than a path can be, and a budget for them all.
  small.maxNameBytes = 64;
  Make(small);
  std::string huge(ZnLockDaemon::kMaxNameBytes / 2 + 1, 'x');
  EXPECT_EQ(Result(OpenReq(1, 3, kReadDenyNone, 0, huge.c_str(), 0x801, 1), 1001), ZnLockResultCode::SharingViolation);
  EXPECT_EQ(Result(OpenReq(1, 3, kReadDenyNone, 0, "/0123456789", 0x801, 1), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(OpenReq(1, 4, kReadDenyNone, 0, "/0123456789", 0x801, 2), 1001), ZnLockResultCode::SharingViolation);
  Result(Req(ZnLockPacket::Close, 1, 3, 0x801, 1), 1001);
  EXPECT_EQ(Result(OpenReq(1, 4, kReadDenyNone, 0, "/0123456789", 0x801, 2), 1001), ZnLockResultCode::Granted);
}

class LockDaemonNotify : public LockDaemon {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lockd-notify-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    id_ = ZnLockFileId::Fold(st);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  ZnLockRequest Notify(uint32_t session, uint32_t fid, uint32_t filter, bool tree) {
    ZnLockRequest r = Req(ZnLockPacket::ChangeNotify, session, fid, id_.device, id_.inode);
    r.Edit().filter = filter;
    r.Edit().watchtree = tree ? 1 : 0;
    r.Edit().mid = 9;
    return r;
  }

  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }

  std::string dir_;
  ZnLockFileId id_;
};

TEST_F(LockDaemonNotify, ChangesInAWatchedDirectoryAreReported) {
  ASSERT_EQ(Result(OpenReq(1, 6, kReadDenyNone, 0, dir_.c_str(), id_.device, id_.inode), 1001),
            ZnLockResultCode::Granted);
  // No open of that directory in the session: nothing to watch.
  EXPECT_EQ(Result(Notify(2, 0x4001, ZnLockdNotify::FileName, false), 1002), ZnLockResultCode::NotHeld);
  EXPECT_EQ(Result(Notify(1, 0x4001, ZnLockdNotify::FileName | ZnLockdNotify::DirName, true), 1001),
            ZnLockResultCode::Granted);
  ASSERT_GE(daemon_->NotifyDescriptor(), 0);

  size_t mark = out_.sent.size();
  Touch("new.txt");
  daemon_->NotifyReady();
  std::vector<ZnLockResponse> notices = Notices(mark, ZnLockPacket::NotifyFilter, 1001);
  ASSERT_EQ(notices.size(), 1u);  // the burst of events makes one notice
  EXPECT_EQ(notices[0]->filter, ZnLockdNotify::FileName);
  EXPECT_EQ(notices[0]->tid, 0x0802);
  EXPECT_EQ(notices[0]->notifydescriptor, 6u);
  EXPECT_EQ(notices[0]->session, 1u);

  mark = out_.sent.size();
  Touch("sub/deep.txt");  // the tree is watched too
  ASSERT_EQ(mkdir((dir_ + "/sub/newdir").c_str(), 0700), 0);
  daemon_->NotifyReady();
  notices = Notices(mark, ZnLockPacket::NotifyFilter, 1001);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]->filter, ZnLockdNotify::FileName | ZnLockdNotify::DirName);

  // Closing the directory ends the registration.
  Result(Req(ZnLockPacket::Close, 1, 6, id_.device, id_.inode), 1001);
  mark = out_.sent.size();
  Touch("later.txt");
  daemon_->NotifyReady();
  EXPECT_TRUE(Notices(mark, ZnLockPacket::NotifyFilter, 1001).empty());
}

TEST_F(LockDaemonNotify, OnlyTheDirectoryTheOpenNamesIsWatched) {
  // The name does not lead to the directory the numbers belong to.
  ASSERT_EQ(Result(OpenReq(1, 6, kReadDenyNone, 0, "/", id_.device, id_.inode), 1001), ZnLockResultCode::Granted);
  EXPECT_EQ(Result(Notify(1, 1, ~0u, false), 1001), ZnLockResultCode::NotHeld);
  ASSERT_EQ(Result(OpenReq(1, 7, kReadDenyNone, 0, "relative", id_.device, id_.inode), 1001),
            ZnLockResultCode::Granted);
  EXPECT_EQ(Result(Notify(1, 1, ~0u, false), 1001), ZnLockResultCode::NotHeld);
}

}  // namespace lockdaemon_test
