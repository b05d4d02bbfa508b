/*
 * Runs the client's operations as a state machine on top of an NBT session, with one request
 * outstanding at a time. SendRequest numbers a request, writes it and arms the timeout; EventCB
 * then receives the reply, time-out or connection event, drops replies that don't match, and calls
 * the continuation that belongs to the current state. DecodeResponse checks a reply, marks the
 * request as answered and records the server's error for ReasonAsString. The header is shared by
 * all of these, and its command doubles as the mark that a reply is awaited. The file also keeps
 * the table of connected trees and a timer that is registered with the event loop as seldom as
 * possible.
 */
#include "smbclient/ZnSMBClient.h"

#include <unistd.h>

#include <cstring>

#include "foundation/generated/smberrors.h"
#include "smbclient/ZnSMBClientEncode.h"
#include "smbclient/generated/smbclienterrors.h"
#include "system/ZnEventLoop.h"
#include "wire/ZnSMBCUniString.h"
#include "wire/ZnSMBHeader.h"

namespace {

constexpr uint8_t kErrSrvClass = 2;

// Share name and service don't count: a tree with the same tid, server name and server type is
// taken for the same one, whatever its share.
bool SameTree(const ZnSMBCTreeObject& a, const ZnSMBCTreeObject& b) {
  return a.tid == b.tid && a.server.PaddedName() == b.server.PaddedName() && a.server.Type() == b.server.Type();
}

}  // namespace

// The session base starts without a callback, because the one for EventCB doesn't exist until
// Initialise builds it.
ZnSMBClient::ZnSMBClient(ZnEventLoopBase* loop) : ZnNBTSession(loop, nullptr), loop_(loop) { Initialise(); }

ZnSMBClient::~ZnSMBClient() {
  // Nobody is told of anything any more.
  callback_ = nullptr;
  // Both calls are needed: this one merely disarms the timeout, while CancelTimer takes the
  // callback out of the loop, which would otherwise keep a pointer to a destroyed object.
  RemoveTimeout();
  CancelTimer();
  DropTrees();
  ZnNBTSession::Disconnect();
  // The base class is destroyed after this class's members, so the session must let go of
  // eventCallback_ before that object disappears.
  AddEventCB(nullptr);
}

void ZnSMBClient::Initialise() {
  reason_ = V::ErrNone;
  state_ = V::StateSleeping;
  callback_ = nullptr;
  ipcTree_.reset();
  ipcTreeConnected_ = false;
  smbErrorClass_ = 0;
  smbErrorCode_ = 0;
  encoding8Bit_ = kDefault8BitEncoding;
  encodingUnicode_ = kUTF16LE;
  dialect_ = static_cast<V::Dialect>(3);
  unicode_ = true;
  tryUnicode_ = true;
  // On a repeated call the loop may still hold the old timeout callback, so its registration has
  // to go before the callback is replaced below.
  if (timeoutCallback_) {
    RemoveTimeout();
    CancelTimer();
  }
  eventCallback_ =
      std::make_unique<ZnSimpleCallback<ZnNBTSession::cbdispatch, ZnSMBClient>>(this, &ZnSMBClient::EventCB);
  timeoutCallback_ =
      std::make_unique<ZnSimpleCallback<ZnEvent::cbdispatch, ZnSMBClient>>(this, &ZnSMBClient::TimeoutCB);
  AddEventCB(eventCallback_.get());
  timeoutDelay_ = kDefaultTimeout;

  header_ = ZnSMBCHeader();
  // CmdNone stands for no request outstanding; while it is set, IsAwaitedReply turns every message
  // down.
  header_.command(V::CmdNone);
  header_.errclass(0);
  header_.errcode(0);
  header_.nterror(0);
  header_.flag_caseinsensitive(0);
  header_.flag_canonicalised(0);
  header_.flag_oplock(0);
  header_.flag_oplock_notify(0);
  header_.flag_response(0);
  header_.flag_longfilenames(1);
  header_.flag_exattributes(0);
  header_.flag_dfs(0);
  header_.flag_nterror(0);
  header_.flag_unicode(unicode_ ? 1 : 0);
  header_.tid(0);
  // The header field has 16 bits, so a larger process id is cut: 70000 becomes 4464. The user id
  // below is treated alike.
  header_.pid(static_cast<uint16_t>(getpid()));
  header_.uid(static_cast<uint16_t>(geteuid()));
  // SendRequest adds 2 before a new request goes out, so the first one carries kFirstMid + 2.
  header_.mid(kFirstMid);

  nativeLanman_ = ZnUniString("Ryk Quillfen 3.00.925");
  useServerDomain_ = false;
}

