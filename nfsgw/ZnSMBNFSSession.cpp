// One SMB client connection per gateway user and server, running the queued
// commands one at a time: address, connection, share connection, then the
// command's own exchange, and the file system's completion.
#include "nfsgw/ZnSMBNFSSession.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "config/ZnLog.h"
#include "foundation/generated/smberrors.h"
#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCheckSum.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnError.h"
#include "netbios/ZnNBTNameQuery.h"
#include "nfsgw/generated/logevents.h"
#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "nfsgw/ZnSMBNFSUser.h"
#include "system/ZnDNSCache.h"
#include "system/ZnEventLoop.h"
#include "system/ZnSysInfo.h"

namespace {

// The NetBIOS session service port, used when the configuration gives port 0.
constexpr uint32_t kDefaultPort = 139;
// ERRDOS errors (class | code << 8).
constexpr uint32_t kErrBadFile = 0x0201;
// Class 0x01 in the low byte and code 0x50 above it; ConvertError turns this into NFSERR_EXIST.
constexpr uint32_t kErrFileExists = 0x5001;

ZnUniString U(const char* text) { return ZnUniString(text); }

// GetAddress takes a dotted name for a DNS name and, with dnslookup 1, asks DNS first for it.
bool HasDot(const ZnUniString& name) {
  for (uint32_t i = 0; i < name.Length(); ++i)
    if (name.CharAt(i) == '.') return true;
  return false;
}

// Takes the first address of the answer. On failure address keeps its old value, so address_ can
// be passed directly.
bool Lookup(const ZnUniString& name, ZnInetAddr& address) {
  ZnDList<ZnInetAddr> list(4);
  if (ZnDNS::GetAddressList(name, list, false) != ZnDNSCache::kFound || list.Length() == 0) return false;
  ZnDListIterator<ZnInetAddr> it(list);
  if (!it++) return false;
  address = *it.Current();
  return true;
}

}  // namespace

// The session enters itself in the file system's list, which the clean-up timer walks, and the
// destructor takes it out again. Activity starts at the present time, or a session that has not
// yet run a command would already count as idle.
ZnSMBNFSSession::ZnSMBNFSSession(ZnSMBNFSNode* machine, ZnSMBNFSFileSystem* fileSystem,
                                 const ZnSMBNFSMachineConfig& machineConfig)
    : ZnSMBClient(fileSystem->Loop()),
      config(machineConfig),
      machine_(machine),
      fileSystem_(fileSystem),
      loop_(fileSystem->Loop()),
      resultCallback_(this, &ZnSMBNFSSession::Callback),
      startCallback_(this, &ZnSMBNFSSession::StartNext),
      winsCallback_(this, &ZnSMBNFSSession::WinsLookupCB),
      bcastCallback_(this, &ZnSMBNFSSession::BcastLookupCB) {
  fileSystem_->Sessions().push_back(this);
  if (config.smbtimeout != 0) TimeoutDelay(config.smbtimeout);
  NativeDomain(config.domain);
  Encoding8Bit(config.encoding);
  lastActivity_.now();
}

// The order matters: first the pending start event, whose callback is a member of this object,
// then the commands, the open files and the list entry, and last the nodes and trees.
ZnSMBNFSSession::~ZnSMBNFSSession() {
  if (startQueued_ && loop_ != nullptr) loop_->RemoveTimeoutEvent(startDue_, &startCallback_);
  // Nothing may wait on a session that is gone: it would never be answered.
  // SendErrors has answered the queue; what is left only lets go.
  std::deque<ZnSMBNFSCommand*> left;
  // Emptying the queue first and clearing each command's session pointer keeps RemoveCommand from
  // starting another command on a session that is being destroyed.
  left.swap(commands_);
  for (ZnSMBNFSCommand* command : left) {
    command->session = nullptr;
    // A clean-up belongs to the session itself.
    if (command->sessionCommand == ZnSMBNFSEnum::SCCleanUp) delete command;
  }
  // Nodes and open files point at each other, so the node's side is cleared before the files are
  // freed.
  for (auto& file : openFiles_) {
    if (file->node != nullptr) file->node->file = nullptr;
  }
  openFiles_.clear();
  auto& sessions = fileSystem_->Sessions();
  sessions.erase(std::remove(sessions.begin(), sessions.end(), this), sessions.end());
  // The nodes below the machine belong to this table; clear their links
  // first so that no node outlives what it points at.
  if (machine_ != nullptr) fileSystem_->ClearNode(machine_);
  nodes_.clear();
  trees_.clear();
}

