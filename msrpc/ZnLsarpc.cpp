#include "msrpc/ZnLsarpc.h"

#include "config/generated/logevents.h"
#include "msrpc/ZnDomainInfo.h"

namespace {

template <class Record>
void Hand(Record& record, ZnPacket& out) {
  out.data = ZnByteBuffer(record.Where(), record.HowBig());
  out.valid = 1;
}

}  // namespace

const MsrpcInterface& ZnRPCLsarpcPipe::Interface() {
  static const MsrpcInterface lsarpc("12345778-1234-abcd-ef00-0123456789ab", 0);
  return lsarpc;
}

ZnRPCLsarpcPipe::ZnRPCLsarpcPipe() : ZnRPCPipe(ZnUniString("lsarpc"), "\\PIPE\\lsass", Interface()) {}

unsigned int ZnRPCLsarpcPipe::ProcessRequest(ZnSMBRequest&, const ZnPacket& stubIn, ZnPacket& stubOut) {
  const LsarpcRequest in(stubIn);
  if (!in.IsValid()) return ZnMsrpc::rpc_x_bad_stub_data;
  switch (in.opnum()) {
    case LsarpcRequest::kOpenPolicy2: {
      // Handles are not tracked: every open on a session gets the same one.
      LSOpenPolicy reply;
      ZnDomainHost* host = ZnDomainInfo::Of(Host());
      if (host != nullptr) reply.policyhandle(host->DomainPolicyHandle());
      reply.status(0);
      Hand(reply, stubOut);
      return 0;
    }
    case LsarpcRequest::kQueryInfoPolicy:
      QueryInfoPolicy(in, stubOut);
      return 0;
    case LsarpcRequest::kEnumTrustedDomains: {
      LSEnumTrustedDomains reply;
      reply.status(STATUS_NO_MORE_ENTRIES);
      Hand(reply, stubOut);
      return 0;
    }
    case LsarpcRequest::kClose: {
      LSClose reply;
      reply.status(0);
      Hand(reply, stubOut);
      return 0;
    }
    case LsarpcRequest::kLookupSids:
    case LsarpcRequest::kLookupNames:
    case LsarpcRequest::kUnansweredNoArguments:
      Log3760(in.opnum());
      return ZnMsrpc::nca_s_op_rng_error;
    default:
      return ZnMsrpc::nca_s_op_rng_error;
  }
}

void ZnRPCLsarpcPipe::QueryInfoPolicy(const LsarpcRequest& in, ZnPacket& out) {
  LSQueryInfo reply;
  if (in.info_level() != 3 && in.info_level() != 5) {
    // No information for this level: a null pointer and the status.
    reply.info_ptr(0);
    reply.status(STATUS_INVALID_INFO_CLASS);
    Hand(reply, out);
    return;
  }
  ZnUniString server, domain;
  ZnDomainInfo::Names(Host(), server, domain);
  Unistr2 name;
  PutInString(domain, name);
  DomainInfo info;
  info.align_pad(0xB0A1);
  info.name_length(static_cast<uint16_t>(2 * domain.Length()));
  info.name_size(static_cast<uint16_t>(2 * domain.Length() + 2));
  info.name_ptr(kReferent);
  info.sid_ptr(kReferent);
  info.domain_name(name);
  const Domsid2 sid = ZnDomainInfo::DomainSID();
  info.sid_max_count(sid.subauth_count());
  info.domain_sid(sid);
  reply.info_ptr(kReferent);
  reply.info_level(in.info_level());
  reply.dom_info(info);
  reply.status(0);
  Hand(reply, out);
}
