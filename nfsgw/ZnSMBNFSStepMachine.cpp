#include "nfsgw/ZnSMBNFSStepMachine.h"

#include <algorithm>
#include <span>
#include <variant>

#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSControl.h"
#include "nfsgw/ZnSMBNFSEnum.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "nfsgw/ZnSMBNFSProcedure.h"
#include "nfsgw/ZnSMBNFSServer.h"
#include "nfsgw/ZnSMBNFSUser.h"
#include "system/ZnUnixUser.h"

namespace {

using S = ZnSMBNFSEnum;
using FS = ZnSMBNFSFileSystem;

// Largest READ: what one NFS version 2 reply carries.
constexpr uint32_t kMaxRead = 8192;
constexpr uint64_t kLastByte = 0xFFFFFFFFu;

bool DotName(const ZnUniString& name) { return name == ZnUniString(".") || name == ZnUniString(".."); }

// The state names are the status values' own, which users' logs show; what
// each one means depends on the procedure, and these say it.
// Every NFS procedure: the handle of its first argument is found.
constexpr S::Status kHandleFound = S::STLookup;
// GETATTR (under paranoidupdate), LOOKUP, REMOVE, RMDIR, RENAME: the
// directory's listing is brought up to date before its name is looked for.
constexpr S::Status kDirectoryListed = S::STUpdate;
constexpr S::Status kNameFound = S::STLookup2;
constexpr S::Status kAttributesUpdated = S::STUpdate2;
// CREATE, MKDIR: the directory is listed before the name is checked, and
// again once the entry is made.
constexpr S::Status kParentListed = S::STUpdate3;
constexpr S::Status kCreated = S::STCreate;
constexpr S::Status kParentListedAgain = S::STUpdate;
// RMDIR: the doomed directory's listing (it must be empty), then the
// parent's once it is gone.
constexpr S::Status kDoomedListed = S::STUpdate2;
constexpr S::Status kParentRelisted = S::STUpdate3;
// LINK: the second handle is the to-directory's.
constexpr S::Status kLinkDirectoryFound = S::STLookup2;
// RENAME: the to-directory, then the to-name, which may not exist.
constexpr S::Status kToDirectoryFound = S::STLookup3;
constexpr S::Status kToNameLookedUp = S::STLookup4;
constexpr S::Status kToNameCleared = S::STRemove;
// READDIR: the listing the reply is filled from.
constexpr S::Status kContentsListed = S::STRead;
// Control requests: carried out, then the user list follows a new
// configuration.
constexpr S::Status kCarriedOut = S::STLookup;
constexpr S::Status kUsersUpdated = S::STUpdate;

using Step = void (FS::*)(ZnSMBNFSCommand*);
using Action = void (*)(ZnSMBNFSStepMachine&, ZnSMBNFSCommand*);

// One row of a procedure's table: after `state`, either enter `next` and
// start `step` (whose end runs the machine again), or do `action`.
struct Row {
  constexpr Row(S::Status after, S::Status then, Step start) : state(after), next(then), step(start) {}
  constexpr Row(S::Status after, Action act) : state(after), action(act) {}
  S::Status state;
  S::Status next = S::STStart;
  Step step = nullptr;
  Action action = nullptr;
};

// The handle the first lookup resolves: the first argument's.
struct FirstHandle {
  const ZnNFSFileHandle* operator()(const std::monostate&) const { return nullptr; }
  const ZnNFSFileHandle* operator()(const ZnNFSFileHandle& args) const { return &args; }
  const ZnNFSFileHandle* operator()(const ZnNFSSattrargs& args) const { return &args.file(); }
  const ZnNFSFileHandle* operator()(const ZnNFSDiropargs& args) const { return &args.dir(); }
  const ZnNFSFileHandle* operator()(const ZnNFSReadargs& args) const { return &args.file(); }
  const ZnNFSFileHandle* operator()(const ZnNFSWriteargs& args) const { return &args.file(); }
  const ZnNFSFileHandle* operator()(const ZnNFSCreateargs& args) const { return &args.where().dir(); }
  const ZnNFSFileHandle* operator()(const ZnNFSRenameargs& args) const { return &args.from().dir(); }
  const ZnNFSFileHandle* operator()(const ZnNFSLinkargs& args) const { return &args.from(); }
  const ZnNFSFileHandle* operator()(const ZnNFSSymlinkargs& args) const { return &args.from().dir(); }
  const ZnNFSFileHandle* operator()(const ZnNFSReaddirargs& args) const { return &args.dir(); }
};

}  // namespace

