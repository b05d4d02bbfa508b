// Lock requests that wait for their ranges: their keys, time-outs, retries
// and ends. The session holds each request's message; this table says when
// it is to run again and whether it is still wanted.

#include <algorithm>

#include "lockd/ZnLockProtocol.h"
#include "shares/ZnLockManager.h"
#include "system/ZnEventLoop.h"

namespace {

// Retries of a wait: the first soon after a refusal that followed a
// wake-up, then ever less often. Without the daemon nothing wakes a wait,
// so it keeps retrying at the short cap; with it a retry only covers a
// wake-up lost on the way.
constexpr uint32_t kFirstRetryMs = 20;
constexpr uint32_t kLocalRetryCapMs = 50;
constexpr uint32_t kDaemonRetryCapMs = 4000;
constexpr uint32_t kDaemonFirstRetryMs = 1000;

}  // namespace

uint32_t ZnLockManager::BeginWait(const LockWait& wait, uint32_t timeoutMs) {
  auto entry = std::make_unique<LockWait>();
  entry->session = wait.session;
  entry->tid = wait.tid;
  entry->uid = wait.uid;
  entry->pid = wait.pid;
  entry->mid = wait.mid;
  entry->descriptor = wait.descriptor;
  entry->device = wait.device;
  entry->inode = wait.inode;
  entry->mask = wait.mask;
  entry->largeFiles = wait.largeFiles;
  entry->lockType = wait.lockType;
  entry->ranges = wait.ranges;
  // With the daemon a wait is granted by its notice: the retries only
  // guard against a lost one.
  entry->retryMs = Uses(wait.mask, UseDaemon) ? kDaemonFirstRetryMs / 2 : 0;
  // Keys of waits carry the top bit: the daemon's keys of parked opens
  // never reach it.
  for (;;) {
    nextWaitKey_ = (nextWaitKey_ + 1) & ~kWaitKeyBit;
    const uint32_t key = kWaitKeyBit | nextWaitKey_;
    if (FindWait(wait.session, key) == nullptr) {
      entry->key = key;
      break;
    }
  }
  ZnEventLoopBase& loop = host_.LockEventLoop();
  if (timeoutMs != 0xFFFFFFFFu) {
    entry->timed = true;
    entry->timer = std::make_unique<ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>>(
        this, &ZnLockManager::WaitTimeoutCB);
    entry->due.now();
    entry->due = Later(entry->due, timeoutMs);
    entry->timerPending = true;
    loop.AddTimeoutEvent(entry->due, entry->timer.get());
  }
  entry->retry =
      std::make_unique<ZnSimpleCallback<ZnEvent::cbdispatch, ZnLockManager>>(this, &ZnLockManager::WaitRetryCB);
  const uint32_t key = entry->key;
  waits_.push_back(std::move(entry));
  return key;
}

ZnLockManager::LockWait* ZnLockManager::FindWait(uint32_t session, uint32_t key) {
  for (auto& wait : waits_) {
    if (wait->session == session && wait->key == key) return wait.get();
  }
  return nullptr;
}

ZnLockManager::LockWait* ZnLockManager::FindWokenWait(uint32_t session, uint16_t tid, uint16_t uid, uint16_t pid,
                                                      uint16_t mid) {
  for (auto& wait : waits_) {
    if (wait->state == WaitState::Waiting) continue;
    if (wait->session == session && wait->tid == tid && wait->uid == uid && wait->pid == pid && wait->mid == mid) {
      return wait.get();
    }
  }
  return nullptr;
}

void ZnLockManager::WaitOn(LockWait& wait) {
  if (wait.state == WaitState::Ended) return;
  wait.state = WaitState::Waiting;
  ArmRetry(wait);
}

void ZnLockManager::ArmRetry(LockWait& wait) {
  if (wait.retryPending) return;
  const uint32_t cap = Uses(wait.mask, UseDaemon) ? kDaemonRetryCapMs : kLocalRetryCapMs;
  wait.retryMs = wait.retryMs == 0 ? kFirstRetryMs : std::min(cap, wait.retryMs * 2);
  wait.retryDue.now();
  wait.retryDue = Later(wait.retryDue, wait.retryMs);
  wait.retryPending = true;
  host_.LockEventLoop().AddTimeoutEvent(wait.retryDue, wait.retry.get());
}

void ZnLockManager::StopTimers(LockWait& wait) {
  ZnEventLoopBase& loop = host_.LockEventLoop();
  if (wait.timerPending) {
    wait.timerPending = false;
    loop.RemoveTimeoutEvent(wait.due, wait.timer.get());
  }
  if (wait.retryPending) {
    wait.retryPending = false;
    loop.RemoveTimeoutEvent(wait.retryDue, wait.retry.get());
  }
}

