// The session's own SMB exchanges for the file operations: the object and
// path of each, the open-file cache with its close phase, reads and writes
// in chunks, renames that keep an existing target until they succeed, and
// the NFS attributes turned into SMB ones.
#include <algorithm>

#include "foundation/generated/smberrors.h"
#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "nfsgw/ZnSMBNFSSession.h"

namespace {

using E = ZnSMBNFSEnum;

// In CopyAttribs this marks a mode or an mtime in seconds that the NFS client did not ask to set,
// so neither is taken as a real value.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
// Write permission for owner, group and others. A mode with none of these bits, such as 0444,
// becomes read-only; 0644 keeps the 0200 bit and does not.
constexpr uint32_t kWriteBits = 0222;
constexpr uint32_t kChunkReserve = 300;
constexpr uint32_t kMaxChunk = 65535;

ZnUniString U(const char* text) { return ZnUniString(text); }

// The phases of a rename's exchanges.
enum RenameStep : uint32_t {
  // The step names the exchange whose answer is awaited, so GetRename entered with kRenMove means
  // the move has succeeded, while RenameFailed entered with it means the move failed.
  kRenStart = 0,
  kRenTargetTree = 1,
  kRenAside = 2,
  kRenMove = 3,
  kRenDeleteAside = 4,
  kRenMoveBack = 5,
};

// Enters `next` and starts the exchange whose result resumes the command.
void Step(ZnSMBNFSSession& session, ZnSMBNFSCommand* c, E::SessionStatus next,
          void (ZnSMBNFSSession::*start)(ZnSMBNFSCommand*)) {
  // The status must be set before the start function runs. CloseNextFile, for one, may find
  // nothing to close, set SSTClosedAllFiles and go on at once; a later assignment here would
  // overwrite that.
  c->sessionStatus = next;
  (session.*start)(c);
}

}  // namespace

// With 20000 bytes wanted and a buffer of 16644, the result is 16344. A buffer of 300 or less
// skips the subtraction, which would wrap around in unsigned arithmetic, and leaves only the 65535
// limit.
uint32_t ZnSMBNFSSession::ChunkLength(uint32_t wanted, uint32_t maxbufsize) {
  uint32_t length = wanted;
  if (maxbufsize > kChunkReserve) length = std::min(length, maxbufsize - kChunkReserve);
  return std::min(length, kMaxChunk);
}

// A slot that already holds an object keeps its times, fid, open flag and attributes; only the
// tree part and the path are renewed. Callers that need the other fields fresh must set them
// themselves. The slot keeps ownership of the returned object.
ZnSMBCFileObject& ZnSMBNFSSession::MakeSmbObject(std::unique_ptr<ZnSMBCFileObject>& slot, const ZnSMBNFSTree& tree,
                                                 const ZnUniString& path) {
  if (!slot) {
    slot = std::make_unique<ZnSMBCFileObject>();
    slot->modtime.now();
    slot->createtime = slot->modtime;
    slot->accesstime = slot->modtime;
  }
  // The casts limit the assignment to the tree-object base, so the file's own fields survive when
  // the object is pointed at a share connection.
  static_cast<ZnSMBCTreeObject&>(*slot) = static_cast<const ZnSMBCTreeObject&>(tree);
  slot->path = path;
  return *slot;
}

ZnUniString ZnSMBNFSSession::NodePath(const ZnSMBNFSNode* node, const ZnSMBNFSTree& tree) const {
  return ZnSMBNFSFileSystem::InternalToWindowsName(node->path + node->name, tree.config);
}

ZnUniString ZnSMBNFSSession::NewEntryPath(const ZnSMBNFSNode* directory, const ZnUniString& name,
                                          const ZnSMBNFSTree& tree) const {
  // A directory whose handle has a zero bottom part contributes only its path, without its own
  // name. Otherwise path "a\", directory "b" and new name "c" give "a\b\c"; the path already
  // carries its trailing separator.
  const ZnUniString path =
      directory->handle.BottomIsZero() ? directory->path + name : directory->path + directory->name + U("\\") + name;
  return ZnSMBNFSFileSystem::InternalToWindowsName(path, tree.config);
}

