#include "msrpc/ZnSamr.h"

#include "config/generated/logevents.h"

const MsrpcInterface& ZnRPCSamrPipe::Interface() {
  static const MsrpcInterface samr("12345778-1234-abcd-ef00-0123456789ac", 1);
  return samr;
}

ZnRPCSamrPipe::ZnRPCSamrPipe() : ZnRPCPipe(ZnUniString("samr"), "\\PIPE\\lsass", Interface()) {}

unsigned int ZnRPCSamrPipe::ProcessRequest(ZnSMBRequest&, const ZnPacket&, ZnPacket&) {
  Log3755();
  return ZnMsrpc::nca_s_op_rng_error;
}
