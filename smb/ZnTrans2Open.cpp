// TRANS2 OPEN2 and CREATE_DIRECTORY.

#include "foundation/ZnEndian.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnOpenInfoRecords.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnTrans2Support.h"

unsigned int ZnConnectionTree::smbtrans2open(ZnSMBRequest& request, const ZnTrans2Common& common,
                                             SMB_ADDITIONAL openFlags, SMB_FILEMODE access,
                                             SMB_FILEATTRIBUTE searchAttributes, SMB_FILEATTRIBUTE fileAttributes,
                                             SMB_TIME_1970, SMB_OPENFUNCTION openFunction, SMB_UINT32 allocationSize,
                                             const SMB_DataBuffer<0>& name) {
  const ZnUniString path = name.AsUniString(request);
  if (SetUserContext(request) != 0) return 1;
  ZnSMBFile* file = nullptr;
  bool create = false;
  uint32_t error = FileAllocate(request, path, access, SMB_ACCESSMASK(0), openFunction, file, create);
  if (error != 0) {
    delete file;
    request.SetError(error);
    return 1;
  }
  file->SetSearchAttribute(searchAttributes);
  file->SetCreationAttribute(fileAttributes);
  file->SetAdditionalFlags(openFlags);
  file->SetCreateOrTruncateSize(allocationSize);
  file->SetTimeout(common.timeout);
  // The reply flags tell this open's oplock only (the request object is
  // reused from message to message).
  request.SetReplyFlags(static_cast<uint8_t>(request.ReplyFlags() &
                                             ~(ZnTrans2Support::kExclusiveGranted | ZnTrans2Support::kBatchGranted)));
  error = FileOpen(request, file);
  if (error != 0) {
    if (PendingOpen() == file) SetPendingOpen(nullptr);
    delete file;
    request.SetError(error);
    return 1;
  }
  if (!file->IsComplete()) {
    // The open waits for an outside event: held as the tree's pending open
    // the session blocks until it completes; otherwise the request is parked
    // and runs again from its start.
    if (PendingOpen() == file) return 2;
    delete file;
    return 3;
  }
  unsigned short fid = 0;
  if (!ZnTrans2Support::EnterFile(*this, file, 0, fid)) {
    file->Close(request);
    delete file;
    request.SetError(ZnSMBErr::ERRDOS_ERRnofids);
    return 1;
  }

  ZnSMBtrans2_openinfo info(openFlags);
  info.fid(fid);
  info.attribute(SMB_FILEATTRIBUTE(file->EntryAttribute() & 0xFF));
  info.lastmodification(SMB_TIME_1970(file->EntryLastmod()));
  info.data_size(ZnHandlerSupport::Saturate32(file->ShadowFileLength()));
  const uint8_t* granted = file->AccessAllowed();
  info.access_allowed(SMB_FILEMODE(ZnLoad<uint16_t>(granted)));
  info.type(SMB_ADDITIONALTYPE(file->AdditionalType()));
  info.state(SMB_IPCSTATE(file->IPCState()));
  info.action_taken(SMB_ACTIONTAKEN(file->ActionTaken()));
  info.unique_id(file->EntryUniqueServerId());
  info.ea_error_offset(0);
  info.ea_length(0);
  ZnTrans2Buffer parameters;
  if (!ZnTrans2Support::Append(parameters, info)) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return 1;
  }
  ZnTrans2Buffer data;
  return ZnTrans2Support::Send(*this, request, common, parameters, data);
}

unsigned int ZnConnectionTree::smbtrans2mkdir(ZnSMBRequest& request, const ZnTrans2Common& common,
                                              const SMB_DataBuffer<0>& name) {
  // The share keeps no extended attributes: a directory made without the
  // ones asked for would be a success that is not one.
  if (ZnTrans2Support::HoldsEAs(request.Trans2Data(), request.Trans2DataLength())) {
    request.SetError(ZnTrans2Support::kEAsNotSupported);
    return 1;
  }
  const uint32_t error = ZnTrans2Support::MakeDirectoryStep(*this, request, name.AsUniString(request));
  if (error != 0) {
    request.SetError(error);
    return 1;
  }
  ZnSMBtrans2_mkdirinfo info;
  info.ea_error_offset(0);
  ZnTrans2Buffer parameters;
  if (!ZnTrans2Support::Append(parameters, info)) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return 1;
  }
  ZnTrans2Buffer data;
  return ZnTrans2Support::Send(*this, request, common, parameters, data);
}
