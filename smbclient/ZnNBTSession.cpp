/*
 * Runs the session as a state machine driven by the event loop. Connect queues the session request
 * while the TCP connection is still being made, WriteAvailable moves the state on once that
 * request is fully written, and HandlePacket accepts an answer only from then on. Received bytes
 * gather in inBuffer_, are cut into packets by ReadAvailable and wait in readQueue_ until the
 * owner takes them. A live session ends through _disconnect, which raises generation_. The owner's
 * callback may end or restart the session, so code that goes on after an event has to check what
 * is left.
 */
#include "smbclient/ZnNBTSession.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "foundation/ZnEndian.h"
#include "foundation/ZnSmbEncoding.h"
#include "system/ZnEventLoop.h"

// Both watches live as long as the session but reach the loop only through AddReadCB and
// AddWriteCB. The loop and the owner are borrowed: the destructor deletes neither.
ZnNBTSession::ZnNBTSession(ZnEventLoopBase* loop, ZnCallback<cbdispatch>* owner)
    : nbtLoop_(loop),
      readWatch_(new LoopCallback(this, &ZnNBTSession::Read_CB)),
      writeWatch_(new LoopCallback(this, &ZnNBTSession::Write_CB)),
      owner_(owner) {
  connectDue_.now();
  keepaliveDue_ = connectDue_;
}

// The flag is raised first so that a ReadAvailable still on the stack learns that its object is
// going. _disconnect then takes the callbacks of a live session out of the loop before they are
// deleted, and sends the owner no event.
ZnNBTSession::~ZnNBTSession() {
  if (destroyed_ != nullptr) *destroyed_ = true;
  _disconnect(false);
  delete readWatch_;
  delete writeWatch_;
  delete connectTimer_;
  delete keepaliveTimer_;
}

// Shared by Bind and by a redirected Connect, so the replacement socket starts from the same
// calling address as the first.
int ZnNBTSession::OpenSocket() {
  ZnInetAddr local = calling_.Address();
  return ZnSocket::Bind(ZnSocketAddress(local), Stream, false, 0, false);
}

int ZnNBTSession::Bind(const ZnMachine& calling) {
  calling_ = calling;
  return OpenSocket();
}