ZnSMBNFSFile* ZnSMBNFSSession::FileOf(const ZnSMBNFSCommand* command) const {
  return command->node != nullptr ? command->node->file : nullptr;
}

// A null result means SendError has already run, so the caller must return without reporting
// again. After a non-null result TreeOf(c) is known to be set, which the attribute steps rely on
// when they read its config.
ZnSMBCFileObject* ZnSMBNFSSession::NodeObject(ZnSMBNFSCommand* c) {
  ZnSMBNFSTree* tree = TreeOf(c);
  if (tree == nullptr) {
    SendError(U("No share connection"), 0);
    return nullptr;
  }
  return &MakeSmbObject(c->smbObject, *tree, NodePath(c->node, *tree));
}

ZnSMBCFileObject* ZnSMBNFSSession::OpenFileObject(ZnSMBNFSCommand* c) {
  ZnSMBNFSFile* file = FileOf(c);
  // With no tree this test is passed over and NodeObject reports the missing share, so one failure
  // gives one error. Once NodeObject succeeds there is a tree, and this test has then proved that
  // file is not null.
  if (TreeOf(c) != nullptr && file == nullptr) {
    SendError(U("The file is not open"), 0);
    return nullptr;
  }
  ZnSMBCFileObject* object = NodeObject(c);
  if (object == nullptr) return nullptr;
  object->fid = file->fid;
  object->open = 1;
  return object;
}

// Requires command->smbObject to exist. The mode comes from the request if it sets one and
// attributes or creation is given; otherwise from the node, or from the share's unixperms for a
// new entry.
void ZnSMBNFSSession::CopyAttribs(ZnSMBNFSCommand* command, const ZnSMBNFSShareConfig& share, bool attributes,
                                  bool times, bool creation) const {
  ZnSMBCFileObject& object = *command->smbObject;
  const ZnSMBNFSNode* node = command->node;
  const ZnNFSSattr* sattr = command->sattr;
  // An unset mode keeps what the entry has: a touch must not clear
  // read-only, hidden, system or archive.
  uint32_t mode = node != nullptr ? node->attributes.mode() : share.unixperms;
  // During creation the command's node is the parent directory, so its mode must not pass to the
  // new entry. The directory flag below leaves the node's type out for the same reason.
  if (creation) mode = share.unixperms;
  if ((attributes || creation) && sattr != nullptr && sattr->mode() != kUnset) mode = sattr->mode();
  ZnSMBCFileAttributes a;
  a.readonly(!share.nosetreadonly && (mode & kWriteBits) == 0 ? 1 : 0);
  // Each of these three share settings is a mask of mode bits. A mask of 0 switches the mapping
  // off, and one matching bit is enough to set the attribute.
  a.hidden(share.hidden != 0 && (mode & share.hidden) != 0 ? 1 : 0);
  a.system(share.system != 0 && (mode & share.system) != 0 ? 1 : 0);
  a.archive(share.archive != 0 && (mode & share.archive) != 0 ? 1 : 0);
  a.volume(0);
  a.directory(!creation && node != nullptr && node->attributes.type() == ZnNFSEnum::NFDIR ? 1 : 0);
  object.attribs = a;
  // The time stays zero when times is false or the request leaves mtime unset.
  object.modtime = ZnTimeVal(0, 0);
  if (!times) return;
  uint32_t t = sattr != nullptr ? sattr->mtime().seconds() : kUnset;
  if (t == kUnset) return;
  // The offset is widened to 64 bits so that negating it cannot overflow. With an offset of 3600,
  // a time of 10000 becomes 6400, while a time of 1000 stays as it is because subtracting would
  // take it below zero. An offset of -3600 turns 10000 into 13600.
  const int64_t offset = timeOffset_;
  if (offset > 0 && offset < t) {
    t = static_cast<uint32_t>(t - offset);
  } else if (offset <= 0 && -offset < t) {
    t = static_cast<uint32_t>(t - offset);
  }
  object.modtime = ZnTimeVal(t, 0);
  // An open file remembers the new time, because CloseNextFile sends closeTime with the close and
  // would otherwise use the node's mtime.
  if (node != nullptr && node->file != nullptr) node->file->closeTime = object.modtime;
}

