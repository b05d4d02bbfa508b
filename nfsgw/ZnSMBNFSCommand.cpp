#include "nfsgw/ZnSMBNFSCommand.h"

#include <algorithm>

#include "nfsgw/ZnSMBNFSControl.h"
#include "nfsgw/ZnSMBNFSSession.h"

ZnSMBNFSCommand::ZnSMBNFSCommand(const ZnInetAddr& from, const ZnRPCAuthBlock& credentials, uint32_t id)
    : source(from), auth(credentials), xid(id) {}

ZnSMBNFSCommand::~ZnSMBNFSCommand() {
  if (session != nullptr) session->RemoveCommand(this);
}

uint32_t ZnSMBNFSCommand::CallerUid() const {
  ZnRPCAuthBlock& a = const_cast<ZnRPCAuthBlock&>(auth);
  return a.flavor() == ZnRPCEnum::AUTH_UNIX ? a.auth_body().uid() : 0xFFFFFFFFu;
}

// The state machine.

#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "nfsgw/ZnSMBNFSServer.h"

namespace {

using S = ZnSMBNFSEnum;

enum Procedure : uint32_t {
  kGetattr = 1,
  kSetattr = 2,
  kLookup = 4,
  kReadlink = 5,
  kRead = 6,
  kWrite = 8,
  kCreate = 9,
  kRemove = 10,
  kRename = 11,
  kLink = 12,
  kSymlink = 13,
  kMkdir = 14,
  kRmdir = 15,
  kReaddir = 16,
  kStatfs = 17,
  kControl = ZnSMBNFSServer::kControlProcedure,
};

// Largest READ: what one NFS version 2 reply carries.
constexpr uint32_t kMaxRead = 8192;
constexpr uint64_t kLastByte = 0xFFFFFFFFu;
constexpr unsigned int kLatin1 = 30;

bool DotName(const ZnUniString& name) { return name == ZnUniString(".") || name == ZnUniString(".."); }

// The handle the first lookup resolves; false for a procedure the state
// machine does not run.
bool FirstHandle(const ZnSMBNFSCommand* c, ZnNFSFileHandle& out) {
  switch (c->procedure) {
    case kGetattr:
    case kReadlink:
    case kStatfs:
      if (!c->handleArgs) return false;
      out = *c->handleArgs;
      return true;
    case kSetattr:
      if (!c->sattrArgs) return false;
      out = c->sattrArgs->file();
      return true;
    case kLookup:
    case kRemove:
    case kRmdir:
      if (!c->diropArgs) return false;
      out = c->diropArgs->dir();
      return true;
    case kRead:
      if (!c->readArgs) return false;
      out = c->readArgs->file();
      return true;
    case kWrite:
      if (!c->writeArgs) return false;
      out = c->writeArgs->file();
      return true;
    case kCreate:
    case kMkdir:
      if (!c->createArgs) return false;
      out = c->createArgs->where().dir();
      return true;
    case kRename:
      if (!c->renameArgs) return false;
      out = c->renameArgs->from().dir();
      return true;
    case kLink:
      if (!c->linkArgs) return false;
      out = c->linkArgs->from();
      return true;
    case kSymlink:
      if (!c->symlinkArgs) return false;
      out = c->symlinkArgs->from().dir();
      return true;
    case kReaddir:
      if (!c->readdirArgs) return false;
      out = c->readdirArgs->dir();
      return true;
    default:
      return false;
  }
}

using Step = void (ZnSMBNFSFileSystem::*)(ZnSMBNFSCommand*);

// Enters `next` and starts the file-system step whose end resumes the command.
bool Enter(ZnSMBNFSFileSystem& fs, ZnSMBNFSCommand* c, ZnSMBNFSEnum::Status next, Step step) {
  c->status = next;
  (fs.*step)(c);
  return true;
}

bool OpenForWrite(ZnSMBNFSFileSystem& fs, ZnSMBNFSCommand* c) {
  c->openForWrite = 1;
  return Enter(fs, c, S::STOpen, &ZnSMBNFSFileSystem::BOpenFile);
}

}  // namespace

bool ZnSMBNFSServer::RefusedByCheck(ZnSMBNFSCommand* c) {
  if (c->nfsStatus == 0) return false;
  Refuse(c, c->nfsStatus);
  return true;
}

