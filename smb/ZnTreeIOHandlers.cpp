// Read, write, lock and seek handlers: placeholders that refuse the command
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

unsigned int ZnConnectionTree::smbread(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT16) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smblockread(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT16) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbreadx(ZnSMBRequest& request, SMB_UINT16, uint64_t, SMB_UINT16, SMB_UINT32, SMB_UINT16,
                                        SMB_UINT16) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbreadbraw(ZnSMBRequest& request, SMB_UINT16, SMB_UINT32, SMB_UINT16, SMB_UINT16,
                                           SMB_UINT32) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbwrite(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT16,
                                        const SMB_DataBuffer<1>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbwriteunlock(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT16,
                                              const SMB_DataBuffer<1>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbwriteclose(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_TIME_1970,
                                             const SMB_DataBuffer<6>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbwritex(ZnSMBRequest& request, SMB_UINT16, uint64_t, SMB_UINT32, SMB_WRITE_MODE,
                                         SMB_UINT16, const SMB_DataBuffer<6>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbwritebraw(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT32,
                                            SMB_WRITE_MODE, const SMB_DataBuffer<6>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smblock(ZnSMBRequest& request, SMB_UINT16, SMB_UINT32, SMB_UINT32) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbunlock(ZnSMBRequest& request, SMB_UINT16, SMB_UINT32, SMB_UINT32) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smblockingx(ZnSMBRequest& request, SMB_UINT16, SMB_LOCKING_TYPE, SMB_UINT32,
                                           const SMB_Array<SMB_LOCKSTRUCT>&, const SMB_Array<SMB_LOCKSTRUCT>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smblseek(ZnSMBRequest& request, SMB_UINT16, SMB_SEEK_MODE, SMB_INT32) {
  return NotYet(request);
}
