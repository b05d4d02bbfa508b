// The session's TREE CONNECT, TREE CONNECT ANDX, TREE DISCONNECT, ECHO and
// PROCESS EXIT handlers.

#include "config/ZnLogArgument.h"
#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "server/ZnConnectionProvider.h"
#include "server/ZnSession.h"
#include "server/ZnSessionReply.h"
#include "server/ZnShareProvider.h"
#include "server/ZnTreeConnect.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

namespace {

constexpr uint16_t kNoTid = 0xFFFF;

ZnByteBuffer Bytes(const ZnSMBDataBuffer& field) {
  return field.length != 0 ? ZnByteBuffer(field.data, field.length) : ZnByteBuffer();
}

// A reply without words or bytes.
void EmptyReply(ZnSMBRequest& request) {
  if (!ZnSessionReply(0).AppendTo(request)) request.SetError(ZnSMBErr::ERRSRV_ERRerror);
}

// The refusal of a tree connect over the session's bound.
unsigned int NoRoom(ZnSMBRequest& request, const ZnUniString& client, const ZnUniString& share) {
  Log1021(client, share, ZnLogSMBError(ZnSMBErr::ERRSRV_ERRnoresource));
  request.SetError(ZnSMBErr::ERRSRV_ERRnoresource);
  return 1;
}

}  // namespace

bool ZnSession::TreeRoom() const {
  // Each tree holds a descriptor of its share and a few kilobytes, and a
  // client needs a handful: the bound keeps one connection from taking the
  // engine's memory and descriptors.
  int bound = kDefaultMaxTrees;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/session/maxtrees"), bound, 1, 65535);
  return trees.Length() < static_cast<uint32_t>(bound);
}

unsigned int ZnSession::TreeDisconnect(const unsigned short& tid) {
  const TreeAssoc probe(tid, nullptr);
  TreeAssoc* entry = trees.Find(probe);
  if (entry == nullptr) return 1;
  Log1022(client->TrimmedName(), entry->Value()->ShareName());
  trees.Remove(entry);
  delete entry;
  return 1;
}

unsigned int ZnSession::smbtcon(ZnSMBRequest& request, const SMB_DataBuffer<4>& path, const SMB_DataBuffer<4>& password,
                                const SMB_DataBuffer<7>& service) {
  ZnUniString device = service.AsUniString(request);
  if (!TreeRoom()) return NoRoom(request, client->TrimmedName(), path.AsUniString(request));
  unsigned short tid = kNoTid;
  const unsigned int result = ZnTreeConnect::Connect(*this, ZnShareProviders::Process(), path.AsUniString(request),
                                                     password.AsUniString(request).AsEncoding(kLatin1, 0), device, tid);
  if (result == ZnSMBErr::Pending) return 2;
  if (result != 0) {
    request.SetError(result);
    return 1;
  }
  ZnTreeConnect::TconReply(request, tid);
  // The core dialect has no session setup: its tree connect is the logon.
  loggedOn = true;
  return 1;
}

unsigned int ZnSession::smbtconx(ZnSMBRequest& request, SMB_ADDITIONAL flags, const SMB_DataBuffer<6>& password,
                                 const SMB_DataBuffer<0>& path, const SMB_DataBuffer<8>& service) {
  ZnUniString text = service.AsUniString(request);
  if ((flags & 1) != 0) TreeDisconnect(request.Tid());
  if (!TreeRoom()) return NoRoom(request, client->TrimmedName(), path.AsUniString(request));
  unsigned short tid = kNoTid;
  const unsigned int result =
      ZnTreeConnect::Connect(*this, ZnShareProviders::Process(), path.AsUniString(request), Bytes(password), text, tid);
  if (result == ZnSMBErr::Pending) return 2;
  if (result != 0) {
    request.SetError(result);
    return 1;
  }
  ZnConnectionTree* tree = ConnectionTree(tid);
  if (tree == nullptr) {
    request.SetError(ZnSMBErr::ERRSRV_ERRsrverror);
    return 1;
  }
  ZnTreeConnect::TconxReply(request, *tree, text);
  loggedOn = true;
  return 1;
}

unsigned int ZnSession::smbtdis(ZnSMBRequest& request) {
  TreeDisconnect(request.Tid());
  EmptyReply(request);
  return 1;
}

unsigned int ZnSession::smbecho(ZnSMBRequest& request, SMB_UINT16 echoCount) {
  const bool known = request.Tid() == kNoTid || ConnectionTree(request.Tid()) != nullptr;
  ZnTreeConnect::Echo(request, echoCount, known);
  return 1;
}

unsigned int ZnSession::smbexit(ZnSMBRequest& request) {
  Exit(request.Pid());
  if (!request.HasReply()) EmptyReply(request);
  return 1;
}
