/*
 * Takes NFS calls from the RPC layer and turns them into heap-allocated commands for the step
 * machine. An NFS call passes the source check, the reply cache and the credential check in
 * HandleRpcMessage before the base class dispatches it to a Proc method, which builds the command
 * through Start. Replies leave through SendDatagram, which records them in the same cache that
 * HandleRpcMessage consults. Control requests share this entry but are decoded and authorised in
 * HandleOtherNfsMessage. A timer that rearms itself drives the clean-up of the sessions, and
 * signals end the event loop.
 */
#include "nfsgw/ZnSMBNFSServer.h"

#include <csignal>
#include <optional>

#include "foundation/ZnEndian.h"
#include "nfsgw/generated/logevents.h"
#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSControl.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "nfsgw/ZnSMBNFSProcedure.h"
#include "nfsgw/ZnSMBNFSSession.h"
#include "nfsgw/ZnSMBNFSStepMachine.h"
#include "system/ZnUnixProcess.h"
#include "system/ZnUnixUser.h"

namespace {

// Ports below this value count as privileged: 1023 passes the check in HandleRpcMessage, 1024 is
// refused.
constexpr uint32_t kReservedPorts = 1024;
constexpr uint32_t kRefusalLogSeconds = 60;
constexpr size_t kRefusalSources = 1024;

// The admitted addresses of the configuration texts; logs the texts that do
// not parse when asked.
void ParseAddresses(const ZnSMBNFSServerConfig& config, std::vector<ZnInetAddr>& out, bool& except, bool log) {
  // The entry "*" adds no address but inverts the meaning of the whole list: the addresses in it
  // become the refused ones. Its position among the entries does not matter.
  except = false;
  ZnDListIterator<ZnUniString> it(const_cast<ZnDList<ZnUniString>&>(config.addresses));
  while (it++) {
    const ZnUniString& text = *it.Current();
    if (text == ZnUniString("*")) {
      except = true;
      continue;
    }
    ZnInetAddr address;
    if (text == ZnUniString("_")) {
      address.AddressLoopback();
    } else if (!address.FromString(text, false)) {
      // A text that does not parse is skipped and the rest of the list still counts, so a list of
      // nothing but bad texts admits nobody unless "*" is in it.
      if (log) Log403(text);
      continue;
    }
    out.push_back(address);
  }
}

}  // namespace

// Static, and parsing the configuration for itself, because the constructor calls it for the base
// class before config_ and accepted_ exist. It parses without logging; the constructor's own pass
// reports the bad texts, so each is logged once.
ZnInetAddr ZnSMBNFSServer::BindAddress(const ZnSMBNFSServerConfig& config) {
  std::vector<ZnInetAddr> accepted;
  bool except = false;
  ParseAddresses(config, accepted, except, false);
  ZnInetAddr loopback;
  loopback.AddressLoopback();
  // Loopback alone admitted: nothing from other hosts need reach the socket.
  if (!except && accepted.size() == 1 && accepted.front().IsAddressEqual(loopback)) return loopback;
  return ZnInetAddr();
}

// The file system and the step machine get references into this object, so the file system is made
// from the member config_ rather than the parameter, and before the step machine that refers to
// it.
ZnSMBNFSServer::ZnSMBNFSServer(ZnUnixProcess* process, ZnEventLoopBase* loop, const ZnSMBNFSServerConfig& config)
    : ZnNFSServer(loop, config.port, BindAddress(config)), process_(process), loop_(loop), config_(config) {
  fileSystem_ = std::make_unique<ZnSMBNFSFileSystem>(this, config_);
  steps_ = std::make_unique<ZnSMBNFSStepMachine>(*this, *fileSystem_);
  ParseAddresses(config_, accepted_, exceptListed_, true);

  using SignalCallback = ZnCallbackWithData<ZnEvent::cbdispatch, ZnSMBNFSServer, unsigned int>;
  // The number bound to each callback is what SignalCB hands to ExitEventLoop: 0 for SIGHUP and
  // SIGTERM, 10 for SIGBUS, 11 for SIGSEGV. The callbacks are members because the process is given
  // bare pointers to them.
  signalCallbacks_[0] = std::make_unique<SignalCallback>(this, 0u, &ZnSMBNFSServer::SignalCB);
  signalCallbacks_[1] = std::make_unique<SignalCallback>(this, 10u, &ZnSMBNFSServer::SignalCB);
  signalCallbacks_[2] = std::make_unique<SignalCallback>(this, 11u, &ZnSMBNFSServer::SignalCB);
  if (process_ != nullptr) {
    process_->CatchSignal(SIGHUP, signalCallbacks_[0].get());
    process_->CatchSignal(SIGTERM, signalCallbacks_[0].get());
    process_->CatchSignal(SIGBUS, signalCallbacks_[1].get());
    process_->CatchSignal(SIGSEGV, signalCallbacks_[2].get());
  }
  timeoutCallback_ =
      std::make_unique<ZnSimpleCallback<ZnEvent::cbdispatch, ZnSMBNFSServer>>(this, &ZnSMBNFSServer::TimeoutCallback);
  if (loop_ != nullptr) {
    ZnTimeVal due;
    due.now();
    loop_->AddTimeoutEvent(due + ZnTimeVal(config_.cleanupdelay, 0), timeoutCallback_.get());
  }
}

