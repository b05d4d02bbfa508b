// One SMB client connection per gateway user and server, running the queued
// commands one at a time: address, connection, share connection, then the
// command's own exchange, and the file system's completion.
#include "nfsgw/ZnSMBNFSSession.h"

#include <algorithm>

#include "config/generated/smberrors.h"
#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCheckSum.h"
#include "foundation/ZnDList.h"
#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/generated/logevents.h"
#include "system/ZnDNSCache.h"
#include "system/ZnEventLoop.h"
#include "system/ZnSysInfo.h"

namespace {

constexpr uint32_t kDefaultPort = 139;

ZnUniString U(const char* text) { return ZnUniString(text); }

bool HasDot(const ZnUniString& name) {
  for (uint32_t i = 0; i < name.Length(); ++i)
    if (name.CharAt(i) == '.') return true;
  return false;
}

bool Lookup(const ZnUniString& name, ZnInetAddr& address) {
  ZnDList<ZnInetAddr> list(4);
  if (ZnDNS::GetAddressList(name, list, false) != ZnDNSCache::kFound || list.Length() == 0) return false;
  ZnDListIterator<ZnInetAddr> it(list);
  if (!it++) return false;
  address = *it.Current();
  return true;
}

}  // namespace

ZnSMBNFSSession::ZnSMBNFSSession(ZnSMBNFSNode* machine, ZnSMBNFSFileSystem* fileSystem,
                                 const ZnSMBNFSMachineConfig& machineConfig)
    : ZnSMBClient(fileSystem->Loop()),
      config(machineConfig),
      machine_(machine),
      fileSystem_(fileSystem),
      loop_(fileSystem->Loop()),
      resultCallback_(this, &ZnSMBNFSSession::Callback),
      startCallback_(this, &ZnSMBNFSSession::StartNext) {
  fileSystem_->Sessions().push_back(this);
  if (config.smbtimeout != 0) TimeoutDelay(config.smbtimeout);
  NativeDomain(config.domain);
  Encoding8Bit(config.encoding);
  lastActivity_.now();
}

ZnSMBNFSSession::~ZnSMBNFSSession() {
  if (startQueued_ && loop_ != nullptr) loop_->RemoveTimeoutEvent(startDue_, &startCallback_);
  // Nothing may wait on a session that is gone: it would never be answered.
  while (!commands_.empty()) {
    ZnSMBNFSCommand* command = commands_.front();
    commands_.pop_front();
    command->session = nullptr;
    command->sessionStatus = ZnSMBNFSEnum::SSTError;
    Complete(command);
  }
  auto& sessions = fileSystem_->Sessions();
  sessions.erase(std::remove(sessions.begin(), sessions.end(), this), sessions.end());
  // The nodes below the machine belong to this table; clear their links
  // first so that no node outlives what it points at.
  if (machine_ != nullptr) fileSystem_->ClearNode(machine_);
  nodes_.clear();
  trees_.clear();
}

void ZnSMBNFSSession::RequestAttribs(ZnSMBNFSCommand* command) {
  command->sessionCommand = ZnSMBNFSEnum::SCRequestAttribs;
  command->sessionStatus = ZnSMBNFSEnum::SSTStart;
  AddCommand(command);
}

void ZnSMBNFSSession::RequestShares(ZnSMBNFSCommand* command) {
  command->sessionCommand = ZnSMBNFSEnum::SCRequestShares;
  command->sessionStatus = ZnSMBNFSEnum::SSTStart;
  AddCommand(command);
}

void ZnSMBNFSSession::RequestDirs(ZnSMBNFSCommand* command) {
  command->sessionCommand = ZnSMBNFSEnum::SCRequestDirs;
  command->sessionStatus = ZnSMBNFSEnum::SSTStart;
  AddCommand(command);
}

void ZnSMBNFSSession::AddCommand(ZnSMBNFSCommand* command) {
  if (command->session == nullptr) {
    commands_.push_back(command);
    command->session = this;
    lastActivity_.now();
    if (busy_ != 0) return;
    busy_ = 1;
  }
  HandleCommand();
}

