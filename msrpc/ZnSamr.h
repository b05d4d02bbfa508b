#pragma once
// The samr service: it binds, logs every call and answers none.

#include "msrpc/ZnRPCPipe.h"

class ZnRPCSamrPipe : public ZnRPCPipe {
 public:
  ZnRPCSamrPipe();
  unsigned int ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) override;

  static const MsrpcInterface& Interface();

 private:
  static const ZnRPCOperations<ZnRPCSamrPipe, ZnRPCNoArguments> kOperations;
};
