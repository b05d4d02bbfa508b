/*
 * Runs an RPC server on one UDP socket driven by an event loop. The constructor binds the socket
 * and registers a read callback; each readable event then takes one datagram, decodes it as a
 * call, checks the RPC version and hands it to the virtual HandleRpcMessage. Replies go back
 * through the Send functions, which build a message and write it as a single datagram. A failed
 * constructor leaves its reason in error_ and no callback registered, so no calls arrive.
 */
#include "oncrpc/ZnRPCServer.h"

#include <memory>

namespace {

constexpr uint32_t kRpcVersion = 2;
// The least size wanted for each socket buffer, in bytes; a larger system default is left alone.
constexpr unsigned int kMinSocketBuffer = 32768;

// One buffer for the process: calls are handled one at a time and their
// records keep copies of the bytes they need.
unsigned char* ReceiveBuffer() {
  // Allocated on first use and then kept until exit. Its contents are overwritten by the next
  // read, so no pointer into it may be kept.
  static const std::unique_ptr<unsigned char[]> buffer(new unsigned char[ZnRPCServer::kReceiveSize]);
  return buffer.get();
}

// Starts an accepted reply. The caller still has to add what goes with the status: results for
// SUCCESS, low and high for PROG_MISMATCH.
ZnRPCMessageFromServer Accepted(uint32_t xid, uint32_t stat) {
  ZnRPCMessageFromServer reply;
  reply.xid(xid);
  reply.reply_body().reply_stat(ZnRPCEnum::MSG_ACCEPTED);
  reply.reply_body().accepted().accept_stat(stat);
  return reply;
}

}  // namespace

ZnRPCServer::ZnRPCServer(ZnEventLoopBase* loop, unsigned int port, const ZnInetAddr& local) : loop_(loop) {
  // A copy, because local is const and the port has to be written into the address.
  ZnInetAddr address(local);
  // The tests run left to right, so Bind is reached only with a port from 1 to 65535. Port 0 is
  // refused and not taken as "any free port".
  if (port == 0 || port > 65535 || !address.Port(port) ||
      socket_.Bind(ZnSocketAddress(address), ZnSocket::Datagram, false, 0, false) == 0) {
    error_ = ZnUniString("Failed to bind to local socket");
    return;
  }
  // A read that finds no datagram must return at once, or it would stall everything else on the
  // event loop.
  socket_.SetBlocking(false);
  if (socket_.GetReceiveBufferSize() < kMinSocketBuffer && socket_.SetReceiveBufferSize(kMinSocketBuffer) == 0) {
    error_ = ZnUniString("Failed to set get buffer size");
    return;
  }
  if (socket_.GetTransmitBufferSize() < kMinSocketBuffer && socket_.SetTransmitBufferSize(kMinSocketBuffer) == 0) {
    error_ = ZnUniString("Failed to set send buffer size");
    return;
  }
  // Owned by this object throughout: deleted just below if registration fails, otherwise by the
  // destructor.
  auto* callback = new ZnSimpleCallback<ZnEvent::cbdispatch, ZnRPCServer>(this, &ZnRPCServer::ReadCallback);
  if (loop_ == nullptr ||
      loop_->AddFileEvent(static_cast<unsigned int>(socket_.FileDescriptor()), true, false, callback) != 1) {
    delete callback;
    error_ = ZnUniString("Failed to add callback");
    return;
  }
  // Set last, so a non-null readCallback_ means the loop holds it and loop_ is not null. The
  // destructor relies on this.
  readCallback_ = callback;
}

ZnRPCServer::~ZnRPCServer() {
  if (readCallback_ != nullptr) {
    // Unregister first, then delete, or the loop would keep a dangling pointer. The loop must
    // therefore outlive the server.
    loop_->RemoveFileEvent(static_cast<unsigned int>(socket_.FileDescriptor()), true, false, readCallback_);
    delete readCallback_;
  }
}

ZnInetAddr ZnRPCServer::LocalAddress() {
  ZnInetAddr address;
  socket_.LocalAddress(address);
  return address;
}

void ZnRPCServer::ReadCallback(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch value) {
  if (value == ZnEvent::Happened) ProcessRpcMessage();
}

