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

class ZnRPCSamrPipe : public ZnRPCRefusingPipe {
public:
  ZnRPCSamrPipe();
};

class ZnRPCLsarpcPipe : public ZnRPCRefusingPipe {
public:
  ZnRPCLsarpcPipe();
};

class ZnRPCWkssvcPipe : public ZnRPCRefusingPipe {
public:
  ZnRPCWkssvcPipe();
};
