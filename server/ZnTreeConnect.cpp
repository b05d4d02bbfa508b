/*
 * Connects a client to a share and writes the replies for tree connect and echo. Connect settles
 * who the user is, takes on that identity and offers the share to the disk, printer and IPC
 * providers in turn, until one answers something other than ERRinvnetname. The outcome is a TID, a
 * Pending result for a request that will be run again, or an error. TconReply and TconxReply also
 * put the new TID into the reply's SMB header.
 */
#include "server/ZnTreeConnect.h"

#include <cstring>
#include <memory>

#include "config/ZnLogArgument.h"
#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnEndian.h"
#include "server/ZnShareList.h"
#include "server/ZnShareSession.h"
#include "shares/ZnUnixConnectionTree.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnScopedIdentity.h"
#include "system/ZnUnixUser.h"

namespace {

// Hands the error back so that a caller can log, invalidate the TID and return in one statement.
unsigned int Refused(ZnShareSession& session, const ZnUniString& share, unsigned int error, unsigned short& tid) {
  tid = 0xFFFF;
  Log1021(session.TreeServices().ClientName(), share, ZnLogSMBError(error));
  return error;
}

// The TID sits at offset 24 of the SMB header, which is reached by stepping back HowBig() bytes
// from the reply cursor. Without a reply there is nothing to patch.
void PutHeaderTid(ZnSMBRequest& request, unsigned short tid) {
  if (!request.HasReply()) return;
  unsigned char* header = request.ReplyCursor() - request.HowBig();
  ZnStore(header + 24, uint16_t{tid});
}

}  // namespace

unsigned int ZnTreeConnect::Connect(ZnShareSession& session, const ZnShareProviders& providers,
                                    const ZnUniString& share, const ZnByteBuffer& password, ZnUniString& service,
                                    unsigned short& tid) {
  unsigned int serial = 0;
  // A failure here is only logged; the connect goes on.
  if (ZnSMBConfig::Serial(serial) == 0) Log0110(ZnSMBConfig::lasterror);

  // Rights come from the request's own user, never from another of the
  // session's users.
  // The core dialect has no session setup: its connects come with no user
  // and get what a guest without rights gets.
  ZnDiskShareHost::UserFacts facts;
  if (!session.ConnectingUser(facts) && session.TreeServices().Dialect() != SMB_DialectPCNET10)
    return Refused(session, share, ZnSMBErr::ERRSRV_ERRbaduid, tid);

  // Every user, a guest too, is acted as before any provider runs: a guest
  // (or no user) as the guest account.
  ZnUnixUser user(facts.authenticated ? facts.account : ZnUnixConnectionTree::GuestAccount(), facts.authenticated);
  if (the_current_process == nullptr) return Refused(session, share, ZnSMBErr::ERRDOS_ERRbadfunc, tid);
  if (!user.IsValid()) {
    Log3100(user, ZnUnixError(ZnUniString("getpwnam"), user.Name()));
    return Refused(session, share, ZnSMBErr::ERRDOS_ERRbadfunc, tid);
  }
  user.PopulateGroups();
  // Stays in scope until Connect returns, so the providers, and the effective ids they read for a
  // script, see this user. The groups are loaded before it.
  ZnScopedIdentity identity(*the_current_process, user);
  if (!identity.IsHeld()) {
    Log3100(user, the_current_process->Error());
    return Refused(session, share, ZnSMBErr::ERRDOS_ERRbadfunc, tid);
  }

  ZnConnectionTree* tree = nullptr;
  // Also the answer when no provider is set, which then ends as a refusal.
  unsigned int result = ZnShareErr::ERRSRV_ERRinvnetname;
  ZnConnectionProvider* const order[] = {providers.disk, providers.printer, providers.ipc};
  for (ZnConnectionProvider* provider : order) {
    if (provider == nullptr) continue;
    result = provider->Connect(session, share, password, service, tree);
    // Only this code means that the share may belong to another provider. A denial such as
    // ERRaccess from the disk provider ends the search, so the printer and IPC providers are not
    // asked.
    if (result != ZnShareErr::ERRSRV_ERRinvnetname) break;
  }

  // Neither logged nor given a TID: the rerun of the request settles both.
  if (result == ZnSMBErr::Pending) return result;
  if (result != 0) return Refused(session, share, result, tid);
  if (tree == nullptr) {
    tid = 0xFFFF;
    return ZnSMBErr::ERRSRV_ERRsrverror;
  }
  tid = tree->Tid();
  // A tree that moved with its session was connected once, and said so.
  if (session.RestoringTid() < 0) Log1020(session.TreeServices().ClientName(), share);
  return 0;
}

