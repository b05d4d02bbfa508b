// The file system's steps that find nodes by handle and name, keep
// attributes and directory contents current, list directories for READDIR,
// answer STATFS, and populate the levels of the tree.
#include <algorithm>
#include <cstdint>

#include "foundation/ZnCodesetConverter.h"
#include "nfsgw/generated/logevents.h"
#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "nfsgw/ZnSMBNFSServer.h"
#include "nfsgw/ZnSMBNFSSession.h"
#include "nfsgw/ZnSMBNFSUser.h"
#include "wire/ZnNameGen.h"

namespace {

constexpr uint32_t kDirType = 040000;
// The last entry's cookie. It must not be the id of a node: FillContents takes a cookie that fits
// no entry as the end of the listing.
constexpr uint32_t kEndCookie = 1;
// Bytes of a READDIR reply around its entries: the status, the word that
// ends the list and the end-of-directory flag.
constexpr uint32_t kReaddirOverhead = 12;
// The value-follows word before each entry.
constexpr uint32_t kEntryFlag = 4;

// Whether name is among the first `count` entries of list (all by default).
bool InList(const std::vector<ZnUniString>& list, const ZnUniString& name, size_t count = SIZE_MAX) {
  const auto end = list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size()));
  return std::find(list.begin(), end, name) != end;
}

bool InList(const ZnDList<ZnUniString>& list, const ZnUniString& name) {
  ZnDListIterator<ZnUniString> it(const_cast<ZnDList<ZnUniString>&>(list));
  while (it++) {
    if (*it.Current() == name) return true;
  }
  return false;
}

ZnNFSTimeVal Now() {
  ZnTimeVal t;
  t.now();
  ZnNFSTimeVal v;
  v.seconds(t.Seconds());
  v.useconds(t.Micro());
  return v;
}

// A zero stamp means never fetched, or deliberately cleared, and is out of date whatever the ttl.
// Otherwise a stamp of 100 s with a ttl of 30 still holds at 130 s and fails just after.
bool OutOfDateBy(const ZnTimeVal& stamp, uint32_t ttl) {
  if (stamp == ZnTimeVal()) return true;
  ZnTimeVal now;
  now.now();
  return stamp + ZnTimeVal(ttl, 0) < now;
}

// A name a client can read back from a listing: an empty one, a dot
// entry or one with a separator or NUL would break its directory reading.
bool ListableName(const ZnUniString& name) {
  if (name.Length() == 0 || name == ZnUniString(".") || name == ZnUniString("..")) return false;
  for (uint32_t i = 0; i < name.Length(); ++i) {
    const uint16_t c = name.CharAt(i);
    if (c == '/' || c == 0) return false;
  }
  return true;
}

constexpr uint32_t kProcGetattr = 1;

// The directory as clients see it, for the log.
ZnUniString ClientPath(const ZnSMBNFSNode* directory) {
  ZnUniString path;
  // Stops at the root, whether its parent is null or itself. A machine "srv" under the user "ann"
  // gives "/ann/srv"; the root gives an empty path, shown as "/".
  for (const ZnSMBNFSNode* n = directory; n->parent != nullptr && n->parent != n; n = n->parent) {
    path = ZnUniString("/") + n->name + path;
  }
  return path.Length() != 0 ? path : ZnUniString("/");
}

}  // namespace

void ZnSMBNFSFileSystem::ListingFailed(ZnSMBNFSCommand* command) {
  // An unreadable listing is not an empty one: the children stay and the
  // next call lists again. GETATTR only refreshed on the way and answers.
  if (command->procedure == kProcGetattr) {
    ResumeCommand(command);
    return;
  }
  FailStep(command, ZnNFSEnum::NFSERR_ACCES);
}

// Hands the command back to the server. A step ends here, directly or through FailStep, or else in
// a session request whose callback comes here later.
void ZnSMBNFSFileSystem::ResumeCommand(ZnSMBNFSCommand* command) { server_->HandleCommand(command); }

