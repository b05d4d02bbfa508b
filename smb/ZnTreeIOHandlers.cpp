// READ, LOCK_AND_READ, READ_ANDX, READ_RAW, WRITE, WRITE_AND_UNLOCK,
// WRITE_ANDX, WRITE_RAW, WRITE_AND_CLOSE, the byte-range locks and SEEK.

#include <memory>

#include "foundation/ZnEndian.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

using namespace ZnHandlerSupport;

namespace {

constexpr unsigned int kDone = 1;
constexpr unsigned int kWait = 2;

constexpr uint8_t kWriteComplete = 0x20;
constexpr uint8_t kWriteThrough = 0x01;
constexpr uint8_t kOplockRelease = 0x02;
constexpr uint8_t kChangeLockType = 0x04;
constexpr uint8_t kCancelLock = 0x08;
// No lock request is ever left pending, so there is none to cancel; nor can
// a lock change its type in place.
constexpr uint32_t kCancelViolation = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 173);
constexpr uint32_t kNoAtomicLocks = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 174);
// Where WRITE_ANDX and WRITE_RAW keep the length of their data block.
constexpr uint16_t kDataLengthAt = 20;
// The error of a data block that does not lie inside its message.
constexpr uint32_t kBadDataBlock = ZnSMBErr::ERRSRV_ERRerror;

unsigned int Fail(ZnSMBRequest& request, uint32_t error) {
  request.SetError(error);
  return kDone;
}

uint16_t RequestWord(const ZnSMBRequest& request, uint16_t at) {
  return static_cast<uint16_t>(request.Word(at) | request.Word(static_cast<uint16_t>(at + 1)) << 8);
}

// The checks of the read and write handlers: the user, the right, the FID.
ZnSMBFile* CheckedFile(ZnConnectionTree& tree, ZnSMBRequest& request, ZnSMBRights::rights right, uint16_t fid) {
  if (tree.SetUserContext(request) != 0 || tree.EnsureRight(request, right) != 0) return nullptr;
  return tree.GetFile(request, fid);
}

// Writes a data block at an offset. An empty block writes nothing, unless it
// stands for a count the message does not hold: then nothing is touched.
uint32_t WriteAt(ZnSMBFile& file, const ZnSMBRequest& request, uint64_t offset, const ZnSMBDataBuffer& data,
                 uint32_t announced, uint32_t remaining, uint32_t& written) {
  written = 0;
  if (data.length == 0) return announced != 0 ? kBadDataBlock : 0;
  const uint32_t error = SeekTo(file, offset);
  if (error != 0) return error;
  return file.Write(request.Pid(), data.length, data.data, remaining, written);
}

// The core write of WRITE and WRITE_AND_CLOSE: a count of 0 sets the file's
// length to the offset.
uint32_t CoreWrite(ZnSMBFile& file, const ZnSMBRequest& request, uint32_t offset, uint16_t count,
                   const ZnSMBDataBuffer& data, uint32_t remaining, uint32_t& written) {
  written = 0;
  if (count == 0 && data.length == 0) return file.Truncate(offset);
  return WriteAt(file, request, offset, data, count, remaining, written);
}

// The body of READ once the file is positioned: 5 words, then a data block.
uint32_t ReadBlock(ZnSMBRequest& request, ZnSMBFile& file, uint16_t count, uint16_t remaining) {
  ZnReplyBlock reply(request, 5, 3 + uint32_t{count});
  if (!reply.Ok()) return ZnSMBErr::ERRDOS_ERRnomem;
  unsigned char* bytes = reply.Bytes();
  uint32_t read = 0;
  uint32_t error = file.Read(request.Pid(), count, 0, bytes + 3, remaining, read);
  if (error == 0 && read > count) error = ZnSMBErr::ERRSRV_ERRerror;
  if (error != 0) read = 0;
  reply.Word(0, static_cast<uint16_t>(read));
  bytes[0] = 1;
  ZnStore(bytes + 1, static_cast<uint16_t>(read));
  reply.Finish(3 + read);
  if (error != 0) request.SetError(error);
  return error;
}

// READ after the checks; 0 or the error (set on the request).
uint32_t CoreRead(ZnSMBRequest& request, ZnSMBFile& file, uint16_t count, uint32_t offset, uint16_t remaining) {
  const uint32_t error = SeekTo(file, offset);
  if (error != 0) {
    request.SetError(error);
    return error;
  }
  return ReadBlock(request, file, count, remaining);
}

uint16_t RemainingWord(const ZnSMBFile& file) { return static_cast<uint16_t>(file.BytesRemainingToBeRead()); }

