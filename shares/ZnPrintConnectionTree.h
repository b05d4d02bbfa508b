#pragma once
// The connection tree of a printer share. Spooling is not served yet: the
// tree connects, and refuses every file operation.

#include "foundation/ZnCString.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnConnectionTree.h"

class ZnSMBUser;

class ZnPrintConnectionTree : public ZnConnectionTree {
public:
  ZnPrintConnectionTree(ZnSessionServices& session, unsigned short tid, const ZnUniString& fullShareName,
                        const ZnUniString& shareName, const ZnCString& spoolDirectory);
  ~ZnPrintConnectionTree() override = default;

  const ZnCString& SpoolDirectory() const { return spoolDirectory_; }

  void PopulateUsers(const ZnSMBUser*) {}
  void PopulateUser(unsigned short, const ZnSMBUser&) override {}
  void RemoveUser(unsigned short) override {}
  uint32_t SetUserContext(ZnSMBRequest& request) override;
  uint32_t FileAllocate(ZnSMBRequest& request, ZnUniString path, const SMB_FILEMODE& mode,
                        const SMB_ACCESSMASK& access, const SMB_OPENFUNCTION& openFunction, ZnSMBFile*& file,
                        bool& create) override;
  uint32_t FileOpen(ZnSMBRequest& request, ZnSMBFile* file) override;
  ZnDirectory* AllocDir() override { return nullptr; }

private:
  ZnCString spoolDirectory_;
};
