// OPEN, OPEN_ANDX, CREATE, CREATE_NEW, CREATE_TEMPORARY, CLOSE and FLUSH.

#include <cstring>

#include "foundation/ZnEndian.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

using namespace ZnHandlerSupport;

namespace {

// The handler has finished, and the error in the request tells success from failure.
constexpr unsigned int kDone = 1;
// The file object is kept and waited for: a pending open held by the tree, or a close that is not
// yet complete.
constexpr unsigned int kWait = 2;
// Nothing is kept from this run. The request is run again from the start, so a handler must not
// have entered a file before returning it.
constexpr unsigned int kPark = 3;

// 0 is left out because EnterFile returns it for failure, and 65535 because smbflush gives that
// value a meaning of its own.
constexpr unsigned short kFirstFid = 1;
constexpr unsigned short kLastFid = 65534;
constexpr uint16_t kDirectoryBit = 0x10;
constexpr uint8_t kFlagOplock = 0x20;
constexpr uint8_t kFlagBatchOplock = 0x40;

constexpr SMB_FILEMODE kReadWrite = 0x0002;
// The low bits say what to do with an existing file (1 opens, 2 truncates, 0 fails) and 0x10
// allows creating a missing one. So 0x12 creates or truncates, and 0x10 fails if the name exists.
constexpr SMB_OPENFUNCTION kOpenExisting = 0x01;
constexpr SMB_OPENFUNCTION kCreateOrTruncate = 0x12;
constexpr SMB_OPENFUNCTION kCreateOnly = 0x10;

// After FileAllocate and FileOpen: 0 when the file is open and complete,
// else the handler's result (the error set, or a wait for the open).
unsigned int AfterOpen(ZnConnectionTree& tree, ZnSMBRequest& request, ZnSMBFile*& file, uint32_t error) {
  // An allocation that reports no error but gives no file is turned into a server error, so that
  // the code below can rely on a file being there.
  if (error == 0 && file == nullptr) error = ZnSMBErr::ERRSRV_ERRsrverror;
  if (error != 0) {
    // The pointer is a reference to the caller's variable; clearing it keeps the caller from using
    // the deleted object.
    delete file;
    file = nullptr;
    request.SetError(error);
    return kDone;
  }
  if (file->IsComplete()) return 0;
  // The tree keeps an open that waits for its completion; any other is
  // dropped and the whole request runs again when the lock daemon wakes it.
  if (tree.PendingOpen() == file) return kWait;
  delete file;
  file = nullptr;
  return kPark;
}

// Enters an opened file under the lowest free FID. With every FID in use the
// file is closed again and ERRDOS/ERRnofids set; 0 then.
unsigned short EnterFile(ZnConnectionTree& tree, ZnSMBRequest& request, ZnSMBFile* file) {
  for (unsigned int fid = kFirstFid; fid <= kLastFid; ++fid) {
    // The scan starts at the bottom each time, so a closed FID is the next to be reused: with 1, 2
    // and 4 open, the new file gets 3.
    if (tree.GetFile(static_cast<unsigned short>(fid)) != nullptr) continue;
    // The table entry takes over the file. Callers go on reading it for their reply but must not
    // delete it.
    tree.Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(static_cast<unsigned short>(fid), file));
    return static_cast<unsigned short>(fid);
  }
  // On this path the file is gone when 0 is returned, so callers have to leave at once without
  // touching their pointer.
  file->Close(request);
  delete file;
  request.SetError(ZnSMBErr::ERRDOS_ERRnofids);
  return 0;
}

// CREATE and CREATE_NEW: read/write, by the open function.
unsigned int CreateFile(ZnConnectionTree& tree, ZnSMBRequest& request, SMB_FILEATTRIBUTE attributes,
                        const ZnUniString& name, SMB_OPENFUNCTION openFunction) {
  if (tree.SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = nullptr;
  bool create = false;
  uint32_t error = tree.FileAllocate(request, name, kReadWrite, SMB_ACCESSMASK(0), openFunction, file, create);
  if (error == 0 && file != nullptr) {
    // Set between allocation and open, because FileOpen is the step that acts on the attributes.
    file->SetCreationAttribute(attributes);
    error = tree.FileOpen(request, file);
  }
  // 0 means that the file is open and complete. Anything else is the handler's own result, and the
  // file is then no longer this function's to use.
  if (const unsigned int result = AfterOpen(tree, request, file, error); result != 0) return result;
  const unsigned short fid = EnterFile(tree, request, file);
  if (fid == 0) return kDone;
  ZnReplyBlock reply(request, 1, 0);
  reply.Word(0, fid);
  reply.Finish(0);
  return kDone;
}

}  // namespace