// The final answer of a WRITE_RAW: WRITE_COMPLETE with the count written. It
// replaces whatever reply the checks left.
void WriteComplete(ZnSMBRequest& request, uint32_t written, uint32_t error) {
  request.DiscardReply();
  ZnReplyBlock reply(request, 1, 0);
  reply.Word(0, Saturate16(written));
  reply.Finish(0);
  if (error != 0) request.SetError(error);
  request.SetReplyCommand(kWriteComplete);
}

}  // namespace

unsigned int ZnConnectionTree::smbread(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                                       SMB_UINT16 remaining) {
  ZnSMBFile* file = CheckedFile(*this, request, ZnSMBRights::ReadFile, fid);
  if (file == nullptr) return 0;
  return CoreRead(request, *file, count, offset, remaining) == 0 ? kDone : 0;
}

unsigned int ZnConnectionTree::smblockread(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                                           SMB_UINT16 remaining) {
  if (SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return kDone;
  const uint64_t start = Widen32(offset);
  const uint32_t error = file->Lock(request.Pid(), start, count, SMB_LOCKING_TYPE(0, 0));
  if (error != 0) return Fail(request, error);
  if (CoreRead(request, *file, count, offset, remaining) != 0) file->Unlock(request.Pid(), start, count);
  return kDone;
}

unsigned int ZnConnectionTree::smbreadx(ZnSMBRequest& request, SMB_UINT16 fid, uint64_t offset, SMB_UINT16 remaining,
                                        SMB_UINT32, SMB_UINT16 maxCount, SMB_UINT16 minCount) {
  ZnSMBFile* file = CheckedFile(*this, request, ZnSMBRights::ReadFile, fid);
  if (file == nullptr) return kDone;
  uint32_t error = SeekTo(*file, offset);
  if (error != 0) return Fail(request, error);
  // The data starts on an even offset from the header, as standard clients
  // check of Unicode replies: a pad byte when the byte area starts odd.
  ZnReplyBlock reply(request, 12, maxCount + 1u);
  if (!reply.Ok()) return kDone;
  uint32_t pad = reply.BytesOffset() & 1;
  uint32_t read = 0;
  error = file->Read(request.Pid(), maxCount, minCount, reply.Bytes() + pad, remaining, read);
  if (error == 0 && read > maxCount) error = ZnSMBErr::ERRSRV_ERRerror;
  if (error != 0) {
    read = 0;
    pad = 0;
    request.SetError(error);
  }
  if (pad != 0) reply.Bytes()[0] = 0;
  reply.Word(2, RemainingWord(*file));
  reply.Word(5, static_cast<uint16_t>(read));
  reply.Word(6, static_cast<uint16_t>(reply.BytesOffset() + pad));
  reply.FinishAndX(pad + read);
  return kDone;
}

unsigned int ZnConnectionTree::smbreadbraw(ZnSMBRequest& request, SMB_UINT16 fid, uint64_t offset,
                                           SMB_UINT16 maxCount, SMB_UINT16 minCount, SMB_UINT32) {
  // The answer is the data alone; the client learns of any failure only by
  // an empty message.
  ZnSMBFile* file = CheckedFile(*this, request, ZnSMBRights::ReadFile, fid);
  uint32_t error = file == nullptr ? request.GetError() : 0;
  if (error == 0 && file == nullptr) error = ZnSMBErr::ERRDOS_ERRbadfid;
  unsigned char* raw = request.GetRawMessage(maxCount);
  if (raw == nullptr) {
    request.GetRawMessage(0);
    return kDone;
  }
  uint32_t read = 0;
  if (error == 0) error = SeekTo(*file, offset);
  // A disk file gives what it holds up to its end, however little that is
  // next to the minimum asked.
  if (error == 0) error = file->Read(request.Pid(), maxCount, minCount, raw, 0xFFFFFFFF, read);
  if (error == 0 && read > maxCount) error = ZnSMBErr::ERRSRV_ERRerror;
  request.SetRawMessage(error == 0 ? read : 0);
  return kDone;
}

unsigned int ZnConnectionTree::smbwrite(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                                        SMB_UINT16 remaining, const SMB_DataBuffer<1>& data) {
  ZnSMBFile* file = CheckedFile(*this, request, ZnSMBRights::WriteFile, fid);
  if (file == nullptr) return kDone;
  uint32_t written = 0;
  const uint32_t error = CoreWrite(*file, request, offset, count, data, remaining, written);
  ZnReplyBlock reply(request, 1, 0);
  reply.Word(0, Saturate16(written));
  reply.Finish(0);
  if (error != 0) request.SetError(error);
  return kDone;
}

unsigned int ZnConnectionTree::smbwriteunlock(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count,
                                              SMB_UINT32 offset, SMB_UINT16 remaining, const SMB_DataBuffer<1>& data) {
  ZnSMBFile* file = CheckedFile(*this, request, ZnSMBRights::WriteFile, fid);
  if (file == nullptr) return kDone;
  uint32_t written = 0;
  uint32_t error = WriteAt(*file, request, offset, data, count, remaining, written);
  // Nothing written, nothing unlocked.
  if (error == 0 && count != 0) error = file->Unlock(request.Pid(), Widen32(offset), count);
  if (error != 0) return Fail(request, error);
  ZnReplyBlock reply(request, 1, 0);
  reply.Word(0, Saturate16(written));
  reply.Finish(0);
  return kDone;
}

unsigned int ZnConnectionTree::smbwriteclose(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                                             SMB_TIME_1970, const SMB_DataBuffer<6>& data) {
  ZnSMBFile* file = CheckedFile(*this, request, ZnSMBRights::WriteFile, fid);
  if (file == nullptr) return kDone;
  // Run again while the close is pending: the data went out the first time.
  if (file->IsComplete()) {
    uint32_t written = 0;
    const uint32_t error = CoreWrite(*file, request, offset, count, data, 0, written);
    file->SetBytesWrittenInPrimaryRequest(Saturate16(written));
    if (error != 0) return Fail(request, error);
  }
  const uint32_t error = file->Close(request);
  if (error != 0) return Fail(request, error);
  if (!file->IsComplete()) return kWait;
  const uint16_t written = file->BytesWrittenInPrimaryRequest();
  RemoveFile(*this, fid);
  ZnReplyBlock reply(request, 1, 0);
  reply.Word(0, written);
  reply.Finish(0);
  return kDone;
}

unsigned int ZnConnectionTree::smbwritex(ZnSMBRequest& request, SMB_UINT16 fid, uint64_t offset, SMB_UINT32 timeout,
                                         SMB_WRITE_MODE mode, SMB_UINT16 remaining, const SMB_DataBuffer<6>& data) {
  ZnSMBFile* file = CheckedFile(*this, request, ZnSMBRights::WriteFile, fid);
  if (file == nullptr) return kDone;
  file->SetTimeout(timeout);
  file->SetWriteMode(mode);
  uint32_t written = 0;
  const uint32_t error = WriteAt(*file, request, offset, data, RequestWord(request, kDataLengthAt), remaining, written);
  if (error != 0) return Fail(request, error);
  ZnReplyBlock reply(request, 6, 0);
  reply.Word(2, Saturate16(written));
  reply.Word(3, RemainingWord(*file));
  reply.FinishAndX(0);
  return kDone;
}

unsigned int ZnConnectionTree::smbwritebraw(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, uint64_t offset,
                                            SMB_UINT32, SMB_WRITE_MODE mode, const SMB_DataBuffer<6>& data) {
  ZnSessionServices& session = Session();
  const ZnNetBIOSMessage* raw = session.WriteRawData();
  ZnSMBFile* file = CheckedFile(*this, request, ZnSMBRights::WriteFile, fid);
  uint32_t error = file == nullptr ? request.GetError() : 0;
  if (error == 0 && file == nullptr) error = ZnSMBErr::ERRDOS_ERRbadfid;
  uint32_t written = 0;

  if (raw == nullptr) {
    // The request itself may carry the first part of the data; no more than
    // the announced count is ever written.
    if (error == 0 && data.length == 0 && RequestWord(request, kDataLengthAt) != 0) error = kBadDataBlock;
    if (error == 0) error = SeekTo(*file, offset);
    const uint32_t first = data.length < count ? data.length : uint32_t{count};
    if (error == 0 && first != 0) error = file->Write(request.Pid(), first, data.data, 0, written);
    if (error != 0) {
      WriteComplete(request, written, error);
      return kDone;
    }
    file->SetBytesWrittenInPrimaryRequest(Saturate16(written));
    ZnReplyBlock reply(request, 1, 0);
    reply.Word(0, RemainingWord(*file));
    reply.Finish(0);
    // Only now, with the go-ahead on its way, is the next message raw data.
    request.SendResponse();
    session.HoldWriteRaw(request.TakeMessage());
    return kDone;
  }

  if (error == 0) {
    const uint32_t primary = file->BytesWrittenInPrimaryRequest();
    const uint32_t allowed = count > primary ? count - primary : 0;
    const uint32_t n = raw->Size() < allowed ? raw->Size() : allowed;
    if (n != 0) error = file->Write(request.Pid(), n, raw->Data(), 0, written);
  }
  if ((mode & kWriteThrough) != 0) {
    WriteComplete(request, written, error);
  } else {
    request.DiscardReply();
    if (error != 0 && file != nullptr) file->SetReturnErrorOnNextAccess(error);
  }
  session.EndWriteRaw();
  return kDone;
}

unsigned int ZnConnectionTree::smblock(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT32 count, SMB_UINT32 offset) {
  if (SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return kDone;
  return Fail(request, file->Lock(request.Pid(), Widen32(offset), Widen32(count), SMB_LOCKING_TYPE(0, 0)));
}

unsigned int ZnConnectionTree::smbunlock(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT32 count, SMB_UINT32 offset) {
  if (SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return kDone;
  return Fail(request, file->Unlock(request.Pid(), Widen32(offset), Widen32(count)));
}

unsigned int ZnConnectionTree::ResumeLockWait(ZnSMBRequest&, SMB_UINT16, SMB_LOCKING_TYPE,
                                              const SMB_Array<SMB_LOCKSTRUCT>&) {
  return 0;
}

unsigned int ZnConnectionTree::WaitForLocks(ZnSMBRequest&, ZnSMBFile&, SMB_UINT16, SMB_LOCKING_TYPE, SMB_UINT32,
                                            const SMB_Array<SMB_LOCKSTRUCT>&) {
  return 0;
}

uint32_t ZnConnectionTree::LockAll(ZnSMBFile& file, SMB_LOCKING_TYPE type, const SMB_Array<SMB_LOCKSTRUCT>& locks) {
  for (uint32_t i = 0; i < locks.Count(); ++i) {
    const uint32_t error = file.Lock(locks[i].pid, locks[i].offset, locks[i].length, type);
    if (error == 0) continue;
    for (uint32_t j = 0; j < i; ++j) file.Unlock(locks[j].pid, locks[j].offset, locks[j].length);
    return error;
  }
  return 0;
}

unsigned int ZnConnectionTree::smblockingx(ZnSMBRequest& request, SMB_UINT16 fid, SMB_LOCKING_TYPE type,
                                           SMB_UINT32 timeout, const SMB_Array<SMB_LOCKSTRUCT>& unlocks,
                                           const SMB_Array<SMB_LOCKSTRUCT>& locks) {
  if (const unsigned int resumed = ResumeLockWait(request, fid, type, locks); resumed != 0) return resumed;
  if (SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return kDone;
  uint32_t error = (type.Type() & kOplockRelease) != 0 ? file->ReleaseOplock() : 0;
  // A bare acknowledgement of an oplock break is never answered: the client
  // waits for no reply and would take one for its next request's.
  if ((type.Type() & kOplockRelease) != 0 && unlocks.Count() == 0 && locks.Count() == 0) {
    request.DiscardReply();
    return kDone;
  }
  if ((type.Type() & (kChangeLockType | kCancelLock)) != 0) {
    ZnReplyBlock reply(request, 2, 0);
    request.SetError((type.Type() & kChangeLockType) != 0 ? kNoAtomicLocks : kCancelViolation);
    reply.FinishAndX(0);
    return kDone;
  }
  for (uint32_t i = 0; i < unlocks.Count(); ++i) {
    const uint32_t failed = file->Unlock(unlocks[i].pid, unlocks[i].offset, unlocks[i].length);
    if (failed != 0) error = failed;
  }
  if (error == 0) {
    error = LockAll(*file, type, locks);
    if (error != 0 && timeout != 0) {
      if (const unsigned int waiting = WaitForLocks(request, *file, fid, type, timeout, locks); waiting != 0) {
        return waiting;
      }
    }
  }
  ZnReplyBlock reply(request, 2, 0);
  if (error != 0) request.SetError(error);
  reply.FinishAndX(0);
  return kDone;
}

unsigned int ZnConnectionTree::smblseek(ZnSMBRequest& request, SMB_UINT16 fid, SMB_SEEK_MODE mode, SMB_INT32 offset) {
  if (SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return kDone;
  ZnReplyBlock reply(request, 2, 0);
  int64_t position = 0;
  const uint32_t error = file->Seek(mode, int64_t{offset}, position);
  if (error != 0) {
    position = 0;
    request.SetError(error);
  }
  reply.DWord(0, Saturate32(position < 0 ? 0 : static_cast<uint64_t>(position)));
  reply.Finish(0);
  return kDone;
}