// With continueOnError set, only nfsStatus tells of the failure; otherwise STError is set as well.
// The command is resumed in both cases, so callers must return at once.
void ZnSMBNFSFileSystem::FailStep(ZnSMBNFSCommand* command, uint32_t status) {
  command->nfsStatus = status;
  if (command->continueOnError == 0) command->status = ZnSMBNFSEnum::STError;
  ResumeCommand(command);
}

// Nodes can be pruned between a request and its reply, so the pointer is fetched anew from the
// saved handle. On false the command has already been failed and resumed.
bool ZnSMBNFSFileSystem::Reattach(ZnSMBNFSCommand* command) {
  command->node = Resolve(command->nodeHandle);
  if (command->node != nullptr) return true;
  FailStep(command, ZnNFSEnum::NFSERR_STALE);
  return false;
}

void ZnSMBNFSFileSystem::NBFindByHandle(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* node = Resolve(command->handle);
  if (node == nullptr) {
    FailStep(command, ZnNFSEnum::NFSERR_STALE);
    return;
  }
  command->node = node;
  command->nodeHandle = node->handle;
  ResumeCommand(command);
}

// Tries the exact name first, so a loose match cannot hide it. The long and short keys are then
// made the same way for the name and each child, with the link prefix taken off, and the first
// child in order that fits either one wins. matchcase lowers both keys, so "README" can find
// "readme". Without a tree only exact names count.
ZnSMBNFSNode* ZnSMBNFSFileSystem::FindByName(ZnSMBNFSNode* directory, const ZnUniString& name) {
  if (name == ZnUniString(".")) return directory;
  if (name == ZnUniString("..")) return directory->parent;
  if (directory->children.Empty()) return nullptr;
  if (ZnSMBNFSNode* exact = directory->children.Find(name)) return exact;
  ZnSMBNFSTree* tree = GetTree(directory);
  if (tree == nullptr) return nullptr;
  const ZnSMBNFSShareConfig& c = tree->config;
  if (!c.matchlong && !c.matchshort) return nullptr;
  auto longKey = [&](const ZnUniString& n) {
    ZnUniString k = FromLinkName(ZnNameGen::ToLongName(n), c.linkstring);
    return c.matchcase ? k.Lowered() : k;
  };
  auto shortKey = [&](const ZnUniString& n) {
    ZnUniString k = FromLinkName(ZnNameGen::ToShortName(n), c.linkstring);
    return c.matchcase ? k.Lowered() : k;
  };
  const ZnUniString l = c.matchlong ? longKey(name) : ZnUniString();
  const ZnUniString s = c.matchshort ? shortKey(name) : ZnUniString();
  for (ZnSMBNFSNode* child : directory->children.InOrder()) {
    if (c.matchlong && longKey(child->name) == l) return child;
    if (c.matchshort && shortKey(child->name) == s) return child;
  }
  return nullptr;
}

void ZnSMBNFSFileSystem::NBFindByName(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* directory = command->node;
  ZnSMBNFSNode* found = FindByName(directory, command->name);
  // A user whose machine names include "*" may ask for a machine not yet listed, and looking it up
  // creates its node. The name must look like a machine's and not be in notmachines, and
  // kMaxMachines keeps lookups from growing the tree without end.
  if (found == nullptr && directory->user && IsPlainMachineName(command->name) &&
      directory->children.Size() < kMaxMachines && InList(directory->user->config.machinenames, ZnUniString("*")) &&
      !InList(directory->user->config.notmachines, command->name)) {
    NBUpdateMachineList(command, command->name);
    found = FindByName(directory, command->name);
  }
  // "." and ".." always list; a child only under a name clients can read.
  if (found != nullptr && found != directory && found != directory->parent && !Listable(directory, found)) {
    LogUnlisted(directory);
    found = nullptr;
  }
  if (found == nullptr) {
    FailStep(command, ZnNFSEnum::NFSERR_NOENT);
    return;
  }
  command->node = found;
  command->nodeHandle = found->handle;
  ResumeCommand(command);
}