// Defined here, where the file system and step machine are complete types; the header only
// declares them, and unique_ptr needs the full type to delete.
ZnSMBNFSServer::~ZnSMBNFSServer() = default;

// Logs a refused source at most once per kRefusalLogSeconds. With a last entry at second 100, a
// refusal at 160 is still silent and one at 161 is logged. A clock that has been set back, so that
// now lies before the last entry, also logs again instead of staying silent until the clock
// catches up.
void ZnSMBNFSServer::LogRefused(const ZnInetAddr& source) {
  ZnTimeVal now;
  now.now();
  const std::string key = [&] {
    const ZnByteBuffer b = source.AsString(false).AsEncoding(kLatin1, 0);
    return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
  }();
  auto last = refusedLogged_.find(key);
  if (last != refusedLogged_.end() && !(last->second + ZnTimeVal(kRefusalLogSeconds, 0) < now) &&
      !(now < last->second)) {
    return;
  }
  // Bounds the map by forgetting all sources at once; the price is that a source may be logged
  // again before its 60 seconds are over.
  if (refusedLogged_.size() >= kRefusalSources) refusedLogged_.clear();
  refusedLogged_[key] = now;
  ZnUniString list;
  for (size_t i = 0; i < accepted_.size(); ++i) {
    if (i != 0) list = list + ZnUniString(", ");
    list = list + accepted_[i].AsString(false);
  }
  Log102(source, ZnUniString(exceptListed_ ? "not" : "only"), list);
}

// An empty list therefore refuses everybody, or with "*" serves everybody. Only addresses are
// compared here; the port is judged in HandleRpcMessage.
bool ZnSMBNFSServer::CheckSource(const ZnInetAddr& source) {
  bool listed = false;
  for (const ZnInetAddr& address : accepted_) {
    if (source.IsAddressEqual(address)) {
      listed = true;
      break;
    }
  }
  const bool served = exceptListed_ ? !listed : listed;
  if (!served) LogRefused(source);
  return served;
}

// On false the caller has been answered already, so a procedure must return without replying
// again.
bool ZnSMBNFSServer::CheckInited(const ZnInetAddr& source, uint32_t xid) {
  if (fileSystem_->Initialised()) return true;
  SendAuthError(source, xid, ZnRPCEnum::AUTH_REJECTEDCRED);
  return false;
}