bool ZnSMBNFSServer::TakeName(ZnSMBNFSCommand* c, const ZnRPCString& wire, uint32_t refusal) {
  if (ZnSMBNFSFileSystem::FromClientName(wire.Value(), fileSystem_->NameEncoding(), c->name)) return true;
  Refuse(c, refusal);
  return false;
}

void ZnSMBNFSServer::Drop(ZnSMBNFSCommand* command) {
  cache_.Forget(command->source, command->xid);
  delete command;
}

void ZnSMBNFSServer::Refuse(ZnSMBNFSCommand* command, uint32_t status) {
  command->nfsStatus = status;
  command->status = S::STError;
  HandleCommand(command);
}

void ZnSMBNFSServer::HandleCommand(ZnSMBNFSCommand* c) {
  ZnSMBNFSFileSystem& fs = *fileSystem_;
  if (c->procedure == kControl) {
    if (!RunControl(c)) Drop(c);
    return;
  }
  if (c->status == S::STStart) {
    ZnNFSFileHandle wire;
    if (!FirstHandle(c, wire)) {
      Drop(c);
      return;
    }
    c->handle = ZnSMBNFSHandle::FromWire(wire);
    Enter(fs, c, S::STLookup, &ZnSMBNFSFileSystem::NBFindByHandle);
    return;
  }
  if (c->status == S::STError) {
    Reply(c);
    return;
  }
  if (c->status == S::STLookup && !MayUse(c, c->node)) {
    Refuse(c, ZnNFSEnum::NFSERR_ACCES);
    return;
  }
  switch (c->procedure) {
    case kGetattr:
      switch (c->status) {
        case S::STLookup:
          if (config_.paranoidupdate && c->node->handle.BottomIsZero()) {
            c->status = S::STUpdate;
            fs.BUpdateNodeContents(c);
          } else {
            c->status = S::STUpdate2;
            fs.BUpdateNode(c);
          }
          return;
        case S::STUpdate:
          Enter(fs, c, S::STUpdate2, &ZnSMBNFSFileSystem::BUpdateNode);
          return;
        case S::STUpdate2:
          Reply(c);
          return;
        default:
          break;
      }
      break;
    case kLookup:
      switch (c->status) {
        case S::STLookup:
          Enter(fs, c, S::STUpdate, &ZnSMBNFSFileSystem::BUpdateNodeContents);
          return;
        case S::STUpdate:
          if (!TakeName(c, c->diropArgs->name(), ZnNFSEnum::NFSERR_NOENT)) return;
          Enter(fs, c, S::STLookup2, &ZnSMBNFSFileSystem::NBFindByName);
          return;
        case S::STLookup2:
          Enter(fs, c, S::STUpdate2, &ZnSMBNFSFileSystem::BUpdateNode);
          return;
        case S::STUpdate2:
          Reply(c);
          return;
        default:
          break;
      }
      break;
    case kReaddir:
      switch (c->status) {
        case S::STLookup:
          Enter(fs, c, S::STRead, &ZnSMBNFSFileSystem::BUpdateNodeContents);
          return;
        case S::STRead:
          Reply(c);
          return;
        default:
          break;
      }
      break;
    case kStatfs:
      switch (c->status) {
        case S::STLookup:
          Enter(fs, c, S::STStatfs, &ZnSMBNFSFileSystem::NBStatFileSystem);
          return;
        case S::STStatfs:
          Reply(c);
          return;
        default:
          break;
      }
      break;
    case kSetattr:
      if (RunSetattr(c)) return;
      break;
    case kReadlink:
    case kRead:
    case kWrite:
      if (RunReadWrite(c)) return;
      break;
    case kCreate:
    case kMkdir:
    case kSymlink:
      if (RunCreate(c)) return;
      break;
    case kRemove:
    case kRmdir:
      if (RunRemove(c)) return;
      break;
    case kRename:
    case kLink:
      if (RunRename(c)) return;
      break;
    case kControl:
      if (RunControl(c)) return;
      break;
    default:
      break;
  }
  Drop(c);
}

