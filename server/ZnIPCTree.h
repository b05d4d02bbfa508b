#pragma once
// The connection tree of the IPC share. The named pipes are not served yet:
// the tree connects, and refuses every file operation.

#include "foundation/ZnUniString.h"
#include "smb/ZnConnectionTree.h"

class ZnSMBUser;

class ZnIPCConnectionTree : public ZnConnectionTree {
public:
  ZnIPCConnectionTree(ZnSessionServices& session, unsigned short tid, const ZnUniString& fullShareName,
                      const ZnUniString& shareName);
  ~ZnIPCConnectionTree() override = default;

  void PopulateUsers(const ZnSMBUser*) {}
  void PopulateUser(unsigned short, const ZnSMBUser&) override {}
  void RemoveUser(unsigned short) override {}
  uint32_t SetUserContext(ZnSMBRequest& request) override;
  uint32_t FileAllocate(ZnSMBRequest& request, ZnUniString path, const SMB_FILEMODE& mode,
                        const SMB_ACCESSMASK& access, const SMB_OPENFUNCTION& openFunction, ZnSMBFile*& file,
                        bool& create) override;
  uint32_t FileOpen(ZnSMBRequest& request, ZnSMBFile* file) override;
  ZnDirectory* AllocDir() override { return nullptr; }
};
