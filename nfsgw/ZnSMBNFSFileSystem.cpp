/*
 * Builds, refreshes, finds and removes the nodes of the tree: root, users, machines, shares, and
 * the directories and files below them. Nodes down to the shares are looked up in handles_, deeper
 * ones in their session's own table; these tables own the nodes, while child lists and parent
 * links are plain pointers. A machine node owns its session, which owns the trees and the deeper
 * nodes, and GetSession and GetTree create both on first use. SMB file objects enter through
 * AddNode or UpdateNode and become NFS attributes in ApplyFileAttributes. _init must run first, as
 * it makes the root.
 */
#include "nfsgw/ZnSMBNFSFileSystem.h"

#include <algorithm>
#include <cstring>

#include "nfsgw/generated/logevents.h"
#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSServer.h"
#include "nfsgw/ZnSMBNFSSession.h"
#include "nfsgw/ZnSMBNFSUser.h"
#include "system/ZnRandom.h"

namespace {

constexpr uint32_t kFsid = 4242;
constexpr uint32_t kRootId = 2;
constexpr uint32_t kFirstId = 3;
// Unix file-type bits, since an NFS mode carries the type together with the permissions.
constexpr uint32_t kModeDir = 040000;
constexpr uint32_t kModeLink = 0120000;
constexpr uint32_t kModeFile = 0100000;
constexpr uint32_t kWriteBits = 0222;
constexpr uint32_t kMaxSize = 0xFFFFFFFFu;

ZnNFSTimeVal NfsTime(const ZnTimeVal& t) {
  ZnNFSTimeVal v;
  v.seconds(t.Seconds());
  v.useconds(t.Micro());
  return v;
}

}  // namespace

ZnSMBNFSFileSystem::ZnSMBNFSFileSystem(ZnSMBNFSServer* server, const ZnSMBNFSServerConfig& config)
    : server_(server), config_(config) {}

ZnSMBNFSFileSystem::~ZnSMBNFSFileSystem() {
  // Top down, so that no session outlives the nodes it clears.
  if (root_) {
    while (!root_->children.Empty()) Prune(root_->children.InOrder().front(), 0);
  }
  handles_.clear();
}

void ZnSMBNFSFileSystem::_init(const ZnNFSFileHandle& wire) {
  initialised_ = 1;
  ZnTimeVal now;
  now.now();
  // ApplyFileAttributes starts from a copy of this, so fields it does not set, such as nlink,
  // blocksize and fsid, keep these values on files too.
  baseattribs_ = ZnNFSFattr();
  baseattribs_.type(ZnNFSEnum::NFDIR);
  baseattribs_.mode(040555);
  baseattribs_.nlink(1);
  baseattribs_.uid(0);
  baseattribs_.gid(0);
  baseattribs_.size(512);
  baseattribs_.blocksize(512);
  baseattribs_.rdev(0);
  baseattribs_.blocks(1);
  baseattribs_.fsid(kFsid);
  baseattribs_.fileid(0);
  baseattribs_.atime(NfsTime(now));
  baseattribs_.mtime(NfsTime(now));
  baseattribs_.ctime(NfsTime(now));
  fsid_ = kFsid;
  idCounter_ = kRootId;

  const ZnSMBNFSHandle handle = ZnSMBNFSHandle::FromWire(wire);
  inchandle_ = handle;
  inchandle_.IncTop();

  root_ = std::make_unique<ZnSMBNFSNode>();
  root_->name = ZnUniString("<root>");
  root_->path = ZnUniString("<rootpath>");
  root_->handle = handle;
  // The root is its own parent, so a walk upwards must test for it, as UserOf does, or it would
  // never end.
  root_->parent = root_.get();
  root_->id = kRootId;
  // The root itself is owned by root_ and is not entered in this table, so Resolve compares its
  // handle separately.
  root_->handleTable = &handles_;
  root_->attributes = baseattribs_;
  root_->attributes.fileid(kRootId);
}

