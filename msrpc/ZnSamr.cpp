#include "msrpc/ZnSamr.h"

#include "config/generated/logevents.h"

const MsrpcInterface& ZnRPCSamrPipe::Interface() {
  static const MsrpcInterface samr("12345778-1234-abcd-ef00-0123456789ac", 1);
  return samr;
}

ZnRPCSamrPipe::ZnRPCSamrPipe() : ZnRPCPipe(ZnUniString("samr"), "\\PIPE\\lsass", Interface()) {}

// No operation is served, and the stub is never read.
const ZnRPCOperations<ZnRPCSamrPipe, ZnRPCNoArguments> ZnRPCSamrPipe::kOperations = {
    nullptr, {}, ZnRPCPolicy::kLogAndRefuse, [](const ZnRPCNoArguments&, unsigned int) { Log3755(); }};

unsigned int ZnRPCSamrPipe::ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) {
  return Serve(*this, kOperations, request, stubIn, stubOut);
}