void ZnSMBNFSSession::StartOwnStep(ZnSMBNFSCommand* c) {
  ZnSMBNFSFile* file = FileOf(c);
  switch (c->sessionCommand) {
    case E::SCRequestDirs:
      c->sessionStatus = E::SSTGetDirs;
      GetDirs(c, false);
      return;
    case E::SCRequestAttribs:
      c->sessionStatus = E::SSTGetAttribs;
      GetDirs(c, true);
      return;
    case E::SCRequestMkdir: return Step(*this, c, E::SSTMkdir, &ZnSMBNFSSession::GetMkdir);
    case E::SCRequestSetAllAttribs: return Step(*this, c, E::SSTGetSetAttribs, &ZnSMBNFSSession::GetSetAllAttribs);
    case E::SCRequestRmdir: return Step(*this, c, E::SSTRmdir, &ZnSMBNFSSession::GetRmdir);
    case E::SCRequestCreateFile: return Step(*this, c, E::SSTCreateFile, &ZnSMBNFSSession::GetCreateFile);
    // SetOpenMode has to run before the close phase: it marks the files that must go, and
    // CloseNextFile acts only on those marks.
    case E::SCRequestOpenFile:
      c->sessionStatus = E::SSTCloseFiles;
      SetOpenMode(c);
      CloseNextFile(c);
      return;
    case E::SCRequestWrite: return Step(*this, c, E::SSTWrite, &ZnSMBNFSSession::GetWrite);
    case E::SCRequestRead: return Step(*this, c, E::SSTRead, &ZnSMBNFSSession::GetRead);
    case E::SCRequestRm:
    case E::SCRequestRename:
      c->sessionStatus = E::SSTCloseFiles;
      // The node's own open file is closed before its path is deleted or renamed. The actual
      // operation starts in ContinueAfterAnswer once the status reaches SSTClosedAllFiles.
      if (file != nullptr) file->closePending = 1;
      CloseNextFile(c);
      return;
    case E::SCRequestSetAttribs:
      if (file != nullptr) {
        file->closePending = 1;
        return Step(*this, c, E::SSTCloseFiles, &ZnSMBNFSSession::CloseNextFile);
      }
      return Step(*this, c, E::SSTGetSetAttribs, &ZnSMBNFSSession::GetSetAttribs);
    case E::SCRequestSetTimes: return Step(*this, c, E::SSTSetTimes, &ZnSMBNFSSession::GetSetTimes);
    case E::SCRequestShares:
    case E::SCCleanUp: break;
  }
  c->sessionStatus = E::SSTError;
  Complete(c);
}

// The status names the step that was just answered. Open, remove, rename and set-attributes pass
// through the close phase before their main exchange; create, write and set-times pass through it
// afterwards.
void ZnSMBNFSSession::ContinueAfterAnswer(ZnSMBNFSCommand* c) {
  switch (c->sessionStatus) {
    case E::SSTGetShares:
    case E::SSTGetDirs:
    case E::SSTGetAttribs:
    case E::SSTMkdir:
    case E::SSTRmdir:
    case E::SSTRm:
    case E::SSTGetSetAttribs: Complete(c); return;
    case E::SSTCreateFile:
      c->sessionStatus = E::SSTCloseFiles;
      // The new file enters the cache already marked for closing, so the CloseNextFile call that
      // follows sends its close as part of the same command.
      ProcessCreateFile(c);
      CloseNextFile(c);
      return;
    case E::SSTCloseFiles: CloseNextFile(c); return;
    case E::SSTClosedAllFiles:
      switch (c->sessionCommand) {
        case E::SCRequestOpenFile: return Step(*this, c, E::SSTOpenFile, &ZnSMBNFSSession::GetOpenFile);
        case E::SCRequestRm: return Step(*this, c, E::SSTRm, &ZnSMBNFSSession::GetRm);
        case E::SCRequestSetAttribs: return Step(*this, c, E::SSTGetSetAttribs, &ZnSMBNFSSession::GetSetAttribs);
        case E::SCRequestRename: return Step(*this, c, E::SSTRename, &ZnSMBNFSSession::GetRename);
        // Create, write and set-times have done their main exchange by now, so the end of the
        // close phase ends the command.
        default: Complete(c); return;
      }
    case E::SSTOpenFile:
      ProcessOpenFile(c);
      Complete(c);
      return;
    case E::SSTWrite: {
      if (ProcessWrite(c) != 0) {
        GetWrite(c);
        return;
      }
      c->sessionStatus = E::SSTCloseFiles;
      ZnSMBNFSTree* tree = TreeOf(c);
      ZnSMBNFSFile* file = FileOf(c);
      // A flush is sent only for a file that stays open on a share with syncwrites; one marked for
      // closing goes straight to its close. The status is already SSTCloseFiles, so the flush's
      // answer leads back to CloseNextFile.
      if (tree == nullptr || tree->config.syncwrites == 0 || file == nullptr || file->closePending != 0) {
        CloseNextFile(c);
      } else {
        GetFlush(c);
      }
      return;
    }
    case E::SSTRead:
      if (ProcessRead(c) != 0) {
        GetRead(c);
        return;
      }
      Complete(c);
      return;
    case E::SSTSetTimes:
      if (ZnSMBNFSFile* file = FileOf(c)) {
        // CloseNextFile skips busy files, so the flag must be cleared before the close phase or
        // the file would stay open.
        file->busy = 0;
        file->closePending = 1;
      }
      return Step(*this, c, E::SSTCloseFiles, &ZnSMBNFSSession::CloseNextFile);
    case E::SSTRename: GetRename(c); return;
    default: return;
  }
}