void ZnSMBNFSServer::Reply(ZnSMBNFSCommand* c) {
  const uint32_t status = c->nfsStatus;
  const bool ok = status == ZnNFSEnum::NFS_OK && c->node != nullptr;
  switch (c->procedure) {
    case kGetattr:
    case kSetattr:
    case kWrite: {
      ZnNFSAttrstat result;
      result.status(ok ? 0 : (status != 0 ? status : static_cast<uint32_t>(ZnNFSEnum::NFSERR_STALE)));
      if (ok) result.attributes(c->node->attributes);
      result.Pack();
      SendSuccess(c->source, c->xid, result);
      break;
    }
    case kLookup:
    case kCreate:
    case kMkdir: {
      ZnNFSDiropres result;
      result.status(ok ? 0 : (status != 0 ? status : static_cast<uint32_t>(ZnNFSEnum::NFSERR_STALE)));
      if (ok) {
        result.file(c->node->handle.ToWire());
        result.attributes(c->node->attributes);
      }
      result.Pack();
      SendSuccess(c->source, c->xid, result);
      break;
    }
    case kReadlink: {
      ZnNFSReadlinkres result;
      result.status(status);
      if (status == 0) result.data(ZnRPCString(ZnUniString::CreateFrom(c->data, kLatin1, 0)));
      result.Pack();
      SendSuccess(c->source, c->xid, result);
      break;
    }
    case kRead: {
      ZnNFSReadres result;
      result.status(ok ? 0 : (status != 0 ? status : static_cast<uint32_t>(ZnNFSEnum::NFSERR_STALE)));
      if (ok) {
        result.attributes(c->node->attributes);
        result.data(ZnRPCByteBuffer(c->data));
      }
      result.Pack();
      SendSuccess(c->source, c->xid, result);
      break;
    }
    case kReaddir: {
      ZnNFSReaddirres result;
      result.status(ok ? 0 : (status != 0 ? status : static_cast<uint32_t>(ZnNFSEnum::NFSERR_STALE)));
      if (ok) {
        uint32_t eof = 0;
        fileSystem_->FillContents(c, c->node, c->readdirArgs->cookie(), c->readdirArgs->count(), result.entries(),
                                  eof);
        result.eof(eof);
      }
      result.Pack();
      SendSuccess(c->source, c->xid, result);
      break;
    }
    case kStatfs: {
      ZnNFSStatfsres result = c->statfs;
      result.status(status);
      result.Pack();
      SendSuccess(c->source, c->xid, result);
      break;
    }
    default: {
      ZnNFSStat result;
      result.status(status);
      result.Pack();
      SendSuccess(c->source, c->xid, result);
      break;
    }
  }
  delete c;
}

void ZnSMBNFSServer::Truncate(ZnSMBNFSCommand* c, ZnSMBNFSEnum::Status otherwise) {
  ZnSMBNFSFileSystem& fs = *fileSystem_;
  // A directory has no size to set, and no open file to write with.
  if (ZnSMBNFSFileSystem::SetAttrNeedTruncate(c) && c->node->attributes.type() != ZnNFSEnum::NFDIR) {
    c->offset = c->sattr->size();
    c->data = ZnByteBuffer();
    Enter(fs, c, S::STWrite, &ZnSMBNFSFileSystem::BWriteToFile);
    return;
  }
  c->status = otherwise;
  if (otherwise == S::STSetAllAttribs) {
    fs.BSetAllAttributes(c);
  } else {
    fs.BUpdateNode(c);
  }
}

bool ZnSMBNFSServer::RunSetattr(ZnSMBNFSCommand* c) {
  ZnSMBNFSFileSystem& fs = *fileSystem_;
  switch (c->status) {
    case S::STLookup:
      c->sattr = &c->sattrArgs->attributes();
      return Enter(fs, c, S::STSetAttribs, &ZnSMBNFSFileSystem::BSetAttributes);
    case S::STSetAttribs:
      if (fs.SetAttrNeedOpen(c)) {
        return OpenForWrite(fs, c);
      }
      Truncate(c, S::STSetAllAttribs);
      return true;
    case S::STOpen:
      Truncate(c, S::STSetAllAttribs);
      return true;
    case S::STWrite:
      return Enter(fs, c, S::STSetAllAttribs, &ZnSMBNFSFileSystem::BSetAllAttributes);
    case S::STSetAllAttribs:
      return Enter(fs, c, S::STSetTimes, &ZnSMBNFSFileSystem::BSetTimes);
    case S::STSetTimes:
      return Enter(fs, c, S::STUpdate2, &ZnSMBNFSFileSystem::BUpdateNode);
    case S::STUpdate2:
      Reply(c);
      return true;
    default:
      return false;
  }
}

