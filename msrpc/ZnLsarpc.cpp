/*
 * Answers policy calls on the lsarpc pipe. ProcessRequest hands the stub to Serve together with
 * the kOperations table, whose rows pair an operation number with a handler and a policy. A
 * handler fills a reply record and returns it through Hand. Nothing is remembered between calls,
 * so no handler checks that a policy was opened first.
 */
#include "msrpc/ZnLsarpc.h"

#include "config/generated/logevents.h"
#include "msrpc/ZnDomainInfo.h"

// The local static is built on first use, so the constructor can pass it to the base whatever the
// static initialisation order.
const MsrpcInterface& ZnRPCLsarpcPipe::Interface() {
  static const MsrpcInterface lsarpc("12345778-1234-abcd-ef00-0123456789ab", 0);
  return lsarpc;
}

ZnRPCLsarpcPipe::ZnRPCLsarpcPipe() : ZnRPCPipe(ZnUniString("lsarpc"), "\\PIPE\\lsass", Interface()) {}

using LsarpcRow = ZnRPCOperation<ZnRPCLsarpcPipe, LsarpcRequest>;
// Rows without a handler carry kLogAndRefuse; answering one takes both a handler and kAnswer.
const LsarpcRow ZnRPCLsarpcPipe::kRows[] = {
    {LsarpcRequest::kClose, "Close", &ZnRPCLsarpcPipe::Close, ZnRPCPolicy::kAnswer},
    {LsarpcRequest::kQueryInfoPolicy, "QueryInfoPolicy", &ZnRPCLsarpcPipe::QueryInfoPolicy, ZnRPCPolicy::kAnswer},
    {LsarpcRequest::kEnumTrustedDomains, "EnumTrustedDomains", &ZnRPCLsarpcPipe::EnumTrustedDomains,
     ZnRPCPolicy::kAnswer},
    {LsarpcRequest::kLookupSids, "LookupSids", nullptr, ZnRPCPolicy::kLogAndRefuse},
    {LsarpcRequest::kOpenPolicy2, "OpenPolicy2", &ZnRPCLsarpcPipe::OpenPolicy2, ZnRPCPolicy::kAnswer},
    {LsarpcRequest::kLookupNames, "LookupNames", nullptr, ZnRPCPolicy::kLogAndRefuse},
    {LsarpcRequest::kUnansweredNoArguments, "unanswered", nullptr, ZnRPCPolicy::kLogAndRefuse},
};

// Only the operations of the table are logged.
const ZnRPCOperations<ZnRPCLsarpcPipe, LsarpcRequest> ZnRPCLsarpcPipe::kOperations = {
    &Decode<LsarpcRequest>, kRows, ZnRPCPolicy::kRefuse,
    [](const LsarpcRequest&, unsigned int opnum) { Log3760(opnum); }};

unsigned int ZnRPCLsarpcPipe::ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) {
  return Serve(*this, kOperations, request, stubIn, stubOut);
}

// Handles are not tracked: every open on a session gets the same one.
unsigned int ZnRPCLsarpcPipe::OpenPolicy2(ZnSMBRequest&, const LsarpcRequest&, ZnPacket& out) {
  LSOpenPolicy reply;
  ZnDomainHost* host = ZnDomainInfo::Of(Host());
  // Without a domain host the handle stays unset, and its fixed 20-byte field goes out as zeros.
  if (host != nullptr) reply.policyhandle(host->DomainPolicyHandle());
  reply.status(0);
  return Hand(reply, out);
}

unsigned int ZnRPCLsarpcPipe::EnumTrustedDomains(ZnSMBRequest&, const LsarpcRequest&, ZnPacket& out) {
  LSEnumTrustedDomains reply;
  reply.status(STATUS_NO_MORE_ENTRIES);
  return Hand(reply, out);
}

unsigned int ZnRPCLsarpcPipe::Close(ZnSMBRequest&, const LsarpcRequest&, ZnPacket& out) {
  LSClose reply;
  reply.status(0);
  return Hand(reply, out);
}

unsigned int ZnRPCLsarpcPipe::QueryInfoPolicy(ZnSMBRequest&, const LsarpcRequest& in, ZnPacket& out) {
  LSQueryInfo reply;
  // LSQueryInfo::HoldsDomain tests the same two levels, so a new level must be added in both
  // places.
  if (in.info_level() != 3 && in.info_level() != 5) {
    // No information for this level: a null pointer and the status.
    reply.info_ptr(0);
    reply.status(STATUS_INVALID_INFO_CLASS);
    return Hand(reply, out);
  }
  ZnUniString server, domain;
  ZnDomainInfo::Names(Host(), server, domain);
  Unistr2 name;
  PutInString(domain, name);
  DomainInfo info;
  // These two bytes follow the 16-bit level and bring the name counts to offset 8 of the reply.
  info.align_pad(0xB0A1);
  // Both counts are in bytes, and only the second includes the terminator: a nine-character name
  // gives 18 and 20.
  info.name_length(static_cast<uint16_t>(2 * domain.Length()));
  info.name_size(static_cast<uint16_t>(2 * domain.Length() + 2));
  info.name_ptr(kReferent);
  info.sid_ptr(kReferent);
  info.domain_name(name);
  const Domsid2 sid = ZnDomainInfo::DomainSID();
  // The conformance count must match the SID that follows: S-1-5-21-a-b-c has four subauthorities.
  info.sid_max_count(sid.subauth_count());
  info.domain_sid(sid);
  reply.info_ptr(kReferent);
  // The layout writes dom_info only if info_ptr is non-zero and this level is 3 or 5.
  reply.info_level(in.info_level());
  reply.dom_info(info);
  reply.status(0);
  return Hand(reply, out);
}