void ZnSMBNFSFileSystem::BUpdateNode(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* node = command->node;
  // Level nodes take their attributes from the configuration, so no server is asked. While
  // attributesTime is zero, each call moves the modification time to the present.
  if (node == root_.get() || node->handle.BottomIsZero()) {
    if (node->attributesTime == ZnTimeVal()) node->attributes.mtime(Now());
    ResumeCommand(command);
    return;
  }
  ZnSMBNFSTree* tree = GetTree(node);
  if (tree == nullptr) {
    FailStep(command, ZnNFSEnum::NFSERR_ACCES);
    return;
  }
  // Cached attributes serve while they are within attribttl and the parent's contentsTime is not
  // cleared. A cleared parent forces a request, as the node itself may have changed or gone.
  if (node->parent->contentsTime != ZnTimeVal() && !OutOfDateBy(node->attributesTime, tree->config.attribttl)) {
    ResumeCommand(command);
    return;
  }
  ZnSMBNFSSession* session = GetSession(node);
  if (session == nullptr) {
    FailStep(command, ZnNFSEnum::NFSERR_ACCES);
    return;
  }
  command->nodeHandle = node->handle;
  session->RequestAttribs(command);
}

void ZnSMBNFSFileSystem::CBUpdateNode(ZnSMBNFSCommand* command) {
  if (!Reattach(command)) return;
  // Only a reply of exactly one entry can be matched to the node. Anything else, errors included,
  // leaves the old attributes in force and the command goes on.
  if (command->sessionStatus != ZnSMBNFSEnum::SSTError && command->fileList && command->fileList->Length() == 1) {
    ZnDListIterator<ZnSMBCFileObject> it(*command->fileList);
    if (it++) UpdateNode(command->node, *it.Current(), false);
  }
  ResumeCommand(command);
}

// Chooses by the node's level. MakeLevelNode clears the handle's bottom and fills in one more name
// per level: neither machine nor share for a user, the machine alone for a machine, both for a
// share. A share's top and the directories below it are listed the same way.
void ZnSMBNFSFileSystem::BUpdateNodeContents(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* node = command->node;
  if (node == root_.get()) {
    NBUpdateUserList(command);
  } else if (!node->handle.BottomIsZero()) {
    BUpdateDirList(command);
  } else if (node->machineName.Length() == 0 && node->shareName.Length() == 0) {
    NBUpdateMachineList(command, ZnUniString());
  } else if (node->shareName.Length() == 0) {
    BUpdateShareList(command);
  } else {
    BUpdateDirList(command);
  }
}

void ZnSMBNFSFileSystem::FillContents(ZnSMBNFSCommand*, ZnSMBNFSNode* directory, uint32_t cookie, uint32_t limit,
                                      ZnNFSList<ZnNFSDirEntry>& entries, uint32_t& eof) {
  // Each entry's cookie is the id of the entry after it, so a returned cookie names the place to
  // start. For a directory with id 10, parent 4 and children 11 and 12, the cookies are 4, 11, 12
  // and kEndCookie; a client that sends 12 gets the last child.
  eof = 0;
  limit = std::min(limit, kMaxTransfer);
  ZnSMBNFSTree* tree = GetTree(directory);
  const ZnUniString prefix = tree != nullptr ? tree->config.linkstring : ZnUniString();
  const std::vector<ZnSMBNFSNode*>& children = directory->children.InOrder();
  // The sequence: ".", "..", then the children; position p names entry p.
  const size_t count = 2 + children.size();
  auto idAt = [&](size_t p) { return p == 0 ? directory->id : p == 1 ? directory->parent->id : children[p - 2]->id; };

  // Stays at count when the cookie is kEndCookie or names a child pruned since, which yields an
  // empty reply with eof set.
  size_t start = count;
  if (cookie == 0) {
    start = 0;
  } else if (directory == root_.get() && cookie == directory->id) {
    // The root is its own parent: the cookie after "." names "..".
    start = 1;
  } else if (cookie == directory->id) {
    start = 0;
  } else if (cookie == directory->parent->id) {
    start = 1;
  } else {
    for (size_t i = 0; i < children.size(); ++i) {
      if (children[i]->id == cookie) {
        start = i + 2;
        break;
      }
    }
  }
  if (start >= count) {
    eof = 1;
    return;
  }
  uint32_t used = kReaddirOverhead;
  bool unlisted = false;
  size_t p = start;
  for (; p < count; ++p) {
    ZnNFSDirEntry entry;
    const ZnUniString name = p == 0 ? ZnUniString(".") : p == 1 ? ZnUniString("..") : children[p - 2]->name;
    ZnUniString wire;
    if (!ToClientName(FromLinkName(name, prefix), NameEncoding(), wire)) {
      // A child whose name cannot be put in the clients' encoding is skipped but keeps its
      // position, so an earlier cookie that names it still leads on to the entries after it.
      unlisted = true;
      continue;
    }
    entry.fileid(idAt(p));
    entry.name(ZnRPCString(wire));
    entry.cookie(p + 1 < count ? idAt(p + 1) : kEndCookie);
    const uint32_t size = kEntryFlag + entry.HowBig();
    // An entry must fit whole, with its flag word. With a limit of 36, one entry of 24 bytes fills
    // the reply, as 12 + 24 = 36; the next waits for another call and eof stays 0.
    if (used + size > limit) break;
    used += size;
    entries.Insert(entry);
  }
  if (p == count) eof = 1;
  if (unlisted) LogUnlisted(directory);
}