// Gives an id that differs from those of the node's ancestors, as a repeat along one path can look
// like a loop to a client. Other nodes are not checked, so ids may recur once the counter wraps:
// after 0xFFFFFFFF it becomes 0 and is moved to 3, past the root's 2.
uint32_t ZnSMBNFSFileSystem::NextId(ZnSMBNFSNode* node) {
  if (node == root_.get()) return kRootId;
  for (;;) {
    ++idCounter_;
    if (idCounter_ < kFirstId) idCounter_ = kFirstId;
    bool taken = false;
    for (ZnSMBNFSNode* up = node->parent; up != nullptr && up != root_.get(); up = up->parent) {
      if (up->id == idCounter_) {
        taken = true;
        break;
      }
    }
    if (!taken) return idCounter_;
  }
}

// Children of a share node get "\"; those of a directory "docs" directly below it get "\docs\", or
// "\DOCS\" when lowercase is set.
ZnUniString ZnSMBNFSFileSystem::ChildPath(const ZnSMBNFSNode* parent, const ZnSMBNFSShareConfig& config) {
  ZnUniString path = ZnUniString("\\");
  if (!parent->handle.BottomIsZero()) path = parent->path + parent->name + path;
  if (config.lowercase) {
    for (uint32_t i = 0; i < path.Length(); ++i) path.Set(i, ZnUniString::Upper(path.CharAt(i)));
  }
  return path;
}

ZnSMBNFSNode* ZnSMBNFSFileSystem::AddNode(ZnSMBNFSNode* parent, const ZnSMBCFileObject& object) {
  ZnSMBNFSTree* tree = GetTree(parent);
  ZnSMBNFSSession* session = GetSession(parent);
  if (tree == nullptr || session == nullptr) return nullptr;
  auto owned = std::make_unique<ZnSMBNFSNode>();
  ZnSMBNFSNode* node = owned.get();
  node->name = object.path;
  node->userName = tree->config.user;
  node->machineName = tree->config.machine;
  node->shareName = tree->config.share;
  node->parent = parent;
  node->machine = parent->machine;
  node->share = parent->share;
  node->handleTable = &session->Nodes();
  node->fileObject = object;
  node->path = ChildPath(parent, tree->config);
  // Handles below a machine start from the machine's own and advance only the bottom part,
  // whatever the share. Resolve relies on this to get from a deep handle to its machine.
  node->handle = session->IncHandle();
  session->IncHandle().IncBottom();
  // The parent must be set before this, and the id before ApplyFileAttributes, which copies it
  // into the fileid.
  node->id = NextId(node);
  ApplyFileAttributes(node, object, true, tree->config);
  parent->children.Insert(node->name, node);
  session->Nodes()[node->handle] = std::move(owned);
  return node;
}

void ZnSMBNFSFileSystem::UpdateNode(ZnSMBNFSNode* node, const ZnSMBCFileObject& object, bool isNew) {
  ZnSMBNFSTree* tree = GetTree(node);
  if (tree == nullptr) return;
  ApplyFileAttributes(node, object, isNew, tree->config);
}