// Reads one datagram per event; an error or an empty datagram is passed over without a reply.
void ZnRPCServer::ProcessRpcMessage() {
  unsigned char* buffer = ReceiveBuffer();
  long count = 0;
  ZnInetAddr source;
  const ZnFile::IOResult result = socket_.ReadMessage(buffer, kReceiveSize, count, source);
  if (result == ZnFile::ioError || result == ZnFile::ioEOF) return;
  if (count <= 0) return;
  // Count is above zero here, so the cast cannot turn a negative value into a huge length.
  ProcessDatagram(buffer, static_cast<uint32_t>(count), source);
}

void ZnRPCServer::ProcessDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& source) {
  const unsigned char* cursor = data;
  uint32_t remaining = length;
  ZnRPCMessageFromClient message(cursor, remaining);
  if (!message.IsValid()) return;  // not a call we can read: dropped unanswered
  // Checked before dispatch, since the meaning of the program fields depends on the RPC version.
  // The reply gives 2 as both lowest and highest version.
  if (message.call_body().rpcvers() != kRpcVersion) {
    SendRpcMismatch(source, message.xid(), kRpcVersion, kRpcVersion);
    return;
  }
  // The credentials are a reference into message, which ends with this function.
  HandleRpcMessage(message, message.call_body().credentials(), source);
}

// A denied reply, unlike SendProgMismatch: here the RPC version is wrong, there the version of the
// program.
void ZnRPCServer::SendRpcMismatch(const ZnInetAddr& source, uint32_t xid, uint32_t low, uint32_t high) {
  ZnRPCMessageFromServer reply;
  reply.xid(xid);
  reply.reply_body().reply_stat(ZnRPCEnum::MSG_DENIED);
  reply.reply_body().rejected().reject_stat(ZnRPCEnum::RPC_MISMATCH);
  reply.reply_body().rejected().low(low);
  reply.reply_body().rejected().high(high);
  SendRpcMessage(reply, source);
}

// For refusing a call on account of its credentials or verifier; stat gives the reason.
void ZnRPCServer::SendAuthError(const ZnInetAddr& source, uint32_t xid, ZnRPCEnum::AuthStat stat) {
  ZnRPCMessageFromServer reply;
  reply.xid(xid);
  reply.reply_body().reply_stat(ZnRPCEnum::MSG_DENIED);
  reply.reply_body().rejected().reject_stat(ZnRPCEnum::AUTH_ERROR);
  reply.reply_body().rejected().auth_stat(stat);
  SendRpcMessage(reply, source);
}

void ZnRPCServer::SendProgMismatch(const ZnInetAddr& source, uint32_t xid, uint32_t low, uint32_t high) {
  ZnRPCMessageFromServer reply = Accepted(xid, ZnRPCEnum::PROG_MISMATCH);
  reply.reply_body().accepted().low(low);
  reply.reply_body().accepted().high(high);
  SendRpcMessage(reply, source);
}

void ZnRPCServer::SendMiscError(const ZnInetAddr& source, uint32_t xid, ZnRPCEnum::AcceptStat stat) {
  // These two statuses promise data that this function has no way to supply, so they are replaced
  // to keep the reply well formed.
  if (stat == ZnRPCEnum::SUCCESS || stat == ZnRPCEnum::PROG_MISMATCH) stat = ZnRPCEnum::GARBAGE_ARGS;
  ZnRPCMessageFromServer reply = Accepted(xid, stat);
  SendRpcMessage(reply, source);
}

// The results must already be XDR bytes; an empty packet stands for a procedure that returns
// nothing.
void ZnRPCServer::SendSuccess(const ZnInetAddr& source, uint32_t xid, const ZnPacket& results) {
  ZnRPCMessageFromServer reply = Accepted(xid, ZnRPCEnum::SUCCESS);
  reply.reply_body().accepted().rpc_data(results);
  SendRpcMessage(reply, source);
}

void ZnRPCServer::SendRpcMessage(ZnRPCMessageFromServer& message, const ZnInetAddr& destination) {
  // Taken in its own statement because C++ does not fix the order of evaluating arguments; this
  // way HowBig runs before Where.
  const uint32_t n = message.HowBig();
  SendDatagram(message.Where(), n, destination);
}

void ZnRPCServer::SendDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& destination) {
  long written = 0;
  // A reply that cannot go is lost; the client retransmits its call.
  socket_.WriteMessage(data, length, written, destination);
}
