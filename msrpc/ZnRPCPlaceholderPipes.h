#pragma once
// The MS-RPC services whose operations are not offered yet: they bind like
// any service and fault every call with nca_s_op_rng_error.

#include "msrpc/ZnRPCPipe.h"

class ZnRPCRefusingPipe : public ZnRPCPipe {
public:
  using ZnRPCPipe::ZnRPCPipe;
  unsigned int ProcessRequest(ZnSMBRequest&, const ZnPacket&, ZnPacket&) override {
    return ZnMsrpc::nca_s_op_rng_error;
  }
};

class ZnRPCNetrPipe : public ZnRPCRefusingPipe {
public:
  ZnRPCNetrPipe();
};