struct ZnSMBNFSStepMachine::Steps {
  using M = ZnSMBNFSStepMachine;

  // What each table has in common.
  static void Enter(M& m, ZnSMBNFSCommand* c, S::Status next, Step step) {
    c->status = next;
    (m.fileSystem_.*step)(c);
  }
  static void Again(M& m, ZnSMBNFSCommand* c) { m.server_.HandleCommand(c); }
  static void Drop(M& m, ZnSMBNFSCommand* c) {
    m.server_.ReplyCache().Forget(c->source, c->xid);
    delete c;
  }
  // A check failed: the reply carries only the status.
  static void Refuse(M& m, ZnSMBNFSCommand* c, uint32_t status) {
    c->nfsStatus = status;
    c->status = S::STError;
    Again(m, c);
  }
  // Refuses the command when a check left an error in it.
  static bool RefusedByCheck(M& m, ZnSMBNFSCommand* c) {
    if (c->nfsStatus == 0) return false;
    Refuse(m, c, c->nfsStatus);
    return true;
  }
  // Sets the command's name from a client's name; a name that has no form
  // on the SMB side refuses the command with the status instead.
  static bool TakeName(M& m, ZnSMBNFSCommand* c, const ZnRPCString& wire, uint32_t refusal) {
    if (FS::FromClientName(wire.Value(), m.fileSystem_.NameEncoding(), c->name)) return true;
    Refuse(m, c, refusal);
    return false;
  }
  // Whether the caller may act on the node: below a user's node only that
  // user's Unix account and root may.
  static bool MayUse(const ZnSMBNFSCommand* c, ZnSMBNFSNode* node) {
    ZnSMBNFSNode* user = FS::UserOf(node);
    if (user == nullptr) return true;
    const uint32_t caller = c->CallerUid();
    if (caller == 0) return true;
    const ZnSMBNFSUserConfig& config = user->user->config;
    const uint32_t owner = config.unixuser ? config.unixuser->UserId() : static_cast<uint32_t>(config.uid);
    return caller == owner;
  }
  static void OpenForWrite(M& m, ZnSMBNFSCommand* c) {
    c->openForWrite = 1;
    Enter(m, c, S::STOpen, &FS::BOpenFile);
  }
  // SETATTR's and CREATE's size change: a write of nothing at the size.
  static void Truncate(M& m, ZnSMBNFSCommand* c, S::Status otherwise) {
    // A directory has no size to set, and no open file to write with.
    if (FS::SetAttrNeedTruncate(c) && c->node->attributes.type() != ZnNFSEnum::NFDIR) {
      c->offset = c->sattr->size();
      c->data = ZnByteBuffer();
      Enter(m, c, S::STWrite, &FS::BWriteToFile);
      return;
    }
    Enter(m, c, otherwise, otherwise == S::STSetAllAttribs ? &FS::BSetAllAttributes : &FS::BUpdateNode);
  }
  static void Reply(M& m, ZnSMBNFSCommand* c);
  static void SendResponse(M& m, ZnSMBNFSCommand* c) { m.server_.SendResponse(c); }

  // GETATTR.
  static void GetattrFound(M& m, ZnSMBNFSCommand* c) {
    if (m.server_.Config().paranoidupdate && c->node->handle.BottomIsZero()) {
      Enter(m, c, kDirectoryListed, &FS::BUpdateNodeContents);
    } else {
      Enter(m, c, kAttributesUpdated, &FS::BUpdateNode);
    }
  }
  static constexpr Row kGetattr[] = {
      {kHandleFound, GetattrFound},
      {kDirectoryListed, kAttributesUpdated, &FS::BUpdateNode},
      {kAttributesUpdated, Reply},
  };

