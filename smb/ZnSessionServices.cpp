/*
 * Gives the session's message commands a default answer: the handlers ignore their arguments and
 * go through one helper, which puts the same error in the request and reports the command as done.
 * A session that serves one of them overrides that virtual method.
 */
#include "smb/ZnSessionServices.h"

#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

namespace {

// The 1 means done, so nothing waits for a completion or a lock; the error kept in the request is
// the whole result.
unsigned int Refuse(ZnSMBRequest& request) {
  request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
  return 1;
}

}  // namespace

unsigned int ZnSessionServices::smbsends(ZnSMBRequest& request, const SMB_DataBuffer<4>&, const SMB_DataBuffer<4>&,
                                         const SMB_DataBuffer<1>&) {
  return Refuse(request);
}

unsigned int ZnSessionServices::smbsendb(ZnSMBRequest& request, const SMB_DataBuffer<4>&, const SMB_DataBuffer<1>&) {
  return Refuse(request);
}

unsigned int ZnSessionServices::smbfwdname(ZnSMBRequest& request, const SMB_DataBuffer<4>&) { return Refuse(request); }

unsigned int ZnSessionServices::smbcancelf(ZnSMBRequest& request, const SMB_DataBuffer<4>&) { return Refuse(request); }

unsigned int ZnSessionServices::smbgetmac(ZnSMBRequest& request) { return Refuse(request); }

unsigned int ZnSessionServices::smbsendstrt(ZnSMBRequest& request, const SMB_DataBuffer<4>&, const SMB_DataBuffer<4>&) {
  return Refuse(request);
}

unsigned int ZnSessionServices::smbsendend(ZnSMBRequest& request, SMB_UINT16) { return Refuse(request); }

unsigned int ZnSessionServices::smbsendtxt(ZnSMBRequest& request, SMB_UINT16, const SMB_DataBuffer<1>&) {
  return Refuse(request);
}