void ZnTreeConnect::TconReply(ZnSMBRequest& request, unsigned short tid) {
  int maxTransmit = 4096;
  // The upper bound is the most that the 16-bit reply word can carry.
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/session/maxtransmit"), maxTransmit, 1024, 65535)) {
    Log0130(ZnSMBConfig::lasterror);
  }
  ZnReplyBlock reply(request, 2, 0);
  if (!reply.Ok()) return;
  reply.Word(0, static_cast<uint16_t>(maxTransmit));
  reply.Word(1, tid);
  reply.Finish(0);
  PutHeaderTid(request, tid);
}

void ZnTreeConnect::TconxReply(ZnSMBRequest& request, ZnConnectionTree& tree, const ZnUniString& service) {
  const ZnByteBuffer serviceBytes = service.AsEncoding(kLatin1, 0);
  const unsigned int encoding = request.EncPacket();
  const ZnByteBuffer fsBytes = tree.GetVolumeFSType().AsEncoding(encoding, 0);
  const uint32_t terminator = encoding == kUTF16LE ? 2 : 1;
  // The service is one byte per character with a one-byte end, while the file system type follows
  // the packet's encoding. "A:" with "FAT" in UTF-16 takes 2 + 1 + 6 + 2 = 11 bytes. The sum is 64
  // bits wide so that it cannot wrap before the check against 0xFFFF.
  const uint64_t room = uint64_t{serviceBytes.Length()} + 1 + fsBytes.Length() + terminator;
  if (room > 0xFFFF) {
    request.SetError(ZnSMBErr::ERRSRV_ERRerror);
    return;
  }
  ZnReplyBlock reply(request, 3, static_cast<uint32_t>(room));
  if (!reply.Ok()) return;
  reply.Word(2, 1);
  unsigned char* bytes = reply.Bytes();
  uint32_t at = 0;
  if (serviceBytes.Length() != 0) std::memcpy(bytes, serviceBytes.Data(), serviceBytes.Length());
  at += serviceBytes.Length();
  bytes[at++] = 0;
  if (fsBytes.Length() != 0) std::memcpy(bytes + at, fsBytes.Data(), fsBytes.Length());
  at += fsBytes.Length();
  for (uint32_t i = 0; i < terminator; ++i) bytes[at++] = 0;
  PutHeaderTid(request, tree.Tid());
  reply.FinishAndX(at);
}

void ZnTreeConnect::Echo(ZnSMBRequest& request, uint16_t count, bool treeKnown) {
  // A count of 17 gets a single error response and no echoes.
  if (count > kMaxEchoes) {
    request.SetError(ZnSMBErr::ERRSRV_ERRerror);
    request.SendResponse();
    return;
  }
  // Clients match replies by sequence numbers 1..count and compare the data
  // bytes with what they sent, so the data goes back bare.
  const uint32_t length = request.ByteCount();
  // A count of 0 sends nothing. With an unknown TID each reply still carries its number and the
  // data, and ERRinvid is set after Finish.
  for (uint16_t i = 0; i < count; ++i) {
    ZnReplyBlock reply(request, 1, length);
    if (reply.Ok()) {
      reply.Word(0, static_cast<uint16_t>(i + 1));
      if (length != 0) std::memcpy(reply.Bytes(), request.Bytes(), length);
      reply.Finish(length);
      if (!treeKnown) request.SetError(ZnSMBErr::ERRSRV_ERRinvid);
    }
    request.SendResponse();
  }
}
