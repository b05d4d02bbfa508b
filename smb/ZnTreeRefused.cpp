// The commands the server refuses. Process decodes them all the same, so
// their word counts still decide between an undecodable request and the
// error reply.

#include "config/generated/logevents.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

namespace {

// Answers the SMB commands the server turns down: a handler ignores its decoded arguments, puts an
// error code on the request and returns 1. Refuse does this silently, while RefuseLogged first
// writes a log event and then goes through Refuse, so both ways leave the request in the same
// state. A handler chooses only the code and whether to log. The exception is smbntcancel, which
// sets no error. No handler here reads or changes a member of the tree.
unsigned int Refuse(ZnSMBRequest& request, uint32_t error) {
  request.SetError(error);
  return 1;
}

// Refusals worth an event: the client asked for something it may expect.
unsigned int RefuseLogged(ZnSMBRequest& request, uint32_t error) {
  // The event gets the client name and the command number, but neither the error code nor the
  // handler, so two refusals under one command number look alike in the log.
  Log3500(request.Session().ClientName(), ZnScalar<unsigned int>(request.Command()));
  return Refuse(request, error);
}

}  // namespace

// The parameters have no names because nothing reads them, but their types must still match the
// declaration in the class. ERRusestd asks the client to repeat the transfer with the standard
// read and write commands, a hint that ERRnosupport would not give.
unsigned int ZnConnectionTree::smbreadbmpx(ZnSMBRequest& request, SMB_UINT16, SMB_UINT32, SMB_UINT16, SMB_UINT16,
                                           SMB_UINT32) {
  return Refuse(request, ZnSMBErr::ERRSRV_ERRusestd);
}

unsigned int ZnConnectionTree::smbreadbs(ZnSMBRequest& request) { return Refuse(request, ZnSMBErr::ERRSRV_ERRusestd); }

unsigned int ZnConnectionTree::smbwritebmpx(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT32,
                                            SMB_UINT16, const SMB_DataBuffer<6>&) {
  return Refuse(request, ZnSMBErr::ERRSRV_ERRusestd);
}

unsigned int ZnConnectionTree::smbwritebs(ZnSMBRequest& request) { return Refuse(request, ZnSMBErr::ERRSRV_ERRusestd); }

unsigned int ZnConnectionTree::smbioctl(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT16,
                                        SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT16, SMB_UINT16,
                                        SMB_UINT16, SMB_UINT16, const SMB_DataBuffer<6>&, const SMB_DataBuffer<6>&) {
  return Refuse(request, ZnSMBErr::ERRSRV_ERRnosupport);
}

unsigned int ZnConnectionTree::smbioctls(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT16,
                                         SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT16, const SMB_DataBuffer<6>&,
                                         const SMB_DataBuffer<6>&) {
  return Refuse(request, ZnSMBErr::ERRSRV_ERRnosupport);
}

// The refusal comes before either path is looked at, so a missing source and an existing one get
// the same answer.
unsigned int ZnConnectionTree::smbcopy(ZnSMBRequest& request, SMB_UINT16, SMB_OPENFUNCTION, SMB_COPYMOVEFLAGS,
                                       const SMB_DataBuffer<3>&, const SMB_DataBuffer<3>&) {
  return Refuse(request, ZnSMBErr::ERRSRV_ERRnosupport);
}

unsigned int ZnConnectionTree::smbmove(ZnSMBRequest& request, SMB_UINT16, SMB_OPENFUNCTION, SMB_COPYMOVEFLAGS,
                                       const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&) {
  return Refuse(request, ZnSMBErr::ERRSRV_ERRnosupport);
}

unsigned int ZnConnectionTree::smbtranss2(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT16,
                                          const SMB_DataBuffer<6>&, const SMB_DataBuffer<6>&) {
  return RefuseLogged(request, ZnSMBErr::ERRSRV_ERRnosupport);
}

unsigned int ZnConnectionTree::smbfindnclose(ZnSMBRequest& request, SMB_UINT16) {
  return RefuseLogged(request, ZnSMBErr::ERRSRV_ERRnosupport);
}

// Sets no error, unlike the other handlers here. In the SMB protocol a cancel has no response of
// its own; the request it cancels is the one that gets answered.
unsigned int ZnConnectionTree::smbntcancel(ZnSMBRequest&) { return 1; }

// The one refusal here with a DOS-class error: the client is told that access is denied, not that
// the call is unsupported.
unsigned int ZnConnectionTree::smbtrans2setfsinfo(ZnSMBRequest& request, const ZnTrans2Common&, SMB_UINT16) {
  return RefuseLogged(request, ZnSMBErr::ERRDOS_ERRnoaccess);
}

unsigned int ZnConnectionTree::smbtrans2fsctl(ZnSMBRequest& request, const ZnTrans2Common&) {
  return RefuseLogged(request, ZnSMBErr::ERRSRV_ERRnosupport);
}

unsigned int ZnConnectionTree::smbtrans2ioctl(ZnSMBRequest& request, const ZnTrans2Common&) {
  return RefuseLogged(request, ZnSMBErr::ERRSRV_ERRnosupport);
}

unsigned int ZnConnectionTree::smbtrans2findnotifyfirst(ZnSMBRequest& request, const ZnTrans2Common&, SMB_UINT16,
                                                        SMB_UINT16, SMB_UINT16, const SMB_DataBuffer<0>&) {
  return RefuseLogged(request, ZnSMBErr::ERRSRV_ERRnosupport);
}

unsigned int ZnConnectionTree::smbtrans2findnotifynext(ZnSMBRequest& request, const ZnTrans2Common&, SMB_UINT16,
                                                       SMB_UINT16) {
  return RefuseLogged(request, ZnSMBErr::ERRSRV_ERRnosupport);
}
