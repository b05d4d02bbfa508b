#include "nfsgw/ZnSMBNFSNode.h"

#include <algorithm>
#include <cstring>

#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSSession.h"
#include "nfsgw/ZnSMBNFSServer.h"
#include "nfsgw/generated/logevents.h"
#include "system/ZnRandom.h"

namespace {

constexpr uint32_t kFsid = 4242;
constexpr uint32_t kRootId = 2;
constexpr uint32_t kFirstId = 3;
constexpr uint32_t kModeDir = 040000;
constexpr uint32_t kModeLink = 0120000;
constexpr uint32_t kModeFile = 0100000;
constexpr uint32_t kWriteBits = 0222;
constexpr uint32_t kMaxSize = 0xFFFFFFFFu;

std::u16string Key(const ZnUniString& name) {
  std::u16string key;
  key.reserve(name.Length());
  for (uint32_t i = 0; i < name.Length(); ++i) key.push_back(static_cast<char16_t>(name.CharAt(i)));
  return key;
}

ZnNFSTimeVal NfsTime(const ZnTimeVal& t) {
  ZnNFSTimeVal v;
  v.seconds(t.Seconds());
  v.useconds(t.Micro());
  return v;
}

// Adds one to the big-endian number in bytes [first, last); true when it
// wrapped to zero.
bool Increment(std::array<uint8_t, 32>& bytes, size_t first, size_t last) {
  for (size_t i = last; i-- > first;) {
    if (++bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

ZnSMBNFSHandle ZnSMBNFSHandle::FromWire(const ZnNFSFileHandle& handle) {
  Bytes bytes;
  bytes.fill(0);
  const ZnPacket& packet = handle.bytes();
  const uint32_t n = std::min<uint32_t>(packet.data.Length(), 32);
  if (n != 0) std::memcpy(bytes.data(), packet.data.Data(), n);
  return ZnSMBNFSHandle(bytes);
}

ZnNFSFileHandle ZnSMBNFSHandle::ToWire() const {
  ZnNFSFileHandle handle;
  ZnPacket packet;
  packet.data = ZnByteBuffer(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
  handle.bytes(packet);
  return handle;
}

void ZnSMBNFSHandle::IncBottom() {
  if (Increment(bytes_, 8, 32)) bytes_[31] = 1;
}

void ZnSMBNFSHandle::IncTop() { Increment(bytes_, 0, 8); }

void ZnSMBNFSHandle::ClearBottom() { std::fill(bytes_.begin() + 8, bytes_.end(), 0); }

bool ZnSMBNFSHandle::BottomIsZero() const {
  return std::all_of(bytes_.begin() + 8, bytes_.end(), [](uint8_t b) { return b == 0; });
}

uint32_t HashValue(const ZnSMBNFSHandle& handle) {
  // Looked up several times a call: FNV-1a, with no buffer to build.
  uint32_t hash = 2166136261u;
  for (const uint8_t byte : handle.Raw()) hash = (hash ^ byte) * 16777619u;
  return hash;
}

ZnSMBNFSNode* ZnSMBNFSChildren::Find(const ZnUniString& name) const {
  auto it = byName_.find(Key(name));
  return it == byName_.end() ? nullptr : it->second;
}

void ZnSMBNFSChildren::Insert(const ZnUniString& name, ZnSMBNFSNode* node) {
  auto [it, added] = byName_.emplace(Key(name), node);
  if (!added) {
    std::replace(order_.begin(), order_.end(), it->second, node);
    it->second = node;
    return;
  }
  order_.push_back(node);
}

void ZnSMBNFSChildren::Remove(const ZnSMBNFSNode* node) {
  auto it = byName_.find(Key(node->name));
  if (it != byName_.end() && it->second == node) byName_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), node), order_.end());
}

ZnSMBNFSNode::ZnSMBNFSNode() = default;
ZnSMBNFSNode::~ZnSMBNFSNode() = default;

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
  root_->parent = root_.get();
  root_->id = kRootId;
  root_->handleTable = &handles_;
  root_->attributes = baseattribs_;
  root_->attributes.fileid(kRootId);
}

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
  if (parent->handle.BottomIsZero()) {
    node->path = ZnUniString("\\");
  } else {
    node->path = parent->path + parent->name + ZnUniString("\\");
  }
  if (tree->config.lowercase) {
    for (uint32_t i = 0; i < node->path.Length(); ++i) node->path.Set(i, ZnUniString::Upper(node->path.CharAt(i)));
  }
  node->handle = session->IncHandle();
  session->IncHandle().IncBottom();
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
  mode = object.attribs.hidden() ? (mode | config.hidden) : (mode & ~config.hidden);
  mode = object.attribs.system() ? (mode | config.system) : (mode & ~config.system);
  mode = object.attribs.archive() ? (mode | config.archive) : (mode & ~config.archive);
  a.mode(mode);
  // A size beyond the 32-bit field is saturated: wrapped, a 4 GiB file
  // would read as empty.
  uint64_t size = object.size;
  if (directory && size == 0) size = 512;
  a.size(static_cast<uint32_t>(std::min<uint64_t>(size, kMaxSize)));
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
  parent->attributesTime = ZnTimeVal();
  parent->contentsTime = ZnTimeVal();
  ZnSMBNFSHandleTable* table = node->handleTable;
  if (table != nullptr) {
    auto it = table->find(node->handle);
    if (it != table->end() && it->second.get() == node) table->erase(it);
  }
}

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
    static_cast<ZnSMBCTreeObject&>(*tree) =
        ZnSMBCTreeObject(ZnMachine(machine.nbtname, ZnMachine::kServer), share->shareName);
    tree->shareNode = share;
    tree->config = config;
    share->tree = tree.get();
    session->Trees().push_back(std::move(tree));
  }
  return share->tree;
}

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