// Makes the same conversion as FillContents, so that lookups and listings agree on which names
// exist.
bool ZnSMBNFSFileSystem::Listable(ZnSMBNFSNode* directory, const ZnSMBNFSNode* child) {
  ZnSMBNFSTree* tree = GetTree(directory);
  const ZnUniString prefix = tree != nullptr ? tree->config.linkstring : ZnUniString();
  ZnUniString wire;
  return ToClientName(FromLinkName(child->name, prefix), NameEncoding(), wire);
}

void ZnSMBNFSFileSystem::LogUnlisted(const ZnSMBNFSNode* directory) {
  const char* encoding = ZnCodesetConverter::GetEncodingName(NameEncoding());
  Log103(ClientPath(directory), ZnUniString(encoding != nullptr ? encoding : "?"));
}

// The same fixed figures for every directory, with no server asked: 2097152 blocks of 512 bytes
// are 1 GiB in all, and 1048576 blocks are 512 MiB free.
void ZnSMBNFSFileSystem::NBStatFileSystem(ZnSMBNFSCommand* command) {
  command->statfs.tsize(4096);
  command->statfs.bsize(512);
  command->statfs.blocks(2097152);
  command->statfs.bfree(1048576);
  command->statfs.bavail(1048576);
  ResumeCommand(command);
}

// Makes a user, machine or share node for level 1, 2 or 3. The handle table owns it while the
// parent's children hold a plain pointer, so a node must leave both together.
ZnSMBNFSNode* ZnSMBNFSFileSystem::MakeLevelNode(ZnSMBNFSNode* directory, uint32_t level, const ZnUniString& name,
                                                const ZnUniString& user, const ZnUniString& machine,
                                                const ZnUniString& share) {
  auto owned = std::make_unique<ZnSMBNFSNode>();
  ZnSMBNFSNode* node = owned.get();
  node->name = name;
  node->userName = user;
  if (level >= 2) node->machineName = machine;
  if (level == 3) node->shareName = share;
  node->machine = level == 2 ? node : level == 3 ? directory : nullptr;
  node->share = level == 3 ? node : nullptr;
  node->path = level == 3 ? ZnUniString("\\") : directory->path + ZnUniString("/");
  node->parent = directory;
  node->handleTable = &handles_;
  // The handle is the running one with its bottom cleared, the sign by which other steps tell
  // level nodes from those inside a share. IncTop then makes the next one differ.
  node->handle = inchandle_;
  node->handle.ClearBottom();
  inchandle_.IncTop();
  node->id = NextId(node);
  node->attributes = baseattribs_;
  node->attributes.fileid(node->id);
  directory->children.Insert(name, node);
  handles_[node->handle] = std::move(owned);
  return node;
}

