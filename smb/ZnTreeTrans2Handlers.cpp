// Transaction, trans2 and NT handlers and the transaction sender:
// placeholders that refuse the command until the handlers are written.

#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

namespace {

// Gives one uniform answer to the transaction, trans2 and NT commands handled here: NotYet puts
// ERRnosupport on the request and returns 1. The handlers pass it the request and nothing else, so
// levels, handles, names and data buffers have no influence on the result. Nothing is logged, and
// no member of the tree is read or changed. A handler can be given a real body on its own, since
// the others depend only on NotYet.
unsigned int NotYet(ZnSMBRequest& request) {
  request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
  return 1;
}

}  // namespace

unsigned int ZnConnectionTree::smbfindclose(ZnSMBRequest& request, SMB_UINT16) { return NotYet(request); }

// The NT transaction's function code is not examined, so one function gets the same error as
// another, known or not.
unsigned int ZnConnectionTree::smbnttrans(ZnSMBRequest& request, SMB_UINT8, SMB_UINT16, SMB_UINT32, SMB_UINT32,
                                          SMB_UINT32, SMB_UINT32, SMB_UINT16, const SMB_WORDLISTEXACT&,
                                          const SMB_DataBuffer<6>&, const SMB_DataBuffer<6>&) {
  return NotYet(request);
}

// No file is opened and no handle is made, so the error is the whole outcome for the client.
unsigned int ZnConnectionTree::smbntcreatex(ZnSMBRequest& request, SMB_ADDITIONAL, SMB_UINT32, SMB_ACCESSMASK,
                                            SMB_UINT32, SMB_UINT32, SMB_FILEATTRIBUTE, SMB_UINT32, SMB_UINT32,
                                            SMB_UINT32, SMB_UINT32, SMB_UINT8, const SMB_DataBuffer<0>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbtrans2open(ZnSMBRequest& request, const ZnTrans2Common&, SMB_ADDITIONAL, SMB_FILEMODE,
                                             SMB_FILEATTRIBUTE, SMB_FILEATTRIBUTE, SMB_TIME_1970, SMB_OPENFUNCTION,
                                             SMB_UINT32, const SMB_DataBuffer<0>&) {
  return NotYet(request);
}

// No search is started or remembered here, so smbtrans2findnext and smbfindclose have no state
// from this call to continue or release.
unsigned int ZnConnectionTree::smbtrans2findfirst(ZnSMBRequest& request, const ZnTrans2Common&, SMB_FILEATTRIBUTE,
                                                  SMB_UINT16, SMB_FINDFLAGS, SMB_UINT16, const SMB_DataBuffer<0>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbtrans2findnext(ZnSMBRequest& request, const ZnTrans2Common&, SMB_UINT16, SMB_UINT16,
                                                 SMB_UINT16, SMB_UINT32, const SMB_DataBuffer<0>&) {
  return NotYet(request);
}

// The information level is not checked either: a valid level and an unknown one are answered
// alike.
unsigned int ZnConnectionTree::smbtrans2qfsinfo(ZnSMBRequest& request, const ZnTrans2Common&, SMB_UINT16) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbtrans2qpathinfo(ZnSMBRequest& request, const ZnTrans2Common&, SMB_UINT16,
                                                  const SMB_DataBuffer<0>&) {
  return NotYet(request);
}

// Neither the path nor the data block is read. The client gets an error and not a success for a
// change that was never made.
unsigned int ZnConnectionTree::smbtrans2setpathinfo(ZnSMBRequest& request, const ZnTrans2Common&, SMB_UINT16,
                                                    const SMB_DataBuffer<0>&, const SMB_DataBuffer<6>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbtrans2qfileinfo(ZnSMBRequest& request, const ZnTrans2Common&, SMB_UINT16,
                                                  SMB_UINT16) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbtrans2setfileinfo(ZnSMBRequest& request, const ZnTrans2Common&, SMB_UINT16,
                                                    SMB_UINT16, SMB_IOFLAG, const SMB_DataBuffer<6>&) {
  return NotYet(request);
}

unsigned int ZnConnectionTree::smbtrans2mkdir(ZnSMBRequest& request, const ZnTrans2Common&, const SMB_DataBuffer<0>&) {
  return NotYet(request);
}

// This is the sender and not a command handler, yet it ends the same way: a caller gets
// ERRnosupport on its request. The list and the two buffers come by non-const reference but are
// left exactly as the caller filled them.
unsigned int ZnConnectionTree::send_trans2_response(ZnSMBRequest& request, unsigned short, unsigned short,
                                                    unsigned short, ZnDList<unsigned short>&, ZnTrans2Buffer&,
                                                    ZnTrans2Buffer&, unsigned short) {
  return NotYet(request);
}
