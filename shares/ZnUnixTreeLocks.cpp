// LOCKING_ANDX requests that wait for their ranges on a disk share: the
// first run files the wait, each later run tries the ranges again or
// answers the end of the wait; a request with the cancel flag ends one.

#include "lockd/ZnLockProtocol.h"
#include "shares/ZnLockManager.h"
#include "shares/ZnUnixConnectionTree.h"
#include "shares/ZnUnixFile.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

using namespace ZnHandlerSupport;

namespace {

constexpr unsigned int kDone = 1;
constexpr unsigned int kPark = 3;
constexpr uint8_t kChangeLockType = 0x04;
constexpr uint8_t kCancelLock = 0x08;
constexpr uint8_t kLargeFiles = 0x10;

// A wait that ended without its ranges (its time ran out, or a cancel):
// NT_STATUS_FILE_LOCK_CONFLICT to an NT LM 0.12 client, as its own servers
// answer, where a lock refused at once is ERRDOS/ERRlock.
unsigned int Refuse(ZnSMBRequest& request) {
  constexpr uint32_t kFileLockConflict = 0x0054;
  if (request.Session().Dialect() != SMB_DialectNTLM012) {
    ZnReplyBlock reply(request, 2, 0);
    request.SetError(ZnSMBErr::ERRDOS_ERRlock);
    reply.FinishAndX(0);
    return kDone;
  }
  request.Session().RequestNTStatus();
  request.SetNTError(kFileLockConflict);
  return kDone;
}

unsigned int Answer(ZnSMBRequest& request, uint32_t error) {
  ZnReplyBlock reply(request, 2, 0);
  if (error != 0) request.SetError(error);
  reply.FinishAndX(0);
  return kDone;
}

// Answers or parks a waiting request after the daemon was asked for it.
unsigned int Settle(ZnSMBRequest& request, ZnLockManager& manager, ZnLockManager::LockWait& wait,
                    unsigned int result) {
  const uint32_t session = wait.session;
  const uint32_t key = wait.key;
  if (result == ZnLockResultCode::Granted) {
    manager.FinishWait(session, key, true);
    return Answer(request, 0);
  }
  // Ranges that can never be granted are refused at once; anything else
  // waits on: queued with the daemon, or asked again by the retry when the
  // daemon could not be asked.
  if (result == ZnLockResultCode::NotHeld) {
    manager.FinishWait(session, key);
    return Answer(request, ZnSMBErr::ERRDOS_ERRlock);
  }
  manager.WaitOn(wait);
  request.SetKey(key);
  return kPark;
}

}  // namespace

unsigned int ZnUnixConnectionTree::ResumeLockWait(ZnSMBRequest& request, SMB_UINT16 fid, SMB_LOCKING_TYPE type,
                                                  const SMB_Array<SMB_LOCKSTRUCT>& locks) {
  ZnLockManager* manager = LockManager();
  if (manager == nullptr) return 0;
  const uint32_t session = SessionNumber();
  if ((type.Type() & (kCancelLock | kChangeLockType)) == kCancelLock) {
    auto* file = dynamic_cast<ZnSMBUnixFile*>(GetFile(fid));
    if (file == nullptr) return 0;
    bool cancelled = false;
    for (uint32_t i = 0; i < locks.Count(); ++i) {
      const uint32_t descriptor = static_cast<uint32_t>(file->FileHandle());
      const bool large = (type.Type() & kLargeFiles) != 0;
      if (manager->CancelWaitByRange(session, descriptor, large, locks[i].pid, locks[i].offset, locks[i].length)) {
        cancelled = true;
      }
    }
    // Nothing to cancel: refused as before.
    return cancelled ? Answer(request, 0) : 0;
  }
  const uint32_t asked = request.Key();
  ZnLockManager::LockWait* wait =
      (asked & ZnLockManager::kWaitKeyBit) != 0
          ? manager->FindWait(session, asked)
          : manager->FindWokenWait(session, request.Tid(), request.Uid(), request.Pid(), request.Mid());
  if (wait == nullptr) return 0;
  const uint32_t key = wait->key;
  if (wait->state == ZnLockManager::WaitState::Ended) {
    manager->FinishWait(session, key);
    return Refuse(request);
  }
  // Only the lock ranges again: the first run did the unlocks.
  if (SetUserContext(request) != 0) {
    manager->FinishWait(session, key);
    return kDone;
  }
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) {
    manager->FinishWait(session, key);
    return kDone;
  }
  if ((wait->mask & manager->Flags() & ZnLockManager::UseDaemon) != 0) {
    // The daemon granted it, or the retry asks again for its place.
    const ZnLockManager::Result result =
        wait->state == ZnLockManager::WaitState::Granted ? manager->TakeGrant(*wait) : manager->AskWait(*wait);
    return Settle(request, *manager, *wait, result);
  }
  manager->SetWaitKey(key);
  const uint32_t error = LockAll(*file, type, locks);
  manager->SetWaitKey(0);
  if (error != 0 && manager->LastConflict()) {
    if (ZnLockManager::LockWait* still = manager->FindWait(session, key); still != nullptr) {
      manager->WaitOn(*still);
      request.SetKey(key);
      return kPark;
    }
  }
  manager->FinishWait(session, key, error == 0);
  return Answer(request, error);
}

unsigned int ZnUnixConnectionTree::WaitForLocks(ZnSMBRequest& request, ZnSMBFile& file, SMB_UINT16,
                                                SMB_LOCKING_TYPE type, SMB_UINT32 timeout,
                                                const SMB_Array<SMB_LOCKSTRUCT>& locks) {
  ZnLockManager* manager = LockManager();
  auto* unixFile = dynamic_cast<ZnSMBUnixFile*>(&file);
  if (manager == nullptr || unixFile == nullptr || !manager->LastConflict()) return 0;
  const uint32_t session = SessionNumber();
  ZnLockManager::LockWait wait;
  wait.session = session;
  wait.tid = request.Tid();
  wait.uid = request.Uid();
  wait.pid = request.Pid();
  wait.mid = request.Mid();
  wait.descriptor = static_cast<uint32_t>(unixFile->FileHandle());
  wait.device = unixFile->Device();
  wait.inode = unixFile->Inode();
  wait.mask = unixFile->LockOptions();
  wait.largeFiles = (type.Type() & kLargeFiles) != 0;
  for (uint32_t i = 0; i < locks.Count(); ++i) wait.ranges.push_back({locks[i].pid, locks[i].offset, locks[i].length});
  wait.lockType = type.Type();
  const uint32_t key = manager->BeginWait(wait, timeout);
  ZnLockManager::LockWait* filed = manager->FindWait(session, key);
  if (filed != nullptr && (wait.mask & manager->Flags() & ZnLockManager::UseDaemon) != 0) {
    // The daemon queues the whole request and grants it itself.
    return Settle(request, *manager, *filed, manager->AskWait(*filed));
  }
  // Tried again under the key; the holder may also have let go meanwhile.
  manager->SetWaitKey(key);
  const uint32_t error = LockAll(file, type, locks);
  manager->SetWaitKey(0);
  if (error == 0 || !manager->LastConflict()) {
    manager->FinishWait(session, key, error == 0);
    return Answer(request, error);
  }
  if (filed != nullptr) manager->WaitOn(*filed);
  request.SetKey(key);
  return kPark;
}