  // SETATTR.
  static void SetattrFound(M& m, ZnSMBNFSCommand* c) {
    c->sattr = &c->Args<ZnNFSSattrargs>()->attributes();
    Enter(m, c, S::STSetAttribs, &FS::BSetAttributes);
  }
  static void SetattrModeSet(M& m, ZnSMBNFSCommand* c) {
    if (m.fileSystem_.SetAttrNeedOpen(c)) return OpenForWrite(m, c);
    Truncate(m, c, S::STSetAllAttribs);
  }
  static void SetattrOpened(M& m, ZnSMBNFSCommand* c) { Truncate(m, c, S::STSetAllAttribs); }
  static constexpr Row kSetattr[] = {
      {kHandleFound, SetattrFound},
      {S::STSetAttribs, SetattrModeSet},
      {S::STOpen, SetattrOpened},
      {S::STWrite, S::STSetAllAttribs, &FS::BSetAllAttributes},
      {S::STSetAllAttribs, S::STSetTimes, &FS::BSetTimes},
      {S::STSetTimes, kAttributesUpdated, &FS::BUpdateNode},
      {kAttributesUpdated, Reply},
  };

  // LOOKUP.
  static void LookupListed(M& m, ZnSMBNFSCommand* c) {
    if (!TakeName(m, c, c->Args<ZnNFSDiropargs>()->name(), ZnNFSEnum::NFSERR_NOENT)) return;
    Enter(m, c, kNameFound, &FS::NBFindByName);
  }
  static constexpr Row kLookup[] = {
      {kHandleFound, kDirectoryListed, &FS::BUpdateNodeContents},
      {kDirectoryListed, LookupListed},
      {kNameFound, kAttributesUpdated, &FS::BUpdateNode},
      {kAttributesUpdated, Reply},
  };

  // READ, READLINK and WRITE.
  static void ReadFound(M& m, ZnSMBNFSCommand* c) {
    FS::CheckReadFromFile(c);
    if (RefusedByCheck(m, c)) return;
    c->openForRead = 1;
    Enter(m, c, S::STOpen, &FS::BOpenFile);
  }
  static void ReadOpened(M& m, ZnSMBNFSCommand* c) {
    c->data = ZnByteBuffer();
    // Never past 4 GiB, never more than asked for.
    const ZnNFSReadargs& args = *c->Args<ZnNFSReadargs>();
    c->offset = args.offset();
    c->count = static_cast<uint32_t>(std::min<uint64_t>({args.count(), kMaxRead, kLastByte - c->offset}));
    Enter(m, c, S::STRead, &FS::BReadFromFile);
  }
  static constexpr Row kRead[] = {
      {kHandleFound, ReadFound},
      {S::STOpen, ReadOpened},
      {S::STRead, kAttributesUpdated, &FS::BUpdateNode},
      {kAttributesUpdated, Reply},
  };
  static void ReadlinkOpened(M& m, ZnSMBNFSCommand* c) {
    c->data = ZnByteBuffer();
    c->offset = 0;
    c->count = kMaxRead;
    Enter(m, c, S::STRead, &FS::BReadFromFile);
  }
  static constexpr Row kReadlink[] = {
      {kHandleFound, ReadFound},
      {S::STOpen, ReadlinkOpened},
      {S::STRead, Reply},
  };
  static void WriteFound(M& m, ZnSMBNFSCommand* c) {
    FS::CheckWriteToFile(c);
    // The SMB offsets are 32-bit: past 4 GiB a write would wrap to the
    // start of the file.
    const ZnNFSWriteargs& args = *c->Args<ZnNFSWriteargs>();
    if (c->nfsStatus == 0 && uint64_t{args.offset()} + args.data().Value().Length() > kLastByte) {
      c->nfsStatus = ZnNFSEnum::NFSERR_FBIG;
    }
    if (RefusedByCheck(m, c)) return;
    OpenForWrite(m, c);
  }
  static void WriteOpened(M& m, ZnSMBNFSCommand* c) {
    const ZnNFSWriteargs& args = *c->Args<ZnNFSWriteargs>();
    c->offset = args.offset();
    c->data = args.data().Value();
    Enter(m, c, S::STWrite, &FS::BWriteToFile);
  }
  static constexpr Row kWrite[] = {
      {kHandleFound, WriteFound},
      {S::STOpen, WriteOpened},
      {S::STWrite, kAttributesUpdated, &FS::BUpdateNode},
      {kAttributesUpdated, Reply},
  };

