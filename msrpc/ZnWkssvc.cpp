/*
 * Answers the workstation query by handing each stub to Serve with kOperations, which joins the
 * decoder, the one-row operation table and the treatment of operations that have no row. The
 * handler turns the decoded request into a WSCommand0 and packs it with Hand.
 */
#include "msrpc/ZnWkssvc.h"

#include "config/generated/logevents.h"
#include "msrpc/ZnDomainInfo.h"

const MsrpcInterface& ZnRPCWkssvcPipe::Interface() {
  static const MsrpcInterface wkssvc("6bffd098-a112-3610-9833-46c3f87e345a", 1);
  return wkssvc;
}

ZnRPCWkssvcPipe::ZnRPCWkssvcPipe() : ZnRPCPipe(ZnUniString("wkssvc"), "\\PIPE\\wksvcs", Interface()) {}

const ZnRPCOperation<ZnRPCWkssvcPipe, WkssvcRequest> ZnRPCWkssvcPipe::kRows[] = {
    {WkssvcRequest::kWkstaGetInfo, "WkstaGetInfo", &ZnRPCWkssvcPipe::WkstaGetInfo, ZnRPCPolicy::kAnswer},
};

const ZnRPCOperations<ZnRPCWkssvcPipe, WkssvcRequest> ZnRPCWkssvcPipe::kOperations = {
    &Decode<WkssvcRequest>, kRows, ZnRPCPolicy::kLogAndRefuse,
    [](const WkssvcRequest&, unsigned int opnum) { Log3770(opnum); }};

unsigned int ZnRPCWkssvcPipe::ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) {
  return Serve(*this, kOperations, request, stubIn, stubOut);
}

unsigned int ZnRPCWkssvcPipe::WkstaGetInfo(ZnSMBRequest&, const WkssvcRequest& in, ZnPacket& out) {
  // The level is settled before the names are fetched: a request for 102, say, gets InvalidLevel's
  // answer and no WSCommand0 is built.
  if (in.info_level() != 100) return InvalidLevel(in.info_level(), out);
  ZnUniString server, domain;
  ZnDomainInfo::Names(Host(), server, domain);
  WSCommand0 reply;
  reply.info_level(in.info_level());
  // The pointers only have to be non-zero, so they share one value; the strings they announce are
  // filled in below.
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
  return Hand(reply, out);
}