// Also used by a command that already runs in this session and needs a further exchange: its
// status goes back to SSTStart, and AddCommand lets it run on without queueing it a second time.
void ZnSMBNFSSession::Request(ZnSMBNFSCommand* command, ZnSMBNFSEnum::SessionCommand what) {
  command->sessionCommand = what;
  command->sessionStatus = ZnSMBNFSEnum::SSTStart;
  AddCommand(command);
}

// The code set by each of these requests selects both the exchange to run and, in Complete, the
// file system method that receives the outcome.
void ZnSMBNFSSession::RequestAttribs(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestAttribs); }
void ZnSMBNFSSession::RequestShares(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestShares); }
void ZnSMBNFSSession::RequestDirs(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestDirs); }
void ZnSMBNFSSession::RequestMkdir(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestMkdir); }
void ZnSMBNFSSession::RequestSetAllAttribs(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestSetAllAttribs); }
void ZnSMBNFSSession::RequestRmdir(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestRmdir); }
void ZnSMBNFSSession::RequestCreateFile(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestCreateFile); }
void ZnSMBNFSSession::RequestOpenFile(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestOpenFile); }
void ZnSMBNFSSession::RequestWrite(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestWrite); }
void ZnSMBNFSSession::RequestRead(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestRead); }
void ZnSMBNFSSession::RequestRm(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestRm); }
void ZnSMBNFSSession::RequestSetAttribs(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestSetAttribs); }
void ZnSMBNFSSession::RequestSetTimes(ZnSMBNFSCommand* c) { Request(c, ZnSMBNFSEnum::SCRequestSetTimes); }
// A rename takes several steps, so the step counter has to go back to 0 before the command is
// queued.
void ZnSMBNFSSession::RequestRename(ZnSMBNFSCommand* c) {
  c->renameStep = 0;
  Request(c, ZnSMBNFSEnum::SCRequestRename);
}

// A command new to the session joins the queue and starts at once only if nothing else is running.
// One that is already here continues directly; it must be the head, because HandleCommand works on
// the first command and not on this argument.
void ZnSMBNFSSession::AddCommand(ZnSMBNFSCommand* command) {
  if (command->session != nullptr && command->session != this) {
    // Only the head of its own queue may run: a second server's step
    // would run another session's head.
    command->sessionStatus = ZnSMBNFSEnum::SSTError;
    Complete(command);
    return;
  }
  if (command->session == nullptr) {
    commands_.push_back(command);
    command->session = this;
    // The session's own clean-up does not count as activity, or housekeeping would keep an unused
    // session from ever becoming idle.
    if (command->sessionCommand != ZnSMBNFSEnum::SCCleanUp) lastActivity_.now();
    // With A running and B added, B just waits here; removing A later leads to StartNext, which
    // runs B.
    if (busy_ != 0) return;
    busy_ = 1;
  }
  HandleCommand();
}