// baseattribs_ replaces everything, so the node's own id has to be put back. The directory bit
// joins the permissions: 0755 becomes 040755.
void ZnSMBNFSFileSystem::SetLevelAttributes(ZnSMBNFSNode* node, int uid, int gid, uint32_t perms) {
  ZnNFSFattr a = baseattribs_;
  a.uid(static_cast<uint32_t>(uid));
  a.gid(static_cast<uint32_t>(gid));
  a.mode(perms | kDirType);
  a.fileid(node->id);
  node->attributes = a;
}

// Prune changes the children being walked, so the search starts again after each one. Names must
// match keep exactly, and an empty keep removes every child.
void ZnSMBNFSFileSystem::PruneBy(ZnSMBNFSNode* directory, const std::vector<ZnUniString>& keep) {
  for (;;) {
    ZnSMBNFSNode* gone = nullptr;
    for (ZnSMBNFSNode* child : directory->children.InOrder()) {
      if (!InList(keep, child->name)) {
        gone = child;
        break;
      }
    }
    if (gone == nullptr) return;
    Prune(gone, 0);
  }
}

void ZnSMBNFSFileSystem::PruneAll(ZnSMBNFSNode* directory) {
  while (!directory->children.Empty()) Prune(directory->children.InOrder().front(), 0);
}

// Brings the user nodes in line with the configuration. If nothing changed and the users have been
// listed before, the step ends early. A Refresh error counts as no change, so users already listed
// stay in place.
void ZnSMBNFSFileSystem::NBUpdateUserList(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* root = root_.get();
  bool changed = false;
  const ZnUniString error = ZnSMBNFSConfig::Refresh(changed);
  if (error.Length() != 0) {
    Log400(error);
    changed = false;
  } else if (changed) {
    for (ZnSMBNFSSession* session : sessions_) session->NeedsConfigReload(true);
    // A name the reloaded profile cannot take keeps the one in force.
    uint32_t encoding = NameEncoding();
    const ZnUniString encodingError = ZnSMBNFSConfig::LoadNameEncoding(encoding);
    if (encodingError.Length() != 0) Log400(encodingError);
    NameEncoding(encoding);
  }
  if (!changed && root->contentsTime != ZnTimeVal()) {
    ResumeCommand(command);
    return;
  }
  ZnDList<ZnUniString> users{10};
  const ZnUniString listError = ZnSMBNFSConfig::ListUsers(users);
  if (listError.Length() != 0) Log400(listError);
  std::vector<ZnUniString> names;
  ZnDListIterator<ZnUniString> it(users);
  while (it++) names.push_back(*it.Current());
  PruneBy(root, names);
  for (const ZnUniString& name : names) {
    ZnSMBNFSNode* node = root->children.Find(name);
    if (node != nullptr && !changed) continue;
    ZnSMBNFSUserConfig config;
    const ZnUniString loadError = ZnSMBNFSConfig::LoadUserConfig(name, config);
    if (loadError.Length() != 0) {
      Log401(loadError);
      continue;
    }
    if (node == nullptr) {
      node = MakeLevelNode(root, 1, config.user, config.user, ZnUniString(), ZnUniString());
      node->user = std::make_unique<ZnSMBNFSUser>();
      node->user->node = node;
    }
    node->user->config = config;
    SetLevelAttributes(node, config.uid, config.gid, config.unixperms);
  }
  root->contentsTime.now();
  root->attributes.mtime(Now());
  ResumeCommand(command);
}

