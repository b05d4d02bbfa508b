// Change notification and oplock breaks of a disk share: the tree's part of
// the conversations that the lock daemon starts.

#include <cstring>

#include "foundation/ZnEndian.h"
#include "shares/ZnLockManager.h"
#include "shares/ZnUnixConnectionTree.h"
#include "shares/ZnUnixFile.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

namespace {

constexpr uint32_t kNotifyThroughDaemon = 32;
// A header of 32 bytes, the word count, eight words and an empty byte count: 32 + 1 + 16 + 2 = 51.
constexpr uint32_t kBreakSize = 51;

}  // namespace

// Returns 1 on every path, success included. An accepted request gets no reply here: its
// identifiers are kept with the file, and AnswerNotify sends the answer later.
unsigned int ZnUnixConnectionTree::smbntNotifyChange(ZnSMBRequest& request, unsigned int completionFilter,
                                                     unsigned short fid, unsigned char watchTree) {
  if ((LockBehaviour() & kNotifyThroughDaemon) == 0) {
    request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
    return 1;
  }
  if (SetUserContext(request) != 0) return 1;
  auto* file = dynamic_cast<ZnSMBUnixFile*>(GetFile(request, fid));
  if (file == nullptr) return 1;
  ZnSMBUnixFile::PendingNotify& pending = file->Notify();
  // A request that replaces one still waiting answers the older first.
  file->AnswerNotify();
  // The record is shared with the request just answered. Filling it in any earlier would send the
  // older answer under the newer request's identifiers.
  pending.active = true;
  pending.tid = request.Tid();
  pending.pid = request.Pid();
  pending.uid = request.Uid();
  pending.mid = request.Mid();
  pending.flags2 = request.Flags2();
  request.DiscardReply();
  // A filter left by AddFilter means a change was reported while no request waited. It is cleared
  // with the answer, so one change is told once.
  if (file->Filter() != 0) {
    // A change came in since the last answer: tell the client now.
    file->Filter(0);
    file->AnswerNotify();
    return 1;
  }
  file->NotifyChange(completionFilter, fid, request.Mid(), watchTree != 0);
  // The answer goes out when the daemon reports a change, or at close.
  return 1;
}

// Finds the open file by device, inode and descriptor and writes the break message into block. 0
// means this tree has no such file, or the message could not be assigned.
int ZnUnixConnectionTree::BreakOpLock(unsigned int device, unsigned int inode, unsigned int descriptor,
                                      ZnNetBIOSMessage* block) {
  if (block == nullptr) return 0;
  ZnDictionaryIterator<ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>> it(Files());
  while (it++) {
    auto* file = dynamic_cast<ZnSMBUnixFile*>(it.Current()->Value());
    if (file == nullptr || file->Device() != device || file->Inode() != inode ||
        static_cast<unsigned int>(file->FileHandle()) != descriptor) {
      continue;
    }
    unsigned char m[kBreakSize] = {};
    m[0] = 0xFF;
    m[1] = 'S';
    m[2] = 'M';
    m[3] = 'B';
    m[4] = 0x24;
    const unsigned short tid = Tid();
    const unsigned short fid = it.Current()->Key();
    ZnStore(m + 24, uint16_t{tid});
    // PID and MID are 0xFFFF because the message answers no request of the client.
    m[26] = 0xFF;
    m[27] = 0xFF;
    m[30] = 0xFF;
    m[31] = 0xFF;
    m[32] = 8;
    m[33] = 0xFF;
    // The words start at 33, so the FID is the third of them, at 37, and the lock type follows at
    // 39.
    ZnStore(m + 37, uint16_t{fid});
    m[39] = 2;
    return block->Assign(m, kBreakSize) ? 1 : 0;
  }
  return 0;
}

// The filter is stored first. With a request waiting it is cleared and answered at once; otherwise
// it stays for the next smbntNotifyChange to find.
int ZnUnixConnectionTree::AddFilter(unsigned int descriptor, unsigned int filter) {
  ZnDictionaryIterator<ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>> it(Files());
  while (it++) {
    auto* file = dynamic_cast<ZnSMBUnixFile*>(it.Current()->Value());
    if (file == nullptr || static_cast<unsigned int>(file->FileHandle()) != descriptor) continue;
    file->Filter(filter);
    if (file->Notify().active) {
      file->Filter(0);
      file->AnswerNotify();
    }
    return 1;
  }
  return 0;
}

// A cancel has no reply of its own. Lock waits are tried first, then the notify requests of the
// open files, which must match in UID as well; finding neither is no error.
unsigned int ZnUnixConnectionTree::smbntcancel(ZnSMBRequest& request) {
  request.DiscardReply();
  ZnLockManager* manager = LockManager();
  if (manager != nullptr && manager->CancelWaitByRequest(SessionNumber(), request.Tid(), request.Pid(), request.Mid())) {
    return 1;
  }
  ZnDictionaryIterator<ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>> it(Files());
  while (it++) {
    auto* file = dynamic_cast<ZnSMBUnixFile*>(it.Current()->Value());
    if (file == nullptr || !file->NotifyMatches(request.Tid(), request.Pid(), request.Uid(), request.Mid())) continue;
    file->CancelNotify();
    return 1;
  }
  return 1;
}