void ZnSMBNFSServer::HandleRpcMessage(ZnRPCMessageFromClient& message, ZnRPCAuthBlock& credentials,
                                      const ZnInetAddr& source) {
  ZnRPCCallBody& call = message.call_body();
  const uint32_t procedure = call.proc();
  // ROOT, WRITECACHE and MOUNT answer with empty results or not at all, and
  // hand out nothing: they need no admission.
  if (call.prog() != kNfsProgram || procedure == kNfsRoot || procedure == kNfsWritecache) {
    // These calls bypass the reply cache as well, so a repeat of one is simply run again.
    ZnNFSServer::HandleRpcMessage(message, credentials, source);
    return;
  }
  // Checked before the cache, so that a refused source takes up no entry there. It gets no reply
  // at all.
  if (!CheckSource(source)) return;
  ZnTimeVal now;
  now.now();
  std::vector<uint8_t> reply;
  // Check enters a new call as in progress, so from here on a retransmission is dropped until
  // SendDatagram stores a reply for this source and xid.
  switch (cache_.Check(source, message.xid(), procedure, now, reply)) {
    case ZnSMBNFSReplyCache::kInProgress: return;
    case ZnSMBNFSReplyCache::kReplay: SendDatagram(reply.data(), static_cast<uint32_t>(reply.size()), source); return;
    case ZnSMBNFSReplyCache::kNew: break;
  }
  // Callers act with stored passwords: only a privileged port speaking
  // AUTH_UNIX is believed about who it is.
  if (procedure != kNfsNull && (credentials.flavor() != ZnRPCEnum::AUTH_UNIX || source.GetPort() >= kReservedPorts)) {
    SendAuthError(source, message.xid(), ZnRPCEnum::AUTH_TOOWEAK);
    return;
  }
  ZnNFSServer::HandleRpcMessage(message, credentials, source);
}

// An RPC message begins with its xid in big-endian order, so the first four bytes name the call
// being answered. Data shorter than that is sent without being stored. A replay also passes
// through here, from the copy that Check made.
void ZnSMBNFSServer::SendDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& destination) {
  const std::optional<uint32_t> xid = ZnBEReader(data, length).At<uint32_t>(0);
  if (xid) cache_.Finish(destination, *xid, data, length);
  ZnNFSServer::SendDatagram(data, length, destination);
}

void ZnSMBNFSServer::ProcNull(Src source, Cred, uint32_t xid) { SendSuccess(source, xid, ZnPacket()); }

// The arguments are copied into the command, because it may wait for an SMB server long after the
// decoded call is gone. From HandleCommand on the command belongs to the step machine and must not
// be touched here.
template <typename Arguments>
void ZnSMBNFSServer::Start(Src source, Cred credentials, uint32_t xid, uint32_t procedure, const Arguments& args) {
  auto* command = new ZnSMBNFSCommand(source, credentials, xid);
  command->args.emplace<Arguments>(args);
  command->procedure = procedure;
  HandleCommand(command);
}

// Unlike most procedures this one does not call CheckInited: it may itself be the call that brings
// the file system up, from the handle the client presents. ProcStatfs does the same.
void ZnSMBNFSServer::ProcGetattr(Src source, Cred credentials, uint32_t xid, ZnNFSFileHandle& args) {
  if (!fileSystem_->Initialised()) fileSystem_->_init(args);
  Start(source, credentials, xid, kNfsGetattr, args);
}

void ZnSMBNFSServer::ProcStatfs(Src source, Cred credentials, uint32_t xid, ZnNFSFileHandle& args) {
  if (!fileSystem_->Initialised()) fileSystem_->_init(args);
  Start(source, credentials, xid, kNfsStatfs, args);
}

// This and the procedures below that need an existing root differ just in argument type and
// procedure number.
void ZnSMBNFSServer::ProcSetattr(Src source, Cred credentials, uint32_t xid, ZnNFSSattrargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsSetattr, args);
}

void ZnSMBNFSServer::ProcLookup(Src source, Cred credentials, uint32_t xid, ZnNFSDiropargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsLookup, args);
}

void ZnSMBNFSServer::ProcReadlink(Src source, Cred credentials, uint32_t xid, ZnNFSFileHandle& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsReadlink, args);
}

void ZnSMBNFSServer::ProcRead(Src source, Cred credentials, uint32_t xid, ZnNFSReadargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsRead, args);
}

void ZnSMBNFSServer::ProcWrite(Src source, Cred credentials, uint32_t xid, ZnNFSWriteargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsWrite, args);
}

void ZnSMBNFSServer::ProcCreate(Src source, Cred credentials, uint32_t xid, ZnNFSCreateargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsCreate, args);
}

void ZnSMBNFSServer::ProcRemove(Src source, Cred credentials, uint32_t xid, ZnNFSDiropargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsRemove, args);
}

void ZnSMBNFSServer::ProcRename(Src source, Cred credentials, uint32_t xid, ZnNFSRenameargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsRename, args);
}