// Runs in two ways. As a step, with an empty name, it resumes the command on every path and does
// work only while contentsTime is zero. Called by NBFindByName with a machine's name, it skips
// that test and never resumes, because the lookup still has to finish.
void ZnSMBNFSFileSystem::NBUpdateMachineList(ZnSMBNFSCommand* command, const ZnUniString& name) {
  ZnSMBNFSNode* directory = command->node;
  // Tells whether the name still has to be added, and turns false once a configured entry or an
  // existing child matches it. withName keeps how the call was made.
  bool named = name.Length() != 0;
  const bool withName = named;
  if (!named && directory->contentsTime != ZnTimeVal()) {
    ResumeCommand(command);
    return;
  }
  if (!directory->user) {
    if (!withName) ResumeCommand(command);
    return;
  }
  std::vector<ZnUniString> list;
  bool wildcard = false;
  ZnDListIterator<ZnUniString> it(directory->user->config.machinenames);
  while (it++) {
    const ZnUniString& entry = *it.Current();
    if (entry == ZnUniString("*")) {
      wildcard = true;
      continue;
    }
    list.push_back(entry);
    if (named && entry.MatchCaseless(name)) named = false;
  }
  // Without "*" the configuration names all the machines and the rest are pruned. With it,
  // children from earlier lookups stay: "alpha" and "*" configured, "beta" present and "gamma"
  // asked for give alpha, beta and gamma.
  if (!wildcard) {
    PruneBy(directory, list);
  } else {
    // Children are keyed by name, so only the configured names can repeat
    // one: checking the whole list made every lookup quadratic in machines.
    const size_t configured = list.size();
    for (ZnSMBNFSNode* child : directory->children.InOrder()) {
      if (!InList(list, child->name, configured)) list.push_back(child->name);
      if (named && child->name.MatchCaseless(name)) named = false;
    }
    if (named) list.push_back(name);
  }
  for (const ZnUniString& machine : list) {
    ZnSMBNFSMachineConfig config;
    const ZnUniString error = ZnSMBNFSConfig::LoadMachineConfig(directory->userName, machine, config);
    if (error.Length() != 0) {
      Log401(error);
      continue;
    }
    ZnSMBNFSNode* node = directory->children.Find(machine);
    if (node == nullptr) node = MakeLevelNode(directory, 2, config.machine, config.user, config.machine, ZnUniString());
    SetLevelAttributes(node, config.uid, config.gid, config.unixperms);
  }
  directory->contentsTime.now();
  directory->attributes.mtime(Now());
  if (!withName) ResumeCommand(command);
}

void ZnSMBNFSFileSystem::BUpdateShareList(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* directory = command->node;
  command->nodeHandle = directory->handle;
  ZnSMBNFSSession* session = GetSession(directory);
  if (session == nullptr) {
    // A missing session goes through the callback as an error, so both kinds of failure end in
    // ListingFailed.
    command->sessionStatus = ZnSMBNFSEnum::SSTError;
    CBUpdateShareList(command);
    return;
  }
  if (session->needsConfigReload) {
    const ZnUniString error =
        ZnSMBNFSConfig::LoadMachineConfig(directory->userName, directory->machineName, session->config);
    if (error.Length() != 0) Log404(directory->machineName, error);
    // Clearing the times makes the test below ask the server even if the list was still within
    // sharesttl.
    directory->attributesTime = ZnTimeVal();
    directory->contentsTime = ZnTimeVal();
  }
  if (OutOfDateBy(directory->contentsTime, session->config.sharesttl)) {
    session->RequestShares(command);
    return;
  }
  ResumeCommand(command);
}

// Gathers the wanted names in lower case, prunes to them, then adds or refreshes the share nodes.
// "*" stands for the server's disk shares; hidedollar drops names such as "c$" only there, so a
// share configured by name shows even with a dollar at its end.
void ZnSMBNFSFileSystem::CBUpdateShareList(ZnSMBNFSCommand* command) {
  if (!Reattach(command)) return;
  ZnSMBNFSNode* directory = command->node;
  ZnSMBNFSSession* session = GetSession(directory);
  if (command->sessionStatus == ZnSMBNFSEnum::SSTError || session == nullptr) {
    ListingFailed(command);
    return;
  }
  std::vector<ZnUniString> list;
  ZnDListIterator<ZnUniString> it(session->config.sharenames);
  while (it++) {
    const ZnUniString& entry = *it.Current();
    if (entry == ZnUniString("*")) {
      if (!command->shareList) continue;
      ZnDListIterator<ZnSMBCShareObject> shares(*command->shareList);
      while (shares++) {
        const ZnSMBCShareObject& share = *shares.Current();
        const ZnUniString n = share.sharename.Lowered();
        if (session->config.hidedollar && n.Length() != 0 && n.CharAt(n.Length() - 1) == '$') continue;
        if (share.service != kZnSMBCServiceDisk) continue;
        if (!InList(list, n)) list.push_back(n);
      }
      continue;
    }
    if (entry.Length() == 0) continue;
    const ZnUniString n = entry.Lowered();
    if (!InList(list, n)) list.push_back(n);
  }
  PruneBy(directory, list);
  for (const ZnUniString& share : list) {
    ZnSMBNFSShareConfig config;
    const ZnUniString error =
        ZnSMBNFSConfig::LoadShareConfig(directory->userName, directory->machineName, share, config);
    if (error.Length() != 0) {
      Log402(error);
      continue;
    }
    ZnSMBNFSNode* node = directory->children.Find(share);
    if (node == nullptr) {
      node = MakeLevelNode(directory, 3, config.share, config.user, config.machine, config.share);
    }
    SetLevelAttributes(node, config.uid, config.gid, config.unixperms);
  }
  directory->contentsTime.now();
  directory->attributes.mtime(Now());
  ResumeCommand(command);
}