void ZnSMBClient::Disconnect() {
  RemoveTimeout();
  CancelTimer();
  DropTrees();
  ZnNBTSession::Disconnect();
  // Without a connection no event would ever end it.
  if (state_ != V::StateSleeping) {
    // Reached only if an operation is still under way; one that has already ended while the
    // session closed is not ended a second time.
    reason_ = V::ErrDisconnect;
    EndOperation(kFailed);
  }
}

// Zero asks for the current delay without changing it. A new value takes effect with the next
// request sent, not for a timeout already armed.
uint32_t ZnSMBClient::TimeoutDelay(uint32_t seconds) {
  if (seconds != 0) timeoutDelay_ = seconds;
  return timeoutDelay_;
}

// Keeps a single timeout, and a later due time does not touch the loop: with a registration at 100
// and a new due time of 130 the registration stays, and TimeoutCB registers again for 130 when it
// fires. A due time of 90 would come too late that way, so the timer is then cancelled and
// registered anew.
int ZnSMBClient::AddTimeout(const ZnTimeVal& due) {
  timeoutDue_ = due;
  timeoutArmed_ = true;
  if (timerRegistered_ && !(due < registeredDue_)) return 0;
  CancelTimer();
  registeredDue_ = due;
  timerRegistered_ = true;
  loop_->AddTimeoutEvent(registeredDue_, timeoutCallback_.get());
  return 0;
}

// Leaves the loop's registration in place, so that the next AddTimeout can often reuse it; if it
// fires before then, TimeoutCB finds nothing armed and returns.
int ZnSMBClient::RemoveTimeout() {
  timeoutArmed_ = false;
  timeoutDue_ = ZnTimeVal();
  return 0;
}

void ZnSMBClient::CancelTimer() {
  if (!timerRegistered_) return;
  timerRegistered_ = false;
  // The loop is given the time the timer was registered with, which may be earlier than
  // timeoutDue_; that is why the two are kept apart.
  loop_->RemoveTimeoutEvent(registeredDue_, timeoutCallback_.get());
}

void ZnSMBClient::TimeoutCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch value) {
  if (value != ZnEvent::Happened) return;
  // The registration is used up once it fires, so this must be noted before any return below, or
  // AddTimeout would rely on a timer that no longer exists.
  timerRegistered_ = false;
  if (!timeoutArmed_) return;
  ZnTimeVal now;
  now.now();
  // The due time was moved back after registration, so wait for the remainder.
  if (now < timeoutDue_) {
    registeredDue_ = timeoutDue_;
    timerRegistered_ = true;
    loop_->AddTimeoutEvent(registeredDue_, timeoutCallback_.get());
    return;
  }
  // Disarmed before EventCB runs, because the end of this operation may start another whose
  // SendRequest arms a new timeout; clearing afterwards would wipe that one out.
  timeoutArmed_ = false;
  timeoutDue_ = ZnTimeVal();
  EventCB(nullptr, NBTEventTimeout);
}

// The length is tested first, as the later checks look into the header. Comparing the mid as well
// as the command keeps a late reply to an earlier request of the same kind from being taken for
// this one.
bool ZnSMBClient::IsAwaitedReply(const unsigned char* message, uint32_t length) const {
  if (message == nullptr || length < ZnSMBHeader::kSize) return false;
  if (header_.command() == V::CmdNone || !ZnSMBHeader::StartsWith(message, length, header_.command())) return false;
  return ZnSMBHeader::Word(message, ZnSMBHeader::kMid) == header_.mid();
}

