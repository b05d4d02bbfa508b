/*
 * Moves a named pipe's bytes both ways under a size cap, keeping its state in members between
 * calls. A write stores its bytes and runs Dispatch, and a later read drains the replies. If
 * Dispatch marks the message pending, the next write counts as the same one repeated and appends
 * nothing.
 */
#include "ipc/ZnSMBIPCFile.h"

#include <cstring>

#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnIPCHost.h"
#include "smb/ZnSMBError.h"

ZnSMBIPCFile::ZnSMBIPCFile(ZnIPCConnectionTree& tree, const ZnUniString& smbName, const ZnCString& unixName,
                           const ZnDirectoryEntry& entry, SMB_FILEMODE mode, SMB_ACCESSMASK access,
                           SMB_OPENFUNCTION openFunction)
    : ZnSMBFile(tree, true, smbName, unixName, entry, mode, access, openFunction), ipcTree_(tree) {}

uint32_t ZnSMBIPCFile::Read(unsigned int, uint32_t maximumCount, uint32_t, void* buffer, uint32_t,
                            uint32_t& countRead) {
  // A new message is measured only once the last is used up. Reads of 4 bytes take a 10-byte
  // message as 4, 4 and 2, even with another queued behind it.
  if (messageLeft_ == 0 || messageLeft_ > output_.Length()) messageLeft_ = NextMessage();
  uint32_t n = maximumCount < output_.Length() ? maximumCount : output_.Length();
  if (n > messageLeft_) n = messageLeft_;
  countRead = n;
  if (n == 0) return 0;
  messageLeft_ -= n;
  std::memcpy(buffer, output_.Data(), n);
  output_.Remove(0, n);
  return 0;
}

uint32_t ZnSMBIPCFile::Write(unsigned int, uint32_t count, const void* data, uint32_t remaining,
                             uint32_t& countWritten) {
  countWritten = 0;
  overflow_ = false;
  if (rerun_) {
    rerun_ = false;
  } else {
    // Testing count first keeps Cap() - count from wrapping below zero.
    if (count > Cap() || input_.Length() > Cap() - count) {
      input_ = ZnByteBuffer();
      return ZnSMBErr::ERRDOS_ERRnomem;
    }
    if (count != 0) input_.Append(data, count);
  }
  countWritten = count;
  if (remaining > count && !FramesMessages()) return 0;
  pending_ = false;
  ZnIPCHost* host = ipcTree_.Host();
  if (host != nullptr) Dispatch(host->PipeRequest());
  if (pending_) rerun_ = true;
  if (overflow_) {
    // The replies found no room: the client stopped reading.
    overflow_ = false;
    input_ = ZnByteBuffer();
    return ZnSMBErr::ERRDOS_ERRnomem;
  }
  return 0;
}

unsigned int ZnSMBIPCFile::Transact(ZnSMBRequest&, const unsigned char*, uint32_t, ZnTrans2Buffer&, uint32_t& message) {
  message = 0;
  return 0;
}

bool ZnSMBIPCFile::QueueOutput(const unsigned char* data, uint32_t length, uint32_t partial) {
  if (length > Cap() || output_.Length() > Cap() - length) {
    overflow_ = true;
    return false;
  }
  // With bytes already queued, the count belongs to the message in front and must stay. A partial
  // of 0 makes the next read ask NextMessage.
  if (output_.Length() == 0) messageLeft_ = partial;
  if (length != 0) output_.Append(data, length);
  return true;
}
