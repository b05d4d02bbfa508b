#pragma once
// The pipe file of the MS-RPC services: it owns the service object of the
// opened name and serves DCE/RPC PDUs, one per TransactNmPipe or framed by
// their frag length from what the client writes.

#include <cstdint>
#include <memory>

#include "foundation/ZnByteBuffer.h"
#include "ipc/ZnIPCPipeTable.h"
#include "ipc/ZnSMBIPCFile.h"
#include "msrpc/ZnRPCPipe.h"

class ZnIPCRPCDatabaseFile : public ZnSMBIPCFile {
 public:
  // The largest request a client may send in fragments.
  static constexpr uint32_t kMaxRequest = 1u << 20;
  // Fragments go out no larger than this before a bind says otherwise.
  static constexpr uint16_t kDefaultMaxRecvFrag = 4280;

  ZnIPCRPCDatabaseFile(ZnIPCConnectionTree& tree, const ZnIPCPipeOpen& open, std::unique_ptr<ZnRPCPipe> pipe);

  ZnRPCPipe* Pipe() const { return pipe_.get(); }
  void Dispatch(ZnSMBRequest& request) override;
  // The reply's first PDU is the transaction's message; further fragments
  // wait for reads.
  unsigned int Transact(ZnSMBRequest& request, const unsigned char* data, uint32_t length, ZnTrans2Buffer& reply,
                        uint32_t& message) override;

  // Serves one whole PDU; its reply PDUs (one, or fragments) are appended
  // to out. 0, or ZnSMBErr::Pending with nothing appended and nothing
  // changed.
  unsigned int ServePDU(ZnSMBRequest& request, const unsigned char* pdu, uint32_t length, ZnByteBuffer& out);

 protected:
  bool FramesMessages() const override { return true; }
  // Every PDU is a message of the pipe.
  uint32_t NextMessage() const override;

 private:
  void Fault(const MsrpcPacket& in, uint16_t contextId, uint32_t status, ZnByteBuffer& out);
  void BindAck(const MsrpcPacket& in, ZnByteBuffer& out);
  unsigned int Call(ZnSMBRequest& request, const MsrpcPacket& in, ZnByteBuffer& out);
  void Respond(const MsrpcPacket& in, uint16_t contextId, const ZnPacket& stub, ZnByteBuffer& out);

  std::unique_ptr<ZnRPCPipe> pipe_;
  uint16_t maxRecvFrag_ = kDefaultMaxRecvFrag;
  bool bound_ = false;
  uint16_t contextId_ = 0;
  // A request arriving in fragments.
  bool collecting_ = false;
  uint32_t collectCall_ = 0;
  uint16_t collectContext_ = 0;
  ZnByteBuffer collected_;
};

// The factory of the pipe table for a service class.
template <class Service>
ZnSMBIPCFile* ZnMakeRPCPipeFile(ZnIPCConnectionTree& tree, const ZnIPCPipeOpen& open) {
  return new ZnIPCRPCDatabaseFile(tree, open, std::make_unique<Service>());
}