void ZnSMBClient::EventCB(ZnCallback<ZnNBTSession::cbdispatch>*, ZnNBTSession::cbdispatch event) {
  if (event == NBTEventDisconnected && sending_) return;  // SendRequest reports it
  if (state_ == V::StateSleeping) {
    // Stray replies (one that came after its time-out, say) are dropped; the
    // owner still hears of the connection's other events.
    if (event == NBTEventMessage) {
      while (DropMessage()) {
      }
      return;
    }
    AsynchronousEvent(kFailed);
    return;
  }

  Result result = kFailed;
  switch (event) {
    // The session's state tells a connection that was lost from one that was never made.
    case NBTEventDisconnected: reason_ = State() == NBTEstablished ? V::ErrDisconnect : V::ErrConnect; break;
    case NBTEventTimeout: reason_ = V::ErrTimedOut; break;
    case NBTEventMessage: {
      // A reply that does not answer the request outstanding is dropped and
      // the operation waits on.
      for (;;) {
        uint32_t length = 0;
        const unsigned char* message = PeekMessage(length);
        // Nothing left in the queue answers the request, so the operation and its timeout stay as
        // they are.
        if (message == nullptr) return;
        // Leaves the loop with the message still queued, since it was only peeked at; taking it
        // out is left to the continuation.
        if (IsAwaitedReply(message, length)) break;
        DropMessage();
      }
      [[fallthrough]];
    }
    case NBTEventEstablished: {
      using Continuation = Result (ZnSMBClient::*)();
      // Indexed by the value of state_, so the order must follow the State enumeration exactly; a
      // new state needs its entry at the same place. The first slot belongs to no operation. A
      // newly established connection is dispatched through this table just like a reply.
      static constexpr Continuation kContinuations[] = {
          nullptr,
          &ZnSMBClient::OpenSessionCB,
          &ZnSMBClient::PassthruConnectCB,
          &ZnSMBClient::PassthruSetupCB,
          &ZnSMBClient::TreeConnectCB,
          &ZnSMBClient::OpenFileCB,
          &ZnSMBClient::ReadFileCB,
          &ZnSMBClient::CloseFileCB,
          &ZnSMBClient::DownloadFileCB,
          &ZnSMBClient::WriteFileCB,
          &ZnSMBClient::GetPrintQueueCB,
          &ZnSMBClient::ModifyPrintJobCB,
          &ZnSMBClient::GetUserInfoCB,
          &ZnSMBClient::ListSharesCB,
          &ZnSMBClient::ListDirectoryCB,
          &ZnSMBClient::GetFileInfoCB,
          &ZnSMBClient::ListServersCB,
          &ZnSMBClient::TransactionCB,
          &ZnSMBClient::SetFileInfoCB,
          &ZnSMBClient::MoveFileCB,
          &ZnSMBClient::RenameFileCB,
          &ZnSMBClient::DeleteFileCB,
          &ZnSMBClient::CreateDirCB,
          &ZnSMBClient::DeleteDirCB,
          &ZnSMBClient::FlushFileCB,
          &ZnSMBClient::SetAttributesCB,
          &ZnSMBClient::SetTimesCB,
          &ZnSMBClient::GetServerTimeCB,
      };
      const auto index = static_cast<unsigned>(state_);
      if (index == 0 || index >= std::size(kContinuations)) {
        reason_ = V::ErrInternal;
        break;
      }
      result = (this->*kContinuations[index])();
      // The operation has more to wait for, usually because the continuation sent a further
      // request.
      if (result == kPending) return;
      // The operation may already have ended inside (Disconnect).
      if (state_ == V::StateSleeping) return;
      break;
    }
  }
  EndOperation(result);
}

