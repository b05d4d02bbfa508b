#include "ipc/ZnIPCHXTBFile.h"

#include <memory>
#include <vector>

#include "config/ZnSMBConfig.h"
#include "ipc/ZnIPCAdminHost.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnIPCHXTBEngine.h"
#include "ipc/ZnIPCHost.h"
#include "ipc/ZnIPCPipeTable.h"
#include "shares/ZnDiskShareHost.h"
#include "smb/ZnSMBRequest.h"
#include "system/ZnScopedIdentity.h"
#include "system/ZnUnixProcess.h"

namespace {

// The protocol's services as the IPC tree and its session give them.
class TreeServices : public ZnHXTB::Services {
public:
  TreeServices(ZnIPCConnectionTree& tree, uint16_t uid)
      : tree_(tree),
        uid_(uid),
        ipc_(tree.Host()),
        admin_(dynamic_cast<ZnIPCAdminHost*>(tree.Host())),
        shares_(dynamic_cast<ZnDiskShareHost*>(tree.Host())) {}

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

private:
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
  return new ZnIPCHXTBFile(tree, open.smbName, open.unixName, open.entry, open.mode, open.access,
                           open.openFunction);
}

void ZnIPCHXTBFile::Dispatch(ZnSMBRequest& request) {
  TreeServices services(IPCTree(), request.Uid());
  std::vector<unsigned char> reply;
  for (;;) {
    const uint32_t room = Cap() - OutputLength();
    const uint32_t consumed = ZnHXTB::Answer(Input().Data(), Input().Length(), Cap(), room, services, reply);
    if (consumed == 0) return;
    Input().Remove(0, consumed);
    if (!QueueOutput(reply.data(), static_cast<uint32_t>(reply.size()))) return;
  }
}
