#pragma once
// The lsarpc service: a client opens a policy, asks for the domain's name
// and SID, finds no trusted domains and closes the policy.

#include <cstdint>

#include "msrpc/ZnLsarpcRecords.h"
#include "msrpc/ZnRPCPipe.h"

class ZnRPCLsarpcPipe : public ZnRPCPipe {
 public:
  static constexpr uint32_t kReferent = 2;
  static constexpr uint32_t STATUS_NO_MORE_ENTRIES = 0x8000001A;
  static constexpr uint32_t STATUS_INVALID_INFO_CLASS = 0xC0000003;

  ZnRPCLsarpcPipe();
  unsigned int ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) override;

  static const MsrpcInterface& Interface();

 private:
  unsigned int OpenPolicy2(ZnSMBRequest& request, const LsarpcRequest& in, ZnPacket& out);
  unsigned int QueryInfoPolicy(ZnSMBRequest& request, const LsarpcRequest& in, ZnPacket& out);
  unsigned int EnumTrustedDomains(ZnSMBRequest& request, const LsarpcRequest& in, ZnPacket& out);
  unsigned int Close(ZnSMBRequest& request, const LsarpcRequest& in, ZnPacket& out);

  static const ZnRPCOperation<ZnRPCLsarpcPipe, LsarpcRequest> kRows[];
  static const ZnRPCOperations<ZnRPCLsarpcPipe, LsarpcRequest> kOperations;
};