void ZnSMBNFSSession::RemoveCommand(ZnSMBNFSCommand* command) {
  if (command->session != this) return;
  command->session = nullptr;
  lastActivity_.now();
  auto it = std::find(commands_.begin(), commands_.end(), command);
  if (it == commands_.end()) return;
  const bool wasHead = it == commands_.begin();
  commands_.erase(it);
  if (commands_.empty()) {
    busy_ = 0;
    return;
  }
  if (!wasHead) return;
  // The next command starts from the loop, not inside the destructor of
  // the one before it.
  if (loop_ == nullptr) {
    HandleCommand();
    return;
  }
  if (startQueued_) return;
  startQueued_ = true;
  startDue_.now();
  loop_->AddTimeoutEvent(startDue_, &startCallback_);
}

void ZnSMBNFSSession::StartNext(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch value) {
  startQueued_ = false;
  if (value == ZnEvent::Removed) return;
  if (!commands_.empty()) HandleCommand();
}

ZnSMBNFSTree* ZnSMBNFSSession::TreeOf(const ZnSMBNFSCommand* command) const {
  return command->node != nullptr ? fileSystem_->GetTree(command->node) : nullptr;
}

void ZnSMBNFSSession::Complete(ZnSMBNFSCommand* command) {
  switch (command->sessionCommand) {
    case ZnSMBNFSEnum::SCRequestShares:
      fileSystem_->CBUpdateShareList(command);
      return;
    case ZnSMBNFSEnum::SCRequestDirs:
      fileSystem_->CBUpdateDirList(command);
      return;
    case ZnSMBNFSEnum::SCRequestAttribs:
      fileSystem_->CBUpdateNode(command);
      return;
    default:
      return;
  }
}

void ZnSMBNFSSession::HandleCommand() {
  ZnSMBNFSCommand* command = FirstCommand();
  if (command == nullptr) return;
  if (flushed_ != 0) command->sessionStatus = ZnSMBNFSEnum::SSTError;
  // The node of an asynchronous step may have been pruned meanwhile.
  if (command->sessionStatus != ZnSMBNFSEnum::SSTStart && command->sessionStatus != ZnSMBNFSEnum::SSTError) {
    command->node = fileSystem_->Resolve(command->nodeHandle);
    if (command->node == nullptr) command->sessionStatus = ZnSMBNFSEnum::SSTError;
  }
  using E = ZnSMBNFSEnum;
  const bool shares = command->sessionCommand == E::SCRequestShares;
  switch (command->sessionStatus) {
    case E::SSTError:
      Complete(command);
      return;
    case E::SSTStart:
      command->sessionStatus = E::SSTGetAddress;
      GetAddress();
      return;
    case E::SSTGetAddress:
      command->sessionStatus = E::SSTConnect;
      CheckConnected();
      return;
    case E::SSTConnect:
      if (shares) {
        command->sessionStatus = E::SSTGetShares;
        GetShares(command);
        return;
      }
      command->sessionStatus = E::SSTConnectTree;
      CheckTreeConnected(command);
      return;
    case E::SSTConnectTree:
      if (command->sessionCommand == E::SCRequestDirs) {
        command->sessionStatus = E::SSTGetDirs;
        GetDirs(command, false);
      } else if (command->sessionCommand == E::SCRequestAttribs) {
        command->sessionStatus = E::SSTGetAttribs;
        GetDirs(command, true);
      } else {
        command->sessionStatus = E::SSTError;
        Complete(command);
      }
      return;
    case E::SSTGetShares:
    case E::SSTGetDirs:
    case E::SSTGetAttribs:
      Complete(command);
      return;
    default:
      return;
  }
}

void ZnSMBNFSSession::GetAddress() {
  if (addressKnown_ != 0) {
    HandleCommand();
    return;
  }
  ZnUniString message;
  if (config.ipaddress.Length() != 0 && config.ipaddress != U("*")) {
    if (!Lookup(config.ipaddress, address_)) {
      SendError(U("Failed to interpret IP address of server: ") + config.ipaddress);
      return;
    }
    addressKnown_ = 1;
  } else {
    const bool dotted = HasDot(config.machine);
    const ZnUniString dnsFailed = U("Failed to find remote name(") + config.machine + U(") Using DNS\n");
    if (config.dnslookup == 2 || (config.dnslookup == 1 && dotted)) {
      if (Lookup(config.machine, address_)) {
        addressKnown_ = 1;
      } else {
        message = message + dnsFailed;
      }
    }
    // NetBIOS name query (WINS, then broadcast) goes here once the name
    // query client is available; until then only the host resolver serves.
    if (addressKnown_ == 0 && config.dnslookup == 1 && !dotted) {
      if (Lookup(config.machine, address_)) {
        addressKnown_ = 1;
      } else {
        message = message + dnsFailed;
      }
    }
  }
  if (addressKnown_ == 0) {
    SendError(message);
    return;
  }
  address_.Port(config.port != 0 ? config.port : kDefaultPort);
  HandleCommand();
}

