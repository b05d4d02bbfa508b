// The file system's steps that change things on SMB servers (open, read,
// write, create, remove, rename, make and remove directories, set
// attributes) and the checks before them. Nodes are never added or removed
// here: the directories concerned are marked out of date and the next
// listing brings the tree up to date.
#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "nfsgw/ZnSMBNFSServer.h"
#include "nfsgw/ZnSMBNFSSession.h"
#include "system/ZnRandom.h"

namespace {

// NFS version 2 marks a set-attributes field the client leaves alone with all bits set, so 0 is a
// real value: a size of 0 truncates.
constexpr uint32_t kUnset = 0xFFFFFFFFu;

bool IsSet(uint32_t value) { return value != kUnset; }

bool IsDirectory(const ZnSMBNFSNode* node) { return node->attributes.type() == ZnNFSEnum::NFDIR; }

// Splits the set-attributes steps into two routes. For an old server BSetAttributes sends the mode
// and BSetTimes the times; for any other, BSetAllAttributes sends both in one request. Steps that
// do not fit the server just resume the command.
bool OldServer(const ZnSMBNFSSession* session) { return session->config.oldsetattr || session->ServerOS() <= 1; }

// A new entry's name must be one the share can hold.
void CheckNewName(ZnSMBNFSFileSystem& fs, ZnSMBNFSCommand* command, ZnSMBNFSNode* directory) {
  ZnSMBNFSTree* tree = fs.GetTree(directory);
  if (tree != nullptr && !ZnSMBNFSFileSystem::ValidateName(directory, command->name, tree->config))
    command->nfsStatus = ZnNFSEnum::NFSERR_ACCES;
}

}  // namespace

// Gate for the steps that talk to a server. The node must lie inside a share; shareNodeToo also
// admits the share's own top, where new entries may go but which cannot itself be opened, removed
// or renamed. A null result means FailStep has already resumed the command, so the caller must
// just return.
ZnSMBNFSSession* ZnSMBNFSFileSystem::SessionFor(ZnSMBNFSCommand* command, bool shareNodeToo) {
  ZnSMBNFSNode* node = command->node;
  const bool inside = node != nullptr && node != root_.get() && !node->handle.BottomIsZero();
  const bool shareNode = node != nullptr && node->handle.BottomIsZero() && node->shareName.Length() != 0;
  ZnSMBNFSSession* session = nullptr;
  if (inside || (shareNodeToo && shareNode)) session = GetSession(node);
  if (session == nullptr || GetTree(node) == nullptr) {
    FailStep(command, ZnNFSEnum::NFSERR_ACCES);
    return nullptr;
  }
  // The tree may change while the server works, so the callbacks find the node again by this
  // handle and not by the pointer.
  command->nodeHandle = node->handle;
  return session;
}

// Common end of the callbacks. A failed exchange reports the session's translation of the error,
// or NFSERR_ACCES without a session; a good one still needs the node, so Reattach answers
// NFSERR_STALE if it has gone. Callbacks mark nodes before calling this, since it resumes the
// command.
void ZnSMBNFSFileSystem::FinishExchange(ZnSMBNFSCommand* command) {
  if (command->sessionStatus == ZnSMBNFSEnum::SSTError) {
    ZnSMBNFSSession* session = command->session;
    FailStep(command, session != nullptr ? session->ConvertError(command) : uint32_t{ZnNFSEnum::NFSERR_ACCES});
    return;
  }
  if (!Reattach(command)) return;
  ResumeCommand(command);
}

void ZnSMBNFSFileSystem::BOpenFile(ZnSMBNFSCommand* command) {
  if (ZnSMBNFSSession* session = SessionFor(command, false)) session->RequestOpenFile(command);
}

// The node is marked whether or not the exchange worked, because a failure too can mean that the
// cached attributes no longer match the server.
void ZnSMBNFSFileSystem::CBOpenFile(ZnSMBNFSCommand* command) {
  if (ZnSMBNFSNode* node = Resolve(command->nodeHandle)) OutOfDate(node, false);
  FinishExchange(command);
}

void ZnSMBNFSFileSystem::BReadFromFile(ZnSMBNFSCommand* command) {
  if (ZnSMBNFSSession* session = SessionFor(command, false)) session->RequestRead(command);
}

