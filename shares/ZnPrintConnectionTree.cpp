#include "shares/ZnPrintConnectionTree.h"

#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

ZnPrintConnectionTree::ZnPrintConnectionTree(ZnSessionServices& session, unsigned short tid,
                                             const ZnUniString& fullShareName, const ZnUniString& shareName,
                                             const ZnCString& spoolDirectory)
    : ZnConnectionTree(session, tid, fullShareName, shareName, ZnCString("/"), PrintTree),
      spoolDirectory_(spoolDirectory) {}

uint32_t ZnPrintConnectionTree::SetUserContext(ZnSMBRequest& request) {
  request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnPrintConnectionTree::FileAllocate(ZnSMBRequest&, ZnUniString, const SMB_FILEMODE&, const SMB_ACCESSMASK&,
                                             const SMB_OPENFUNCTION&, ZnSMBFile*& file, bool& create) {
  file = nullptr;
  create = false;
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnPrintConnectionTree::FileOpen(ZnSMBRequest&, ZnSMBFile*) { return ZnSMBErr::ERRDOS_ERRnoaccess; }
