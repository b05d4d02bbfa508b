// Name, attribute and search handlers: placeholders that refuse the command
// until the handlers are written.

#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

namespace {

unsigned int NotYet(ZnSMBRequest& request) {
  request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
  return 1;
}

}  // namespace

unsigned int ZnConnectionTree::smbmkdir(ZnSMBRequest& request, const SMB_DataBuffer<4>&) { return NotYet(request); }

unsigned int ZnConnectionTree::smbrmdir(ZnSMBRequest& request, const SMB_DataBuffer<4>&) { return NotYet(request); }

unsigned int ZnConnectionTree::smbunlink(ZnSMBRequest& request, SMB_FILEATTRIBUTE, const SMB_DataBuffer<4>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbmv(ZnSMBRequest& request, SMB_FILEATTRIBUTE, const SMB_DataBuffer<4>&,
                                     const SMB_DataBuffer<4>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbgetatr(ZnSMBRequest& request, const SMB_DataBuffer<4>&) { return NotYet(request); }

unsigned int ZnConnectionTree::smbsetatr(ZnSMBRequest& request, SMB_FILEATTRIBUTE, SMB_TIME_1970,
                                         const SMB_DataBuffer<4>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbchkpath(ZnSMBRequest& request, const SMB_DataBuffer<4>&) { return NotYet(request); }

unsigned int ZnConnectionTree::smbsetattre(ZnSMBRequest& request, SMB_UINT16, SMB_DATE_1980, SMB_TIME_1980,
                                           SMB_DATE_1980, SMB_TIME_1980, SMB_DATE_1980, SMB_TIME_1980) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbgetattre(ZnSMBRequest& request, SMB_UINT16) { return NotYet(request); }

unsigned int ZnConnectionTree::smbdskattr(ZnSMBRequest& request) { return NotYet(request); }

unsigned int ZnConnectionTree::smbsearch(ZnSMBRequest& request, SMB_UINT16, SMB_FILEATTRIBUTE, const SMB_DataBuffer<4>&,
                                         const SMB_DataBuffer<5>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbffirst(ZnSMBRequest& request, const SMB_DataBuffer<4>&, SMB_FILEATTRIBUTE, SMB_UINT16,
                                         const SMB_DataBuffer<5>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbfunique(ZnSMBRequest& request, const SMB_DataBuffer<4>&, SMB_FILEATTRIBUTE,
                                          SMB_UINT16, const SMB_DataBuffer<5>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbfclose(ZnSMBRequest& request, const SMB_DataBuffer<4>&, SMB_FILEATTRIBUTE, SMB_UINT16,
                                         const SMB_DataBuffer<5>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::_smbmkdir(ZnSMBRequest& request, const ZnUniString&) { return NotYet(request); }
