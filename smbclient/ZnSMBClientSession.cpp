// Bringing a client up: connect, negotiate, log on, connect to IPC$ and to
// further shares; and the two halves of passthrough authentication.

#include "smbclient/ZnSMBCRAP.h"
#include "smbclient/ZnSMBClient.h"
#include "smbclient/ZnSMBClientUtils.h"

namespace {

// The one nonzero status of the user lookup that leaves the user a guest in PassthruSetupCB; other
// nonzero statuses make a plain user.
constexpr uint16_t kRAPUserNotFound = 2221;
constexpr uint16_t kRAPReceiveBuffer = 4096;
// Used both for the request and for reading its answer. The two must agree with each other and
// with the kUserInfo11 descriptor, or the reply would be parsed with the wrong layout.
constexpr uint16_t kUserInfoLevel = 11;

// Overwrites a secret's characters before the string lets it go.
void Wipe(ZnUniString& secret) {
  for (uint32_t i = 0; i < secret.Length(); ++i) secret.Set(i, 0);
  secret = ZnUniString();
}

ZnSMBCPacket Block(const ZnByteBuffer& bytes) {
  ZnSMBCPacket packet;
  packet.data = bytes;
  return packet;
}

}  // namespace

// Makes only the client's own record of the tree, and only once. The tid is filled in later, when
// the tree connect reply has been read.
void ZnSMBClient::EnsureIPCTree(const ZnMachine& server) {
  if (ipcTree_) return;
  ipcTree_ = std::make_unique<ZnSMBCTreeObject>(server, ZnUniString("IPC$"));
  ipcTree_->service = kZnSMBCServiceIPC;
}

// Needs EnsureIPCTree to have run. The password is empty; for a server FS1 the name sent is
// \\FS1\IPC$. The reply is read by the CB method of the operation under way.
ZnSMBClient::Result ZnSMBClient::SendIPCTreeConnect() {
  if (!ipcTree_) return Reason(V::ErrInternal);
  ZnUniString unc;
  ZnSMBClientUtils::EncodeUNC(ipcTree_->server.TrimmedName(), ipcTree_->sharename, ZnUniString(), unc);
  const ZnUniString service = ZnSMBCTreeObject::ServiceString(ipcTree_->service);
  // The core dialect has no TREE_CONNECT_ANDX.
  if (dialect_ == V::DialectCORE) return SendTreeConnect(unc, ZnUniString(), service);
  return SendTreeConnectX(unc, ZnUniString(), service, false, nullptr);
}

namespace {

// Steps 1 to 3 of opening a connection: bind the calling name, connect.
ZnSMBClient::Result StartConnection(ZnSMBClient& client, const ZnMachine& server, const ZnUniString& calling) {
  using V = ZnSMBClientValues;
  // Only an idle session may be opened. A second open is refused here, before the existing
  // connection is touched.
  if (client.State() != ZnNBTSession::NBTIdle) return client.Reason(V::ErrConnected);
  ZnMachine me(calling, ZnMachine::kWorkstation);
  ZnInetAddr any;
  me.Name(any);
  if (client.Bind(me) != 1) return client.Reason(V::ErrBind);
  if (client.Connect(server) != 1) {
    // Bind has already succeeded by now, so the session is closed before the failure is reported.
    client.Close();
    return client.Reason(V::ErrConnect);
  }
  return ZnSMBClient::kDone;
}

}  // namespace

// Connects, then keeps the name and password in storage_, because the logon cannot be sent until
// the negotiate reply has been read in OpenSessionCB.
ZnSMBClient::Result ZnSMBClient::OpenSession(const ZnMachine& server, const ZnUniString& calling,
                                             const ZnUniString& user, const ZnUniString& password, Callback* cb) {
  if (StartConnection(*this, server, calling) != kDone) return kFailed;
  storage_.username = user;
  storage_.password = password;
  EnsureIPCTree(server);
  // Marks that no reply is awaited yet. Without it a command left from an earlier operation would
  // send OpenSessionCB into the wrong case.
  header_.command(V::CmdNone);
  return StartOperation(V::StateOpenSession, cb);
}

