// The file operations: open, read, download, write, flush, close, move,
// rename, delete, and create and remove directories.

#include <algorithm>

#include "smbclient/ZnSMBClient.h"

namespace {

using V = ZnSMBClientValues;

// Bytes a WRITE leaves for its header, words and counts; a first READ
// leaves more.
constexpr uint32_t kWriteOverhead = 48;
// Taken off the buffer size to cap one READ: with a buffer of 1024, ReadFile asks for at most 824
// bytes.
constexpr uint32_t kReadOverhead = 200;
// What one READ of a download asks for.
constexpr uint32_t kDownloadChunk = 1000;
// The highest value a 32-bit offset holds. Sums are compared with it in 64 bits, so they cannot
// wrap first: offset 0xFFFFFFF0 with 15 bytes passes, with 16 it is refused.
constexpr uint64_t kLastOffset = 0xFFFFFFFF;

// A plain cast would turn 65536 into 0; this gives 65535, so a large remainder still reads as
// large in a 16-bit field.
uint16_t Saturate16(uint32_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

// The bytes [from, from + n) of source, shared when they are all of it.
ZnByteBuffer Slice(const ZnByteBuffer& source, uint32_t from, uint32_t n) {
  // The caller keeps from + n within source.Length(); nothing here checks it. An empty source
  // comes back by this line, before its Data() is used.
  if (from == 0 && n == source.Length()) return source;
  return ZnByteBuffer(source.Data() + from, n);
}

}  // namespace

// ---- one-request operations ----

ZnSMBClient::Result ZnSMBClient::CloseFile(ZnSMBCFileObject& file, const ZnTimeVal& lastWrite, Callback* cb) {
  // The order is the same in each one-request operation: check the session and tree, send, then
  // StartOperation, which waits for the end when cb is null and otherwise returns kPending at
  // once.
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  if (SendClose(file.fid, lastWrite) != kDone) return kFailed;
  // Cleared once the CLOSE is sent, not when its reply arrives: a refused CLOSE still leaves the
  // object marked closed, while a failed send leaves it open.
  file.open = 0;
  return StartOperation(V::StateClose, cb);
}

ZnSMBClient::Result ZnSMBClient::CloseFileCB() { return RecvClose(); }

ZnSMBClient::Result ZnSMBClient::FlushFile(const ZnSMBCFileObject& file, Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  if (SendFlush(file.fid) != kDone) return kFailed;
  return StartOperation(V::StateFlush, cb);
}

ZnSMBClient::Result ZnSMBClient::FlushFileCB() { return RecvFlush(); }

ZnSMBClient::Result ZnSMBClient::MoveFile(const ZnSMBCFileObject& source, const ZnSMBCFileObject& destination,
                                          Callback* cb) {
  // The source's tree becomes the current one; the destination's tid goes to SendMove separately,
  // so the two may differ.
  if (CheckReadyOnTree(source.tid) != kDone) return kFailed;
  // Read from the attributes the caller's object holds, without asking the server, so they must be
  // filled in before a directory is moved.
  const uint16_t flags = source.attribs.directory() != 0 ? 1 : 0;
  if (SendMove(destination.tid, source.path, destination.path, V::OFFail, flags) != kDone) return kFailed;
  return StartOperation(V::StateMove, cb);
}

ZnSMBClient::Result ZnSMBClient::MoveFileCB() {
  // RecvMove needs somewhere to put the path and count it decodes; both are dropped, and the
  // caller learns just the result.
  ZnUniString errorPath;
  uint16_t count = 0;
  return RecvMove(errorPath, count);
}

ZnSMBClient::Result ZnSMBClient::RenameFile(const ZnSMBCFileObject& file, const ZnUniString& newPath, Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  // A copy, so that the search bits do not end up in the caller's object. The server matches
  // hidden and system files only when the search asks for them.
  ZnSMBCFileAttributes search = file.attribs;
  search.hidden(1);
  search.system(1);
  if (SendRename(search, file.path, newPath) != kDone) return kFailed;
  return StartOperation(V::StateRename, cb);
}

ZnSMBClient::Result ZnSMBClient::RenameFileCB() { return RecvRename(); }

ZnSMBClient::Result ZnSMBClient::DeleteFile(const ZnSMBCFileObject& file, Callback* cb) {
  // Works by path: fid and open are neither used nor changed.
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  if (SendDelete(file.path) != kDone) return kFailed;
  return StartOperation(V::StateDelete, cb);
}

ZnSMBClient::Result ZnSMBClient::DeleteFileCB() { return RecvDelete(); }

ZnSMBClient::Result ZnSMBClient::CreateDir(const ZnSMBCFileObject& dir, Callback* cb) {
  // Of the object, just tid and path matter here; it gains no fid and is not marked open.
  if (CheckReadyOnTree(dir.tid) != kDone) return kFailed;
  if (SendCreateDir(dir.path) != kDone) return kFailed;
  return StartOperation(V::StateCreateDirectory, cb);
}

ZnSMBClient::Result ZnSMBClient::CreateDirCB() { return RecvCreateDir(); }

ZnSMBClient::Result ZnSMBClient::DeleteDir(const ZnSMBCFileObject& dir, Callback* cb) {
  if (CheckReadyOnTree(dir.tid) != kDone) return kFailed;
  if (SendDeleteDir(dir.path) != kDone) return kFailed;
  return StartOperation(V::StateDeleteDirectory, cb);
}

ZnSMBClient::Result ZnSMBClient::DeleteDirCB() { return RecvDeleteDir(); }

// ---- open ----

ZnSMBClient::Result ZnSMBClient::OpenFile(ZnSMBCFileObject& file, V::Sharing sharing, bool create, bool truncate,
                                          Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  // A second open would overwrite fid, and the first handle could then no longer be closed through
  // this object.
  if (file.open != 0) return Reason(V::ErrBadFID);
  // file.access goes both ways: the access wanted on entry, and the access the reply reports once
  // OpenFileCB has stored it.
  const auto access = static_cast<V::Access>(file.access);
  Result sent = kFailed;
  switch (dialect_) {
    // SendOpen has no parameter for create, truncate or attributes, so they play no part in this
    // dialect.
    case V::DialectCORE: sent = SendOpen(file.path, access, sharing); break;
    case V::DialectWfWg:
    case V::DialectNT:
      sent = SendOpenX(file.path, access, sharing, file.attribs, truncate ? V::OFTruncate : V::OFOpen, create);
      break;
    default: return Reason(V::ErrInternal);
  }
  if (sent != kDone) return kFailed;
  // Kept as a pointer that OpenFileCB writes through, so the object must outlive the operation.
  storage_.file = &file;
  return StartOperation(V::StateOpen, cb);
}

ZnSMBClient::Result ZnSMBClient::OpenFileCB() {
  uint16_t fid = ZnSMBCBaseFileObject::kNoFid;
  ZnSMBCFileAttributes attribs;
  ZnTimeVal modtime;
  uint32_t size = 0;
  V::Access access = V::AccessRead;
  Result result = kFailed;
  // header_ still holds the command of the request sent last, which tells which of the two reply
  // layouts to decode.
  if (header_.command() == V::CmdOpen) {
    result = RecvOpen(fid, attribs, modtime, size, access);
  } else if (header_.command() == V::CmdOpenX) {
    result = RecvOpenX(fid, attribs, modtime, size, access);
  } else {
    return Reason(V::ErrInternal);
  }
  if (result != kDone) return result;
  // Reached only after a good reply. Decoding into locals first means a refused open leaves the
  // caller's object as it was.
  ZnSMBCFileObject& file = *storage_.file;
  file.fid = fid;
  file.access = access;
  file.attribs = attribs;
  file.modtime = modtime;
  file.size = size;
  file.open = 1;
  return kDone;
}

// ---- read ----

ZnSMBClient::Result ZnSMBClient::ReadFile(const ZnSMBCFileObject& file, uint16_t count, uint32_t offset,
                                          ZnByteBuffer& destination, Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  if (uint64_t{offset} + count > kLastOffset) return Reason(V::ErrBadValue);
  // One call sends one READ and may return less than count: for 4000 bytes with a 1024 buffer it
  // asks for 824, and the caller reads on from offset + 824.
  const uint32_t ask = std::min<uint32_t>(count, Maxbufsize() - kReadOverhead);
  if (SendRead(file.fid, offset, static_cast<uint16_t>(ask), count) != kDone) return kFailed;
  storage_.fid = file.fid;
  storage_.count = count;
  storage_.offset = offset;
  storage_.chunk = ask;
  storage_.dataOut = &destination;
  // Emptied only after the send has succeeded, so an early failure keeps the old contents. The
  // buffer must stay alive until the reply is appended.
  if (destination.Length() != 0) destination.SetLength(0);
  return StartOperation(V::StateRead, cb);
}

ZnSMBClient::Result ZnSMBClient::ReadFileCB() {
  if (RecvRead(storage_.scratch) != kDone) return kFailed;
  // More than was asked for is no answer to this READ.
  if (storage_.scratch.Length() > storage_.chunk) return Reason(V::ErrBadValue);
  // A reply shorter than asked, even an empty one, counts as success; the caller sees it from the
  // buffer's length.
  storage_.dataOut->Append(storage_.scratch);
  return kDone;
}

// ---- write ----

ZnSMBClient::Result ZnSMBClient::WriteFile(const ZnSMBCFileObject& file, uint32_t offset, const ZnByteBuffer& data,
                                           Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  if (uint64_t{offset} + data.Length() > kLastOffset) return Reason(V::ErrBadValue);
  const uint32_t step = Maxbufsize() - kWriteOverhead;
  // Just the first piece goes out here; WriteFileCB sends one more per reply. With a 1024 buffer,
  // 2500 bytes go as 976, 976 and 548. Empty data still sends one WRITE, of zero bytes.
  const uint32_t chunk = std::min(step, data.Length());
  if (SendWrite(file.fid, offset, Saturate16(data.Length()), Slice(data, 0, chunk)) != kDone) return kFailed;
  storage_.fid = file.fid;
  storage_.offset = offset;
  // WriteFileCB cuts the later pieces from this buffer, so it must stay untouched until the write
  // ends.
  storage_.scratch = data;
  storage_.done = 0;
  storage_.chunk = chunk;
  return StartOperation(V::StateWrite, cb);
}

ZnSMBClient::Result ZnSMBClient::WriteFileCB() {
  uint16_t written = 0;
  if (RecvWrite(written) != kDone) return kFailed;
  // A partial write is an error and is not resumed; pieces acknowledged earlier stay written.
  if (written != storage_.chunk) return Reason(V::ErrServer);
  // Both advance before the remainder is worked out. After 976 of 2500 bytes, done is 976 and left
  // is 1524.
  storage_.offset += written;
  storage_.done += written;
  const uint32_t left = storage_.scratch.Length() - storage_.done;
  const uint32_t chunk = std::min<uint32_t>(Maxbufsize() - kWriteOverhead, left);
  if (chunk == 0) return kDone;
  // The next reply is compared with this, so it must match the piece sent below.
  storage_.chunk = chunk;
  if (SendWrite(storage_.fid, storage_.offset, Saturate16(left), Slice(storage_.scratch, storage_.done, chunk)) !=
      kDone) {
    return kFailed;
  }
  return kPending;
}

// ---- download ----

ZnSMBClient::Result ZnSMBClient::DownloadFile(ZnSMBCFileObject& file, ZnByteBuffer* destination, Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  if (destination == nullptr) return Reason(V::ErrBadValue);
  // The download opens the file by path for itself and keeps the handle in storage_.fid; the
  // caller's fid and open are not used.
  if (SendOpen(file.path, V::AccessRead, V::DenyWrite) != kDone) return kFailed;
  // Replies are appended after whatever the buffer already holds, and what arrived before a
  // failure stays in it.
  storage_.dataOut = destination;
  storage_.offset = 0;
  storage_.count = 0;
  // A failure left from an earlier download would otherwise be reported when this one closes.
  downloadFailure_ = V::ErrNone;
  return StartOperation(V::StateDownload, cb);
}

ZnSMBClient::Result ZnSMBClient::DownloadFileCB() {
  // Each reply leads to the next request, chosen by the command just answered. A file of 2300
  // bytes gives OPEN, READs of 1000, 1000 and 300, then CLOSE; an empty file goes from OPEN
  // straight to CLOSE.
  switch (header_.command()) {
    case V::CmdOpen: {
      uint32_t size = 0;
      if (RecvOpen(storage_.fid, storage_.attribs, storage_.filetime, size, storage_.access) != kDone) {
        return kFailed;
      }
      storage_.count = size;
      storage_.offset = 0;
      break;
    }
    case V::CmdRead: {
      if (RecvRead(storage_.scratch) != kDone) {
        // A server's refusal is reported with its own error code, which a
        // CLOSE would replace.
        return reason_ == V::ErrSMB ? kFailed : CloseFailedDownload(reason_);
      }
      const uint32_t got = storage_.scratch.Length();
      // A file that ends early, or grows past the size the open gave, is not
      // the file that was opened.
      if (got == 0 || uint64_t{storage_.offset} + got > storage_.count) {
        return CloseFailedDownload(V::ErrBadValue);
      }
      storage_.dataOut->Append(storage_.scratch);
      // Advances by what came, not by what was asked, so a short reply is followed by a READ from
      // where it ended.
      storage_.offset += got;
      break;
    }
    case V::CmdClose: {
      // The reply is decoded even when a stored failure will replace its result.
      const Result closed = RecvClose();
      if (downloadFailure_ != V::ErrNone) return Reason(downloadFailure_);
      return closed;
    }
    default: return Reason(V::ErrInternal);
  }
  Result sent = kFailed;
  if (storage_.offset < storage_.count) {
    const uint32_t left = storage_.count - storage_.offset;
    sent = SendRead(storage_.fid, storage_.offset, static_cast<uint16_t>(std::min(left, kDownloadChunk)),
                    Saturate16(left));
  } else {
    ZnTimeVal now;
    now.now();
    sent = SendClose(storage_.fid, now);
  }
  return sent == kDone ? kPending : kFailed;
}

ZnSMBClient::Result ZnSMBClient::CloseFailedDownload(V::Reason reason) {
  // Only a reply's failure leaves the session able to take the CLOSE.
  if (State() != NBTEstablished) return Reason(reason);
  // Set before the CLOSE goes out, because its reply is where DownloadFileCB reports this reason
  // in place of the close's own result.
  downloadFailure_ = reason;
  ZnTimeVal now;
  now.now();
  if (SendClose(storage_.fid, now) != kDone) return Reason(reason);
  return kPending;
}