  // CREATE and MKDIR.
  static bool TakeCreateName(M& m, ZnSMBNFSCommand* c) {
    if (!TakeName(m, c, c->Args<ZnNFSCreateargs>()->where().name(), ZnNFSEnum::NFSERR_ACCES)) return false;
    c->sattr = &c->Args<ZnNFSCreateargs>()->attributes();
    c->status = kCreated;
    return true;
  }
  static void CreateParentListed(M& m, ZnSMBNFSCommand* c) {
    if (!TakeCreateName(m, c)) return;
    m.fileSystem_.CheckCreateFile(c);
    if (c->nfsStatus == ZnNFSEnum::NFSERR_EXIST) {
      // The name is taken: it is set up as if just created.
      c->nfsStatus = 0;
      Again(m, c);
      return;
    }
    if (!RefusedByCheck(m, c)) m.fileSystem_.BCreateFile(c);
  }
  static void CreateModeSet(M& m, ZnSMBNFSCommand* c) {
    if (FS::SetAttrNeedTruncate(c)) {
      FS::CheckWriteToFile(c);
      if (!RefusedByCheck(m, c)) OpenForWrite(m, c);
      return;
    }
    Enter(m, c, kAttributesUpdated, &FS::BUpdateNode);
  }
  static void CreateOpened(M& m, ZnSMBNFSCommand* c) { Truncate(m, c, kAttributesUpdated); }
  static constexpr Row kCreate[] = {
      {kHandleFound, kParentListed, &FS::BUpdateNodeContents},
      {kParentListed, CreateParentListed},
      {kCreated, kParentListedAgain, &FS::BUpdateNodeContents},
      {kParentListedAgain, kNameFound, &FS::NBFindByName},
      {kNameFound, S::STSetAttribs, &FS::BSetAttributes},
      {S::STSetAttribs, CreateModeSet},
      {S::STOpen, CreateOpened},
      {S::STWrite, kAttributesUpdated, &FS::BUpdateNode},
      {kAttributesUpdated, Reply},
  };
  static void MkdirParentListed(M& m, ZnSMBNFSCommand* c) {
    if (!TakeCreateName(m, c)) return;
    m.fileSystem_.CheckMakeDirectory(c);
    if (!RefusedByCheck(m, c)) m.fileSystem_.BMakeDirectory(c);
  }
  static constexpr Row kMkdir[] = {
      {kHandleFound, kParentListed, &FS::BUpdateNodeContents},  {kParentListed, MkdirParentListed},
      {kCreated, kParentListedAgain, &FS::BUpdateNodeContents}, {kParentListedAgain, kNameFound, &FS::NBFindByName},
      {kNameFound, kAttributesUpdated, &FS::BUpdateNode},       {kAttributesUpdated, Reply},
  };

  // SYMLINK: a file that holds its target.
  static void SymlinkFound(M& m, ZnSMBNFSCommand* c) {
    if (!TakeName(m, c, c->Args<ZnNFSSymlinkargs>()->from().name(), ZnNFSEnum::NFSERR_ACCES)) return;
    c->status = kCreated;
    m.fileSystem_.CheckCreateSymLink(c);
    if (!RefusedByCheck(m, c)) m.fileSystem_.BCreateFile(c);
  }
  static void SymlinkOpened(M& m, ZnSMBNFSCommand* c) {
    c->offset = 0;
    c->data = c->Args<ZnNFSSymlinkargs>()->to().Value().AsEncoding(kLatin1, 0);
    Enter(m, c, S::STWrite, &FS::BWriteToFile);
  }
  static void OpenNameForWrite(M& m, ZnSMBNFSCommand* c) { OpenForWrite(m, c); }
  static constexpr Row kSymlink[] = {
      {kHandleFound, SymlinkFound},
      {kCreated, kParentListedAgain, &FS::BUpdateNodeContents},
      {kParentListedAgain, kNameFound, &FS::NBFindByName},
      {kNameFound, OpenNameForWrite},
      {S::STOpen, SymlinkOpened},
      {S::STWrite, Reply},
  };

