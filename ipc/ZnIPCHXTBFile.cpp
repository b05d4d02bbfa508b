/*
 * Serves an administration pipe by feeding its buffered input to ZnHXTB::Answer and queueing what
 * comes back. Dispatch builds a TreeServices for the UID of the current request, and the engine
 * calls back through it for session facts, identity, the password file and disk shares.
 * TreeServices keeps no state of its own beyond borrowed pointers: it forwards to the IPC tree and
 * to the interfaces that the tree's host may implement. Requests can arrive in pieces or several
 * at once, so unread bytes stay in the input buffer between calls.
 */
#include "ipc/ZnIPCHXTBFile.h"

#include <memory>
#include <vector>

#include "config/ZnSMBConfig.h"
#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnSysEncoding.h"
#include "ipc/ZnIPCAdminHost.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnIPCHXTBEngine.h"
#include "ipc/ZnIPCHost.h"
#include "ipc/ZnIPCPipeTable.h"
#include "shares/ZnDiskShareHost.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnDirectory.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "system/ZnScopedIdentity.h"
#include "system/ZnUnixProcess.h"

namespace {

// The protocol's services as the IPC tree and its session give them.
class TreeServices : public ZnHXTB::Services {
 public:
  // All three pointers view the same host object, which is not owned here. dynamic_cast yields
  // null when the host is null or lacks the interface, so each method tests its pointer and falls
  // back to a refusal or an empty value.
  TreeServices(ZnIPCConnectionTree& tree, uint16_t uid)
      : tree_(tree),
        uid_(uid),
        ipc_(tree.Host()),
        admin_(dynamic_cast<ZnIPCAdminHost*>(tree.Host())),
        shares_(dynamic_cast<ZnDiskShareHost*>(tree.Host())) {}

  // Without a share host, or when ShareUser does not know the UID, the caller keeps its defaults:
  // no password accepted and empty names.
  ZnHXTB::Caller SessionCaller() override {
    ZnHXTB::Caller caller;
    ZnDiskShareHost::UserFacts facts;
    if (shares_ != nullptr && shares_->ShareUser(uid_, facts)) {
      // A password counts as accepted only when the tree holds an identity
      // for the UID: guests and unmapped names get none.
      caller.passwordAccepted = facts.authenticated && tree_.User(uid_) != nullptr;
      caller.unixName = facts.account;
      caller.smbName = facts.smbName;
    }
    return caller;
  }
  ZnUniString ClientName() override { return ipc_ != nullptr ? ipc_->CallingName() : ZnUniString(); }
  ZnUniString ClientAddress() override { return admin_ != nullptr ? admin_->AdminClientAddress() : ZnUniString(); }

  // The process keeps the identity for as long as the engine holds the returned pointer, so
  // dropping it early would run the rest of a command under the previous one. A guard that did not
  // take hold is destroyed here and reported as null.
  std::unique_ptr<Identity> TakeIdentity() override {
    ZnUnixUser* user = tree_.User(uid_);
    if (user == nullptr || the_current_process == nullptr) return nullptr;
    auto held = std::make_unique<Held>(*the_current_process, *user);
    if (!held->guard.IsHeld()) return nullptr;
    return held;
  }
  bool IsAdministrator(const ZnUniString& smbName) override { return ZnSMBConfig::IsAdministrator(smbName); }
  void Restart(uint32_t delay) override {
    if (admin_ != nullptr) admin_->AdminRestart(delay);
  }
  int AuthMethod() override { return admin_ != nullptr ? admin_->AdminAuthMethod() : 0; }
  bool AuthfileMember(const ZnUniString& name) override {
    return admin_ != nullptr && admin_->AdminAuthfileMember(name);
  }
  bool AuthfileList(ZnDList<ZnUniString>& names) override {
    return admin_ != nullptr && admin_->AdminAuthfileList(names);
  }
  bool AuthfileRemove(const ZnUniString& name) override {
    return admin_ != nullptr && admin_->AdminAuthfileRemove(name);
  }
  bool AuthfileWrite(const ZnUniString& name, const unsigned char* first, const unsigned char* second,
                     bool forced) override {
    return admin_ != nullptr && admin_->AdminAuthfileWrite(name, first, second, forced);
  }

  // Looks up one entry, or searches a directory with "*", through a ZnDirectory that lives only
  // for this call. A missing admin host and an unconnected share both give kNoShare.
  uint32_t ShareEntries(const ZnUniString& share, const ZnUniString& path, bool listDirectory, uint32_t maximum,
                        std::vector<ZnHXTB::ShareEntry>& entries) override {
    ZnConnectionTree* tree = admin_ != nullptr ? admin_->AdminDiskTree(share) : nullptr;
    if (tree == nullptr) return ZnHXTB::kNoShare;
    const std::unique_ptr<ZnDirectory> dir(tree->AllocDir());
    if (dir == nullptr) return ZnHXTB::kBadArgument;
    if (!listDirectory) {
      ZnDirectoryEntry entry;
      if (const uint32_t error = tree->PathToDirAndEntry(path, dir.get(), entry); error != 0) return Mapped(error);
      entries.push_back(Entry(entry));
      return ZnHXTB::kDone;
    }
    if (const uint32_t error = tree->PathToDir(path, dir.get()); error != 0) return Mapped(error);
    dir->SetSearchName(ZnUniString("*"));
    dir->SetFilterByAttributes(false);
    if (dir->StartSearch() == 0) {
      ZnDirectoryEntry entry;
      // The size test comes first, so no entry is fetched and then dropped: with a maximum of 2
      // and an empty vector, Next runs twice. Entries already in the vector count towards the
      // maximum.
      while (entries.size() < maximum && dir->Next(entry) == 0) {
        entries.push_back(Entry(entry));
        // Starts each round from a blank entry, so that nothing from the previous file can carry
        // over into the next.
        entry = ZnDirectoryEntry();
      }
    }
    dir->CheckEndResume(false);
    return ZnHXTB::kDone;
  }

