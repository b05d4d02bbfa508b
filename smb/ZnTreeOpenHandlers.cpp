// Open, create and close handlers: placeholders that refuse the command until
// the handlers are written.

#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

namespace {

unsigned int NotYet(ZnSMBRequest& request) {
  request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
  return 1;
}

}  // namespace

unsigned int ZnConnectionTree::smbopen(ZnSMBRequest& request, const SMB_DataBuffer<4>&, SMB_FILEMODE,
                                       SMB_FILEATTRIBUTE) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbcreate(ZnSMBRequest& request, SMB_FILEATTRIBUTE, SMB_TIME_1970,
                                         const SMB_DataBuffer<4>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbctemp(ZnSMBRequest& request, SMB_FILEATTRIBUTE, SMB_TIME_1970,
                                        const SMB_DataBuffer<4>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbmknew(ZnSMBRequest& request, SMB_FILEATTRIBUTE, SMB_TIME_1970,
                                        const SMB_DataBuffer<4>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbopenx(ZnSMBRequest& request, const SMB_DataBuffer<0>&, SMB_FILEMODE,
                                        SMB_FILEATTRIBUTE, SMB_OPENFUNCTION, SMB_FILEATTRIBUTE, SMB_ADDITIONAL,
                                        SMB_TIME_1970, SMB_UINT32) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbclose(ZnSMBRequest& request, SMB_UINT16, SMB_TIME_1970) { return NotYet(request); }

unsigned int ZnConnectionTree::smbflush(ZnSMBRequest& request, SMB_UINT16) { return NotYet(request); }