  // REMOVE and RMDIR.
  static void RemoveListed(M& m, ZnSMBNFSCommand* c) {
    if (!TakeName(m, c, c->Args<ZnNFSDiropargs>()->name(), ZnNFSEnum::NFSERR_NOENT)) return;
    // "." and ".." name the directory itself and its parent.
    if (DotName(c->name)) return Refuse(m, c, ZnNFSEnum::NFSERR_ACCES);
    Enter(m, c, kNameFound, &FS::NBFindByName);
  }
  static constexpr Row kRemove[] = {
      {kHandleFound, kDirectoryListed, &FS::BUpdateNodeContents},
      {kDirectoryListed, RemoveListed},
      {kNameFound, S::STRemove, &FS::BRemoveFile},
      {S::STRemove, Reply},
  };
  static void RmdirNameFound(M& m, ZnSMBNFSCommand* c) {
    if (c->node->attributes.type() != ZnNFSEnum::NFDIR) return Refuse(m, c, ZnNFSEnum::NFSERR_NOTDIR);
    Enter(m, c, kDoomedListed, &FS::BUpdateNodeContents);
  }
  static void RmdirDoomedListed(M& m, ZnSMBNFSCommand* c) {
    FS::CheckRemoveDirectory(c);
    if (!RefusedByCheck(m, c)) Enter(m, c, S::STRemove, &FS::BRemoveDirectory);
  }
  static void RmdirRemoved(M& m, ZnSMBNFSCommand* c) {
    c->node = c->node->parent;
    c->nodeHandle = c->node->handle;
    Enter(m, c, kParentRelisted, &FS::BUpdateNodeContents);
  }
  static constexpr Row kRmdir[] = {
      {kHandleFound, kDirectoryListed, &FS::BUpdateNodeContents},
      {kDirectoryListed, RemoveListed},
      {kNameFound, RmdirNameFound},
      {kDoomedListed, RmdirDoomedListed},
      {S::STRemove, RmdirRemoved},
      {kParentRelisted, Reply},
  };

  // LINK: never made, only checked.
  static void LinkFound(M& m, ZnSMBNFSCommand* c) {
    c->savedNode = c->node;
    c->savedHandle = c->node->handle;
    c->handle = ZnSMBNFSHandle::FromWire(c->Args<ZnNFSLinkargs>()->to().dir());
    Enter(m, c, kLinkDirectoryFound, &FS::NBFindByHandle);
  }
  static void LinkDirectoryFound(M& m, ZnSMBNFSCommand* c) {
    if (!MayUse(c, c->node)) return Refuse(m, c, ZnNFSEnum::NFSERR_ACCES);
    c->targetNode = c->node;
    c->node = c->savedNode;
    if (!TakeName(m, c, c->Args<ZnNFSLinkargs>()->to().name(), ZnNFSEnum::NFSERR_ACCES)) return;
    c->status = kCreated;
    m.fileSystem_.CheckCreateLink(c);
    if (!RefusedByCheck(m, c)) m.fileSystem_.NBCreateLink(c);
  }
  static constexpr Row kLink[] = {
      {kHandleFound, LinkFound},
      {kLinkDirectoryFound, LinkDirectoryFound},
      {kCreated, Reply},
  };