void ZnSMBNFSSession::Started(Result result) {
  if (result == kPending) return;
  if (result == kDone) {
    Callback(nullptr, kDone);
    return;
  }
  if (FirstCommand() != nullptr && FirstCommand()->sessionStatus == ZnSMBNFSEnum::SSTConnect) Disconnect();
  SendError(ReasonAsString());
}

void ZnSMBNFSSession::CheckConnected() {
  flushed_ = 0;
  if (State() != 0) {
    HandleCommand();
    return;
  }
  for (auto& tree : trees_) tree->connected = 0;
  const ZnUniString host = ZnSysInfoHostName();
  const ZnByteBuffer bytes = (config.user + host).AsEncoding(0, 0);
  const ZnUniString calling = ZnUniString::CreateFromUnsigned(ZnCheckSum::Sum(bytes)) + config.user + host;
  ZnMachine server(config.nbtname, ZnMachine::kServer);
  server.Name(address_);
  Started(OpenSession(server, calling, config.winname, config.password, &resultCallback_));
}

void ZnSMBNFSSession::ProcessConnect() {
  switch (Dialect()) {
    case V::DialectWfWg:
      serverOS_ = 0;
      break;
    case V::DialectNT:
      serverOS_ = 1;
      break;
    default:
      serverOS_ = 3;
      break;
  }
  timeOffset_ = config.timeoffset != -1 ? config.timeoffset : 0;
}

void ZnSMBNFSSession::CheckTreeConnected(ZnSMBNFSCommand* command) {
  ZnSMBNFSTree* tree = TreeOf(command);
  if (tree == nullptr) {
    SendError(U("No share connection"));
    return;
  }
  if (tree->connected != 0) {
    HandleCommand();
    return;
  }
  Started(TreeConnect(*tree, tree->config.password, &resultCallback_));
}

void ZnSMBNFSSession::GetShares(ZnSMBNFSCommand* command) {
  command->shareList = std::make_unique<ZnDList<ZnSMBCShareObject>>(16);
  Started(ListShares(*command->shareList, &resultCallback_));
}

void ZnSMBNFSSession::GetDirs(ZnSMBNFSCommand* command, bool attribs) {
  ZnSMBNFSTree* tree = TreeOf(command);
  ZnSMBNFSNode* node = command->node;
  if (tree == nullptr) {
    SendError(U("No share connection"));
    return;
  }
  ZnUniString path = node->path;
  ZnUniString pattern = U("*");
  if (attribs) {
    pattern = ZnSMBNFSFileSystem::InternalToWindowsName(node->name, tree->config);
  } else if (!node->handle.BottomIsZero()) {
    path = path + node->name;
  }
  query_ = ZnSMBCDirectoryObject(*tree, ZnSMBNFSFileSystem::InternalToWindowsName(path, tree->config), 0);
  if (!command->queryObject) command->queryObject = std::make_unique<ZnSMBCBaseFileObject>();
  *command->queryObject = query_;
  command->fileList = std::make_unique<ZnDList<ZnSMBCFileObject>>(64);
  Started(ListDirectory(query_, *command->fileList, pattern, &resultCallback_));
}

void ZnSMBNFSSession::Callback(ZnCallback<Result>*, Result result) {
  ZnSMBNFSCommand* command = FirstCommand();
  if (command == nullptr || result == kPending) return;
  if (result == kDone) {
    if (command->sessionStatus == ZnSMBNFSEnum::SSTConnect) ProcessConnect();
    if (command->sessionStatus == ZnSMBNFSEnum::SSTConnectTree) {
      if (ZnSMBNFSTree* tree = TreeOf(command)) tree->connected = 1;
    }
    HandleCommand();
    return;
  }
  if (command->sessionStatus == ZnSMBNFSEnum::SSTConnect) Disconnect();
  const uint32_t error = SMBError();
  if (error != 0) {
    SendError(ZnSMBErrorToString(error) + U(" : ") + ZnSMBErrorToDescription(error));
  } else {
    SendError(V::ReasonString(Reason()) + U(" : ") + EnglishReason(Reason()));
  }
}

