#pragma once
// The base of the MS-RPC services behind the pipes: the pipe's name, the
// secondary address its bind_ack names, the interface it serves, and the
// one call every service implements.

#include <cstdint>

#include "foundation/ZnPacket.h"
#include "foundation/ZnUniString.h"
#include "msrpc/ZnMsrpcPDU.h"
#include "msrpc/ZnNDRStrings.h"
#include "smb/ZnSMBError.h"

class ZnIPCHost;
class ZnSMBRequest;

class ZnRPCPipe {
public:
  // The service waits for outside work: no reply now, the SMB request runs
  // again later.

  ZnRPCPipe(const ZnUniString& name, const char* secondaryAddress, const MsrpcInterface& served);
  virtual ~ZnRPCPipe() = default;
  ZnRPCPipe(const ZnRPCPipe&) = delete;
  ZnRPCPipe& operator=(const ZnRPCPipe&) = delete;

  // Serves one call: stubIn begins with the operation number (u16) and
  // holds the NDR arguments; stubOut receives the NDR results. Returns 0,
  // ZnSMBErr::Pending, or the status of a fault to send instead of a response
  // (ZnMsrpc::nca_s_op_rng_error, rpc_x_bad_stub_data).
  virtual unsigned int ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) = 0;

  const ZnUniString& Name() const { return name_; }
  MsrpcAddress& SecondaryAddress() { return address_; }
  // The interface a bind must name to be accepted.
  const MsrpcInterface& Served() const { return served_; }
  // The abstract syntax of the last accepted bind.
  const MsrpcInterface& Bound() const { return bound_; }
  void Bind(const MsrpcInterface& bound) { bound_ = bound; }

  // The session, for the services that read its shares or users.
  void SetHost(ZnIPCHost* host) { host_ = host; }
  ZnIPCHost* Host() const { return host_; }

  // The fillers of the services' strings.
  static void PutInString(const ZnUniString& text, NTUnistr2& record);
  static void PutInString(const ZnUniString& text, Unistr2& record);
  static void PutInString(const ZnUniString& text, Unistr2& record, Unihdr& header);

private:
  ZnUniString name_;
  MsrpcAddress address_;
  MsrpcInterface served_;
  MsrpcInterface bound_;
  ZnIPCHost* host_ = nullptr;
};
