#include "msrpc/ZnWkssvc.h"

#include "config/generated/logevents.h"
#include "msrpc/ZnDomainInfo.h"
#include "msrpc/ZnSrvsvc.h"

const MsrpcInterface& ZnRPCWkssvcPipe::Interface() {
  static const MsrpcInterface wkssvc("6bffd098-a112-3610-9833-46c3f87e345a", 1);
  return wkssvc;
}

ZnRPCWkssvcPipe::ZnRPCWkssvcPipe() : ZnRPCPipe(ZnUniString("wkssvc"), "\\PIPE\\wksvcs", Interface()) {}

unsigned int ZnRPCWkssvcPipe::ProcessRequest(ZnSMBRequest&, const ZnPacket& stubIn, ZnPacket& stubOut) {
  const WkssvcRequest in(stubIn);
  if (!in.IsValid()) return ZnMsrpc::rpc_x_bad_stub_data;
  if (in.opnum() != WkssvcRequest::kWkstaGetInfo) {
    Log3770(in.opnum());
    return ZnMsrpc::nca_s_op_rng_error;
  }
  if (in.info_level() != 100) {
    SSInvalidLevel reply;
    reply.level = in.info_level();
    stubOut.data = ZnByteBuffer(reply.Where(), reply.HowBig());
    stubOut.valid = 1;
    return 0;
  }
  ZnUniString server, domain;
  ZnDomainInfo::Names(Host(), server, domain);
  WSCommand0 reply;
  reply.info_level(in.info_level());
  reply.info_ptr(kReferent);
  reply.platform_id(2);
  reply.servername_ptr(kReferent);
  reply.domainname_ptr(kReferent);
  reply.ver_major(3);
  reply.ver_minor(51);
  NTUnistr2 serverName, domainName;
  PutInString(server, serverName);
  PutInString(domain, domainName);
  reply.servername(serverName);
  reply.domainname(domainName);
  reply.status(0);
  stubOut.data = ZnByteBuffer(reply.Where(), reply.HowBig());
  stubOut.valid = 1;
  return 0;
}