bool ZnSMBNFSServer::RunReadWrite(ZnSMBNFSCommand* c) {
  ZnSMBNFSFileSystem& fs = *fileSystem_;
  switch (c->status) {
    case S::STLookup:
      if (c->procedure == kWrite) {
        ZnSMBNFSFileSystem::CheckWriteToFile(c);
        // The SMB offsets are 32-bit: past 4 GiB a write would wrap to the
        // start of the file.
        if (c->nfsStatus == 0 &&
            uint64_t{c->writeArgs->offset()} + c->writeArgs->data().Value().Length() > kLastByte) {
          c->nfsStatus = ZnNFSEnum::NFSERR_FBIG;
        }
      } else {
        ZnSMBNFSFileSystem::CheckReadFromFile(c);
      }
      if (RefusedByCheck(c)) return true;
      (c->procedure == kWrite ? c->openForWrite : c->openForRead) = 1;
      return Enter(fs, c, S::STOpen, &ZnSMBNFSFileSystem::BOpenFile);
    case S::STOpen:
      c->data = ZnByteBuffer();
      if (c->procedure == kWrite) {
        c->offset = c->writeArgs->offset();
        c->data = c->writeArgs->data().Value();
        return Enter(fs, c, S::STWrite, &ZnSMBNFSFileSystem::BWriteToFile);
      }
      if (c->procedure == kReadlink) {
        c->offset = 0;
        c->count = kMaxRead;
      } else {
        // Never past 4 GiB, never more than asked for.
        c->offset = c->readArgs->offset();
        c->count = static_cast<uint32_t>(
            std::min<uint64_t>({c->readArgs->count(), kMaxRead, kLastByte - c->offset}));
      }
      return Enter(fs, c, S::STRead, &ZnSMBNFSFileSystem::BReadFromFile);
    case S::STRead:
      if (c->procedure == kReadlink) {
        Reply(c);
        return true;
      }
      [[fallthrough]];
    case S::STWrite:
      return Enter(fs, c, S::STUpdate2, &ZnSMBNFSFileSystem::BUpdateNode);
    case S::STUpdate2:
      Reply(c);
      return true;
    default:
      return false;
  }
}