void ZnSMBNFSServer::ProcLink(Src source, Cred credentials, uint32_t xid, ZnNFSLinkargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsLink, args);
}

void ZnSMBNFSServer::ProcSymlink(Src source, Cred credentials, uint32_t xid, ZnNFSSymlinkargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsSymlink, args);
}

// CREATE and MKDIR carry the same argument type, as do LOOKUP, REMOVE and RMDIR, so the procedure
// number stored in the command is what tells them apart.
void ZnSMBNFSServer::ProcMkdir(Src source, Cred credentials, uint32_t xid, ZnNFSCreateargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsMkdir, args);
}

void ZnSMBNFSServer::ProcRmdir(Src source, Cred credentials, uint32_t xid, ZnNFSDiropargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsRmdir, args);
}

void ZnSMBNFSServer::ProcReaddir(Src source, Cred credentials, uint32_t xid, ZnNFSReaddirargs& args) {
  if (!CheckInited(source, xid)) return;
  Start(source, credentials, xid, kNfsReaddir, args);
}

void ZnSMBNFSServer::SignalCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch, unsigned int data) {
  if (loop_ != nullptr) loop_->ExitEventLoop(static_cast<int>(data));
}

// Rearms itself after the sessions are cleaned, so the delay counts from the end of one pass to
// the start of the next. A removed event must not rearm, or the timer would outlive its removal.
void ZnSMBNFSServer::TimeoutCallback(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch value) {
  if (value == ZnEvent::Removed) return;
  // A session's clean-up may end the session: walk a copy.
  const std::vector<ZnSMBNFSSession*> sessions = fileSystem_->Sessions();
  for (ZnSMBNFSSession* session : sessions) session->CleanUp();
  ZnTimeVal due;
  due.now();
  if (loop_ != nullptr) loop_->AddTimeoutEvent(due + ZnTimeVal(config_.cleanupdelay, 0), timeoutCallback_.get());
}

void ZnSMBNFSServer::HandleCommand(ZnSMBNFSCommand* command) { steps_->Run(command); }

// Failures of a control request travel as a successful RPC reply whose response carries an error
// text, so the requester can show the reason.
void ZnSMBNFSServer::HandleOtherNfsMessage(Src source, Cred credentials, uint32_t xid, ZnPacket& args) {
  if (!CheckInited(source, xid)) return;
  auto* command = new ZnSMBNFSCommand(source, credentials, xid);
  command->procedure = kNfsControl;
  command->request = std::make_unique<ZnSMBNFSRequest>();
  command->response = std::make_unique<ZnSMBNFSResponse>();
  ZnSMBNFSRequest& request = *command->request;
  if (!request.Read(args.data.Data(), args.data.Length())) {
    // The request did not decode, so its own command field cannot be echoed; a fixed command fills
    // the response.
    command->response->command = ZnSMBNFSEnum::CCFlushSession;
    command->response->error = ZnUniString("Failed to decode request packet");
    SendResponse(command);
    return;
  }
  // Stored passwords act for the user: only root or the user's own account
  // may ask.
  const uint32_t uid = command->CallerUid();
  bool allowed = uid == 0;
  if (!allowed && credentials.flavor() == ZnRPCEnum::AUTH_UNIX) {
    ZnSMBNFSUserConfig config;
    // LoadUserConfig returns an error text, empty on success. If it fails, or the configuration
    // names no Unix account, the request stays refused. A caller with uid 501 may act for a user
    // whose account has id 501, not for one with 502.
    if (ZnSMBNFSConfig::LoadUserConfig(request.user, config).Length() == 0 && config.unixuser)
      allowed = config.unixuser->UserId() == uid;
  }
  if (!allowed) {
    command->response->command = request.command;
    command->response->error = ZnUniString("Not allowed to act for user ") + request.user;
    SendResponse(command);
    return;
  }
  HandleCommand(command);
}

// The reply is sent before the delete because source and xid live in the command. Callers must
// return at once, as the command is gone afterwards.
void ZnSMBNFSServer::SendResponse(ZnSMBNFSCommand* command) {
  ZnPacket packet;
  packet.data = command->response->Pack();
  SendSuccess(command->source, command->xid, packet);
  delete command;
}