void ZnSMBNFSFileSystem::ApplyFileAttributes(ZnSMBNFSNode* node, const ZnSMBCFileObject& object, bool isNew,
                                             const ZnSMBNFSShareConfig& config) {
  node->fileObject = object;
  // Read before the attributes are replaced below; a new node has no earlier value to avoid.
  const uint32_t previousMicro = isNew ? 0 : node->attributes.mtime().useconds();
  ZnNFSFattr a = baseattribs_;
  a.uid(static_cast<uint32_t>(config.uid));
  a.gid(static_cast<uint32_t>(config.gid));
  const bool directory = object.attribs.directory() != 0;
  uint32_t mode = 0;
  if (directory) {
    a.type(ZnNFSEnum::NFDIR);
    mode = kModeDir;
  } else if (IsLinkName(node->name, config.linkstring)) {
    a.type(ZnNFSEnum::NFLNK);
    mode = kModeLink;
  } else {
    a.type(ZnNFSEnum::NFREG);
    mode = kModeFile;
  }
  mode |= config.unixperms;
  if (object.attribs.readonly()) mode &= ~kWriteBits;
  // The order matters, as later rules win. A read-only file with permissions 0755 drops to 0555
  // above; with an archive mask of 0100 and no archive attribute it ends as 0455.
  mode = object.attribs.hidden() ? (mode | config.hidden) : (mode & ~config.hidden);
  mode = object.attribs.system() ? (mode | config.system) : (mode & ~config.system);
  mode = object.attribs.archive() ? (mode | config.archive) : (mode & ~config.archive);
  a.mode(mode);
  // A size beyond the 32-bit field is saturated: wrapped, a 4 GiB file
  // would read as empty.
  uint64_t size = object.size;
  if (directory && size == 0) size = 512;
  a.size(static_cast<uint32_t>(std::min<uint64_t>(size, kMaxSize)));
  // Rounds up to 512-byte blocks: 1000 bytes give 1 + 1 = 2. The count comes from the full 64-bit
  // size, so a 5 GiB file reports 10485760 blocks although its size field is saturated.
  a.blocks(static_cast<uint32_t>(std::min<uint64_t>(size / 512 + (size % 512 != 0), kMaxSize)));
  a.atime(NfsTime(object.accesstime));
  a.mtime(NfsTime(object.modtime));
  a.ctime(NfsTime(object.createtime));
  if (directory && object.modtime.Micro() == 0) {
    // A server time without microseconds would hide changes from client
    // caches: every refresh answers a new mtime.
    uint32_t micro = 0;
    do {
      micro = ZnRandom::RndNum() % 1000000u;
    } while (micro == 0 || micro == previousMicro);
    ZnNFSTimeVal m = a.mtime();
    m.useconds(micro);
    a.mtime(m);
  }
  a.fileid(node->id);
  node->attributes = a;
  node->attributesTime.now();
}

// Removes a node and everything below it. Level 0 means the level is worked out from the names: 1
// user, 2 machine, 3 share, 4 or more below a share. Children go first, because they reach into
// their parent and because the deeper ones live in the session's table, which disappears with the
// session at level 2.
void ZnSMBNFSFileSystem::Prune(ZnSMBNFSNode* node, uint32_t level) {
  if (node == nullptr || node == root_.get()) return;
  const bool derived = level == 0;
  if (derived) {
    if (node->shareName.Length() != 0) {
      level = node->handle.BottomIsZero() ? 3 : 4;
    } else {
      level = node->machineName.Length() != 0 ? 2 : 1;
    }
  }
  while (!node->children.Empty()) Prune(node->children.InOrder().front(), level + 1);
  node->user.reset();
  if (level == 2 && node->session) {
    node->session->SendErrors();
    node->session.reset();
  }
  // Only a share pruned directly asks for a disconnect. When its machine is pruned, the level is
  // passed down and the session takes the tree with it.
  if (level == 3 && derived && node->tree != nullptr) node->tree->disconnectPending = 1;
  if (node->file != nullptr) {
    // The file outlives its node until the close phase: it must not point
    // at it.
    node->file->closePending = 1;
    node->file->node = nullptr;
    node->file = nullptr;
  }
  ZnSMBNFSNode* parent = node->parent;
  parent->children.Remove(node);
  // Default times mark the parent's attributes and listing as out of date, as OutOfDate does.
  parent->attributesTime = ZnTimeVal();
  parent->contentsTime = ZnTimeVal();
  ZnSMBNFSHandleTable* table = node->handleTable;
  if (table != nullptr) {
    auto it = table->find(node->handle);
    // Erasing destroys the node, so this comes last and callers must not use the pointer
    // afterwards. The comparison keeps a different node under the same handle from being erased.
    if (it != table->end() && it->second.get() == node) table->erase(it);
  }
}

// Drops the subtree's pointers to trees and open files, which the nodes do not own, and leaves the
// nodes in place. GetTree makes a new tree once the share's pointer is null.
void ZnSMBNFSFileSystem::ClearNode(ZnSMBNFSNode* node) {
  for (ZnSMBNFSNode* child : node->children.InOrder()) ClearNode(child);
  node->tree = nullptr;
  node->file = nullptr;
}