// With newRequest false the mid, the Unicode flag and the last SMB error stay as they were, so the
// message still belongs to the same exchange. kDone means that the request was written and the
// timeout armed, not that it was answered.
ZnSMBClient::Result ZnSMBClient::SendRequest(ZnSMBCWords& words, ZnSMBCPacket& data, bool newRequest) {
  if (newRequest) {
    smbErrorClass_ = 0;
    smbErrorCode_ = 0;
    header_.flag_unicode(unicode_ ? 1 : 0);
    // Wraps within 16 bits, so 65534 is followed by 0.
    header_.mid(static_cast<uint16_t>(header_.mid() + 2));
  }
  // While this is set, EventCB ignores a disconnect raised from within the write; the operation
  // would otherwise end there and once more through the value returned here.
  sending_ = true;
  const int written = _SendRequest(words, data);
  sending_ = false;
  if (written < 0) {
    // No reply can come for a request that was not sent, so none is awaited.
    header_.command(V::CmdNone);
    return Reason(V::ErrBadValue);
  }
  if (written == ZnFile::ioError || written == ZnFile::ioEOF) {
    header_.command(V::CmdNone);
    return Reason(V::ErrWrite);
  }
  ZnTimeVal due;
  due.now();
  AddTimeout(due + ZnTimeVal(timeoutDelay_, 0));
  return kDone;
}

int ZnSMBClient::_SendRequest(ZnSMBCWords& words, ZnSMBCPacket& data) {
  ZnSMBClientEncode encoded(header_, words, data);
  if (!encoded.IsValid()) return -1;
  return WriteMessage(encoded.Message());
}

// Needs the header as SendRequest left it, because command and mid are compared before the command
// is reset. decode_ keeps the reply afterwards for the continuations and for UnicodeIn.
ZnSMBClient::Result ZnSMBClient::DecodeResponse(const ZnByteBuffer& message) {
  const unsigned char* cursor = message.Data();
  uint32_t remaining = message.Length();
  decode_ = ZnSMBCDecode();
  if (cursor == nullptr || decode_.Read(cursor, remaining) == 0 || !decode_.IsValid() ||
      decode_.header().command() != header_.command() || decode_.header().mid() != header_.mid()) {
    header_.command(V::CmdNone);
    return Reason(V::ErrRead);
  }
  // The request counts as answered from here on, even if the server reports an error, so a second
  // copy of the reply is dropped.
  header_.command(V::CmdNone);
  smbErrorClass_ = decode_.header().errclass();
  smbErrorCode_ = decode_.header().errcode();
  if (smbErrorClass_ != 0) return Reason(V::ErrSMB);
  return kDone;
}

// The pointer stays the client's property and ends with DropTrees. The IPC tree counts only once
// it is connected.
const ZnSMBCTreeObject* ZnSMBClient::FindTree(uint16_t tid) const {
  if (ipcTree_ && ipcTreeConnected_ && ipcTree_->tid == tid) return ipcTree_.get();
  for (const auto& tree : trees_)
    if (tree->tid == tid) return tree.get();
  return nullptr;
}

void ZnSMBClient::AddTree(const ZnSMBCTreeObject& tree) {
  if (ipcTree_ && ipcTreeConnected_ && SameTree(*ipcTree_, tree)) return;
  for (const auto& known : trees_)
    if (SameTree(*known, tree)) return;
  // The table keeps its own copy on the heap, so pointers from FindTree stay good when the vector
  // grows.
  auto copy = std::make_unique<ZnSMBCTreeObject>();
  copy->tid = tree.tid;
  copy->server = tree.server;
  copy->sharename = tree.sharename;
  copy->service = tree.service;
  trees_.push_back(std::move(copy));
}

void ZnSMBClient::DropTrees() {
  trees_.clear();
  ipcTree_.reset();
  ipcTreeConnected_ = false;
}