  // RENAME.
  static void RenameListed(M& m, ZnSMBNFSCommand* c) {
    if (!TakeName(m, c, c->Args<ZnNFSRenameargs>()->from().name(), ZnNFSEnum::NFSERR_NOENT)) return;
    if (DotName(c->name) || DotName(c->Args<ZnNFSRenameargs>()->to().name().Value())) {
      return Refuse(m, c, ZnNFSEnum::NFSERR_ACCES);
    }
    Enter(m, c, kNameFound, &FS::NBFindByName);
  }
  static void RenameNameFound(M& m, ZnSMBNFSCommand* c) {
    c->savedNode = c->node;
    c->savedHandle = c->node->handle;
    c->handle = ZnSMBNFSHandle::FromWire(c->Args<ZnNFSRenameargs>()->to().dir());
    Enter(m, c, kToDirectoryFound, &FS::NBFindByHandle);
  }
  static void RenameToDirectoryFound(M& m, ZnSMBNFSCommand* c) {
    if (!MayUse(c, c->node)) return Refuse(m, c, ZnNFSEnum::NFSERR_ACCES);
    c->targetNode = c->node;
    c->targetHandle = c->node->handle;
    if (!TakeName(m, c, c->Args<ZnNFSRenameargs>()->to().name(), ZnNFSEnum::NFSERR_ACCES)) return;
    // The to-name need not exist: its lookup's failure is no error.
    c->continueOnError = 1;
    Enter(m, c, kToNameLookedUp, &FS::NBFindByName);
  }
  static void RenameToNameLookedUp(M& m, ZnSMBNFSCommand* c) {
    c->continueOnError = 0;
    if (c->nfsStatus != 0) {
      c->nfsStatus = 0;
      c->status = kToNameCleared;
      return Again(m, c);
    }
    ZnSMBNFSNode* existing = c->node;
    if (existing == m.fileSystem_.Resolve(c->savedHandle)) {
      // Onto itself as it is named: nothing to do. A name that found it
      // without regard to case is a change of case, which the server makes.
      if (existing->name == c->name) return Reply(m, c);
      c->status = kToNameCleared;
      return Again(m, c);
    }
    if (existing->attributes.type() == ZnNFSEnum::NFDIR) {
      return Enter(m, c, kToNameCleared, &FS::BRemoveDirectory);
    }
    // An existing file stays until the rename has succeeded: removed
    // first, it would be lost when the rename fails.
    c->replaceExisting = 1;
    c->asideName = m.fileSystem_.AsideName(c->targetNode);
    c->status = kToNameCleared;
    Again(m, c);
  }
  static void RenameToNameCleared(M& m, ZnSMBNFSCommand* c) {
    c->node = m.fileSystem_.Resolve(c->savedHandle);
    c->targetNode = m.fileSystem_.Resolve(c->targetHandle);
    if (c->node == nullptr || c->targetNode == nullptr) return Refuse(m, c, ZnNFSEnum::NFSERR_STALE);
    c->nodeHandle = c->node->handle;
    c->status = S::STRename;
    m.fileSystem_.CheckRename(c);
    if (!RefusedByCheck(m, c)) m.fileSystem_.BRename(c);
  }
  static constexpr Row kRename[] = {
      {kHandleFound, kDirectoryListed, &FS::BUpdateNodeContents},
      {kDirectoryListed, RenameListed},
      {kNameFound, RenameNameFound},
      {kToDirectoryFound, RenameToDirectoryFound},
      {kToNameLookedUp, RenameToNameLookedUp},
      {kToNameCleared, RenameToNameCleared},
      {S::STRename, Reply},
  };

  // READDIR and STATFS.
  static constexpr Row kReaddir[] = {
      {kHandleFound, kContentsListed, &FS::BUpdateNodeContents},
      {kContentsListed, Reply},
  };
  static constexpr Row kStatfs[] = {
      {kHandleFound, S::STStatfs, &FS::NBStatFileSystem},
      {S::STStatfs, Reply},
  };

  // Control requests, which start without a handle and never fail.
  static void ControlCarriedOut(M& m, ZnSMBNFSCommand* c) {
    if (c->request->command == ZnSMBNFSEnum::CCSetConfig) {
      return Enter(m, c, kUsersUpdated, &FS::NBUpdateUserList);
    }
    SendResponse(m, c);
  }
  static constexpr Row kControl[] = {
      {S::STStart, kCarriedOut, &FS::BClientCommand},
      {kCarriedOut, ControlCarriedOut},
      {kUsersUpdated, SendResponse},
  };

  // The table of a procedure; empty for one the machine does not run.
  static std::span<const Row> Table(uint32_t procedure) {
    switch (procedure) {
      case kNfsGetattr: return kGetattr;
      case kNfsSetattr: return kSetattr;
      case kNfsLookup: return kLookup;
      case kNfsReadlink: return kReadlink;
      case kNfsRead: return kRead;
      case kNfsWrite: return kWrite;
      case kNfsCreate: return kCreate;
      case kNfsRemove: return kRemove;
      case kNfsRename: return kRename;
      case kNfsLink: return kLink;
      case kNfsSymlink: return kSymlink;
      case kNfsMkdir: return kMkdir;
      case kNfsRmdir: return kRmdir;
      case kNfsReaddir: return kReaddir;
      case kNfsStatfs: return kStatfs;
      case kNfsControl: return kControl;
      default: return {};
    }
  }