// Tries another logon on the connection that is already up. The setup request goes out here, so
// OpenSessionCB joins in at CmdSessionSetupX and nothing is negotiated again.
ZnSMBClient::Result ZnSMBClient::OpenSessionRetry(const ZnUniString& user, const ZnUniString& password, Callback* cb) {
  if (CheckReady() != kDone) return kFailed;
  if (SendSessionSetup(user, password, nullptr, nullptr) != kDone) return kFailed;
  return StartOperation(V::StateOpenSession, cb);
}

// Does one step per call: reads the reply named by the header's command, sends the next request
// and returns kPending. The order is negotiate, session setup, tree connect to IPC$, then kDone.
ZnSMBClient::Result ZnSMBClient::OpenSessionCB() {
  switch (header_.command()) {
    case V::CmdNone: return SendNegotiate() == kDone ? kPending : kFailed;
    case V::CmdNegotiate: {
      if (RecvNegotiate() != kDone) return kFailed;
      const Result sent = SendSessionSetup(storage_.username, storage_.password, nullptr, nullptr);
      // The result is held in a variable so that the password is wiped whether or not the send
      // succeeded.
      Wipe(storage_.password);
      return sent == kDone ? kPending : kFailed;
    }
    case V::CmdSessionSetupX:
      if (RecvSessionSetup() != kDone) return kFailed;
      return SendIPCTreeConnect() == kDone ? kPending : kFailed;
    case V::CmdTreeConnect:
    case V::CmdTreeConnectX: {
      uint16_t tid = 0;
      ZnUniString service;
      const Result read =
          header_.command() == V::CmdTreeConnect ? RecvTreeConnect(tid) : RecvTreeConnectX(tid, service);
      if (read != kDone) return kFailed;
      ipcTree_->tid = tid;
      ipcTreeConnected_ = true;
      return kDone;
    }
    default: return Reason(V::ErrInternal);
  }
}

// Takes no user or password: the operation ends once the negotiate reply is read, so that the
// caller can fetch the challenge and have responses computed for PassthruSetup.
ZnSMBClient::Result ZnSMBClient::PassthruConnect(const ZnMachine& server, const ZnUniString& calling, Callback* cb) {
  if (StartConnection(*this, server, calling) != kDone) return kFailed;
  EnsureIPCTree(server);
  header_.command(V::CmdNone);
  return StartOperation(V::StatePassthruConnect, cb);
}

ZnSMBClient::Result ZnSMBClient::PassthruConnectCB() {
  switch (header_.command()) {
    case V::CmdNone: return SendNegotiate() == kDone ? kPending : kFailed;
    case V::CmdNegotiate: return RecvNegotiate();
    default: return Reason(V::ErrInternal);
  }
}

ZnSMBClient::Result ZnSMBClient::PassthruSetup(ZnSMBCUserObject& user, const ZnByteBuffer& lmResponse,
                                               const ZnByteBuffer& ntResponse, Callback* cb) {
  if (CheckReady() != kDone) return kFailed;
  const ZnByteBuffer lm = lmResponse;
  const ZnByteBuffer nt = ntResponse;
  if (SendSessionSetup(user.name, ZnUniString(), &lm, &nt) != kDone) return kFailed;
  // Only the address is kept. The user object must outlive the operation, as PassthruSetupCB
  // writes the privilege into it.
  storage_.user = &user;
  return StartOperation(V::StatePassthruSetup, cb);
}