// A tid of 0 means no tree. The case flag is cleared first, so that the setting for a printer
// share does not carry over to the next tree; with an unknown tid the header keeps its old tid.
ZnSMBClient::Result ZnSMBClient::SetTreeContext(uint16_t tid) {
  header_.flag_caseinsensitive(0);
  if (tid == 0) {
    header_.tid(0);
    return kDone;
  }
  const ZnSMBCTreeObject* tree = FindTree(tid);
  if (tree == nullptr) return Reason(V::ErrBadTID);
  header_.tid(tid);
  if (tree->service == kZnSMBCServicePrinter) header_.flag_caseinsensitive(1);
  return kDone;
}

// A tid of 0 asks for the tree now in the header. The caller's object is left unchanged if the
// tree is not known.
ZnSMBClient::Result ZnSMBClient::GetTreeContext(ZnSMBCTreeObject& tree, uint16_t tid) {
  if (tid == 0) tid = header_.tid();
  const ZnSMBCTreeObject* known = FindTree(tid);
  if (known == nullptr) return Reason(V::ErrBadTID);
  tree.tid = known->tid;
  tree.server = known->server;
  tree.sharename = known->sharename;
  tree.service = known->service;
  return kDone;
}

// Subtracting converter turns the offset into a place in data. With converter 100 and 50 bytes of
// data, offset 120 starts at byte 20 with 30 left, while 90 and 150 both fail with ErrRead. Offset
// 0 is a valid empty string.
ZnSMBClient::Result ZnSMBClient::DecodeStringOffset(ZnUniString& text, const ZnByteBuffer& data, uint16_t offset,
                                                    uint16_t converter) {
  if (offset == 0) {
    text = ZnUniString();
    return kDone;
  }
  if (offset < converter) return Reason(V::ErrRead);
  const uint32_t start = uint32_t{offset} - converter;
  if (start >= data.Length()) return Reason(V::ErrRead);
  const unsigned char* begin = data.Data() + start;
  const uint32_t left = data.Length() - start;
  // The search is bounded by the data; a string without a terminator runs to its end.
  const void* zero = std::memchr(begin, 0, left);
  const uint32_t length =
      zero != nullptr ? static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - begin) : left;
  text = ZnUniString::CreateFrom(begin, length, kLatin1, 0);
  return kDone;
}

// UTF-16 needs both the flag in the last decoded reply and the server's capability, so the answer
// changes with every DecodeResponse.
uint32_t ZnSMBClient::UnicodeIn() const {
  return decode_.header().flag_unicode() != 0 && capabilities_.unicode() != 0 ? kUTF16LE : encoding8Bit_;
}

ZnUniString ZnSMBClient::From8Bit(const ZnPacket& packet) const {
  const unsigned char* bytes = packet.data.Data();
  uint32_t length = packet.data.Length();
  if (bytes == nullptr) return ZnUniString();
  if (const void* zero = std::memchr(bytes, 0, length))
    length = static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - bytes);
  return ZnUniString::CreateFrom(bytes, length, encoding8Bit_, 0);
}

ZnUniString ZnSMBClient::ReasonAsString() const {
  ZnUniString text = ZnUniString("Error: ") + V::ReasonString(reason_);
  if (reason_ == V::ErrSMB) {
    // Server-class errors have the client's own explanation; the others are
    // named and described from the SMB error table.
    ZnUniString why;
    // The same code number means different things in different classes, so the class must decide
    // which table explains it.
    if (smbErrorClass_ == kErrSrvClass) {
      why = ZnSMBClientError::CoherentSMBError(static_cast<ZnSMBClientError::SMBError>(smbErrorCode_));
    } else {
      why = ZnSMBErrorToString(SMBError()) + ZnUniString("\n") + ZnSMBErrorToDescription(SMBError());
    }
    text = text + ZnUniString(" - ") + why;
  } else if (reason_ == V::ErrIPC) {
    text = text + ZnUniString(" - ") +
           ZnSMBClientError::CoherentIPCError(static_cast<ZnSMBClientError::IPCError>(ipcError_));
  }
  return text;
}