unsigned int ZnConnectionTree::smbopen(ZnSMBRequest& request, const SMB_DataBuffer<4>& name, SMB_FILEMODE access,
                                       SMB_FILEATTRIBUTE searchAttributes) {
  const ZnUniString path = name.AsUniString(request);
  if (SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = nullptr;
  bool create = false;
  uint32_t error = FileAllocate(request, path, access, SMB_ACCESSMASK(0), kOpenExisting, file, create);
  if (error == 0 && file != nullptr) {
    file->SetSearchAttribute(searchAttributes);
    // Both oplock requests come from the header flags. Each is explicitly set or cleared before
    // FileOpen, so the file's earlier state does not matter.
    if ((request.Flags() & kFlagOplock) != 0) {
      file->SetOpLock();
    } else {
      file->ClrOpLock();
    }
    if ((request.Flags() & kFlagBatchOplock) != 0) {
      file->SetBatchOpLock();
    } else {
      file->ClrBatchOpLock();
    }
    error = FileOpen(request, file);
  }
  if (const unsigned int result = AfterOpen(*this, request, file, error); result != 0) return result;
  const unsigned short fid = EnterFile(*this, request, file);
  if (fid == 0) return kDone;
  ZnReplyBlock reply(request, 7, 0);
  reply.Word(0, fid);
  reply.Word(1, file->EntryAttribute() & 0xFF);
  reply.DWord(2, file->EntryLastmod());
  reply.DWord(4, Saturate32(file->EntryLength()));
  reply.Word(6, file->AccessAllowed(Session().Dialect()));
  reply.Finish(0);
  return kDone;
}

unsigned int ZnConnectionTree::smbopenx(ZnSMBRequest& request, const SMB_DataBuffer<0>& name, SMB_FILEMODE access,
                                        SMB_FILEATTRIBUTE fileAttributes, SMB_OPENFUNCTION openFunction,
                                        SMB_FILEATTRIBUTE searchAttributes, SMB_ADDITIONAL flags, SMB_TIME_1970,
                                        SMB_UINT32 timeout) {
  const ZnUniString path = name.AsUniString(request);
  if (SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = nullptr;
  bool create = false;
  uint32_t error = FileAllocate(request, path, access, SMB_ACCESSMASK(0), openFunction, file, create);
  if (error == 0 && file != nullptr) {
    // An existing directory is refused here. The file is not deleted at this point, since
    // AfterOpen does that for any error. When the file is to be created, there is no existing
    // entry to test.
    if (!create && (file->DirectoryEntry().attributes & kDirectoryBit) != 0) {
      error = ZnSMBErr::ERRDOS_ERRnoaccess;
    } else {
      file->SetSearchAttribute(searchAttributes);
      file->SetCreationAttribute(fileAttributes);
      file->SetAdditionalFlags(flags);
      file->SetTimeout(timeout);
      error = FileOpen(request, file);
    }
  }
  if (const unsigned int result = AfterOpen(*this, request, file, error); result != 0) return result;
  const unsigned short fid = EnterFile(*this, request, file);
  if (fid == 0) return kDone;
  // Later commands chained in the same message can refer to the file just opened, so its FID is
  // recorded before the reply is built.
  request.SetChainFid(fid);
  // Always the 15-word form, whatever the additional-information flag asks:
  // standard clients refuse anything shorter.
  ZnReplyBlock reply(request, 15, 0);
  // Words 0 and 1 belong to the AndX header and are left to FinishAndX.
  reply.Word(2, fid);
  reply.Word(3, file->EntryAttribute() & 0xFF);
  reply.DWord(4, file->EntryLastmod());
  reply.DWord(6, Saturate32(file->EntryLength()));
  reply.Word(8, ZnLoad<uint16_t>(file->AccessAllowed()));
  reply.Word(9, file->AdditionalType());
  reply.Word(10, file->IPCState());
  reply.Word(11, file->ActionTaken());
  reply.DWord(12, file->EntryUniqueServerId());
  reply.FinishAndX(0);
  return kDone;
}

unsigned int ZnConnectionTree::smbcreate(ZnSMBRequest& request, SMB_FILEATTRIBUTE attributes, SMB_TIME_1970,
                                         const SMB_DataBuffer<4>& name) {
  // CREATE empties a file that already exists, whereas smbmknew below fails on one; the open
  // function is their sole difference.
  return CreateFile(*this, request, attributes, name.AsUniString(request), kCreateOrTruncate);
}

unsigned int ZnConnectionTree::smbmknew(ZnSMBRequest& request, SMB_FILEATTRIBUTE attributes, SMB_TIME_1970,
                                        const SMB_DataBuffer<4>& name) {
  return CreateFile(*this, request, attributes, name.AsUniString(request), kCreateOnly);
}

unsigned int ZnConnectionTree::smbctemp(ZnSMBRequest& request, SMB_FILEATTRIBUTE attributes, SMB_TIME_1970,
                                        const SMB_DataBuffer<4>& directory) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  // Two base-32 digits count the attempts, and 32 * 32 = 1024, so each attempt gives a different
  // name.
  constexpr uint32_t kNames = 1024;
  if (SetUserContext(request) != 0) return kDone;
  const ZnUniString prefix = directory.AsUniString(request) + ZnUniString("/");
  const uint32_t key = Session().SessionKey();
  ZnSMBFile* file = nullptr;
  ZnUniString name;
  // The series of names is fixed by the session key; a name already taken, or
  // refused, moves on to the next, and the last refusal is the answer.
  uint32_t error = ZnSMBErr::ERRSRV_ERRsrverror;
  for (uint32_t n = 0; n < kNames && file == nullptr; ++n) {
    name = prefix;
    // Six digits of five bits each, lowest first, use the low 30 bits of the key. A key of 37
    // gives "510000", and with n = 1 the full name is "51000010.TMP".
    for (uint32_t i = 0; i < 6; ++i) name.Append(static_cast<uint16_t>(kDigits[(key >> (5 * i)) & 0x1F]));
    for (uint32_t i = 0; i < 2; ++i) name.Append(static_cast<uint16_t>(kDigits[(n >> (5 * i)) & 0x1F]));
    name = name + ZnUniString(".TMP");
    bool create = false;
    error = FileAllocate(request, name, kReadWrite, SMB_ACCESSMASK(0), kCreateOnly, file, create);
    // Without this the loop would go on to use a null file after a call that reported no error.
    if (error == 0 && file == nullptr) error = ZnSMBErr::ERRSRV_ERRsrverror;
    if (error != 0) {
      delete file;
      file = nullptr;
      // A taken name leads to the next attempt. Other allocation errors would not be cured by
      // another name, so they end the loop.
      if (error == ZnSMBErr::ERRDOS_ERRfilexists) continue;
      break;
    }
    file->SetCreationAttribute(attributes);
    error = FileOpen(request, file);
    if (error == 0) break;
    delete file;
    file = nullptr;
    // After a failed open, just ERRnoaccess is worth trying with another name. If the names run
    // out, the error of the last attempt is still held for AfterOpen.
    if (error != ZnSMBErr::ERRDOS_ERRnoaccess) break;
  }
  // An open that must wait (an oplock break) is never entered as a file.
  if (const unsigned int result = AfterOpen(*this, request, file, file == nullptr ? error : 0); result != 0) {
    return result;
  }
  const unsigned short fid = EnterFile(*this, request, file);
  if (fid == 0) return kDone;

  request.SetReplyMode();
  const bool unicode = request.Unicode();
  const ZnByteBuffer encoded = name.AsEncoding(request.EncPacket(), 0);
  const uint32_t terminator = unicode ? 2 : 1;
  // Room for the format byte, a possible padding byte, the name and its terminator. Finish later
  // gets the length really used, which may be one less.
  ZnReplyBlock reply(request, 1, 1 + 1 + encoded.Length() + terminator);
  if (!reply.Ok()) return kDone;
  reply.Word(0, fid);
  unsigned char* bytes = reply.Bytes();
  uint32_t at = 0;
  bytes[at++] = 4;
  // A Unicode string must start at an even offset. If the data begins at offset 37, the format
  // byte brings it to 38 and no padding is needed; from 38 it would be 39, and one zero is added.
  if (unicode && ((reply.BytesOffset() + at) & 1) != 0) bytes[at++] = 0;
  if (encoded.Length() != 0) std::memcpy(bytes + at, encoded.Data(), encoded.Length());
  at += encoded.Length();
  for (uint32_t i = 0; i < terminator; ++i) bytes[at++] = 0;
  reply.Finish(at);
  return kDone;
}

unsigned int ZnConnectionTree::smbclose(ZnSMBRequest& request, SMB_UINT16 fid, SMB_TIME_1970 lastWriteTime) {
  if (SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return kDone;
  request.SetError(0);
  // The write time is optional: 0 and 0xFFFFFFFF skip it, and so does a missing right or a
  // read-only tree. None of these stops the close.
  if (lastWriteTime != 0 && lastWriteTime != 0xFFFFFFFF && Writable() &&
      EnsureRight(request, ZnSMBRights::WriteFile) == 0) {
    const ZnTimeVal write(LocalToGMT(lastWriteTime, Session().TimeZone()), 0);
    // The time is set while the file is still open and its directory entry at hand. The result is
    // ignored, and the error from Close below replaces whatever this block left in the request.
    Touch(request, file->DirectoryId(), file->DirectoryEntry(), ZnTimeVal(0, 0), write, ZnTimeVal(0, 0));
  }
  const uint32_t error = file->Close(request);
  request.SetError(error);
  if (error != 0) return kDone;
  // The file stays in the table while its close is unfinished, so it is removed only after this
  // test.
  if (!file->IsComplete()) return kWait;
  RemoveFile(*this, fid);
  return kDone;
}

unsigned int ZnConnectionTree::smbflush(ZnSMBRequest& request, SMB_UINT16 fid) {
  if (SetUserContext(request) != 0) return kDone;
  if (fid == 0xFFFF) {
    request.SetError(0);
    return kDone;
  }
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return kDone;
  request.SetError(file->Flush());
  return kDone;
}