void ZnSMBNFSSession::SetOpenMode(ZnSMBNFSCommand* c) {
  // New files are appended, so the front entry is the one opened longest ago, whatever its last
  // use. With a limit of 2 and two files open, the first is marked and makes room for the next. A
  // limit of 0 counts as 1.
  if (!openFiles_.empty() && openFiles_.size() >= std::max<uint32_t>(config.maxopenfiles, 1))
    openFiles_.front()->closePending = 1;
  ZnSMBNFSFile* file = FileOf(c);
  if (file == nullptr) return;
  const bool read = c->openForRead != 0;
  const bool write = c->openForWrite != 0;
  bool covers = false;
  if (read && write) {
    covers = file->readAccess != 0 && file->writeAccess != 0;
  } else if (read) {
    covers = file->readAccess != 0;
  } else if (write) {
    covers = file->writeAccess != 0;
  }
  if (covers) return;
  // The present handle lacks the access needed, so the file is closed and reopened with both the
  // old and the new rights. A file open for reading that is now wanted for writing is reopened for
  // both.
  file->closePending = 1;
  if (file->readAccess != 0) c->openForRead = 1;
  if (file->writeAccess != 0) c->openForWrite = 1;
}

// Sends one close per call. Its answer comes back through ContinueAfterAnswer, still with
// SSTCloseFiles, and calls this again until no marked, idle file is left. The search covers the
// whole session, so a command may also close files of other nodes.
void ZnSMBNFSSession::CloseNextFile(ZnSMBNFSCommand* c) {
  auto it = std::find_if(openFiles_.begin(), openFiles_.end(),
                         [](const std::unique_ptr<ZnSMBNFSFile>& f) { return f->closePending != 0 && f->busy == 0; });
  if (it == openFiles_.end()) {
    c->sessionStatus = E::SSTClosedAllFiles;
    HandleCommand();
    return;
  }
  std::unique_ptr<ZnSMBNFSFile> file = std::move(*it);
  openFiles_.erase(it);
  if (!c->smbObject) {
    c->smbObject = std::make_unique<ZnSMBCFileObject>();
    c->smbObject->modtime.now();
  }
  ZnSMBCFileObject& object = *c->smbObject;
  // The command's SMB object is borrowed for the close and now points at the closed file's share,
  // perhaps a different one. Later steps must therefore rebuild tree and path through
  // MakeSmbObject.
  static_cast<ZnSMBCTreeObject&>(object) = static_cast<const ZnSMBCTreeObject&>(*file);
  object.fid = file->fid;
  object.open = 1;
  ZnTimeVal when = file->closeTime;
  // Zero seconds means no close time was recorded, so the node's known mtime is used instead;
  // without a node the time stays zero.
  if (when.Seconds() == 0) {
    when = file->node != nullptr ? ZnTimeVal(file->node->attributes.mtime().seconds(), 0) : ZnTimeVal(0, 0);
  }
  // The node holds a plain pointer to the cached file. It must be cleared before the file is
  // destroyed, or FileOf would return a dangling pointer.
  if (file->node != nullptr) file->node->file = nullptr;
  file.reset();
  closing_ = true;
  HandleStartResult(CloseFile(object, when, &resultCallback_));
}