  // Joins the resolved directory and the entry's on-disk name: "/srv/data" and "a.txt" give
  // "/srv/data/a.txt".
  uint32_t ShareUnixPath(const ZnUniString& share, const ZnUniString& path, ZnUniString& unixPath) override {
    ZnConnectionTree* tree = admin_ != nullptr ? admin_->AdminDiskTree(share) : nullptr;
    if (tree == nullptr) return ZnHXTB::kNoShare;
    const std::unique_ptr<ZnDirectory> dir(tree->AllocDir());
    if (dir == nullptr) return ZnHXTB::kBadArgument;
    ZnDirectoryEntry entry;
    if (const uint32_t error = tree->PathToDirAndEntry(path, dir.get(), entry); error != 0) return Mapped(error);
    const ZnCString& base = dir->Path();
    unixPath = ZnUniString::CreateFrom(base.Data(), base.Length(), ZnCodesetConverter::kUTF8, 0) + ZnUniString("/");
    const ZnUniString name = FromFileSystem(entry.name.unixname);
    // The name "." stands for the directory itself and is not appended, which leaves the path
    // ending in its slash, as in "/srv/data/".
    if (!(name == ZnUniString("."))) unixPath = unixPath + name;
    return ZnHXTB::kDone;
  }

 private:
  // Call it only with a nonzero error, since 0 would come out as kBadArgument too.
  static uint32_t Mapped(uint32_t error) {
    return error == ZnSMBErr::ERRDOS_ERRnoaccess ? ZnHXTB::kAccessDenied : ZnHXTB::kBadArgument;
  }
  static ZnUniString FromFileSystem(const ZnCString& name) {
    return ZnUniString::CreateFrom(name.Data(), name.Length(), ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  }
  static ZnHXTB::ShareEntry Entry(const ZnDirectoryEntry& entry) {
    ZnHXTB::ShareEntry out;
    out.mode = entry.unixmode;
    out.uid = entry.owneruid;
    out.gid = entry.ownergid;
    out.shortName = entry.name.shortname;
    out.longName = entry.name.longname;
    out.unixName = FromFileSystem(entry.name.unixname);
    return out;
  }

  // Ties the guard's lifetime to the Identity the engine sees; the virtual base destructor makes
  // sure the guard is destroyed through that pointer.
  struct Held : Identity {
    Held(ZnUnixProcess& process, ZnUnixUser& user) : guard(process, user) {}
    ZnScopedIdentity guard;
  };

  ZnIPCConnectionTree& tree_;
  uint16_t uid_;
  ZnIPCHost* ipc_;
  ZnIPCAdminHost* admin_;
  ZnDiskShareHost* shares_;
};

}  // namespace

ZnIPCHXTBFile::ZnIPCHXTBFile(ZnIPCConnectionTree& tree, const ZnUniString& smbName, const ZnCString& unixName,
                             const ZnDirectoryEntry& entry, SMB_FILEMODE mode, SMB_ACCESSMASK access,
                             SMB_OPENFUNCTION openFunction)
    : ZnSMBIPCFile(tree, smbName, unixName, entry, mode, access, openFunction) {}

ZnSMBIPCFile* ZnIPCHXTBFile::Make(ZnIPCConnectionTree& tree, const ZnIPCPipeOpen& open) {
  return new ZnIPCHXTBFile(tree, open.smbName, open.unixName, open.entry, open.mode, open.access, open.openFunction);
}

// Answers every complete request in the input, in order of arrival, until one is incomplete or a
// reply cannot be queued.
void ZnIPCHXTBFile::Dispatch(ZnSMBRequest& request) {
  TreeServices services(IPCTree(), request.Uid());
  std::vector<unsigned char> reply;
  for (;;) {
    // Worked out afresh each round because replies queued earlier take up space: a cap of 4096
    // with 1000 bytes waiting leaves 3096.
    const uint32_t room = Cap() - OutputLength();
    const uint32_t consumed = ZnHXTB::Answer(Input().Data(), Input().Length(), Cap(), room, services, reply);
    if (consumed == 0) return;
    // Must follow Answer, which reads these bytes in place, and precedes queueing, so a request
    // whose reply is refused is not carried out a second time.
    Input().Remove(0, consumed);
    if (!QueueOutput(reply.data(), static_cast<uint32_t>(reply.size()))) return;
  }
}
