#pragma once
// The ONC RPC server on one UDP socket: decodes every datagram as a call,
// answers a wrong RPC version itself, hands the other calls to
// HandleRpcMessage, and sends the replies the handlers ask for.

#include <cstdint>

#include "foundation/ZnCallback.h"
#include "foundation/ZnUniString.h"
#include "oncrpc/ZnRPCMessages.h"
#include "system/ZnEventLoop.h"
#include "system/ZnInetAddr.h"
#include "system/ZnSocket.h"

class ZnRPCServer {
 public:
  // Bytes of the one receive buffer of the process: a full-size NFS WRITE
  // (8192 data bytes and its headers) must arrive whole.
  static constexpr uint32_t kReceiveSize = 65536;

  // Binds a datagram socket to the port on the local address (every
  // interface by default) and registers it with the loop; the error text
  // says why when that fails. Ports 0 and above 65535 are refused.
  ZnRPCServer(ZnEventLoopBase* loop, unsigned int port, const ZnInetAddr& local = ZnInetAddr());
  ZnRPCServer(const ZnRPCServer&) = delete;
  ZnRPCServer& operator=(const ZnRPCServer&) = delete;
  virtual ~ZnRPCServer();

  const ZnUniString& ErrorText() const { return error_; }
  // The bound address (the port the socket really has).
  ZnInetAddr LocalAddress();

  // Called once per decoded call of RPC version 2; the message and the
  // credentials live only until it returns.
  virtual void HandleRpcMessage(ZnRPCMessageFromClient& message, ZnRPCAuthBlock& credentials,
                                const ZnInetAddr& source) = 0;

  void ReadCallback(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch value);
  // Reads and handles one datagram.
  void ProcessRpcMessage();
  // Decodes and handles one datagram already received.
  void ProcessDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& source);

  void SendRpcMismatch(const ZnInetAddr& source, uint32_t xid, uint32_t low, uint32_t high);
  void SendAuthError(const ZnInetAddr& source, uint32_t xid, ZnRPCEnum::AuthStat stat);
  void SendProgMismatch(const ZnInetAddr& source, uint32_t xid, uint32_t low, uint32_t high);
  // SUCCESS and PROG_MISMATCH need more than a status: both go out as
  // GARBAGE_ARGS.
  void SendMiscError(const ZnInetAddr& source, uint32_t xid, ZnRPCEnum::AcceptStat stat);
  // Sends the results' bytes as they stand (callers pack their record first).
  void SendSuccess(const ZnInetAddr& source, uint32_t xid, const ZnPacket& results);
  void SendRpcMessage(ZnRPCMessageFromServer& message, const ZnInetAddr& destination);

 protected:
  // Where replies go; a test replaces it to see them without a socket.
  virtual void SendDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& destination);

 private:
  ZnEventLoopBase* loop_;
  ZnSocket socket_;
  ZnUniString error_;
  ZnSimpleCallback<ZnEvent::cbdispatch, ZnRPCServer>* readCallback_ = nullptr;
};