// Removes all the marked connections in one call, without waiting for an answer. The search
// restarts after each erase because erasing invalidates the iterator, and a share node is detached
// only if it still points at the tree being removed.
void ZnSMBNFSSession::CloseNextTree(ZnSMBNFSCommand* c) {
  for (;;) {
    auto it = std::find_if(trees_.begin(), trees_.end(),
                           [](const std::unique_ptr<ZnSMBNFSTree>& t) { return t->disconnectPending != 0; });
    if (it == trees_.end()) break;
    if ((*it)->shareNode != nullptr && (*it)->shareNode->tree == it->get()) (*it)->shareNode->tree = nullptr;
    trees_.erase(it);
  }
  c->sessionStatus = E::SSTClosedAllTrees;
  HandleCommand();
}

void ZnSMBNFSSession::GetMkdir(ZnSMBNFSCommand* c) {
  ZnSMBNFSTree* tree = TreeOf(c);
  if (tree == nullptr) return SendError(U("No share connection"), 0);
  if (!NewNameFits(c->name)) return;
  MakeSmbObject(c->smbObject, *tree, NewEntryPath(c->node, c->name, *tree));
  CopyAttribs(c, tree->config, true, true, true);
  HandleStartResult(CreateDir(*c->smbObject, &resultCallback_));
}

// On false the error has already been sent, so callers simply return. A session using Unicode
// accepts the name without checking the encoding.
bool ZnSMBNFSSession::NewNameFits(const ZnUniString& name) {
  if (Unicode() || ZnSMBNFSFileSystem::Writable(name, config.encoding)) return true;
  SendError(U("The name cannot be written in the server's encoding"), 0);
  return false;
}

void ZnSMBNFSSession::GetRmdir(ZnSMBNFSCommand* c) {
  if (NodeObject(c) == nullptr) return;
  HandleStartResult(DeleteDir(*c->smbObject, &resultCallback_));
}

void ZnSMBNFSSession::GetRm(ZnSMBNFSCommand* c) {
  if (NodeObject(c) == nullptr) return;
  HandleStartResult(DeleteFile(*c->smbObject, &resultCallback_));
}

void ZnSMBNFSSession::GetSetAttribs(ZnSMBNFSCommand* c) {
  if (NodeObject(c) == nullptr) return;
  CopyAttribs(c, TreeOf(c)->config, true, false, false);
  HandleStartResult(SetAttributes(*c->smbObject, &resultCallback_));
}

void ZnSMBNFSSession::GetSetAllAttribs(ZnSMBNFSCommand* c) {
  ZnSMBCFileObject* object = NodeObject(c);
  if (object == nullptr) return;
  object->open = 0;
  CopyAttribs(c, TreeOf(c)->config, true, true, false);
  HandleStartResult(SetFileInfo(*object, &resultCallback_));
}

void ZnSMBNFSSession::GetSetTimes(ZnSMBNFSCommand* c) {
  ZnSMBCFileObject* object = OpenFileObject(c);
  if (object == nullptr) return;
  // Keeps the file out of the close phase while the exchange is running; ContinueAfterAnswer
  // clears the flag when the answer arrives.
  FileOf(c)->busy = 1;
  CopyAttribs(c, TreeOf(c)->config, false, true, false);
  HandleStartResult(SetTimes(*object, &resultCallback_));
}

