#include "nfsgw/ZnSMBNFSCommand.h"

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
};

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

}  // namespace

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
  if (c->status == S::STStart) {
    ZnNFSFileHandle wire;
    if (!FirstHandle(c, wire)) {
      Drop(c);
      return;
    }
    c->handle = ZnSMBNFSHandle::FromWire(wire);
    c->status = S::STLookup;
    fs.NBFindByHandle(c);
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
          c->status = S::STUpdate2;
          fs.BUpdateNode(c);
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
          c->status = S::STUpdate;
          fs.BUpdateNodeContents(c);
          return;
        case S::STUpdate:
          c->name = c->diropArgs->name().Value();
          c->status = S::STLookup2;
          fs.NBFindByName(c);
          return;
        case S::STLookup2:
          c->status = S::STUpdate2;
          fs.BUpdateNode(c);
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
          c->status = S::STRead;
          fs.BUpdateNodeContents(c);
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
          c->status = S::STStatfs;
          fs.NBStatFileSystem(c);
          return;
        case S::STStatfs:
          Reply(c);
          return;
        default:
          break;
      }
      break;
    default:
      // The file operations need a share connection, and none is made yet.
      if (c->status == S::STLookup) {
        Refuse(c, ZnNFSEnum::NFSERR_ACCES);
        return;
      }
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
      result.Pack();
      SendSuccess(c->source, c->xid, result);
      break;
    }
    case kRead: {
      ZnNFSReadres result;
      result.status(status);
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
