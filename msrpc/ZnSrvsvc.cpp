#include "msrpc/ZnSrvsvc.h"

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnDList.h"
#include "ipc/ZnIPCHost.h"
#include "netbios/ZnNameConfig.h"
#include "system/ZnMachine.h"
#include "system/ZnSysInfo.h"

namespace {

// The server's own NetBIOS name: the configured name the client called, or
// else the first configured name ("*" is the host's name).
ZnUniString OwnName(const ZnIPCHost* host) {
  const ZnMachine* called = host != nullptr ? host->CalledMachine() : nullptr;
  ZnUniString name, workgroup, comment;
  if (called != nullptr && ZnNameConfig::NameInfo(*called, name, workgroup, comment) == 1) {
    return ZnMachine(name, ZnMachine::kServer).TrimmedName();
  }
  ZnDList<ZnUniString> entries(4);
  name = ZnUniString();
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/names"), entries, 0, 999) && !entries.Empty()) {
    ZnDList<ZnUniString> fields(8);
    Split(*Member(0, entries), fields, ':');
    if (!fields.Empty()) name = *Member(0, fields);
  }
  if (name.Length() == 0 || name.CharAt(0) == '*') name = ZnSysInfoHostName();
  return ZnMachine(name, ZnMachine::kServer).TrimmedName();
}

}  // namespace

const MsrpcInterface& ZnRPCSrvsvcPipe::Interface() {
  static const MsrpcInterface srvsvc("4b324fc8-1670-01d3-1278-5a47bf6ee188", 3);
  return srvsvc;
}

ZnRPCSrvsvcPipe::ZnRPCSrvsvcPipe() : ZnRPCPipe(ZnUniString("srvsvc"), "\\PIPE\\ntsvcs", Interface()) {}

const ZnRPCOperation<ZnRPCSrvsvcPipe, SrvsvcRequest> ZnRPCSrvsvcPipe::kRows[] = {
    {SrvsvcRequest::kNetrShareEnum, "NetrShareEnum", &ZnRPCSrvsvcPipe::ShareEnum, ZnRPCPolicy::kAnswer},
    {SrvsvcRequest::kNetrShareGetInfo, "NetrShareGetInfo", &ZnRPCSrvsvcPipe::ShareGetInfo, ZnRPCPolicy::kAnswer},
    {SrvsvcRequest::kNetrServerGetInfo, "NetrServerGetInfo", &ZnRPCSrvsvcPipe::ServerGetInfo, ZnRPCPolicy::kAnswer},
};

const ZnRPCOperations<ZnRPCSrvsvcPipe, SrvsvcRequest> ZnRPCSrvsvcPipe::kOperations = {
    &Decode<SrvsvcRequest>, kRows, ZnRPCPolicy::kLogAndRefuse,
    [](const SrvsvcRequest& in, unsigned int opnum) { Log3750(in.servername().string(), opnum); }};

unsigned int ZnRPCSrvsvcPipe::ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) {
  return Serve(*this, kOperations, request, stubIn, stubOut);
}

unsigned int ZnRPCSrvsvcPipe::ShareEnum(ZnSMBRequest& request, const SrvsvcRequest& in, ZnPacket& out) {
  if (in.enum_level != 1) {
    SSNetrShareEnumInvalid reply;
    reply.level = in.enum_level;
    reply.switch_value = in.switch_value;
    return Hand(reply, out);
  }
  ZnDList<ZnIPCHost::Share> shares(16);
  if (Host() != nullptr) Host()->PipeShareList(request, shares);
  SSNetrShareEnum1 reply;
  reply.info_level = in.enum_level;
  reply.switch_value = in.switch_value;
  reply.ctr_ptr = reply.buffer_ptr = kContainerReferent;
  reply.entries_read = reply.max_count = reply.total_entries = shares.Length();
  std::vector<SSNetrShareEnumEntry1> entries;
  std::vector<NTUnistr2> strings;
  entries.reserve(shares.Length());
  strings.reserve(2 * shares.Length());
  uint32_t referent = kReferentBase;
  ZnDListIterator<ZnIPCHost::Share> share(shares);
  while (share++) {
    SSNetrShareEnumEntry1 entry;
    entry.netname_ptr = referent;
    NTUnistr2 name;
    PutInString(share.Current()->name, name);
    referent += name.HowBig();
    strings.push_back(name);
    entry.type = share.Current()->type;
    entry.remark_ptr = referent;
    NTUnistr2 remark;
    PutInString(share.Current()->comment, remark);
    referent += remark.HowBig();
    strings.push_back(remark);
    entries.push_back(entry);
  }
  reply.entries(entries);
  reply.strings(strings);
  return Hand(reply, out);
}

unsigned int ZnRPCSrvsvcPipe::ShareGetInfo(ZnSMBRequest& request, const SrvsvcRequest& in, ZnPacket& out) {
  if (in.share_info_level != 2) return InvalidLevel(in.share_info_level, out);
  ZnDList<ZnIPCHost::Share> shares(16);
  if (Host() != nullptr) Host()->PipeShareList(request, shares);
  const ZnIPCHost::Share* found = nullptr;
  ZnDListIterator<ZnIPCHost::Share> share(shares);
  while (found == nullptr && share++) {
    if (share.Current()->name.MatchCaseless(in.sharename().string())) found = share.Current();
  }
  if (found == nullptr) return InvalidLevel(in.share_info_level, out, WERR_NET_NAME_NOT_FOUND);
  SSNetrShareGetInfo reply;
  reply.info_level = in.share_info_level;
  reply.info_ptr = kContainerReferent;
  NTUnistr2 netname, remark, path;
  PutInString(found->name, netname);
  PutInString(found->comment, remark);
  PutInString(found->path, path);
  SSNetrShareEnumEntry2 entry;
  entry.netname_ptr = kReferentBase;
  entry.type = found->type;
  entry.remark_ptr = entry.netname_ptr + netname.HowBig();
  entry.permissions = (found->readable ? 1 : 0) + (found->writable ? 6 : 0);
  entry.max_uses = 0xFFFFFFFF;
  entry.current_uses = 1;
  entry.path_ptr = entry.remark_ptr + remark.HowBig();
  entry.passwd_ptr = 0;
  reply.entry(entry);
  reply.netname(netname);
  reply.remark(remark);
  reply.path(path);
  return Hand(reply, out);
}

unsigned int ZnRPCSrvsvcPipe::ServerGetInfo(ZnSMBRequest&, const SrvsvcRequest& in, ZnPacket& out) {
  if (in.server_info_level != 101) return InvalidLevel(in.server_info_level, out);
  SSNetrServerGetInfo reply;
  reply.info_level = in.server_info_level;
  reply.info_ptr = kContainerReferent;
  reply.platform_id = 500;
  reply.ver_major = 3;
  reply.ver_minor = 51;
  reply.server_type = 0x0008110B;
  ZnUniString name = in.servername().string();
  if (name.SearchFrom(0, ZnUniString("\\\\")) != 0xFFFFFFFF) name = name.SubString(2, name.Length() - 2);
  // A client that names no server (a null pointer, as impacket sends) still
  // learns whom it asked.
  if (name.Length() == 0) name = OwnName(Host());
  NTUnistr2 servername, comment;
  PutInString(name.Uppered(), servername);
  PutInString(ZnUniString("Server Comment"), comment);
  reply.servername_ptr = kReferentBase;
  reply.servercomment_ptr = kReferentBase + servername.HowBig();
  reply.servername(servername);
  reply.servercomment(comment);
  return Hand(reply, out);
}