void ZnSMBNFSFileSystem::BUpdateDirList(ZnSMBNFSCommand* command) {
  ZnSMBNFSNode* directory = command->node;
  command->nodeHandle = directory->handle;
  ZnSMBNFSSession* session = GetSession(directory);
  ZnSMBNFSTree* tree = session != nullptr ? GetTree(directory) : nullptr;
  if (tree == nullptr) {
    command->sessionStatus = ZnSMBNFSEnum::SSTError;
    CBUpdateDirList(command);
    return;
  }
  // The settings are reloaded before the age test so that a new contentsttl counts at once.
  if (tree->needsConfigReload) {
    const ZnUniString error = ZnSMBNFSConfig::LoadShareConfig(directory->userName, directory->machineName,
                                                              directory->shareName, tree->config);
    if (error.Length() != 0) Log405(directory->shareName, directory->machineName, error);
  }
  if (OutOfDateBy(directory->contentsTime, tree->config.contentsttl)) {
    session->RequestDirs(command);
    return;
  }
  ResumeCommand(command);
}

// Turns the server's reply into child nodes. A missing list counts as a failure and keeps the
// children, while an empty list prunes them all.
void ZnSMBNFSFileSystem::CBUpdateDirList(ZnSMBNFSCommand* command) {
  if (!Reattach(command)) return;
  ZnSMBNFSNode* directory = command->node;
  ZnSMBNFSTree* tree = GetTree(directory);
  if (command->sessionStatus == ZnSMBNFSEnum::SSTError || tree == nullptr || !command->fileList) {
    ListingFailed(command);
    return;
  }
  const ZnSMBNFSShareConfig& config = tree->config;
  std::vector<ZnUniString> seen;
  std::vector<ZnSMBCFileObject*> kept;
  ZnDListIterator<ZnSMBCFileObject> it(*command->fileList);
  while (it++) {
    // Names are changed in place in the reply's own list, and kept points to these same objects,
    // so the list must stay as it is until the second walk ends.
    ZnSMBCFileObject& entry = *it.Current();
    if (!config.showhidden && entry.attribs.hidden()) continue;
    entry.path = WindowsToInternalName(entry.path, config);
    if (config.lowercase) entry.path = entry.path.Lowered();
    if (!ListableName(entry.path)) continue;
    // A link is also tested under the name clients see: with the linkstring "-)", a file called
    // "-).." would show as ".." and is dropped.
    if (IsLinkName(entry.path, config.linkstring) && !ListableName(FromLinkName(entry.path, config.linkstring)))
      continue;
    seen.push_back(entry.path);
    kept.push_back(&entry);
  }
  // Pruning compares the translated names, the form the children are looked up by below. Children
  // still on the server thus keep their nodes and handles.
  PruneBy(directory, seen);
  for (ZnSMBCFileObject* entry : kept) {
    if (ZnSMBNFSNode* child = directory->children.Find(entry->path)) {
      UpdateNode(child, *entry, false);
    } else {
      AddNode(directory, *entry);
    }
  }
  directory->contentsTime.now();
  ResumeCommand(command);
}