void ZnLockManager::FinishWait(uint32_t session, uint32_t key, bool kept) {
  auto it = std::find_if(waits_.begin(), waits_.end(),
                         [&](const auto& wait) { return wait->session == session && wait->key == key; });
  if (it == waits_.end()) return;
  finished_.push_back(std::move(*it));
  waits_.erase(it);
  LockWait* wait = finished_.back().get();
  StopTimers(*wait);
  // A grant in an answer left nothing queued; the daemon forgets a closed
  // file's waiter with the open.
  if (wait->closed || !Uses(wait->mask, UseDaemon) || (kept && !wait->granted) || !Ready()) return;
  // Kept, the grant's record goes; otherwise the request leaves the queue,
  // or gives back what the daemon granted it meanwhile.
  ZnLockRequest request = NewRequest(kept ? ZnLockPacket::LockWaitTaken : ZnLockPacket::CancelWait, wait->session,
                                     wait->descriptor, wait->device, wait->inode);
  request.Edit().value = wait->key;
  Packet packet;
  SendAndReceive(request, packet);
}

ZnLockManager::Result ZnLockManager::AskWait(LockWait& wait) {
  lastConflict_ = false;
  if (wait.ranges.size() > kLockMaxWaitRanges) return ZnLockResultCode::NotHeld;
  SupersedeCloses(wait.descriptor);
  ZnLockRequest request = NewRequest(ZnLockPacket::LockWait, wait.session, wait.descriptor, wait.device, wait.inode);
  auto& f = request.Edit();
  f.value = wait.key;
  f.locktype = wait.lockType;
  f.ranges.reserve(wait.ranges.size());
  for (const WaitRange& range : wait.ranges) f.ranges.push_back(ZnLockWaitRange{range.pid, range.offset, range.length});
  Packet packet;
  if (SendAndReceive(request, packet) != ZnLockResultCode::Granted) return ZnLockResultCode::Failure;
  ZnLockResponse answer;
  const Result result = AnswerResult(packet, answer);
  if (result != ZnLockResultCode::Granted) {
    lastConflict_ = result == ZnLockResultCode::Conflict;
    return result == ZnLockResultCode::NotHeld ? result : ZnLockResultCode::Conflict;
  }
  held_.insert({wait.session, wait.descriptor});
  // Granted in the answer (or handed over on a repeat): no record is left.
  wait.granted = false;
  wait.state = WaitState::Granted;
  return TakeGrant(wait);
}

ZnLockManager::Result ZnLockManager::TakeGrant(LockWait& wait) {
  if (!Uses(wait.mask, LocalLocks)) return ZnLockResultCode::Granted;
  const bool shared = (wait.lockType & 1) != 0;
  size_t placed = 0;
  for (; placed < wait.ranges.size(); ++placed) {
    const WaitRange& r = wait.ranges[placed];
    if (PlaceLocalLock(static_cast<int>(wait.descriptor), r.offset, r.length, shared) != ZnLockResultCode::Granted) {
      break;
    }
  }
  if (placed == wait.ranges.size()) return ZnLockResultCode::Granted;
  // Another program holds a record lock on the file: the daemon's locks go
  // back and the request waits on, asking again later.
  const ZnError kept = error_;
  while (placed-- > 0) {
    RemoveLocalLock(static_cast<int>(wait.descriptor), wait.ranges[placed].offset, wait.ranges[placed].length);
  }
  if (wait.granted) {
    ZnLockRequest request =
        NewRequest(ZnLockPacket::CancelWait, wait.session, wait.descriptor, wait.device, wait.inode);
    request.Edit().value = wait.key;
    Packet packet;
    SendAndReceive(request, packet);
  } else {
    for (const WaitRange& r : wait.ranges) {
      ZnLockRequest request = NewRequest(ZnLockPacket::Unlock, wait.session, wait.descriptor, wait.device, wait.inode);
      request.Edit().pid = r.pid;
      request.Edit().offset = r.offset;
      request.Edit().length = r.length;
      Packet packet;
      SendAndReceive(request, packet);
    }
  }
  error_ = kept;
  wait.granted = false;
  wait.state = WaitState::Waiting;
  lastConflict_ = true;
  return ZnLockResultCode::Conflict;
}

void ZnLockManager::EndWait(LockWait& wait) {
  if (wait.state == WaitState::Ended) return;
  wait.state = WaitState::Ended;
  StopTimers(wait);
  if (waitEndsPending_) return;
  // Ended inside a request (a close, a logoff, a cancel): the session runs
  // the ended one from the loop, once that request is answered.
  waitEndsDue_.now();
  waitEndsPending_ = true;
  host_.LockEventLoop().AddTimeoutEvent(waitEndsDue_, &waitEnds_);
}

