#pragma once
// The base of every open named pipe: bytes the client writes collect in an
// input buffer, the pipe's Dispatch turns whole messages into reply bytes in
// an output buffer, and reads hand those out.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnTrans2Buffer.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBFile.h"

class ZnIPCConnectionTree;

class ZnSMBIPCFile : public ZnSMBFile {
 public:
  // What either buffer holds at most, unless a pipe sets its own cap.
  static constexpr uint32_t kDefaultCap = 1u << 20;
  // A service that must wait for outside work answers this.

  ZnSMBIPCFile(ZnIPCConnectionTree& tree, const ZnUniString& smbName, const ZnCString& unixName,
               const ZnDirectoryEntry& entry, SMB_FILEMODE mode, SMB_ACCESSMASK access, SMB_OPENFUNCTION openFunction);

  int BytesRemainingToBeRead() const override { return static_cast<int>(output_.Length()); }
  uint32_t Seek(uint8_t, int64_t, int64_t& newPosition) override {
    newPosition = 0;
    return 0;
  }
  uint32_t Flush() override { return 0; }
  uint32_t Read(unsigned int pid, uint32_t maximumCount, uint32_t minimumCount, void* buffer, uint32_t remaining,
                uint32_t& countRead) override;
  uint32_t NotifyChange(unsigned int, uint16_t, uint16_t, bool) override { return 3; }
  uint32_t Truncate(uint64_t) override { return 0; }
  // Appends and, unless the client announced more bytes than it sent,
  // dispatches. A write that would pass the cap drops the partial input and
  // fails with ERRDOS/ERRnomem.
  uint32_t Write(unsigned int pid, uint32_t count, const void* data, uint32_t remaining,
                 uint32_t& countWritten) override;
  uint32_t Close(ZnSMBRequest&) override { return 0; }

  // Consumes whole messages from the front of the input buffer and appends
  // the replies to the output buffer.
  virtual void Dispatch(ZnSMBRequest& request) = 0;
  // A TransactNmPipe: one message in, its reply appended to reply; 0, or
  // ZnSMBErr::Pending. `message` receives how many of the reply's bytes form its
  // first message: the transaction carries that one, the rest waits for
  // reads. A pipe without a transaction service answers nothing.
  virtual unsigned int Transact(ZnSMBRequest& request, const unsigned char* data, uint32_t length,
                                ZnTrans2Buffer& reply, uint32_t& message);
  virtual uint32_t Cap() const { return kDefaultCap; }

  // Queues reply bytes for reads (the rest of a cut transaction reply, of
  // which the first `partial` bytes end a message already begun); false
  // when the output buffer would pass the cap.
  bool QueueOutput(const unsigned char* data, uint32_t length, uint32_t partial = 0);
  // Set while a written message waits for its service; the write that
  // carried it is run again and must not append its bytes twice.
  bool WritePending() const { return pending_; }

  ZnIPCConnectionTree& IPCTree() const { return ipcTree_; }
  uint32_t InputLength() const { return input_.Length(); }
  uint32_t OutputLength() const { return output_.Length(); }
  const unsigned char* OutputData() const { return output_.Data(); }

 protected:
  ZnByteBuffer& Input() { return input_; }
  ZnByteBuffer& Output() { return output_; }
  // The length of the message at the front of the output buffer: a read
  // hands out no more than the rest of one message.
  virtual uint32_t NextMessage() const { return output_.Length(); }
  // A pipe that finds its own message boundaries in the input is
  // dispatched on every write, whatever the client announces.
  virtual bool FramesMessages() const { return false; }
  // Called by Dispatch when the message at the front must wait.
  void MarkPending() { pending_ = true; }

 private:
  ZnIPCConnectionTree& ipcTree_;
  ZnByteBuffer input_;
  ZnByteBuffer output_;
  bool pending_ = false;
  bool overflow_ = false;
  // What the next reads may still take of the message they have begun.
  uint32_t messageLeft_ = 0;
  // The rerun of a pending write: its bytes are in the input already.
  bool rerun_ = false;
};