void ZnSMBNFSFileSystem::OutOfDate(ZnSMBNFSNode* node, bool contents) {
  node->attributesTime = ZnTimeVal();
  if (contents) node->contentsTime = ZnTimeVal();
}

ZnEventLoopBase* ZnSMBNFSFileSystem::Loop() const { return server_ != nullptr ? server_->Loop() : nullptr; }

ZnUnixProcess* ZnSMBNFSFileSystem::Process() const { return server_ != nullptr ? server_->Process() : nullptr; }

// Null for the root and user nodes, which have no machine. A failed load stores nothing, so the
// next call tries, and logs, again.
ZnSMBNFSSession* ZnSMBNFSFileSystem::GetSession(ZnSMBNFSNode* node) {
  if (node == nullptr || node->machine == nullptr) return nullptr;
  ZnSMBNFSNode* machine = node->machine;
  if (!machine->session) {
    ZnSMBNFSMachineConfig config;
    const ZnUniString error = ZnSMBNFSConfig::LoadMachineConfig(machine->userName, machine->machineName, config);
    if (error.Length() != 0) {
      Log404(machine->machineName, error);
      return nullptr;
    }
    machine->session = std::make_unique<ZnSMBNFSSession>(machine, this, config);
    // Starts one bottom step past the machine's own handle, so no node below it gets a zero
    // bottom, which Resolve would look for in handles_.
    machine->session->IncHandle() = machine->handle;
    machine->session->IncHandle().IncBottom();
  }
  return machine->session.get();
}

ZnSMBNFSTree* ZnSMBNFSFileSystem::GetTree(ZnSMBNFSNode* node) {
  if (node == nullptr || node->share == nullptr) return nullptr;
  ZnSMBNFSSession* session = GetSession(node->share);
  if (session == nullptr) return nullptr;
  ZnSMBNFSNode* share = node->share;
  if (share->tree == nullptr) {
    ZnSMBNFSShareConfig config;
    const ZnUniString error =
        ZnSMBNFSConfig::LoadShareConfig(share->userName, share->machineName, share->shareName, config);
    if (error.Length() != 0) {
      Log405(share->shareName, share->machineName, error);
      return nullptr;
    }
    ZnSMBNFSMachineConfig& machine = session->config;
    auto tree = std::make_unique<ZnSMBNFSTree>();
    // Assigns only the SMB base part of the new tree; the gateway's own fields follow.
    static_cast<ZnSMBCTreeObject&>(*tree) =
        ZnSMBCTreeObject(ZnMachine(machine.nbtname, ZnMachine::kServer), share->shareName);
    tree->shareNode = share;
    tree->config = config;
    // The plain pointer is taken before ownership moves to the session. It stays good when the
    // vector grows, since only the unique_ptr is moved.
    share->tree = tree.get();
    session->Trees().push_back(std::move(tree));
  }
  return share->tree;
}

// A zero bottom is looked up directly. Any other handle first finds its machine by the top part,
// then the node in that session's table. This may create the session, whose empty table then gives
// null, so a stale handle ends as null as well.
ZnSMBNFSNode* ZnSMBNFSFileSystem::Resolve(const ZnSMBNFSHandle& handle) {
  if (!root_) return nullptr;
  if (handle == root_->handle) return root_.get();
  if (handle.BottomIsZero()) {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second.get();
  }
  ZnSMBNFSHandle top = handle;
  top.ClearBottom();
  auto it = handles_.find(top);
  if (it == handles_.end()) return nullptr;
  ZnSMBNFSSession* session = GetSession(it->second.get());
  if (session == nullptr) return nullptr;
  auto found = session->Nodes().find(handle);
  return found == session->Nodes().end() ? nullptr : found->second.get();
}

ZnSMBNFSNode* ZnSMBNFSFileSystem::UserOf(ZnSMBNFSNode* node) {
  for (ZnSMBNFSNode* n = node; n != nullptr && n->parent != n; n = n->parent) {
    if (n->user) return n;
  }
  return nullptr;
}