// A good read leaves the cached attributes alone; only a failed one casts doubt on them.
void ZnSMBNFSFileSystem::CBReadFromFile(ZnSMBNFSCommand* command) {
  if (command->sessionStatus == ZnSMBNFSEnum::SSTError) {
    if (ZnSMBNFSNode* node = Resolve(command->nodeHandle)) OutOfDate(node, false);
  }
  FinishExchange(command);
}

void ZnSMBNFSFileSystem::BWriteToFile(ZnSMBNFSCommand* command) {
  if (ZnSMBNFSSession* session = SessionFor(command, false)) session->RequestWrite(command);
}

void ZnSMBNFSFileSystem::CBWriteToFile(ZnSMBNFSCommand* command) { CBOpenFile(command); }

void ZnSMBNFSFileSystem::BCreateFile(ZnSMBNFSCommand* command) {
  if (ZnSMBNFSSession* session = SessionFor(command, true)) session->RequestCreateFile(command);
}

// The node here is the directory that received the entry. Marking its contents makes the next
// listing add the new child.
void ZnSMBNFSFileSystem::CBCreateFile(ZnSMBNFSCommand* command) {
  if (command->sessionStatus != ZnSMBNFSEnum::SSTError) {
    if (ZnSMBNFSNode* node = Resolve(command->nodeHandle)) OutOfDate(node, true);
  }
  FinishExchange(command);
}

void ZnSMBNFSFileSystem::BMakeDirectory(ZnSMBNFSCommand* command) {
  if (ZnSMBNFSSession* session = SessionFor(command, true)) session->RequestMkdir(command);
}

void ZnSMBNFSFileSystem::CBMakeDirectory(ZnSMBNFSCommand* command) { CBCreateFile(command); }

void ZnSMBNFSFileSystem::BRemoveFile(ZnSMBNFSCommand* command) {
  if (ZnSMBNFSSession* session = SessionFor(command, false)) session->RequestRm(command);
}

void ZnSMBNFSFileSystem::CBRemoveFile(ZnSMBNFSCommand* command) {
  if (command->sessionStatus != ZnSMBNFSEnum::SSTError) {
    if (ZnSMBNFSNode* node = Resolve(command->nodeHandle)) {
      OutOfDate(node->parent, true);
      OutOfDate(node, false);
    }
  }
  FinishExchange(command);
}

void ZnSMBNFSFileSystem::BRemoveDirectory(ZnSMBNFSCommand* command) {
  if (ZnSMBNFSSession* session = SessionFor(command, false)) session->RequestRmdir(command);
}

void ZnSMBNFSFileSystem::CBRemoveDirectory(ZnSMBNFSCommand* command) { CBRemoveFile(command); }

// The target directory is checked here, since SessionFor looks only at the node being moved. It
// must be a share's top or lie inside a share, on the same session as the source. Its handle is
// kept because CBRename has two nodes to find again.
void ZnSMBNFSFileSystem::BRename(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* target = command->targetNode;
  const bool placed =
      target != nullptr && target != root_.get() && (!target->handle.BottomIsZero() || target->shareName.Length() != 0);
  // Across servers there is no SMB request that moves a file.
  if (!placed || GetSession(target) != GetSession(command->node) || GetTree(target) == nullptr) {
    FailStep(command, ZnNFSEnum::NFSERR_ACCES);
    return;
  }
  command->targetHandle = target->handle;
  if (ZnSMBNFSSession* session = SessionFor(command, false)) session->RequestRename(command);
}

void ZnSMBNFSFileSystem::CBRename(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* target = Resolve(command->targetHandle);
  if (command->sessionStatus != ZnSMBNFSEnum::SSTError) {
    KeepRecasedNode(Resolve(command->nodeHandle), target, command->name);
  }
  // A failed replacement may have left the old file aside: list again.
  if (target != nullptr) OutOfDate(target, true);
  // This comes last because it marks the source's side and then resumes the command.
  CBRemoveFile(command);
}

