/*
 * Pulls a partner's WINS database through a named pipe, one SMB operation at a time. Each result
 * comes back through Replicate, where step tells which operation has just ended and so what to
 * start next: open the pipe, write the request, read the header, read the body in chunks, close.
 * While the body is read, remaining counts the bytes still due and response collects them. Success
 * and failure both put step back to 0 before done_ is called.
 */
#include "netbios/ZnReplicationWINS.h"

#include "netbios/ZnName.h"
#include "netbios/ZnWINSDump.h"
#include "netbios/ZnWinsServerLimits.h"

// A period of 0 becomes 1 minute, since the timer would otherwise be due again at once.
ZnWINSReplication::ZnWINSReplication(ZnEventLoopBase* loop, const ZnInetAddr& address, uint32_t periodMinutes,
                                     uint32_t firstDelay, Done done)
    : ZnReplication(loop, Machine(ZnUniString("*WINSSERVER"), address), firstDelay),
      partner(address),
      periodMinutes_(periodMinutes == 0 ? 1 : periodMinutes),
      done_(std::move(done)) {}

ZnWINSReplication::~ZnWINSReplication() = default;

ZnSMBClient::Result ZnWINSReplication::OpenPipe() {
  if (IPCTree() == nullptr) return Reason(V::ErrNotConnected);
  pipe = ZnSMBCFileObject(*IPCTree(), ZnUniString("\\PIPE\\RURURIR"), V::AccessReadWrite);
  return OpenFile(pipe, V::DenyNone, false, false, ResultCallback());
}

ZnSMBClient::Result ZnWINSReplication::WriteRequest(const ZnByteBuffer& request) {
  return WriteFile(pipe, 0, request, ResultCallback());
}

ZnSMBClient::Result ZnWINSReplication::ReadPipe(uint32_t count, ZnByteBuffer& into) {
  // The cast loses nothing: the counts passed in are the 11-byte header size and at most kChunk,
  // 4000.
  return ReadFile(pipe, static_cast<uint16_t>(count), 0, into, ResultCallback());
}

ZnSMBClient::Result ZnWINSReplication::ClosePipe() { return CloseFile(pipe, ZnNameNow(), ResultCallback()); }

ZnSMBClient::Result ZnWINSReplication::Fail(V::Reason reason) {
  Reason(reason);
  lastFailure = ZnNameNow();
  step = 0;
  if (done_) done_(*this, false);
  return kFailed;
}

ZnSMBClient::Result ZnWINSReplication::ReadMore() {
  // A body of 9000 bytes takes reads of 4000, 4000 and 1000 when each is filled; a short read
  // leaves more for the next round, and a length of 0 goes straight to the close.
  if (remaining != 0) {
    step = 4;
    return ReadPipe(remaining < kChunk ? remaining : kChunk, chunk);
  }
  step = 5;
  return ClosePipe();
}

ZnSMBClient::Result ZnWINSReplication::Replicate(Result result, bool) {
  if (result == kPending) return kPending;
  if (result == kFailed) return Fail(Reason());
  switch (step) {
    case 0:
      response = ZnByteBuffer();
      step = 1;
      return OpenPipe();
    case 1: {
      ZnWINSSyncRequest request;
      request.with_nosource(1);
      request.with_own(1);
      request.with_copied(1);
      step = 2;
      return WriteRequest(ZnByteBuffer(request.Where(), request.HowBig()));
    }
    case 2: step = 3; return ReadPipe(ZnWINSSyncResponseHeader::kSize, response);
    case 3: {
      const unsigned char* cursor = response.Data();
      uint32_t left = response.Length();
      ZnWINSSyncResponseHeader header;
      if (left < ZnWINSSyncResponseHeader::kSize || header.Read(cursor, left) == 0) return Fail(V::ErrBadValue);
      // Refused before a byte of it is buffered.
      if (header.length() > ZnWinsLimits::kMaxPullBytes) return Fail(V::ErrBadValue);
      remaining = header.length();
      response = ZnByteBuffer();
      chunk = ZnByteBuffer();
      response.PreAllocate(remaining);
      return ReadMore();
    }
    case 4:
      // An empty chunk would repeat the same read without end, and one longer than remaining would
      // wrap the unsigned subtraction below.
      if (chunk.Length() == 0 || chunk.Length() > remaining) return Fail(V::ErrRead);
      response.Append(chunk);
      remaining -= chunk.Length();
      return ReadMore();
    case 5:
      step = 0;
      if (done_) done_(*this, true);
      return kDone;
    default: return Fail(V::ErrBadValue);
  }
}