bool ZnSMBNFSServer::RunCreate(ZnSMBNFSCommand* c) {
  ZnSMBNFSFileSystem& fs = *fileSystem_;
  const uint32_t p = c->procedure;
  switch (c->status) {
    case S::STLookup:
      if (p == kSymlink) {
        if (!TakeName(c, c->symlinkArgs->from().name(), ZnNFSEnum::NFSERR_ACCES)) return true;
        c->status = S::STCreate;
        fs.CheckCreateSymLink(c);
        if (!RefusedByCheck(c)) fs.BCreateFile(c);
        return true;
      }
      return Enter(fs, c, S::STUpdate3, &ZnSMBNFSFileSystem::BUpdateNodeContents);
    case S::STUpdate3:
      if (!TakeName(c, c->createArgs->where().name(), ZnNFSEnum::NFSERR_ACCES)) return true;
      c->sattr = &c->createArgs->attributes();
      c->status = S::STCreate;
      if (p == kMkdir) {
        fs.CheckMakeDirectory(c);
        if (!RefusedByCheck(c)) fs.BMakeDirectory(c);
        return true;
      }
      fs.CheckCreateFile(c);
      if (c->nfsStatus == ZnNFSEnum::NFSERR_EXIST) {
        // The name is taken: it is set up as if just created.
        c->nfsStatus = 0;
        HandleCommand(c);
        return true;
      }
      if (!RefusedByCheck(c)) fs.BCreateFile(c);
      return true;
    case S::STCreate:
      return Enter(fs, c, S::STUpdate, &ZnSMBNFSFileSystem::BUpdateNodeContents);
    case S::STUpdate:
      return Enter(fs, c, S::STLookup2, &ZnSMBNFSFileSystem::NBFindByName);
    case S::STLookup2:
      if (p == kCreate) {
        c->status = S::STSetAttribs;
        fs.BSetAttributes(c);
      } else if (p == kMkdir) {
        c->status = S::STUpdate2;
        fs.BUpdateNode(c);
      } else {
        c->status = S::STOpen;
        c->openForWrite = 1;
        fs.BOpenFile(c);
      }
      return true;
    case S::STSetAttribs:
      if (p != kCreate) return false;
      if (ZnSMBNFSFileSystem::SetAttrNeedTruncate(c)) {
        ZnSMBNFSFileSystem::CheckWriteToFile(c);
        return RefusedByCheck(c) || OpenForWrite(fs, c);
      }
      return Enter(fs, c, S::STUpdate2, &ZnSMBNFSFileSystem::BUpdateNode);
    case S::STOpen:
      if (p == kSymlink) {
        c->offset = 0;
        c->data = c->symlinkArgs->to().Value().AsEncoding(kLatin1, 0);
        return Enter(fs, c, S::STWrite, &ZnSMBNFSFileSystem::BWriteToFile);
      }
      Truncate(c, S::STUpdate2);
      return true;
    case S::STWrite:
      if (p == kSymlink) {
        Reply(c);
        return true;
      }
      return Enter(fs, c, S::STUpdate2, &ZnSMBNFSFileSystem::BUpdateNode);
    case S::STUpdate2:
      Reply(c);
      return true;
    default:
      return false;
  }
}

bool ZnSMBNFSServer::RunRemove(ZnSMBNFSCommand* c) {
  ZnSMBNFSFileSystem& fs = *fileSystem_;
  const bool rmdir = c->procedure == kRmdir;
  switch (c->status) {
    case S::STLookup:
      return Enter(fs, c, S::STUpdate, &ZnSMBNFSFileSystem::BUpdateNodeContents);
    case S::STUpdate:
      if (!TakeName(c, c->diropArgs->name(), ZnNFSEnum::NFSERR_NOENT)) return true;
      // "." and ".." name the directory itself and its parent.
      if (DotName(c->name)) {
        Refuse(c, ZnNFSEnum::NFSERR_ACCES);
        return true;
      }
      return Enter(fs, c, S::STLookup2, &ZnSMBNFSFileSystem::NBFindByName);
    case S::STLookup2:
      if (!rmdir) {
        return Enter(fs, c, S::STRemove, &ZnSMBNFSFileSystem::BRemoveFile);
      }
      if (c->node->attributes.type() != ZnNFSEnum::NFDIR) {
        Refuse(c, ZnNFSEnum::NFSERR_NOTDIR);
        return true;
      }
      return Enter(fs, c, S::STUpdate2, &ZnSMBNFSFileSystem::BUpdateNodeContents);
    case S::STUpdate2:
      if (!rmdir) return false;
      ZnSMBNFSFileSystem::CheckRemoveDirectory(c);
      return RefusedByCheck(c) || Enter(fs, c, S::STRemove, &ZnSMBNFSFileSystem::BRemoveDirectory);
    case S::STRemove:
      if (!rmdir) {
        Reply(c);
        return true;
      }
      c->node = c->node->parent;
      c->nodeHandle = c->node->handle;
      return Enter(fs, c, S::STUpdate3, &ZnSMBNFSFileSystem::BUpdateNodeContents);
    case S::STUpdate3:
      Reply(c);
      return true;
    default:
      return false;
  }
}