// A change of case keeps the node, and the handle clients hold, under the
// new name; the paths below a directory follow it.
void ZnSMBNFSFileSystem::KeepRecasedNode(ZnSMBNFSNode* node, ZnSMBNFSNode* directory, const ZnUniString& name) {
  // Only a rename such as "Readme" to "README" within one directory passes, with no other child
  // under the new name. Left to the next listing, CBUpdateDirList would find no child called
  // "README", prune the old node and make another with a different handle.
  if (node == nullptr || directory == nullptr || node->parent != directory || node->name == name ||
      !node->name.MatchCaseless(name) || directory->children.Find(name) != nullptr) {
    return;
  }
  ZnSMBNFSTree* tree = GetTree(node);
  if (tree == nullptr) return;
  directory->children.Rename(node, name);
  node->name = name;
  // ChildPath works from the parent, so a parent must be settled before its children: each child
  // goes on the stack only after its own path is set.
  std::vector<ZnSMBNFSNode*> below{node};
  while (!below.empty()) {
    ZnSMBNFSNode* parent = below.back();
    below.pop_back();
    for (ZnSMBNFSNode* child : parent->children.InOrder()) {
      child->path = ChildPath(parent, tree->config);
      below.push_back(child);
    }
  }
}

bool ZnSMBNFSFileSystem::SetAttrNeedTruncate(const ZnSMBNFSCommand* command) {
  return command->sattr != nullptr && IsSet(command->sattr->size());
}

// Decides whether the file must be opened first. A new size needs it on every server; times need
// it only on an old one, where BSetTimes works through the open file. Directories never do.
bool ZnSMBNFSFileSystem::SetAttrNeedOpen(ZnSMBNFSCommand* command) {
  if (IsDirectory(command->node) || command->sattr == nullptr) return false;
  if (SetAttrNeedTruncate(command)) return true;
  ZnSMBNFSSession* session = GetSession(command->node);
  return session != nullptr && OldServer(session) &&
         (IsSet(command->sattr->atime().seconds()) || IsSet(command->sattr->mtime().seconds()));
}

void ZnSMBNFSFileSystem::BSetAttributes(ZnSMBNFSCommand* command) {
  ZnSMBNFSSession* session = SessionFor(command, false);
  if (session == nullptr) return;
  if (!IsDirectory(command->node) && OldServer(session) && command->sattr != nullptr && IsSet(command->sattr->mode())) {
    session->RequestSetAttribs(command);
    return;
  }
  ResumeCommand(command);
}

void ZnSMBNFSFileSystem::CBSetAttributes(ZnSMBNFSCommand* command) { CBOpenFile(command); }

void ZnSMBNFSFileSystem::BSetTimes(ZnSMBNFSCommand* command) {
  ZnSMBNFSSession* session = SessionFor(command, false);
  if (session == nullptr) return;
  const ZnNFSSattr* s = command->sattr;
  // Times go through the open file, which only a preceding open gives.
  if (!IsDirectory(command->node) && OldServer(session) && s != nullptr && command->node->file != nullptr &&
      (IsSet(s->atime().seconds()) || IsSet(s->mtime().seconds()))) {
    session->RequestSetTimes(command);
    return;
  }
  ResumeCommand(command);
}

void ZnSMBNFSFileSystem::CBSetTimes(ZnSMBNFSCommand* command) { CBSetAttributes(command); }

// Covers directories too, unlike the two steps for old servers. A request that sets only owner,
// group or size sends nothing from here.
void ZnSMBNFSFileSystem::BSetAllAttributes(ZnSMBNFSCommand* command) {
  ZnSMBNFSSession* session = SessionFor(command, false);
  if (session == nullptr) return;
  const ZnNFSSattr* s = command->sattr;
  if (!OldServer(session) && s != nullptr &&
      (IsSet(s->mode()) || IsSet(s->atime().seconds()) || IsSet(s->mtime().seconds()))) {
    session->RequestSetAllAttribs(command);
    return;
  }
  ResumeCommand(command);
}

void ZnSMBNFSFileSystem::CBSetAllAttributes(ZnSMBNFSCommand* command) { CBSetAttributes(command); }

void ZnSMBNFSFileSystem::NBCreateLink(ZnSMBNFSCommand* command) { FailStep(command, ZnNFSEnum::NFSERR_ACCES); }

// The checks only set nfsStatus and never resume the command; a name that passes leaves it
// untouched. FindByName may match loosely, so "README" can clash with an existing "readme" if the
// share's settings say so.
void ZnSMBNFSFileSystem::CheckCreateFile(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* directory = command->node;
  if (ZnSMBNFSNode* found = FindByName(directory, command->name)) {
    command->nfsStatus = IsDirectory(found) ? ZnNFSEnum::NFSERR_ISDIR : ZnNFSEnum::NFSERR_EXIST;
    return;
  }
  CheckNewName(*this, command, directory);
}