bool ZnLockManager::CancelWaitByRequest(uint32_t session, uint16_t tid, uint16_t pid, uint16_t mid) {
  for (auto& wait : waits_) {
    if (wait->state == WaitState::Ended || wait->session != session || wait->tid != tid || wait->pid != pid ||
        wait->mid != mid) {
      continue;
    }
    EndWait(*wait);
    return true;
  }
  return false;
}

bool ZnLockManager::CancelWaitByRange(uint32_t session, uint32_t descriptor, bool largeFiles, uint16_t pid,
                                      uint64_t offset, uint64_t length) {
  for (auto& wait : waits_) {
    if (wait->state == WaitState::Ended || wait->session != session || wait->descriptor != descriptor ||
        wait->largeFiles != largeFiles) {
      continue;
    }
    for (const WaitRange& range : wait->ranges) {
      if (range.pid != pid || range.offset != offset || range.length != length) continue;
      EndWait(*wait);
      return true;
    }
  }
  return false;
}

void ZnLockManager::EndFileWaits(uint32_t session, uint32_t descriptor) {
  for (auto& wait : waits_) {
    if (wait->session != session || wait->descriptor != descriptor || wait->closed) continue;
    // The daemon forgets the waiter with the open.
    wait->closed = true;
    EndWait(*wait);
  }
}

void ZnLockManager::EndUserWaits(uint32_t session, uint16_t tid, uint16_t uid) {
  for (auto& wait : waits_) {
    if (wait->session == session && wait->tid == tid && wait->uid == uid) EndWait(*wait);
  }
}

void ZnLockManager::DropWaits(uint32_t session) {
  for (auto it = waits_.begin(); it != waits_.end();) {
    if ((*it)->session != session) {
      ++it;
      continue;
    }
    StopTimers(**it);
    finished_.push_back(std::move(*it));
    it = waits_.erase(it);
  }
}

void ZnLockManager::NoteWoken(uint32_t session, uint32_t key) {
  if ((key & kWaitKeyBit) == 0) return;
  LockWait* wait = FindWait(session, key);
  if (wait == nullptr || wait->state != WaitState::Waiting) return;
  wait->state = WaitState::Woken;
  wait->retryMs = 0;
}

void ZnLockManager::NoteGranted(uint32_t session, uint32_t key) {
  LockWait* wait = FindWait(session, key);
  // A wait already ended gives the grant back when it is answered.
  if (wait == nullptr || (wait->state != WaitState::Waiting && wait->state != WaitState::Woken)) return;
  const bool parked = wait->state == WaitState::Waiting;
  wait->state = WaitState::Granted;
  wait->granted = true;
  if (wait->retryPending) {
    wait->retryPending = false;
    host_.LockEventLoop().RemoveTimeoutEvent(wait->retryDue, wait->retry.get());
  }
  // A woken one is on its way to the session already.
  if (parked) host_.LockWakeup(session, key);
}

void ZnLockManager::WaitTimeoutCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event) {
  if (event != ZnEvent::Happened) return;
  finished_.clear();
  for (auto& wait : waits_) {
    if (wait->timer.get() != callback) continue;
    wait->timerPending = false;
    if (wait->state == WaitState::Ended) return;
    wait->state = WaitState::Ended;
    wait->delivered = true;
    if (wait->retryPending) {
      wait->retryPending = false;
      host_.LockEventLoop().RemoveTimeoutEvent(wait->retryDue, wait->retry.get());
    }
    // The session's run may end the wait: nothing of it is used after.
    Deliver(wait->session, wait->key);
    return;
  }
}

void ZnLockManager::WaitRetryCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event) {
  if (event != ZnEvent::Happened) return;
  finished_.clear();
  for (auto& wait : waits_) {
    if (wait->retry.get() != callback) continue;
    wait->retryPending = false;
    if (wait->state != WaitState::Waiting) return;
    wait->state = WaitState::Woken;
    host_.LockWakeup(wait->session, wait->key);
    return;
  }
}

void ZnLockManager::Deliver(uint32_t session, uint32_t key) {
  host_.LockWakeup(session, key);
  // A request whose tree or user went first is answered by the session
  // without reaching the tree, and one the session holds behind another
  // runs as a new request: nothing else would end the wait, and the
  // daemon would keep its place in the queue.
  if (FindWait(session, key) != nullptr) FinishWait(session, key);
}

void ZnLockManager::WaitEndsCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch event) {
  waitEndsPending_ = false;
  if (event != ZnEvent::Happened) return;
  finished_.clear();
  // Each run may change the table: the keys are taken first.
  std::vector<std::pair<uint32_t, uint32_t>> ended;
  for (auto& wait : waits_) {
    if (wait->state != WaitState::Ended || wait->delivered) continue;
    wait->delivered = true;
    ended.emplace_back(wait->session, wait->key);
  }
  for (const auto& [session, key] : ended) Deliver(session, key);
}
