/*
 * Builds the IPC share's tree with "/" as its path and answers its user-context and file calls
 * with the same no-access error.
 */
#include "server/ZnIPCTree.h"

#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

ZnIPCConnectionTree::ZnIPCConnectionTree(ZnSessionServices& session, unsigned short tid,
                                         const ZnUniString& fullShareName, const ZnUniString& shareName)
    : ZnConnectionTree(session, tid, fullShareName, shareName, ZnCString("/"), IPCTree) {}

uint32_t ZnIPCConnectionTree::SetUserContext(ZnSMBRequest& request) {
  // The error goes into the request as well as the return value; the file calls below only return
  // it.
  request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnIPCConnectionTree::FileAllocate(ZnSMBRequest&, ZnUniString, const SMB_FILEMODE&, const SMB_ACCESSMASK&,
                                             const SMB_OPENFUNCTION&, ZnSMBFile*& file, bool& create) {
  // Both outputs are reset, so the caller finds no stale file beside the error.
  file = nullptr;
  create = false;
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnIPCConnectionTree::FileOpen(ZnSMBRequest&, ZnSMBFile*) { return ZnSMBErr::ERRDOS_ERRnoaccess; }