void ZnSMBNFSSession::GetCreateFile(ZnSMBNFSCommand* c) {
  ZnSMBNFSTree* tree = TreeOf(c);
  if (tree == nullptr) return SendError(U("No share connection"), 0);
  if (!NewNameFits(c->name)) return;
  if (!c->smbObject) c->smbObject = std::make_unique<ZnSMBCFileObject>();
  *c->smbObject = c->node->fileObject;
  ZnSMBCFileObject& object = MakeSmbObject(c->smbObject, *tree, NewEntryPath(c->node, c->name, *tree));
  // The object was copied from the directory's fileObject, so any handle state that came along is
  // reset before the open.
  object.fid = ZnSMBCBaseFileObject::kNoFid;
  object.open = 0;
  object.access = V::AccessWrite;
  CopyAttribs(c, tree->config, true, true, true);
  HandleStartResult(OpenFile(object, V::DenyWrite, true, false, &resultCallback_));
}

void ZnSMBNFSSession::GetOpenFile(ZnSMBNFSCommand* c) {
  ZnSMBNFSTree* tree = TreeOf(c);
  if (tree == nullptr) return SendError(U("No share connection"), 0);
  // A file still attached after the close phase is reused without a new open. HandleCommand
  // resumes the command, and ProcessOpenFile then leaves the existing entry alone because
  // node->file is set.
  if (ZnSMBNFSFile* file = FileOf(c)) {
    file->lastUsed.now();
    HandleCommand();
    return;
  }
  if (!c->smbObject) c->smbObject = std::make_unique<ZnSMBCFileObject>();
  *c->smbObject = c->node->fileObject;
  ZnSMBCFileObject& object = MakeSmbObject(c->smbObject, *tree, NodePath(c->node, *tree));
  object.fid = ZnSMBCBaseFileObject::kNoFid;
  object.open = 0;
  // Readers let others read and write. Once writing is involved, DenyWrite keeps other openers
  // from writing for as long as the file is open.
  V::Sharing sharing = V::DenyNone;
  if (c->openForRead != 0 && c->openForWrite != 0) {
    object.access = V::AccessReadWrite;
    sharing = V::DenyWrite;
  } else if (c->openForWrite != 0) {
    object.access = V::AccessWrite;
    sharing = V::DenyWrite;
  } else {
    object.access = V::AccessRead;
  }
  HandleStartResult(OpenFile(object, sharing, false, false, &resultCallback_));
}

void ZnSMBNFSSession::ProcessOpenFile(ZnSMBNFSCommand* c) {
  if (c->node == nullptr || c->node->file != nullptr || !c->smbObject) return;
  auto file = std::make_unique<ZnSMBNFSFile>();
  static_cast<ZnSMBCFileObject&>(*file) = *c->smbObject;
  file->node = c->node;
  file->lastUsed.now();
  file->closeTime = ZnTimeVal(0, 0);
  file->readAccess = c->openForRead;
  file->writeAccess = c->openForWrite;
  ZnSMBNFSTree* tree = TreeOf(c);
  file->ttl = tree != nullptr ? tree->config.openfilettl : 0;
  // With a ttl of 0 the file is marked at once, but it stays usable until a later close phase
  // finds it idle.
  if (file->ttl == 0) file->closePending = 1;
  // openFiles_ owns the file and the node only points to it. The pointer survives growth of the
  // vector, since only the unique_ptr moves and not the file.
  c->node->file = file.get();
  openFiles_.push_back(std::move(file));
}

void ZnSMBNFSSession::ProcessCreateFile(ZnSMBNFSCommand* c) {
  if (!c->smbObject) return;
  auto file = std::make_unique<ZnSMBNFSFile>();
  static_cast<ZnSMBCFileObject&>(*file) = *c->smbObject;
  file->writeAccess = 1;
  file->closePending = 1;
  file->lastUsed.now();
  // This entry has no node to supply an mtime, so the close time must be set here.
  file->closeTime = file->lastUsed;
  openFiles_.push_back(std::move(file));
}

void ZnSMBNFSSession::GetWrite(ZnSMBNFSCommand* c) {
  ZnSMBCFileObject* object = OpenFileObject(c);
  if (object == nullptr) return;
  FileOf(c)->busy = 1;
  // c->data holds what is still to be written. For 20000 bytes and a buffer of 16644, the first
  // round sends 16344 and the second the remaining 3656.
  c->count = ChunkLength(c->data.Length(), Maxbufsize());
  c->chunk = c->count == c->data.Length() ? c->data : ZnByteBuffer(c->data.Data(), c->count);
  HandleStartResult(WriteFile(*object, static_cast<uint32_t>(c->offset), c->chunk, &resultCallback_));
}