void ZnSMBNFSFileSystem::CheckMakeDirectory(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* directory = command->node;
  if (FindByName(directory, command->name) != nullptr) {
    command->nfsStatus = ZnNFSEnum::NFSERR_EXIST;
    return;
  }
  CheckNewName(*this, command, directory);
}

void ZnSMBNFSFileSystem::CheckCreateLink(ZnSMBNFSCommand* command) {
  // The new name would be an entry of the to-directory.
  ZnSMBNFSNode* directory = command->targetNode;
  if (directory == nullptr) {
    command->nfsStatus = ZnNFSEnum::NFSERR_ACCES;
    return;
  }
  if (FindByName(directory, command->name) != nullptr) {
    command->nfsStatus = ZnNFSEnum::NFSERR_EXIST;
    return;
  }
  CheckNewName(*this, command, directory);
}

void ZnSMBNFSFileSystem::CheckCreateSymLink(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* directory = command->node;
  ZnSMBNFSTree* tree = GetTree(directory);
  if (tree == nullptr) {
    command->nfsStatus = ZnNFSEnum::NFSERR_ACCES;
    return;
  }
  // The plain name must be one too: "-)" + "" would list as nothing.
  if (!ValidateName(directory, command->name, tree->config)) {
    command->nfsStatus = ZnNFSEnum::NFSERR_ACCES;
    return;
  }
  // Links are stored under a marked name: with the linkstring "-)", "lib" becomes "-)lib". Clashes
  // and the share's name rules are tested on this form as well, as it is the one the server will
  // hold.
  command->name = ToLinkName(command->name, tree->config.linkstring);
  if (FindByName(directory, command->name) != nullptr) {
    command->nfsStatus = ZnNFSEnum::NFSERR_EXIST;
    return;
  }
  if (!ValidateName(directory, command->name, tree->config)) {
    command->nfsStatus = ZnNFSEnum::NFSERR_ACCES;
    return;
  }
  ZnNFSSattr made;
  made.mode(tree->config.unixperms);
  made.uid(kUnset);
  made.gid(kUnset);
  made.size(kUnset);
  ZnNFSTimeVal unset;
  unset.seconds(kUnset);
  unset.useconds(0);
  made.atime(unset);
  made.mtime(unset);
  command->symlinkSattr = made;
  // sattr points into the command itself, so the attributes last as long as the command does.
  command->sattr = &command->symlinkSattr;
}

void ZnSMBNFSFileSystem::CheckReadFromFile(ZnSMBNFSCommand* command) {
  if (IsDirectory(command->node)) command->nfsStatus = ZnNFSEnum::NFSERR_ISDIR;
}

void ZnSMBNFSFileSystem::CheckWriteToFile(ZnSMBNFSCommand* command) { CheckReadFromFile(command); }

void ZnSMBNFSFileSystem::CheckRemoveDirectory(ZnSMBNFSCommand* command) {
  if (!IsDirectory(command->node)) command->nfsStatus = ZnNFSEnum::NFSERR_NOTDIR;
  // This goes by the children now in the tree, which may be none if the directory was not listed
  // yet; BRemoveDirectory still asks the server.
  if (!command->node->children.Empty()) command->nfsStatus = ZnNFSEnum::NFSERR_NOTEMPTY;
}

void ZnSMBNFSFileSystem::CheckRename(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* target = command->targetNode;
  if (target == nullptr) {
    command->nfsStatus = ZnNFSEnum::NFSERR_ACCES;
    return;
  }
  // An existing entry is no error, since a rename may replace it. closePending marks its open file
  // for closing, and the name needs no check because the share already holds it.
  if (ZnSMBNFSNode* found = FindByName(target, command->name)) {
    if (found->file != nullptr) found->file->closePending = 1;
    return;
  }
  CheckNewName(*this, command, target);
}

// Tries random numbers until a name is free in the directory. The lowest digit comes first:
// 0x1234abcd gives "~qlndcba4321.tmp". Without a directory the first name is taken unchecked.
ZnUniString ZnSMBNFSFileSystem::AsideName(ZnSMBNFSNode* directory) {
  static const char kHex[] = "0123456789abcdef";
  for (;;) {
    uint32_t value = ZnRandom::RndNum();
    std::string text = "~qln";
    for (int i = 0; i < 8; ++i, value >>= 4) text.push_back(kHex[value & 15]);
    text += ".tmp";
    const ZnUniString name(text.c_str());
    if (directory == nullptr || FindByName(directory, name) == nullptr) return name;
  }
}
