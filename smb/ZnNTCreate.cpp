// NT_CREATE_ANDX, translated into the tree's DOS open, and NT_TRANSACT, of
// which only NOTIFY_CHANGE is served.

#include <memory>

#include "config/generated/logevents.h"
#include "foundation/ZnEndian.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnNTTransRecords.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "smb/ZnTrans2Support.h"

namespace {

using namespace ZnTrans2Support;

constexpr uint16_t kDirectory = 0x10;
constexpr uint32_t kDirectoryFile = 0x0001;     // create option: the name is a directory
constexpr uint32_t kNonDirectoryFile = 0x0040;  // create option: the name is not a directory
constexpr uint32_t kDeleteOnClose = 0x1000;     // create option
constexpr uint8_t kNTCreateWords = 34;
constexpr uint16_t kNotifyChange = 4;
constexpr uint16_t kCreated = 2;  // create action
// A name asked for as a directory that is a file, and the other way round.
constexpr uint32_t kNotADirectory = ZnSMBErr::ERRDOS_ERRbadpath;
constexpr uint32_t kIsADirectory = ZnSMBErr::ERRDOS_ERRnoaccess;

// DOS sharing by the NT share access (read 1, write 2): deny read and write,
// deny write, deny read, deny none.
constexpr uint8_t kShareModes[4] = {0x14, 0x24, 0x34, 0x44};
constexpr uint32_t kShareDelete = 0x4;

// Whether the path names something already (an open-if finds it).
bool Exists(ZnConnectionTree& tree, const ZnUniString& path) {
  std::unique_ptr<ZnDirectory> dir(tree.AllocDir());
  ZnDirectoryEntry entry;
  return dir != nullptr && tree.PathToDirAndEntry(path, dir.get(), entry) == 0;
}

enum : uint32_t { kSupersede = 0, kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4, kOverwriteIf = 5 };

}  // namespace