// Logs on, connects to IPC$ and then asks the server for the user's privilege. Once the logon has
// succeeded, a failed lookup lowers the privilege instead of failing the operation.
ZnSMBClient::Result ZnSMBClient::PassthruSetupCB() {
  ZnSMBCUserObject& user = *storage_.user;
  switch (header_.command()) {
    case V::CmdSessionSetupX:
      if (RecvSessionSetup() != kDone) return kFailed;
      // A guest logon settles the privilege, so IPC$ is not connected and no lookup is sent.
      if (guest_) {
        user.privilege = V::PrivGuest;
        return kDone;
      }
      return SendIPCTreeConnect() == kDone ? kPending : kFailed;
    case V::CmdTreeConnectX: {
      uint16_t tid = 0;
      ZnUniString service;
      if (RecvTreeConnectX(tid, service) != kDone) return kFailed;
      ipcTree_->tid = tid;
      ipcTreeConnected_ = true;
      storage_.domain = configuredDomain_;
      storage_.oemdomain = negotiateDomain_;
      // The transaction below is addressed by the tid in the header, so it must be that of IPC$.
      header_.tid(tid);

      ZnSMBCLanman_ReqParams params;
      params.command(V::IPCNetUserGetInfo);
      params.reqparams_enc(ZnRAPDesc::kNamedInfo);
      params.respdata_enc(ZnRAPDesc::kUserInfo11);
      params.username(ZnSMBCUniString<true, true>(user.name, encoding8Bit_));
      params.infolevel(kUserInfoLevel);
      params.bufsize(kRAPReceiveBuffer);
      // Packing has to come before Where and HowBig, which hand out the packed bytes.
      params.Pack();
      ZnSMBCPacket paramBlock = Block(ZnByteBuffer(params.Where(), params.HowBig()));
      ZnSMBCPacket noData;
      ZnSMBCPacket noSetup;
      // RecvTrans appends to these buffers piece by piece, so anything left from an earlier
      // transaction would end up in front of this answer.
      EmptyTransBuffers();
      return SendTrans(ZnUniString("\\PIPE\\LANMAN"), noSetup, paramBlock, noData, false) == kDone ? kPending : kFailed;
    }
    case V::CmdTrans: {
      const Result read = RecvTrans(setupBuffer_, paramsBuffer_, dataBuffer_);
      // More pieces are to come. EndPiece has put the command back, so the next reply enters this
      // same case.
      if (read == kPending) return kPending;
      // Whatever goes wrong from here, the user is at least a guest.
      user.privilege = V::PrivGuest;
      if (read != kDone || setupBuffer_.Length() != 0) return kDone;
      ZnSMBCLanman_RespParams answer(Block(paramsBuffer_), V::IPCNetUserGetInfo);
      if (!answer.IsValid()) return kDone;
      ipcError_ = answer.status();
      if (answer.status() == kRAPUserNotFound) return kDone;
      if (answer.status() != 0) {
        user.privilege = V::PrivUser;
        return kDone;
      }
      ZnSMBCLanman_RespData info(Block(dataBuffer_), V::IPCNetUserGetInfo, kUserInfoLevel, 1);
      // Accepts 0, 1 and 2 as sent; a value of 3 or more, or an unreadable answer, leaves the
      // guest privilege set above.
      if (info.IsValid() && info.userinfo().priv() < 3) user.privilege = info.userinfo().priv();
      return kDone;
    }
    default: return Reason(V::ErrInternal);
  }
}

// The tree is kept by address until the reply arrives, so it must outlive the operation;
// TreeConnectCB fills in its tid.
ZnSMBClient::Result ZnSMBClient::TreeConnect(ZnSMBCTreeObject& tree, const ZnUniString& password, Callback* cb) {
  if (CheckReady() != kDone) return kFailed;
  ZnUniString unc;
  ZnSMBClientUtils::EncodeUNC(tree.server.TrimmedName(), tree.sharename, ZnUniString(), unc);
  const ZnUniString service = ZnSMBCTreeObject::ServiceString(tree.service);
  Result sent = kFailed;
  switch (dialect_) {
    case V::DialectCORE: sent = SendTreeConnect(unc, password, service); break;
    case V::DialectWfWg:
    case V::DialectNT: sent = SendTreeConnectX(unc, password, service, false, nullptr); break;
    default: return Reason(V::ErrInternal);
  }
  if (sent != kDone) return kFailed;
  storage_.tree = &tree;
  return StartOperation(V::StateTreeConnect, cb);
}

ZnSMBClient::Result ZnSMBClient::TreeConnectCB() {
  ZnSMBCTreeObject& tree = *storage_.tree;
  uint16_t tid = 0;
  switch (header_.command()) {
    case V::CmdTreeConnect:
      if (RecvTreeConnect(tid) != kDone) return kFailed;
      break;
    case V::CmdTreeConnectX: {
      ZnUniString service;
      if (RecvTreeConnectX(tid, service) != kDone) return kFailed;
      // The ANDX reply names the service, which replaces the one asked for. The core reply carries
      // only a tid, so there the caller's service stays.
      tree.service = ZnSMBCTreeObject::ServiceType(service);
      break;
    }
    default: return Reason(V::ErrInternal);
  }
  tree.tid = tid;
  AddTree(tree);
  return kDone;
}