// Takes a command out of the queue and, if it was the running one, arranges for its successor.
// busy_ stays set while commands remain, so one added before the successor starts queues behind it
// instead of jumping ahead.
void ZnSMBNFSSession::RemoveCommand(ZnSMBNFSCommand* command) {
  if (command->session != this) return;
  command->session = nullptr;
  if (command->sessionCommand != ZnSMBNFSEnum::SCCleanUp) lastActivity_.now();
  auto it = std::find(commands_.begin(), commands_.end(), command);
  if (it == commands_.end()) return;
  const bool wasHead = it == commands_.begin();
  commands_.erase(it);
  if (commands_.empty()) {
    busy_ = 0;
    return;
  }
  // Removing a waiting command leaves the running one undisturbed.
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

// The flag is cleared on removal too, so that a later RemoveCommand can queue a start again. The
// queue may have emptied since the event was set, hence the check.
void ZnSMBNFSSession::StartNext(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch value) {
  startQueued_ = false;
  if (value == ZnEvent::Removed) return;
  if (!commands_.empty()) HandleCommand();
}

// Null for a command without a node, so callers that find a tree may rely on the node as well.
ZnSMBNFSTree* ZnSMBNFSSession::TreeOf(const ZnSMBNFSCommand* command) const {
  return command->node != nullptr ? fileSystem_->GetTree(command->node) : nullptr;
}

// Success and failure both end here; the callback tells them apart by sessionStatus, which is
// SSTError after a failure. The command may be deleted during the call, so callers return without
// using it again.
void ZnSMBNFSSession::Complete(ZnSMBNFSCommand* command) {
  using E = ZnSMBNFSEnum;
  switch (command->sessionCommand) {
    case E::SCRequestShares: fileSystem_->CBUpdateShareList(command); return;
    case E::SCRequestDirs: fileSystem_->CBUpdateDirList(command); return;
    case E::SCRequestAttribs: fileSystem_->CBUpdateNode(command); return;
    case E::SCRequestMkdir: fileSystem_->CBMakeDirectory(command); return;
    case E::SCRequestSetAllAttribs: fileSystem_->CBSetAllAttributes(command); return;
    case E::SCRequestRmdir: fileSystem_->CBRemoveDirectory(command); return;
    case E::SCRequestCreateFile: fileSystem_->CBCreateFile(command); return;
    case E::SCRequestOpenFile: fileSystem_->CBOpenFile(command); return;
    case E::SCRequestWrite: fileSystem_->CBWriteToFile(command); return;
    case E::SCRequestRead: fileSystem_->CBReadFromFile(command); return;
    case E::SCRequestRm: fileSystem_->CBRemoveFile(command); return;
    case E::SCRequestSetAttribs: fileSystem_->CBSetAttributes(command); return;
    case E::SCRequestSetTimes: fileSystem_->CBSetTimes(command); return;
    case E::SCRequestRename: fileSystem_->CBRename(command); return;
    case E::SCCleanUp:
      // The session's own command ends here.
      cleanUpQueued_ = 0;
      delete command;
      return;
  }
}

// sessionStatus names the step under way, and each entry here means that step has ended. A normal
// command goes from SSTStart through SSTGetAddress, SSTConnect and SSTConnectTree to its own
// exchange. The next status is set before its step begins, because a step with nothing to do calls
// back into this method at once: with the address known, GetAddress(0) re-enters with
// SSTGetAddress already in place.
void ZnSMBNFSSession::HandleCommand() {
  ZnSMBNFSCommand* command = FirstCommand();
  if (command == nullptr) return;
  using E = ZnSMBNFSEnum;
  // Once the session is flushed, whatever step a command had reached turns into an error.
  if (flushed_ != 0) command->sessionStatus = E::SSTError;
  // A clean-up has no node and needs no connection set up, so it is handled before both. Files are
  // closed before the trees they were opened on.
  if (command->sessionCommand == E::SCCleanUp) {
    switch (command->sessionStatus) {
      case E::SSTStart: CloseNextFile(command); return;
      case E::SSTClosedAllFiles: CloseNextTree(command); return;
      default: Complete(command); return;
    }
  }
  // The node of an asynchronous step may have been pruned meanwhile.
  if (command->sessionStatus != E::SSTStart && command->sessionStatus != E::SSTError) {
    command->node = fileSystem_->Resolve(command->nodeHandle);
    if (command->node == nullptr) command->sessionStatus = E::SSTError;
  }
  // Listing shares concerns the server as a whole, so it skips the share connection and goes
  // straight from SSTConnect to SSTGetShares.
  const bool shares = command->sessionCommand == E::SCRequestShares;
  switch (command->sessionStatus) {
    case E::SSTError: Complete(command); return;
    case E::SSTStart:
      command->sessionStatus = E::SSTGetAddress;
      GetAddress(0);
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
    case E::SSTConnectTree: StartOwnStep(command); return;
    default: ContinueAfterAnswer(command); return;
  }
}

// Tries the ways of finding the server in turn. Stage 0 is the first entry, 1 the return from the
// WINS query and 2 the return from the broadcast. On a later stage the queries already made are
// not repeated, they only add their line to the failure message, which is rebuilt on every entry.
void ZnSMBNFSSession::GetAddress(int stage) {
  if (stage == 0) spentQuery_.reset();
  if (stage == 0 && addressKnown_ != 0) {
    HandleCommand();
    return;
  }
  ZnUniString message;
  // A configured address overrides name lookup altogether; empty or "*" means that the server is
  // found by name.
  if (config.ipaddress.Length() != 0 && config.ipaddress != U("*")) {
    if (!Lookup(config.ipaddress, address_)) {
      SendError(U("Failed to interpret IP address of server: ") + config.ipaddress, 0);
      return;
    }
    addressKnown_ = 1;
  } else {
    const bool dotted = HasDot(config.machine);
    const ZnUniString failed = U("Failed to find remote name(") + config.machine + U(") ");
    // With dnslookup 2 DNS comes first for all names, with 1 only for dotted ones. An undotted
    // name with dnslookup 1 is tried by WINS, then broadcast, and by DNS last.
    if (config.dnslookup == 2 || (config.dnslookup == 1 && dotted)) {
      if (stage == 0 && Lookup(config.machine, address_)) {
        addressKnown_ = 1;
      } else {
        message = message + failed + U("Using DNS\n");
      }
    }
    if (addressKnown_ == 0) {
      const ZnMachine name(config.nbtname, ZnMachine::kServer);
      if (stage == 0 && loop_ != nullptr) {
        nameQuery_ = std::make_unique<ZnNBTNameQuery>(loop_, 0);
        nameQuery_->SetDefaults(0, ZnTimeVal(0, 500000));
      }
      const ZnDList<ZnInetAddr>& wins = fileSystem_->Config().winsservers;
      if (wins.Length() != 0) {
        // A nonzero result means the query is under way: the method returns and WinsLookupCB
        // resumes it with stage 1. The command stays in SSTGetAddress meanwhile.
        if (stage == 0 && nameQuery_ &&
            nameQuery_->Lookup(name, wins, &winsCallback_, -1, ZnTimeVal(0, 0), false) != 0) {
          return;
        }
        message = message + failed + U("Using WINS\n");
      }
      if (addressKnown_ == 0) {
        // Reached at stage 0 when WINS is not configured or its query did not start, and at stage
        // 1 when WINS gave no address. Stage 2 means that the broadcast itself has failed.
        if (stage <= 1) {
          if (nameQuery_ && nameQuery_->Lookup(name, nameQuery_->BroadcastAddresses(), &bcastCallback_, -1,
                                               ZnTimeVal(0, 0), true) != 0) {
            return;
          }
          nameQuery_.reset();
        }
        message = message + failed + U("Using NetBIOS broadcasts\n");
      }
    }
    if (addressKnown_ == 0 && config.dnslookup == 1 && !dotted) {
      if (Lookup(config.machine, address_)) {
        addressKnown_ = 1;
      } else {
        message = message + failed + U("Using DNS\n");
      }
    }
  }
  // By now the message holds one line for each method that was tried, so the log shows the whole
  // search.
  if (addressKnown_ == 0) {
    SendError(message, 0);
    return;
  }
  // DNS and the name queries supply the host, so the port is filled in after whichever of them
  // succeeded.
  address_.Port(config.port != 0 ? config.port : kDefaultPort);
  HandleCommand();
}

// Reads the results out of nameQuery_, so the callbacks must call it before they move the query
// away. The first address found is taken.
bool ZnSMBNFSSession::TakeFoundAddress(bool ok) {
  ZnDList<ZnInetAddr> found(4);
  if (!ok || !nameQuery_ || nameQuery_->LookupResults(found) == 0 || found.Length() == 0) return false;
  ZnDListIterator<ZnInetAddr> it(found);
  if (it++) {
    address_ = *it.Current();
    addressKnown_ = 1;
  }
  return true;
}

void ZnSMBNFSSession::WinsLookupCB(ZnCallback<bool>*, bool ok) {
  // Still inside the query's own dispatch: it goes later. Unanswered, it
  // asks again by broadcast.
  if (TakeFoundAddress(ok)) spentQuery_ = std::move(nameQuery_);
  // With an address found this goes on to the port and the next step; otherwise it falls through
  // to the broadcast, for which nameQuery_ was left in place.
  GetAddress(1);
}

void ZnSMBNFSSession::BcastLookupCB(ZnCallback<bool>*, bool ok) {
  TakeFoundAddress(ok);
  // Moved whether or not an address was found, as no further name query follows. The object is
  // freed when a later lookup begins at stage 0.
  spentQuery_ = std::move(nameQuery_);
  GetAddress(2);
}

// Brings requests that finish at once onto the same path as those answered later. Pending leaves
// the work to Callback, done is passed to Callback directly, and anything else is a request that
// failed to start, reported with SMB error 0 because no server error came with it.
void ZnSMBNFSSession::HandleStartResult(Result result) {
  if (result == kPending) return;
  if (result == kDone) {
    Callback(nullptr, kDone);
    return;
  }
  ZnSMBNFSCommand* command = FirstCommand();
  // A failed connection attempt is taken down, so that CheckConnected does not mistake what is
  // left of it for a live connection.
  if (command != nullptr && command->sessionStatus == ZnSMBNFSEnum::SSTConnect) Disconnect();
  if (closing_) {
    closing_ = false;
    if (command != nullptr) ReportOnly(command, U("Failed to close file: ") + ReasonAsString());
    HandleCommand();
    return;
  }
  // A failed rename exchange has its own handling, here and in Callback, instead of ending the
  // command through SendError.
  if (command != nullptr && command->sessionCommand == ZnSMBNFSEnum::SCRequestRename &&
      command->sessionStatus == ZnSMBNFSEnum::SSTRename) {
    RenameFailed(command, ReasonAsString(), 0);
    return;
  }
  SendError(ReasonAsString(), 0);
}

void ZnSMBNFSSession::CheckConnected() {
  flushed_ = 0;
  // A nonzero state means the connection stands and is shared by successive commands.
  if (State() != 0) {
    HandleCommand();
    return;
  }
  // Share connections belong to the old SMB session and are void on a new one; clearing the marks
  // makes CheckTreeConnected connect each share again when it is next needed.
  for (auto& tree : trees_) tree->connected = 0;
  const ZnUniString host = ZnSysInfoHostName();
  const ZnByteBuffer bytes = (config.user + host).AsEncoding(0, 0);
  // A NetBIOS name holds few characters, so the checksum of user and host goes in front, where it
  // helps to keep the calling names of different users on one host apart.
  const ZnUniString calling = ZnUniString::CreateFromUnsigned(ZnCheckSum::Sum(bytes)) + config.user + host;
  ZnMachine server(config.nbtname, ZnMachine::kServer);
  server.Name(address_);
  HandleStartResult(OpenSession(server, calling, config.winname, config.password, &resultCallback_));
}

// Sets serverOS_ to 0 for the WfWg dialect, 1 for the NT dialect without an OS name, 2 for an OS
// name beginning with "Windows NT" and 3 for the rest. "Windows NT 4.0" gives 2 and "Unix" gives
// 3. The length is tested first, so shorter names are not cut.
void ZnSMBNFSSession::ProcessConnect() {
  switch (Dialect()) {
    case V::DialectWfWg: serverOS_ = 0; break;
    case V::DialectNT: {
      const ZnUniString& os = ServerNativeOS();
      if (os.Length() == 0) {
        serverOS_ = 1;
      } else {
        serverOS_ = os.Length() >= 10 && os.SubString(0, 10) == U("Windows NT") ? 2 : 3;
      }
      break;
    }
    default: serverOS_ = 3; break;
  }
  // The value -1 stands for no configured offset. The zone reported by the server is in minutes
  // and the offset in seconds, so 60 becomes 3600; a WfWg server gets 0.
  if (config.timeoffset != -1) {
    timeOffset_ = config.timeoffset;
  } else {
    timeOffset_ = serverOS_ != 0 ? int32_t{TimeZone()} * 60 : 0;
  }
}

// The mark on the tree is shared by the commands of this session: the first to need a share
// connects it, Callback sets the mark, and later commands pass straight through.
void ZnSMBNFSSession::CheckTreeConnected(ZnSMBNFSCommand* command) {
  ZnSMBNFSTree* tree = TreeOf(command);
  if (tree == nullptr) {
    SendError(U("No share connection"), 0);
    return;
  }
  if (tree->connected != 0) {
    HandleCommand();
    return;
  }
  HandleStartResult(TreeConnect(*tree, tree->config.password, &resultCallback_));
}

void ZnSMBNFSSession::GetShares(ZnSMBNFSCommand* command) {
  // The command owns the list, since the answer may fill it after this method has returned.
  command->shareList = std::make_unique<ZnDList<ZnSMBCShareObject>>(16);
  HandleStartResult(ListShares(*command->shareList, &resultCallback_));
}

// With attribs the node itself is looked up, by its own name as the pattern within its path.
// Without it the content of the node is listed: its name joins the path and the pattern is "*".
void ZnSMBNFSSession::GetDirs(ZnSMBNFSCommand* command, bool attribs) {
  ZnSMBNFSTree* tree = TreeOf(command);
  ZnSMBNFSNode* node = command->node;
  // This covers a missing node too, because TreeOf gives null for it; the node is dereferenced
  // right after.
  if (tree == nullptr) {
    SendError(U("No share connection"), 0);
    return;
  }
  ZnUniString path = node->path;
  ZnUniString pattern = U("*");
  if (attribs) {
    // A zero bottom marks the root of the share, which has no name of its own to add to the path.
    pattern = ZnSMBNFSFileSystem::InternalToWindowsName(node->name, tree->config);
  } else if (!node->handle.BottomIsZero()) {
    path = path + node->name;
  }
  // The query is kept in a member because the listing may still use it after this method returns.
  // The command gets a copy, from which ErrorText takes the share and path.
  query_ = ZnSMBCDirectoryObject(*tree, ZnSMBNFSFileSystem::InternalToWindowsName(path, tree->config), 0);
  if (!command->queryObject) command->queryObject = std::make_unique<ZnSMBCBaseFileObject>();
  *command->queryObject = query_;
  // An attribute query answers with one entry: room for 64 would be built
  // and torn down on every READ and WRITE.
  command->fileList = std::make_unique<ZnDList<ZnSMBCFileObject>>(attribs ? 1 : 64);
  HandleStartResult(ListDirectory(query_, *command->fileList, pattern, &resultCallback_));
}

// Receives the outcome of the head command's current request. On success the results of a
// connection step are recorded first, because HandleCommand then moves the status on and the step
// could no longer be recognised.
void ZnSMBNFSSession::Callback(ZnCallback<Result>*, Result result) {
  ZnSMBNFSCommand* command = FirstCommand();
  if (command == nullptr || result == kPending) return;
  if (result == kDone) {
    closing_ = false;
    if (command->sessionStatus == ZnSMBNFSEnum::SSTConnect) ProcessConnect();
    if (command->sessionStatus == ZnSMBNFSEnum::SSTConnectTree) {
      if (ZnSMBNFSTree* tree = TreeOf(command)) tree->connected = 1;
    }
    HandleCommand();
    return;
  }
  // With an SMB error the text explains the server's code; with none the fault lies in the
  // transport, and its reason is used instead.
  const uint32_t error = SMBError();
  const ZnUniString text = error != 0 ? ZnSMBErrorToString(error) + U(" : ") + ZnSMBErrorToDescription(error)
                                      : V::ReasonString(Reason()) + U(" : ") + EnglishReason(Reason());
  if (closing_) {
    // The file is forgotten all the same; the command goes on.
    closing_ = false;
    ReportOnly(command, U("Failed to close file: ") + text);
    HandleCommand();
    return;
  }
  // A failure does not end the clean-up: the command keeps its status and goes on with what is
  // left to close.
  if (command->sessionCommand == ZnSMBNFSEnum::SCCleanUp) {
    HandleCommand();
    return;
  }
  if (command->sessionStatus == ZnSMBNFSEnum::SSTConnect) Disconnect();
  if (command->sessionCommand == ZnSMBNFSEnum::SCRequestRename && command->sessionStatus == ZnSMBNFSEnum::SSTRename) {
    RenameFailed(command, text, error);
    return;
  }
  SendError(text, error);
}

// Builds a line of the form W(u)\\S(m)\share and path: command/status: reason. The names in
// brackets appear only where they differ from the ones before them, and a rename adds its target
// after an arrow. The status shown is the step that failed, so this must run before the status
// becomes SSTError.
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

// Writes to the user's own log, if the user node above the machine has one, and to the general
// log. The command's status is untouched, so it carries on.
void ZnSMBNFSSession::ReportOnly(const ZnSMBNFSCommand* command, const ZnUniString& text) {
  const ZnUniString line = ErrorText(command, text);
  ZnSMBNFSNode* user = machine_ != nullptr ? machine_->parent : nullptr;
  if (user != nullptr && user->user) user->user->WriteLog(fileSystem_->Process(), line);
  Log200(line);
}

// Fails the head command and completes it through HandleCommand. The command may be gone on
// return, so callers do nothing more with it.
void ZnSMBNFSSession::SendError(const ZnUniString& reason, uint32_t error) {
  ZnSMBNFSCommand* command = FirstCommand();
  if (command == nullptr) return;
  // A command that set keepSmbError holds on to the error stored earlier, which a later failure
  // would otherwise overwrite before ConvertError reads it.
  if (command->keepSmbError == 0) command->smbError = error;
  const ZnUniString line = ErrorText(command, reason);
  ZnSMBNFSNode* user = machine_ != nullptr ? machine_->parent : nullptr;
  if (user != nullptr && user->user) user->user->WriteLog(fileSystem_->Process(), line);
  Log200(line);
  command->sessionStatus = ZnSMBNFSEnum::SSTError;
  HandleCommand();
}

void ZnSMBNFSSession::SendErrors() {
  const size_t n = commands_.size();
  if (n == 0) return;
  // Set before the first error goes out, so that all commands handled from here on fail instead of
  // starting an exchange.
  flushed_ = 1;
  SendError(U("The session was flushed with ") + ZnUniString::CreateFromUnsigned(static_cast<unsigned>(n)) +
                U(n == 1 ? " command" : " commands") + U(" outstanding.\n") +
                U(n == 1 ? "This command" : "These commands") + U(" will error."),
            0);
  // The session goes next: every command still queued is answered now, or
  // its caller would wait for good.
  for (size_t guard = 0; !commands_.empty() && guard < 4 * n + 4; ++guard) {
    ZnSMBNFSCommand* head = commands_.front();
    // Each new head is answered here directly, without waiting for the event that RemoveCommand
    // queues.
    HandleCommand();
    // A command still at the head did not leave by itself; it is taken out and loses its session
    // pointer, so that it cannot reach the session later. The guard bounds the loop should
    // completions queue more commands: with 3 commands it ends after 16 rounds at most.
    if (!commands_.empty() && commands_.front() == head) {
      commands_.pop_front();
      head->session = nullptr;
    }
  }
}

// Only marks the session and its trees; nothing is reloaded or disconnected here.
void ZnSMBNFSSession::NeedsConfigReload(bool) {
  needsConfigReload = 1;
  for (auto& tree : trees_) tree->needsConfigReload = 1;
}

// Called from the server's timer. Returns 1 when the session has no connection, or has just given
// it up for idleness, and 0 while it stays connected.
uint32_t ZnSMBNFSSession::CleanUp() {
  if (State() == 0) return 1;
  ZnTimeVal now;
  now.now();
  const bool idle = lastActivity_ + ZnTimeVal(config.sessiontimeout, 0) < now;
  // A queued clean-up does not keep an idle session connected, but any other command does.
  const bool onlyCleanUp =
      commands_.empty() || (commands_.size() == 1 && commands_.front()->sessionCommand == ZnSMBNFSEnum::SCCleanUp);
  if (idle && onlyCleanUp) {
    // The links from the nodes to trees and files are cleared before these are freed, or the nodes
    // would point at freed memory.
    if (machine_ != nullptr) fileSystem_->ClearNode(machine_);
    for (auto& file : openFiles_) file->node = nullptr;
    openFiles_.clear();
    trees_.clear();
    Disconnect();
    return 1;
  }
  bool work = false;
  // Files in use are passed over. An idle one is marked once its ttl has run out: last used at
  // second 100 with a ttl of 30, it is marked after second 130. The mark stays until the file is
  // closed.
  for (auto& file : openFiles_) {
    if (file->busy != 0) continue;
    if (file->closePending == 0 && file->lastUsed + ZnTimeVal(file->ttl, 0) < now) file->closePending = 1;
    if (file->closePending != 0) work = true;
  }
  if (!work) {
    for (auto& tree : trees_) {
      if (tree->disconnectPending != 0) work = true;
    }
  }
  // One queued clean-up is enough, as it works through the files and then the trees.
  if (!work || cleanUpQueued_ != 0) return 0;
  // The closing goes through the queue like any other command, so that it does not cut into an
  // exchange already running.
  auto* command = new ZnSMBNFSCommand();
  command->sessionCommand = ZnSMBNFSEnum::SCCleanUp;
  command->sessionStatus = ZnSMBNFSEnum::SSTStart;
  // Set before AddCommand, which may run the clean-up to its end at once and clear the flag again
  // in Complete.
  cleanUpQueued_ = 1;
  AddCommand(command);
  return 0;
}

// Maps the stored SMB error to an NFS status. Whatever has no mapping of its own becomes
// NFSERR_ACCES, including error 0 from a failed lookup or connection.
uint32_t ZnSMBNFSSession::ConvertError(ZnSMBNFSCommand* command) {
  const uint32_t error = command->smbError;
  if (error == kErrBadFile && command->sessionCommand == ZnSMBNFSEnum::SCRequestOpenFile) {
    // The file is gone from the server: so goes its node.
    ZnSMBNFSNode* node = fileSystem_->Resolve(command->nodeHandle);
    // The node is looked up again by handle because it may have been pruned while the open was
    // under way. The command's pointer is cleared afterwards, as it would refer to a node that is
    // gone.
    if (node != nullptr) fileSystem_->Prune(node, 0);
    command->node = nullptr;
    return ZnNFSEnum::NFSERR_NOENT;
  }
  if (error == kErrFileExists) return ZnNFSEnum::NFSERR_EXIST;
  return ZnNFSEnum::NFSERR_ACCES;
}

// The table is indexed by the numeric value of the reason, so its order must follow the
// enumeration and a gap needs its nullptr to keep later entries in place. Value 19 is such a gap
// and gives "Unknown error", as does anything from 23 up.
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