// Returns 1 while data remains, after dropping the chunk just sent and moving the offset on by its
// length. The file stays busy between chunks and is released only after the last one.
uint32_t ZnSMBNFSSession::ProcessWrite(ZnSMBNFSCommand* c) {
  const uint32_t done = c->chunk.Length();
  if (done < c->data.Length()) {
    c->data = ZnByteBuffer(c->data.Data() + done, c->data.Length() - done);
    c->offset += done;
    return 1;
  }
  if (ZnSMBNFSFile* file = FileOf(c)) file->busy = 0;
  return 0;
}

void ZnSMBNFSSession::GetRead(ZnSMBNFSCommand* c) {
  ZnSMBCFileObject* object = OpenFileObject(c);
  if (object == nullptr) return;
  FileOf(c)->busy = 1;
  c->chunkSize = ChunkLength(c->count, Maxbufsize());
  // Masking to 16 bits loses nothing, because ChunkLength never returns more than 65535.
  HandleStartResult(ReadFile(*object, static_cast<uint16_t>(c->chunkSize & 0xFFFF), static_cast<uint32_t>(c->offset),
                             c->chunk, &resultCallback_));
}

uint32_t ZnSMBNFSSession::ProcessRead(ZnSMBNFSCommand* c) {
  const uint32_t got = c->chunk.Length();
  c->data.Append(c->chunk);
  // Reading goes on only if more was wanted than this chunk and the chunk came back full; a short
  // or empty one ends it. With 10000 bytes wanted and a buffer of 4356, the chunks are 4056, 4056
  // and 1888, the last matching the remaining count.
  if (c->chunkSize < c->count && got == c->chunkSize && got != 0) {
    c->count -= got;
    c->offset += got;
    c->chunkSize = ChunkLength(c->count, Maxbufsize());
    return 1;
  }
  if (ZnSMBNFSFile* file = FileOf(c)) file->busy = 0;
  return 0;
}

void ZnSMBNFSSession::GetFlush(ZnSMBNFSCommand* c) {
  ZnSMBCFileObject* object = OpenFileObject(c);
  if (object == nullptr) return;
  HandleStartResult(FlushFile(*object, &resultCallback_));
}

// An operation that finishes at once resumes the command here, a pending one waits for the
// callback, and a failure goes on to HandleStartResult.
void ZnSMBNFSSession::RenameResult(Result result) {
  if (result == kPending) return;
  if (result == kDone) {
    HandleCommand();
    return;
  }
  HandleStartResult(result);
}

// Entered again after each successful exchange, with renameStep telling where to go on. The target
// node is resolved anew on each entry, so one that has disappeared in the meantime gives an error
// instead of a stale pointer.
void ZnSMBNFSSession::GetRename(ZnSMBNFSCommand* c) {
  ZnSMBNFSTree* tree = TreeOf(c);
  c->targetNode = fileSystem_->Resolve(c->targetHandle);
  ZnSMBNFSTree* target = c->targetNode != nullptr ? fileSystem_->GetTree(c->targetNode) : nullptr;
  if (tree == nullptr || target == nullptr) return SendError(U("No share connection"), 0);
  if (c->renameStep == kRenStart && !NewNameFits(c->name)) return;
  // A tid is unique only within one server connection, so the server's name and type are compared
  // too. Within one share a rename is enough; otherwise MoveFile is used.
  const bool sameShare = tree->tid == target->tid && tree->server.TrimmedName() == target->server.TrimmedName() &&
                         tree->server.Type() == target->server.Type();
  switch (c->renameStep) {
    case kRenStart:
      if (target != tree && target->connected == 0) {
        c->renameStep = kRenTargetTree;
        RenameResult(TreeConnect(*target, target->config.password, &resultCallback_));
        return;
      }
      [[fallthrough]];
    case kRenTargetTree: {
      // Arriving with this step means the connect has succeeded. The fall-through from kRenStart
      // still has the old step and must not change the flag.
      if (c->renameStep == kRenTargetTree) target->connected = 1;
      MakeSmbObject(c->smbObject, *tree, NodePath(c->node, *tree));
      CopyAttribs(c, tree->config, false, false, false);
      MakeSmbObject(c->smbTargetObject, *target, NewEntryPath(c->targetNode, c->name, *target));
      if (c->replaceExisting != 0) {
        // The existing target is renamed to asideName first, so it can be put back if the move
        // fails. It is deleted only after the move has succeeded.
        c->renameStep = kRenAside;
        RenameResult(
            RenameFile(*c->smbTargetObject, NewEntryPath(c->targetNode, c->asideName, *target), &resultCallback_));
        return;
      }
      [[fallthrough]];
    }
    case kRenAside:
      c->renameStep = kRenMove;
      if (sameShare) {
        RenameResult(RenameFile(*c->smbObject, c->smbTargetObject->path, &resultCallback_));
      } else {
        RenameResult(MoveFile(*c->smbObject, *c->smbTargetObject, &resultCallback_));
      }
      return;
    case kRenMove:
      if (c->replaceExisting != 0) {
        c->renameStep = kRenDeleteAside;
        ZnSMBCFileObject aside = *c->smbTargetObject;
        aside.path = NewEntryPath(c->targetNode, c->asideName, *target);
        RenameResult(DeleteFile(aside, &resultCallback_));
        return;
      }
      Complete(c);
      return;
    case kRenDeleteAside: Complete(c); return;
    case kRenMoveBack:
      // The target is back; the rename's own failure is the answer.
      SendError(c->renameFailureReason, c->smbError);
      return;
    default: SendError(U("Internal error"), 0); return;
  }
}