unsigned int ZnConnectionTree::smbntcreatex(ZnSMBRequest& request, SMB_ADDITIONAL flags, SMB_UINT32 rootDirectoryFid,
                                            SMB_ACCESSMASK desiredAccess, SMB_UINT32, SMB_UINT32,
                                            SMB_FILEATTRIBUTE attributes, SMB_UINT32 shareAccess,
                                            SMB_UINT32 createDisposition, SMB_UINT32 createOptions, SMB_UINT32,
                                            SMB_UINT8, const SMB_DataBuffer<0>& name) {
  ZnUniString path = name.AsUniString(request);
  if (rootDirectoryFid != 0) {
    ZnSMBFile* root = rootDirectoryFid <= 0xFFFF ? GetFile(static_cast<unsigned short>(rootDirectoryFid)) : nullptr;
    if (root == nullptr || (root->EntryAttribute() & kDirectory) == 0) {
      request.SetError(ZnSMBErr::ERRDOS_ERRnofids);
      return 1;
    }
    path = root->SMBPathName() + ZnUniString("\\") + path;
  }
  const SMB_FILEMODE mode(kShareModes[shareAccess & 3]);

  if (SetUserContext(request) != 0) return 1;
  // Delete on close takes a writable share, the delete right and DELETE in
  // the access asked for; checked before anything is made.
  const bool deleteOnClose = (createOptions & kDeleteOnClose) != 0;
  if (deleteOnClose) {
    if (!Writable() || (desiredAccess & kDeleteAccess) == 0) {
      request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
      return 1;
    }
    if (EnsureRight(request, ZnSMBRights::DeleteFile) != 0) return 1;
  }

  // With the directory option a missing name becomes a directory (by the
  // core directory step) before the open; an existing one must be one.
  const bool directoryOption = (createOptions & kDirectoryFile) != 0;
  bool madeDirectory = false;
  SMB_OPENFUNCTION openFunction(0);
  switch (createDisposition) {
    case kOpen: openFunction = 0x01; break;
    case kCreate: openFunction = 0x10; break;
    case kOpenIf: openFunction = 0x11; break;
    case kOverwriteIf: openFunction = 0x12; break;
    default: request.SetError(ZnSMBErr::ERRSRV_ERRnosupport); return 1;
  }
  // A directory is never overwritten.
  if (directoryOption && createDisposition == kOverwriteIf) {
    request.SetError(kInvalidParameter);
    return 1;
  }
  if (directoryOption && (createDisposition == kCreate || (createDisposition == kOpenIf && !Exists(*this, path)))) {
    const uint32_t error = MakeDirectoryStep(*this, request, path);
    if (error != 0) {
      request.SetError(error);
      return 1;
    }
    madeDirectory = true;
    openFunction = 0x01;
  }

  ZnSMBFile* file = nullptr;
  bool create = false;
  uint32_t error = FileAllocate(request, path, mode, desiredAccess, openFunction, file, create);
  if (error == 0 && file == nullptr) error = ZnSMBErr::ERRSRV_ERRsrverror;
  if (error == 0 && directoryOption && !create && (file->EntryAttribute() & kDirectory) == 0) {
    error = kNotADirectory;
  }
  // Clients that ask for a file and get a directory drop the connection.
  if (error == 0 && (createOptions & kNonDirectoryFile) != 0 && !create && !madeDirectory &&
      (file->EntryAttribute() & kDirectory) != 0) {
    error = kIsADirectory;
  }
  if (error != 0) {
    delete file;
    request.SetError(error);
    return 1;
  }
  file->SetCreationAttribute(attributes);
  file->SetAdditionalFlags(flags);
  file->SetSharesDelete((shareAccess & kShareDelete) != 0);
  // The reply flags tell this open's oplock only (the request object is
  // reused from message to message).
  request.SetReplyFlags(static_cast<uint8_t>(request.ReplyFlags() & ~(kExclusiveGranted | kBatchGranted)));
  error = FileOpen(request, file);
  if (error != 0) {
    if (PendingOpen() == file) SetPendingOpen(nullptr);
    delete file;
    request.SetError(error);
    return 1;
  }
  if (!file->IsComplete()) {
    if (PendingOpen() == file) return 2;
    delete file;
    return 3;
  }
  unsigned short fid = 0;
  if (!EnterFile(*this, file, 1, fid)) {
    file->Close(request);
    delete file;
    request.SetError(ZnSMBErr::ERRDOS_ERRnofids);
    return 1;
  }
  request.SetChainFid(fid);
  if (deleteOnClose) file->MarkDeleteOnClose(request, true);

  ZnNTCreateAndX_RespWords words;
  const uint8_t granted = request.ReplyFlags();
  words.oplock_level((granted & kExclusiveGranted) != 0 ? 1 : (granted & kBatchGranted) != 0 ? 2 : 0);
  words.fid(fid);
  // A directory made by the directory step counts as created.
  words.create_action(madeDirectory ? static_cast<uint16_t>((file->ActionTaken() & 0x8000) | kCreated)
                                    : file->ActionTaken());
  // NT times are UTC.
  words.creation_time(SMB_TIME_DCE::FromSeconds(file->EntryCreation()).Value());
  words.last_access_time(SMB_TIME_DCE::FromSeconds(file->EntryLastaccess()).Value());
  words.last_write_time(SMB_TIME_DCE::FromSeconds(file->EntryLastmod()).Value());
  words.change_time(SMB_TIME_DCE::FromSeconds(file->EntryLastmod()).Value());
  const uint16_t attributesNow = file->EntryAttribute();
  words.file_attributes(attributesNow & 0xFF);
  const uint64_t length = file->ShadowFileLength();
  const uint64_t allocated = file->DirectoryEntry().allocsize;
  words.allocation_size(allocated != 0 ? allocated : length);
  words.end_of_file(length);
  words.file_type(file->AdditionalType());
  words.device_state(file->IPCState());
  words.directory((attributesNow & kDirectory) != 0 ? 1 : 0);

  ZnReplyBlock reply(request, kNTCreateWords, 0);
  if (!reply.Ok()) return 1;
  // The words after the AndX link, two bytes a word.
  const unsigned char* image = words.Where();
  for (uint32_t i = 0; i + 1 < words.HowBig(); i += 2) {
    reply.Word(2 + i / 2, ZnLoad<uint16_t>(image + i));
  }
  reply.FinishAndX(0);
  return 1;
}

unsigned int ZnConnectionTree::smbnttrans(ZnSMBRequest& request, SMB_UINT8, SMB_UINT16, SMB_UINT32, SMB_UINT32,
                                          SMB_UINT32, SMB_UINT32, SMB_UINT16 function, const SMB_WORDLISTEXACT& setup,
                                          const SMB_DataBuffer<6>&, const SMB_DataBuffer<6>&) {
  if (function != kNotifyChange) {
    Log3500(Session().ClientName(), ZnScalar<unsigned int>(request.Command()));
    request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
    return 1;
  }
  unsigned char words[8] = {};
  const uint32_t count = setup.Count() < 4 ? setup.Count() : 4;
  for (uint32_t i = 0; i < count; ++i) ZnStore(words + 2 * i, static_cast<uint16_t>(setup[i]));
  const unsigned char* cursor = words;
  uint32_t remaining = 2 * count;
  NTTransNotifyChange notify(cursor, remaining);
  // Too few setup words name no file to watch.
  if (!notify.IsValid()) {
    request.SetError(kInvalidParameter);
    return 1;
  }
  return smbntNotifyChange(request, notify.completion_filter(), notify.fid(), notify.watch_tree());
}