int ZnNBTSession::Connect(const ZnMachine& called) {
  called_ = called;
  // A call in any state but NBTIdle counts as a redirect. _disconnect closes the old socket, so a
  // new one has to be bound before connecting.
  const bool redirected = state_ != NBTIdle;
  if (redirected) {
    _disconnect(false);
    const int bound = OpenSocket();
    if (bound != 1) return bound;
  }
  // A session that was never bound gets its socket here.
  if (fd_ < 0 && makesock(SOCK_STREAM, AF_INET) != 1) return 0;
  // A new connection begins with its own session request: nothing left over
  // from an earlier one may go out before it or be read after it.
  ClearQueues();
  // With a non-blocking socket, connect normally reports EINPROGRESS, which is why that error
  // counts as success below.
  SetBlocking(false);
  SetDelay(true);
  ZnInetAddr remote = called_.Address();
  if (ZnSocket::Connect(ZnSocketAddress(remote)) != 1 && ErrorErrno() != EINPROGRESS) {
    if (redirected) Close();
    return 0;
  }
  AddReadCB();

  // The called name goes first and the calling name second, the order in which the peer reads
  // them. The 68 bytes reserved are room for two encoded names of 34 bytes each.
  ZnByteBuffer body;
  body.PreAllocate(kRequestBodySize);
  for (const ZnMachine* m : {&called_, &calling_}) {
    ZnByteBuffer encoded = m->EncodeRFC883().AsEncoding(ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
    // One byte per character, the terminating zero included.
    body.Append(encoded.Data(), encoded.Length());
  }
  // state_ is still NBTIdle here, so SendMessage only queues the request and adds the write watch.
  // Setting the state earlier would make it try to send at once, on a connection that may not be
  // up yet.
  if (SendMessage(body, sessionRequest) == 0) {
    RemoveReadCB();
    return 0;
  }
  ArmConnectTimer();
  state_ = redirected ? NBTRecallQueued : NBTCallQueued;
  return 1;
}

ZnByteBuffer ZnNBTSession::ReadMessage() {
  if (readQueue_.empty()) return ZnByteBuffer();
  ZnByteBuffer body = std::move(readQueue_.front());
  readQueue_.pop_front();
  return body;
}

// A waiting message with an empty body gives a non-null pointer and length 0, which keeps it apart
// from an empty queue. ReadMessage returns an empty buffer in both cases. The pointer refers to
// the queue's front element, so it must not be used after that message is removed.
const unsigned char* ZnNBTSession::PeekMessage(uint32_t& length) const {
  static const unsigned char kNothing = 0;
  length = 0;
  if (readQueue_.empty()) return nullptr;
  const ZnByteBuffer& body = readQueue_.front();
  length = body.Length();
  return length != 0 ? body.Data() : &kNothing;
}

bool ZnNBTSession::DropMessage() {
  if (readQueue_.empty()) return false;
  readQueue_.pop_front();
  return true;
}

unsigned int ZnNBTSession::ReadQueueLength() const { return static_cast<unsigned int>(readQueue_.size()); }

int ZnNBTSession::WriteMessage(const ZnByteBuffer& body) {
  if (state_ != NBTEstablished) return 0;
  return SendMessage(body, sessionMessage);
}

// The packet joins the end of the queue, so earlier ones go out first. A result of ioComplete does
// not mean that this packet has been sent: after a partial or blocked write it stays queued for
// the write watch.
int ZnNBTSession::SendMessage(const ZnByteBuffer& body, packetType type) {
  if (body.Length() > kMaxBody) return 0;
  Outgoing& packet = writeQueue_.emplace_back();
  ZnNBTSessionHeader::Pack(packet.header, type, body.Length());
  packet.body = body;
  if (state_ != NBTIdle) return WriteAvailable();
  AddWriteCB();
  return 1;
}

int ZnNBTSession::WriteAvailable() {
  // Turning the watch on before sending means that each early return for a blocked or partial
  // write leaves the loop ready to call again. It goes off once the queue is empty.
  if (!writeWatchOn_ && !writeQueue_.empty()) AddWriteCB();
  if (writeWatchOn_ && writeQueue_.empty()) RemoveWriteCB();
  while (!writeQueue_.empty()) {
    Outgoing& packet = writeQueue_.front();
    // Header and body in one call while the header is not out yet.
    iovec parts[2];
    int count = 0;
    const uint32_t bodyLength = packet.body.Length();
    if (writeOffset_ < kHeaderSize) {
      parts[count++] = {packet.header + writeOffset_, kHeaderSize - writeOffset_};
      if (bodyLength != 0) parts[count++] = {const_cast<unsigned char*>(packet.body.Data()), bodyLength};
    } else {
      // Reached only with body bytes left, since a packet written to its end is popped at once.
      // With a 4-byte header, a 100-byte body and 60 bytes written, this sends 48 bytes starting
      // at body offset 56.
      parts[count++] = {const_cast<unsigned char*>(packet.body.Data()) + (writeOffset_ - kHeaderSize),
                        bodyLength - (writeOffset_ - kHeaderSize)};
    }
    const size_t left = kHeaderSize + bodyLength - writeOffset_;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    // A peer that went away is an error to report, not a signal.
    const ssize_t written = sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ioComplete;
    if (written <= 0) {
      if (written < 0) error_.Set("sendmsg", ZnUniString::CreateFromUnsigned(static_cast<unsigned>(fd_)));
      const int result = written < 0 ? ioError : ioEOF;
      // The failed packet leaves the queue before _disconnect tells the owner, so the owner's
      // callback does not find it at the front.
      writeQueue_.pop_front();
      writeOffset_ = 0;
      _disconnect(true);
      return result;
    }
    if (static_cast<size_t>(written) < left) {
      writeOffset_ += static_cast<uint32_t>(written);
      return ioComplete;
    }
    // The type is read before pop_front, which destroys the element that packet refers to.
    const bool request = packet.header[0] == sessionRequest;
    writeQueue_.pop_front();
    writeOffset_ = 0;
    if (request) {
      if (state_ == NBTIdle || state_ == NBTCallQueued) state_ = NBTCallSent;
      else if (state_ == NBTRecallQueued) state_ = NBTRecallSent;
    }
  }
  RemoveWriteCB();
  return ioComplete;
}

// Alternates between handing out buffered packets and reading more, until the socket has no more
// to give. The address of a local flag sits in destroyed_ meanwhile. The previous pointer is kept
// in outer, because an owner's callback may call this method again, and it is put back on each way
// out that leaves the session alive.
int ZnNBTSession::ReadAvailable() {
  constexpr uint32_t kInitialBuffer = 64 * 1024;
  bool destroyed = false;
  bool* const outer = destroyed_;
  destroyed_ = &destroyed;
  int result = ioComplete;
  bool drained = false;
  for (;;) {
    // Every whole packet already received goes to the owner first.
    uint32_t needed = kHeaderSize;
    while (inEnd_ - inStart_ >= kHeaderSize) {
      const unsigned char* header = inBuffer_.data() + inStart_;
      const uint32_t length = ZnNBTSessionHeader::BodyLength(header);
      needed = kHeaderSize + length;
      if (inEnd_ - inStart_ < needed) break;
      const unsigned char type = header[0];
      ZnByteBuffer body;
      if (length != 0) body = ZnByteBuffer(header + kHeaderSize, length);
      // The packet is marked as taken before HandlePacket runs, so a nested call from the owner's
      // callback cannot deliver it a second time.
      inStart_ += needed;
      needed = kHeaderSize;
      if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
      const uint32_t generation = generation_;
      HandlePacket(type, body);
      // No member may be touched from here on. The news is passed to an enclosing ReadAvailable,
      // whose flag is still on the stack although the session is gone.
      if (destroyed) {
        if (outer != nullptr) *outer = true;
        return ioComplete;
      }
      // A disconnection (or a new connection) dropped what was buffered.
      if (generation != generation_ || fd_ < 0) {
        destroyed_ = outer;
        return ioComplete;
      }
    }
    // A short read emptied the socket: wait for the loop to say there is more.
    if (drained) {
      result = inEnd_ != inStart_ ? ioPartial : ioComplete;
      break;
    }
    // Room for the packet under way, at its start.
    if (inBuffer_.size() < std::max(needed, kInitialBuffer)) inBuffer_.resize(std::max(needed, kInitialBuffer));
    // In a 65536-byte buffer with inStart_ at 65000, a packet needing 1004 bytes would end at
    // 66004, so its first part moves to the front.
    if (inStart_ != 0 && inStart_ + needed > inBuffer_.size()) {
      std::memmove(inBuffer_.data(), inBuffer_.data() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    // Room is above zero here: fewer than needed bytes are buffered, and the steps above made sure
    // that needed bytes fit from inStart_.
    const long room = static_cast<long>(inBuffer_.size() - inEnd_);
    long got = 0;
    const IOResult read = Read(inBuffer_.data() + inEnd_, room, got);
    if (read == ioError || read == ioEOF) {
      // The bytes of an unfinished packet are dropped, since the rest can no longer arrive.
      inStart_ = inEnd_ = 0;
      destroyed_ = outer;
      _disconnect(true);
      return read;
    }
    if (got <= 0) {
      result = inEnd_ != inStart_ ? ioPartial : ioComplete;
      break;
    }
    inEnd_ += static_cast<uint32_t>(got);
    // A read that filled all the room may have left bytes in the socket, so only a shorter one
    // ends the loop.
    drained = got < room;
  }
  destroyed_ = outer;
  return result;
}

// Packets that do not suit the current state are ignored: a message before NBTEstablished is
// dropped, and a second positive response changes nothing.
void ZnNBTSession::HandlePacket(unsigned char type, ZnByteBuffer& body) {
  const uint32_t length = body.Length();
  switch (type) {
    case sessionMessage:
      if (state_ != NBTEstablished) return;
      readQueue_.push_back(std::move(body));
      Tell(NBTEventMessage);
      return;
    case positiveResponse:
      if (state_ != NBTCallSent && state_ != NBTRecallSent) return;
      state_ = NBTEstablished;
      CancelConnectTimer();
      if (keepaliveTimer_ == nullptr) ArmKeepalive();
      Tell(NBTEventEstablished);
      return;
    case negativeResponse:
      if (state_ != NBTCallSent && state_ != NBTRecallSent) return;
      _disconnect(true);
      return;
    case retargetResponse: {
      // NBTRecallSent means that one retarget has been followed already. Stopping here keeps two
      // servers from sending the client back and forth without end.
      if (state_ == NBTRecallSent) {
        _disconnect(true);
        return;
      }
      if (state_ != NBTCallSent) return;
      // Too short to name an address and port: nothing to follow.
      if (length < kRetargetBodySize) {
        _disconnect(true);
        return;
      }
      const unsigned char* b = body.Data();
      ZnMachine target = called_;
      ZnInetAddr address(b[0], b[1], b[2], b[3]);
      // Bytes 0 to 3 hold the address, and bytes 4 and 5 the port with the high byte first: 0x00
      // 0x8B is port 139.
      address.Port(ZnLoad<uint16_t, ZnByteOrder::network>(b + 4));
      target.Name(address);
      // Connect ends the old session without an event and raises generation_, so ReadAvailable
      // stops working on bytes from the old connection.
      if (Connect(target) == 1) return;
      // The old connection is gone already; the owner still hears of it.
      if (state_ != NBTIdle) _disconnect(true);
      else Tell(NBTEventDisconnected);
      return;
    }
    default: return;  // keepalives and unknown types
  }
}

// The owner runs inside this call and may read messages, disconnect or connect again, so callers
// must not assume that the state is unchanged afterwards.
void ZnNBTSession::Tell(cbdispatch event) {
  if (owner_ != nullptr) owner_->Dispatch(event);
}

void ZnNBTSession::ClearQueues() {
  readQueue_.clear();
  writeQueue_.clear();
  inStart_ = inEnd_ = 0;
  writeOffset_ = 0;
}

int ZnNBTSession::KeepAlive() { return SendMessage(ZnByteBuffer(), sessionKeepalive); }

// Does nothing when already idle. Watches go first, because removing them needs fd_ as it was
// registered. The owner hears of the end before the queues are cleared, so it can still take the
// messages waiting in readQueue_.
int ZnNBTSession::_disconnect(bool notify) {
  if (state_ == NBTIdle) return 1;
  RemoveReadCB();
  RemoveWriteCB();
  CancelConnectTimer();
  CancelKeepalive();
  if (notify) {
    const uint32_t generation = generation_;
    Tell(NBTEventDisconnected);
    // The owner ended the session itself, and may have begun a new one: that
    // one is not ours to close.
    if (generation != generation_) return 1;
  }
  ++generation_;
  state_ = NBTIdle;
  if (fd_ >= 0) Close();
  fd_ = -1;
  ClearQueues();
  return 1;
}

void ZnNBTSession::AddReadCB() {
  if (readWatchOn_ || fd_ < 0) return;
  nbtLoop_->AddFileEvent(static_cast<unsigned>(fd_), true, false, readWatch_);
  readWatchOn_ = true;
}

// Has to run before fd_ is closed or replaced, since the loop is given the descriptor to find the
// registration.
void ZnNBTSession::RemoveReadCB() {
  if (!readWatchOn_) return;
  nbtLoop_->RemoveFileEvent(static_cast<unsigned>(fd_), true, false, readWatch_);
  readWatchOn_ = false;
}

void ZnNBTSession::AddWriteCB() {
  if (writeWatchOn_ || fd_ < 0) return;
  nbtLoop_->AddFileEvent(static_cast<unsigned>(fd_), false, true, writeWatch_);
  writeWatchOn_ = true;
}

void ZnNBTSession::RemoveWriteCB() {
  if (!writeWatchOn_) return;
  nbtLoop_->RemoveFileEvent(static_cast<unsigned>(fd_), false, true, writeWatch_);
  writeWatchOn_ = false;
}

void ZnNBTSession::Read_CB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch value) {
  if (value == ZnEvent::Happened) ReadAvailable();
}

void ZnNBTSession::Write_CB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch value) {
  if (value == ZnEvent::Happened) WriteAvailable();
}

// connectDue_ is handed back to RemoveTimeoutEvent on cancelling, so it must not change while the
// timer is armed.
void ZnNBTSession::ArmConnectTimer() {
  CancelConnectTimer();
  connectTimer_ = new LoopCallback(this, &ZnNBTSession::Timeout_CB);
  connectDue_.now();
  connectDue_ = connectDue_ + connectTimeout_;
  nbtLoop_->AddTimeoutEvent(connectDue_, connectTimer_);
}

void ZnNBTSession::CancelConnectTimer() {
  if (connectTimer_ == nullptr) return;
  LoopCallback* timer = connectTimer_;
  // Cleared before the loop is called, so Timeout_CB would reject a late call for this timer.
  connectTimer_ = nullptr;
  nbtLoop_->RemoveTimeoutEvent(connectDue_, timer);
  delete timer;
}

// The owner gets the timeout event and then the disconnect event. If it ended the session during
// the first, _disconnect finds NBTIdle and sends no second one.
void ZnNBTSession::Timeout_CB(ZnCallback<ZnEvent::cbdispatch>* cb, ZnEvent::cbdispatch value) {
  if (value != ZnEvent::Happened || cb != connectTimer_) return;
  // The loop has already dropped the registration.
  delete connectTimer_;
  connectTimer_ = nullptr;
  Tell(NBTEventTimeout);
  _disconnect(true);
}

void ZnNBTSession::ArmKeepalive() {
  CancelKeepalive();
  keepaliveTimer_ = new LoopCallback(this, &ZnNBTSession::Keepalive_CB);
  keepaliveDue_.now();
  keepaliveDue_ = keepaliveDue_ + keepaliveInterval_;
  nbtLoop_->AddTimeoutEvent(keepaliveDue_, keepaliveTimer_);
}

void ZnNBTSession::CancelKeepalive() {
  if (keepaliveTimer_ == nullptr) return;
  LoopCallback* timer = keepaliveTimer_;
  keepaliveTimer_ = nullptr;
  nbtLoop_->RemoveTimeoutEvent(keepaliveDue_, timer);
  delete timer;
}

void ZnNBTSession::Keepalive_CB(ZnCallback<ZnEvent::cbdispatch>* cb, ZnEvent::cbdispatch value) {
  if (value != ZnEvent::Happened || cb != keepaliveTimer_) return;
  KeepAlive();
  // A failed write has ended the session and stopped the timer.
  if (keepaliveTimer_ != cb) return;
  // The next keepalive is counted from now, not from the missed due time, so a delayed loop does
  // not cause a burst. The same callback object is registered again, and a changed interval takes
  // effect here.
  keepaliveDue_.now();
  keepaliveDue_ = keepaliveDue_ + keepaliveInterval_;
  nbtLoop_->AddTimeoutEvent(keepaliveDue_, keepaliveTimer_);
}