// What happens depends on how far the exchange got. Before the move nothing needs undoing and the
// error is sent directly; a failed move first restores the target; a failed delete still completes
// the rename.
void ZnSMBNFSSession::RenameFailed(ZnSMBNFSCommand* c, const ZnUniString& text, uint32_t error) {
  ZnSMBNFSTree* target = c->targetNode != nullptr ? fileSystem_->GetTree(c->targetNode) : nullptr;
  switch (c->renameStep) {
    case kRenMove:
      if (c->replaceExisting != 0 && target != nullptr && c->smbTargetObject) {
        // The move's own failure is saved because the answer to the client must report it, not the
        // outcome of moving the old file back.
        c->renameFailureReason = text;
        c->smbError = error;
        c->keepSmbError = 1;
        c->renameStep = kRenMoveBack;
        ZnSMBCFileObject aside = *c->smbTargetObject;
        aside.path = NewEntryPath(c->targetNode, c->asideName, *target);
        const Result back = RenameFile(aside, c->smbTargetObject->path, &resultCallback_);
        if (back == kFailed) {
          ReportOnly(c, U("Failed to move ") + aside.path + U(" back: ") + ReasonAsString());
          SendError(c->renameFailureReason, c->smbError);
          return;
        }
        // An immediate success resumes in GetRename at kRenMoveBack, which sends the saved
        // failure. A pending result gets there through the callback.
        if (back == kDone) HandleCommand();
        return;
      }
      break;
    case kRenDeleteAside:
      // The rename is done; only the old file stays behind.
      ReportOnly(c, U("Failed to delete the replaced file: ") + text);
      Complete(c);
      return;
    case kRenMoveBack:
      ReportOnly(c, U("Failed to move the replaced file back: ") + text);
      SendError(c->renameFailureReason, c->smbError);
      return;
    default: break;
  }
  SendError(text, error);
}

void ZnSMBNFSSession::FillInInfo(ZnSMBNFSSessionInfo& info) const {
  info = ZnSMBNFSSessionInfo();
  info.name = config.machine;
  // An inactive session reports only its name; the other fields keep the defaults set by the reset
  // above.
  if (State() == 0) return;
  info.active = 1;
  // The expiry is in seconds: a last activity at 1000 with a timeout of 300 gives 1300.
  info.expires = static_cast<uint32_t>(lastActivity_.Seconds() + config.sessiontimeout);
  info.nodeCount = static_cast<uint32_t>(nodes_.size());
  for (const auto& file : openFiles_) {
    if (file->writeAccess == 0) {
      ++info.readFiles;
    } else if (file->readAccess != 0) {
      ++info.readWriteFiles;
    } else {
      ++info.writeFiles;
    }
  }
}