bool ZnSMBNFSServer::RunRename(ZnSMBNFSCommand* c) {
  ZnSMBNFSFileSystem& fs = *fileSystem_;
  if (c->procedure == kLink) {
    switch (c->status) {
      case S::STLookup:
        c->savedNode = c->node;
        c->savedHandle = c->node->handle;
        c->handle = ZnSMBNFSHandle::FromWire(c->linkArgs->to().dir());
        return Enter(fs, c, S::STLookup2, &ZnSMBNFSFileSystem::NBFindByHandle);
      case S::STLookup2:
        if (!MayUse(c, c->node)) {
          Refuse(c, ZnNFSEnum::NFSERR_ACCES);
          return true;
        }
        c->targetNode = c->node;
        c->node = c->savedNode;
        if (!TakeName(c, c->linkArgs->to().name(), ZnNFSEnum::NFSERR_ACCES)) return true;
        c->status = S::STCreate;
        fs.CheckCreateLink(c);
        if (!RefusedByCheck(c)) fs.NBCreateLink(c);
        return true;
      case S::STCreate:
        Reply(c);
        return true;
      default:
        return false;
    }
  }
  switch (c->status) {
    case S::STLookup:
      return Enter(fs, c, S::STUpdate, &ZnSMBNFSFileSystem::BUpdateNodeContents);
    case S::STUpdate:
      if (!TakeName(c, c->renameArgs->from().name(), ZnNFSEnum::NFSERR_NOENT)) return true;
      if (DotName(c->name) || DotName(c->renameArgs->to().name().Value())) {
        Refuse(c, ZnNFSEnum::NFSERR_ACCES);
        return true;
      }
      return Enter(fs, c, S::STLookup2, &ZnSMBNFSFileSystem::NBFindByName);
    case S::STLookup2:
      c->savedNode = c->node;
      c->savedHandle = c->node->handle;
      c->handle = ZnSMBNFSHandle::FromWire(c->renameArgs->to().dir());
      return Enter(fs, c, S::STLookup3, &ZnSMBNFSFileSystem::NBFindByHandle);
    case S::STLookup3:
      if (!MayUse(c, c->node)) {
        Refuse(c, ZnNFSEnum::NFSERR_ACCES);
        return true;
      }
      c->targetNode = c->node;
      c->targetHandle = c->node->handle;
      if (!TakeName(c, c->renameArgs->to().name(), ZnNFSEnum::NFSERR_ACCES)) return true;
      c->continueOnError = 1;
      return Enter(fs, c, S::STLookup4, &ZnSMBNFSFileSystem::NBFindByName);
    case S::STLookup4: {
      c->continueOnError = 0;
      if (c->nfsStatus != 0) {
        c->nfsStatus = 0;
        c->status = S::STRemove;
        HandleCommand(c);
        return true;
      }
      ZnSMBNFSNode* existing = c->node;
      // Onto itself: nothing to do.
      if (existing == fs.Resolve(c->savedHandle)) {
        Reply(c);
        return true;
      }
      if (existing->attributes.type() == ZnNFSEnum::NFDIR) {
        return Enter(fs, c, S::STRemove, &ZnSMBNFSFileSystem::BRemoveDirectory);
      }
      // An existing file stays until the rename has succeeded: removed
      // first, it would be lost when the rename fails.
      c->replaceExisting = 1;
      c->asideName = fs.AsideName(c->targetNode);
      c->status = S::STRemove;
      HandleCommand(c);
      return true;
    }
    case S::STRemove:
      c->node = fs.Resolve(c->savedHandle);
      c->targetNode = fs.Resolve(c->targetHandle);
      if (c->node == nullptr || c->targetNode == nullptr) {
        Refuse(c, ZnNFSEnum::NFSERR_STALE);
        return true;
      }
      c->nodeHandle = c->node->handle;
      c->status = S::STRename;
      fs.CheckRename(c);
      if (!RefusedByCheck(c)) fs.BRename(c);
      return true;
    case S::STRename:
      Reply(c);
      return true;
    default:
      return false;
  }
}

bool ZnSMBNFSServer::RunControl(ZnSMBNFSCommand* c) {
  ZnSMBNFSFileSystem& fs = *fileSystem_;
  switch (c->status) {
    case S::STStart:
      return Enter(fs, c, S::STLookup, &ZnSMBNFSFileSystem::BClientCommand);
    case S::STLookup:
      if (c->request->command == ZnSMBNFSEnum::CCSetConfig) {
        return Enter(fs, c, S::STUpdate, &ZnSMBNFSFileSystem::NBUpdateUserList);
      }
      SendResponse(c);
      return true;
    case S::STUpdate:
      SendResponse(c);
      return true;
    default:
      return false;
  }
}