ZnUniString ZnSMBNFSSession::ErrorText(const ZnSMBNFSCommand* command, const ZnUniString& reason) const {
  ZnUniString text = config.winname;
  if (config.winname != config.user) text = text + U("(") + config.user + U(")");
  text = text + U("\\\\") + config.nbtname;
  if (config.nbtname != config.machine) text = text + U("(") + config.machine + U(")");
  if (command->smbObject) {
    text = text + U("\\") + command->smbObject->sharename + command->smbObject->path;
  } else if (command->queryObject) {
    text = text + U("\\") + command->queryObject->sharename + command->queryObject->path;
  }
  if (command->smbTargetObject)
    text = text + U("->") + command->smbTargetObject->sharename + command->smbTargetObject->path;
  return text + U(": ") + ZnSMBNFSEnum::SessionCommandString(command->sessionCommand) + U("/") +
         ZnSMBNFSEnum::SessionStatusString(command->sessionStatus) + U(": ") + reason;
}

void ZnSMBNFSSession::SendError(const ZnUniString& reason) {
  ZnSMBNFSCommand* command = FirstCommand();
  if (command == nullptr) return;
  Log200(ErrorText(command, reason));
  command->sessionStatus = ZnSMBNFSEnum::SSTError;
  HandleCommand();
}

void ZnSMBNFSSession::SendErrors() {
  const size_t n = commands_.size();
  if (n == 0) return;
  flushed_ = 1;
  SendError(U("The session was flushed with ") + ZnUniString::CreateFromUnsigned(static_cast<unsigned>(n)) +
            U(n == 1 ? " command" : " commands") + U(" outstanding.\n") +
            U(n == 1 ? "This command" : "These commands") + U(" will error."));
}

void ZnSMBNFSSession::NeedsConfigReload(bool) {
  needsConfigReload = 1;
  for (auto& tree : trees_) tree->needsConfigReload = 1;
}

uint32_t ZnSMBNFSSession::CleanUp() {
  if (State() == 0) return 1;
  ZnTimeVal now;
  now.now();
  const bool idle = lastActivity_ + ZnTimeVal(config.sessiontimeout, 0) < now;
  if (idle && commands_.empty()) {
    if (machine_ != nullptr) fileSystem_->ClearNode(machine_);
    trees_.clear();
    Disconnect();
    return 1;
  }
  return 0;
}

uint32_t ZnSMBNFSSession::ConvertError(const ZnSMBNFSCommand*) const {
  if (SMBError() == 0x5001) return ZnNFSEnum::NFSERR_EXIST;
  return ZnNFSEnum::NFSERR_ACCES;
}

ZnUniString ZnSMBNFSSession::EnglishReason(V::Reason reason) {
  static const char* const kTexts[] = {
      "There was no error",
      "An SMB level error was received",
      "The local server is processing a request",
      "A recieved packet was not understood by the server",
      "The remote end rejected a packet we sent it",
      "ErrBlocked",
      "The server is already connected",
      "The local server is currently in the process of connecting",
      "The server is not connected",
      "ErrDisconnect",
      "The remote server took too long to respond to a request",
      "The local server tried to send the wrong command",
      "There was an internal error",
      "The local server did not understand a reply from the remote server",
      "ErrServer",
      "The local server tried to use a bad Tree ID",
      "The local server tried to use a bad file ID",
      "There was an error translating an IPC packet",
      "ErrBadPrinter",
      nullptr,
      "The local server failed to bind to a local port",
      "Either there is no SMB server running on the remote machine, or the wrong NetBIOS name was used for the "
      "remote server",
      "ErrNegprot",
  };
  const auto value = static_cast<uint32_t>(reason);
  if (value < sizeof(kTexts) / sizeof(kTexts[0]) && kTexts[value] != nullptr) return U(kTexts[value]);
  return U("Unknown error");
}