  // Runs the row of the table for the state, or ends the command.
  static void Follow(M& m, ZnSMBNFSCommand* c, std::span<const Row> table) {
    for (const Row& row : table) {
      if (row.state != c->status) continue;
      if (row.action != nullptr) {
        row.action(m, c);
      } else {
        Enter(m, c, row.next, row.step);
      }
      return;
    }
    Drop(m, c);
  }
};

void ZnSMBNFSStepMachine::Run(ZnSMBNFSCommand* c) {
  using St = Steps;
  const std::span<const Row> table = St::Table(c->procedure);
  if (c->procedure == kNfsControl) return St::Follow(*this, c, table);
  // Every NFS sequence begins with its first handle and ends at an error
  // with the status alone.
  if (c->status == S::STStart) {
    const ZnNFSFileHandle* wire = std::visit(FirstHandle(), c->args);
    if (wire == nullptr) return St::Drop(*this, c);
    c->handle = ZnSMBNFSHandle::FromWire(*wire);
    return St::Enter(*this, c, kHandleFound, &FS::NBFindByHandle);
  }
  if (c->status == S::STError) return St::Reply(*this, c);
  if (c->status == kHandleFound && !St::MayUse(c, c->node)) return St::Refuse(*this, c, ZnNFSEnum::NFSERR_ACCES);
  St::Follow(*this, c, table);
}

void ZnSMBNFSStepMachine::Steps::Reply(M& m, ZnSMBNFSCommand* c) {
  ZnSMBNFSServer& server = m.server_;
  const uint32_t status = c->nfsStatus;
  const bool ok = status == ZnNFSEnum::NFS_OK && c->node != nullptr;
  switch (c->procedure) {
    case kNfsGetattr:
    case kNfsSetattr:
    case kNfsWrite: {
      ZnNFSAttrstat result;
      result.status(ok ? 0 : (status != 0 ? status : static_cast<uint32_t>(ZnNFSEnum::NFSERR_STALE)));
      if (ok) result.attributes(c->node->attributes);
      result.Pack();
      server.SendSuccess(c->source, c->xid, result);
      break;
    }
    case kNfsLookup:
    case kNfsCreate:
    case kNfsMkdir: {
      ZnNFSDiropres result;
      result.status(ok ? 0 : (status != 0 ? status : static_cast<uint32_t>(ZnNFSEnum::NFSERR_STALE)));
      if (ok) {
        result.file(c->node->handle.ToWire());
        result.attributes(c->node->attributes);
      }
      result.Pack();
      server.SendSuccess(c->source, c->xid, result);
      break;
    }
    case kNfsReadlink: {
      ZnNFSReadlinkres result;
      result.status(status);
      if (status == 0) result.data(ZnRPCString(ZnUniString::CreateFrom(c->data, kLatin1, 0)));
      result.Pack();
      server.SendSuccess(c->source, c->xid, result);
      break;
    }
    case kNfsRead: {
      ZnNFSReadres result;
      result.status(ok ? 0 : (status != 0 ? status : static_cast<uint32_t>(ZnNFSEnum::NFSERR_STALE)));
      if (ok) {
        result.attributes(c->node->attributes);
        result.data(ZnRPCByteBuffer(c->data));
      }
      result.Pack();
      server.SendSuccess(c->source, c->xid, result);
      break;
    }
    case kNfsReaddir: {
      ZnNFSReaddirres result;
      result.status(ok ? 0 : (status != 0 ? status : static_cast<uint32_t>(ZnNFSEnum::NFSERR_STALE)));
      if (ok) {
        const ZnNFSReaddirargs& args = *c->Args<ZnNFSReaddirargs>();
        uint32_t eof = 0;
        m.fileSystem_.FillContents(c, c->node, args.cookie(), args.count(), result.entries(), eof);
        result.eof(eof);
      }
      result.Pack();
      server.SendSuccess(c->source, c->xid, result);
      break;
    }
    case kNfsStatfs: {
      ZnNFSStatfsres result = c->statfs;
      result.status(status);
      result.Pack();
      server.SendSuccess(c->source, c->xid, result);
      break;
    }
    default: {
      ZnNFSStat result;
      result.status(status);
      result.Pack();
      server.SendSuccess(c->source, c->xid, result);
      break;
    }
  }
  delete c;
}
