#pragma once
// The base of the MS-RPC services behind the pipes: the pipe's name, the
// secondary address its bind_ack names, the interface it serves, the one
// call every service implements, and the operation table that call runs
// through: {opnum, name, handler, policy} rows over one decoded request.

#include <cstdint>
#include <span>

#include "foundation/ZnPacket.h"
#include "foundation/ZnUniString.h"
#include "msrpc/ZnMsrpcPDU.h"
#include "msrpc/ZnNDRStrings.h"
#include "smb/ZnSMBError.h"

class ZnIPCHost;
class ZnSMBRequest;

// What a service does with an operation number.
enum class ZnRPCPolicy : uint8_t {
  kAnswer,        // the row's handler answers
  kLogAndRefuse,  // logged, then the operation-range fault
  kRefuse,        // the operation-range fault, nothing logged
};

// One row of a service's operation table. The handler returns 0, ZnSMBErr::Pending
// or a fault status, as ProcessRequest does.
template <class Service, class Request>
struct ZnRPCOperation {
  uint16_t opnum;
  const char* name;
  unsigned int (Service::*handle)(ZnSMBRequest&, const Request&, ZnPacket&);
  ZnRPCPolicy policy;
};

// A service's operations. One request record, a union on the operation
// number, decodes the stub of every operation, those without a row too, so
// a stub that does not decode is refused before its number is looked at.
template <class Service, class Request>
struct ZnRPCOperations {
  // Null for a service that reads no stub.
  bool (*decode)(const ZnPacket& stub, Request& in);
  std::span<const ZnRPCOperation<Service, Request>> rows;
  // For the numbers no row has.
  ZnRPCPolicy unlisted;
  void (*logRefused)(const Request& in, unsigned int opnum);
};

// The request of a service that reads no arguments.
struct ZnRPCNoArguments {
  uint16_t opnum = 0;
};

// The answer to an information level a service does not build: the level
// word, a null pointer and the status.
class MsrpcNullInfo : public ZnSMBCRecord<MsrpcNullInfo> {
 public:
  static constexpr uint32_t WERR_INVALID_LEVEL = 0x7C;
  uint32_t level = 0;
  uint32_t status = WERR_INVALID_LEVEL;
  using S = MsrpcNullInfo;
  using Layout = ZnSMBCFields<ZnF<&S::level>, ZnReserved<4>, ZnF<&S::status>>;
};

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

 protected:
  // A request record read from a whole stub; bytes after it are ignored.
  template <class Request>
  static bool Decode(const ZnPacket& stub, Request& in) {
    const unsigned char* cursor = stub.data.Data();
    uint32_t remaining = stub.data.Length();
    return in.Read(cursor, remaining) != 0;
  }

  // Decodes the stub, finds the operation's row and runs it under its
  // policy; what ProcessRequest returns.
  template <class Service, class Request>
  static unsigned int Serve(Service& service, const ZnRPCOperations<Service, Request>& operations,
                            ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut);

  // The reply stub is the record's packed image.
  template <class Record>
  static unsigned int Hand(Record& record, ZnPacket& out) {
    out.data = ZnByteBuffer(record.Where(), record.HowBig());
    out.valid = 1;
    return 0;
  }
  // The answer to a level the service does not build.
  static unsigned int InvalidLevel(uint32_t level, ZnPacket& out, uint32_t status = MsrpcNullInfo::WERR_INVALID_LEVEL);

 private:
  ZnUniString name_;
  MsrpcAddress address_;
  MsrpcInterface served_;
  MsrpcInterface bound_;
  ZnIPCHost* host_ = nullptr;
};

template <class Service, class Request>
unsigned int ZnRPCPipe::Serve(Service& service, const ZnRPCOperations<Service, Request>& operations,
                              ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) {
  Request in;
  if (operations.decode != nullptr && !operations.decode(stubIn, in)) return ZnMsrpc::rpc_x_bad_stub_data;
  uint16_t opnum = 0;
  if constexpr (requires { in.opnum(); }) {
    opnum = in.opnum();
  } else {
    opnum = in.opnum;
  }
  const ZnRPCOperation<Service, Request>* row = nullptr;
  for (const auto& candidate : operations.rows) {
    if (candidate.opnum == opnum) {
      row = &candidate;
      break;
    }
  }
  const ZnRPCPolicy policy = row != nullptr ? row->policy : operations.unlisted;
  if (policy == ZnRPCPolicy::kAnswer && row != nullptr) return (service.*row->handle)(request, in, stubOut);
  if (policy == ZnRPCPolicy::kLogAndRefuse) operations.logRefused(in, opnum);
  return ZnMsrpc::nca_s_op_rng_error;
}
