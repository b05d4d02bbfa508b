/*
 * Runs a connection to the IPC share: it opens pipes, routes transactions and keeps a Unix user
 * for each UID that has a mapped account. An open goes through FileAllocate, which resolves the
 * path in the virtual directory and lets a factory make the file, and FileOpen, which fills in the
 * reply fields. A transaction enters at smbtrans and goes by name to the LANMAN or the RPC
 * handler. When a pipe's service has no answer yet, RPC transactions and writes return kBlocked
 * and send no reply.
 */
#include "ipc/ZnIPCConnectionTree.h"

#include <memory>

#include "config/ZnSMBConfig.h"
#include "ipc/ZnIPCDirectory.h"
#include "ipc/ZnIPCHost.h"
#include "ipc/ZnIPCHXTBFile.h"
#include "ipc/ZnIPCWinsPipe.h"
#include "ipc/ZnIPCPipeTable.h"
#include "ipc/ZnSMBIPCFile.h"
#include "shares/ZnDiskShareHost.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnUnixProcess.h"
#include "system/ZnUnixUser.h"

namespace {

constexpr unsigned int kDone = 1;
constexpr unsigned int kBlocked = 2;
constexpr uint16_t kBufferOverflow = 5;

// The name decides only the route. The pipe itself is picked by the FID in the second setup word,
// which is why a bare "\PIPE" is enough here.
const char* const kRPCNames[] = {"\\PIPE",         "\\PIPE\\",       "\\PIPE\\SAMR",     "\\PIPE\\SRVSVC",
                                 "\\PIPE\\WKSSVC", "\\PIPE\\LSARPC", "\\PIPE\\NETLOGON", "samr",
                                 "srvsvc",         "wkssvc",         "lsarpc",           "NETLOGON"};

bool IsRPCName(const ZnUniString& name) {
  for (const char* candidate : kRPCNames) {
    if (name == ZnUniString(candidate)) return true;
  }
  return false;
}

// Some clients (impacket) send the name in 8-bit text under the Unicode
// flag, without the alignment byte; read that way it is the text from the
// byte area's start to the first zero byte.
ZnUniString NarrowName(const ZnSMBRequest& request, const ZnSMBDataBuffer& name) {
  if (name.wide == 0 || name.data == nullptr) return ZnUniString();
  // When the text was taken to start one byte into the byte area, the skipped byte is the first
  // letter of an 8-bit name, so the start moves back and the available length grows by one.
  const unsigned char* start = name.data == request.Bytes() + 1 ? request.Bytes() : name.data;
  const uint32_t available = name.length + static_cast<uint32_t>(name.data - start);
  uint32_t n = 0;
  while (n < available && start[n] != 0) ++n;
  return ZnUniString::CreateFrom(start, n, kLatin1, 0);
}

}  // namespace

// Either cast gives null for a session that lacks the interface. Without users_host_ no UID gets
// an identity; without host_ no NT status is requested for a cut reply.
ZnIPCConnectionTree::ZnIPCConnectionTree(ZnSessionServices& session, unsigned short tid,
                                         const ZnUniString& fullShareName, const ZnUniString& shareName)
    : ZnConnectionTree(session, tid, fullShareName, shareName, ZnCString("/"), IPCTree),
      host_(dynamic_cast<ZnIPCHost*>(&session)),
      users_host_(dynamic_cast<ZnDiskShareHost*>(&session)),
      users_(10, 10) {
  ZnIPCDirectory::InitDirs();
}

ZnIPCConnectionTree::~ZnIPCConnectionTree() { users_.Flush(true); }

void ZnIPCConnectionTree::RemoveUser(unsigned short uid) {
  ZnUnixUser* user = users_[uid];
  if (user == nullptr) return;
  users_.Set(uid, nullptr);
  delete user;
}

void ZnIPCConnectionTree::PopulateUser(unsigned short uid, const ZnSMBUser&) { PopulateUid(uid); }

// Only users whose logon mapped to a Unix account get an identity;
// administrators act as root.
void ZnIPCConnectionTree::PopulateUid(unsigned short uid) {
  // The old identity goes first, so a UID that no longer qualifies ends with none instead of
  // keeping the one from an earlier logon.
  RemoveUser(uid);
  ZnDiskShareHost::UserFacts facts;
  if (users_host_ == nullptr || !users_host_->ShareUser(uid, facts) || !facts.authenticated) return;
  const bool admin = ZnSMBConfig::IsAdministrator(facts.smbName) || ZnSMBConfig::IsAdministrator(facts.account);
  auto user = std::make_unique<ZnUnixUser>(admin ? ZnUniString("root") : facts.account, true);
  // Ownership passes to the array only for a valid user; otherwise the unique_ptr frees it and the
  // slot stays empty.
  if (user->IsValid()) users_.Set(uid, user.release());
}

void ZnIPCConnectionTree::PopulateUsers(const ZnSMBUser*) {
  // Bit 0 of the security mode means user-level security, where each logged-on UID is looked up by
  // itself. Under share-level security there is a single identity, kept under UID 0.
  if ((Session().SecurityMode() & 0x01) != 0) {
    const uint16_t highest = users_host_ != nullptr ? users_host_->HighestUid() : 0;
    // The counter is 32 bits wide because a 16-bit one would wrap after 65535 and never pass a
    // highest UID of that value.
    for (uint32_t uid = 1; uid <= highest; ++uid) {
      if (Session().IsUser(static_cast<uint16_t>(uid))) PopulateUid(static_cast<unsigned short>(uid));
    }
  } else {
    PopulateUid(0);
  }
  if (the_current_process != nullptr) the_current_process->InvalidateCurrentUser();
}

ZnDirectory* ZnIPCConnectionTree::AllocDir() { return new ZnIPCDirectory(this, FilenameConfig()); }

uint32_t ZnIPCConnectionTree::FileAllocate(ZnSMBRequest& request, ZnUniString path, const SMB_FILEMODE& mode,
                                           const SMB_ACCESSMASK& access, const SMB_OPENFUNCTION& openFunction,
                                           ZnSMBFile*& file, bool& create) {
  file = nullptr;
  create = false;
  if (const uint32_t error = SetUserContext(request); error != 0) return error;
  std::unique_ptr<ZnDirectory> dir(AllocDir());
  ZnDirectoryEntry entry;
  if (PathToDirAndEntry(path, dir.get(), entry) != 0) return ERRSRV_ERRaccess;
  // The low two bits say what to do with an existing file: 1 opens it, 2 truncates it. Pipes are
  // never created here, so 0 and 3 are refused; 0x10, create if missing, masks to 0 and fails,
  // while 0x11 gives 1 and goes on.
  const uint8_t exists = static_cast<uint8_t>(openFunction.Value() & 0x03);
  if (exists != 1 && exists != 2) return ZnSMBErr::ERRDOS_ERRfilexists;
  const ZnCString& name = entry.name.unixname;
  const bool named =
      !(name == ZnCString(".") || name == ZnCString("..") || name == ZnCString("PIPE") || name == ZnCString("/"));
  if (!named) return ZnSMBErr::ERRDOS_ERRnotconnected;
  // A name the directory offers but no service serves yet is refused.
  // The directory lists "RURURIR" only while the WINS server is to run.
  const ZnIPCPipeFactory factory = name == ZnCString("RYKHXTB")   ? &ZnIPCHXTBFile::Make
                                   : name == ZnCString("RURURIR") ? &ZnIPCWINSDatabaseFile::Make
                                                                  : ZnIPCPipeTable::Find(name);
  if (factory == nullptr) return ERRSRV_ERRaccess;
  ZnIPCPipeOpen open;
  open.smbName = path;
  open.unixName = dir->Path();
  open.entry = entry;
  open.mode = mode;
  open.access = access;
  open.openFunction = openFunction;
  file = factory(*this, open);
  return file != nullptr ? 0 : ZnSMBErr::ERRDOS_ERRnomem;
}

uint32_t ZnIPCConnectionTree::FileOpen(ZnSMBRequest&, ZnSMBFile* file) {
  const uint8_t mode = static_cast<uint8_t>(file->Mode().Value());
  uint8_t* granted = file->ReferenceAccessAllowed();
  const uint8_t access = mode & 0x0F;
  // Access codes 0 to 4 are granted as asked, 15 gives 0xFF and the rest 0; sharing values above
  // 0x30 become 0x40. Mode 0x72 therefore yields 2 and 0x40.
  granted[0] = access <= 4 ? access : (access == 15 ? 0xFF : 0);
  const uint8_t sharing = mode & 0x70;
  granted[1] = sharing <= 0x30 ? sharing : 0x40;
  *file->ReferenceAdditionalType() = 2;
  *file->ReferenceIPCState() = 0x05FF;
  *file->ReferenceActionTaken() = 0x0001;
  file->DirectoryEntry().attributes = 0x80;
  file->DirectoryEntry().filesize = 4096;
  return 0;
}

unsigned int ZnIPCConnectionTree::smbtrans(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT16 maxParameterCount,
                                           SMB_UINT16 maxDataCount, SMB_UINT8 maxSetupCount, SMB_UINT16, SMB_UINT32,
                                           const SMB_WORDLIST& setup, const SMB_DataBuffer<0>& name,
                                           const SMB_DataBuffer<6>& parameters, const SMB_DataBuffer<6>& data) {
  const ZnUniString text = name.AsUniString(request);
  if (SetUserContext(request) != 0) return kDone;
  if (text == ZnUniString("\\PIPE\\LANMAN") || NarrowName(request, name) == ZnUniString("\\PIPE\\LANMAN")) {
    return ipcLANMANProcess(request, maxParameterCount, maxDataCount, maxSetupCount, parameters, data);
  }
  if (IsRPCName(text) || IsRPCName(NarrowName(request, name))) {
    return ipcMSRPCProcess(request, maxParameterCount, maxDataCount, maxSetupCount, setup, parameters, data);
  }
  request.SetError(ERRSRV_ERRaccess);
  return kDone;
}

unsigned int ZnIPCConnectionTree::ipcMSRPCProcess(ZnSMBRequest& request, unsigned short maxParameterCount,
                                                  unsigned short maxDataCount, unsigned short maxSetupCount,
                                                  const SMB_WORDLIST& setup, const SMB_DataBuffer<6>&,
                                                  const SMB_DataBuffer<6>& data) {
  ZnDList<unsigned short> replySetup(1);
  ZnTrans2Buffer replyParameters;
  ZnTrans2Buffer replyData;
  ZnSMBIPCFile* pipe = nullptr;
  uint32_t message = 0;
  // Anything but a TransactNmPipe with its FID skips the pipe and is answered with an empty reply.
  if (setup.Count() >= 2 && setup[0] == kTransactNmPipe) {
    ZnSMBFile* file = GetFile(request, setup[1]);
    if (file == nullptr) return kDone;
    pipe = dynamic_cast<ZnSMBIPCFile*>(file);
    if (pipe != nullptr) {
      const unsigned int result = pipe->Transact(request, data.data, data.length, replyData, message);
      if (result == ZnSMBErr::Pending) return kBlocked;
    }
  }
  uint16_t warning = 0;
  // Without this limit, message - keep could count more bytes than are queued. With 3000 bytes of
  // reply, a first message of 2500 and room for 1024, keep is 1024: 1976 bytes are queued, 1476 of
  // them finishing the message, and the overflow warning is set. Were the first message 1000
  // bytes, keep would be 1000, the other 2000 would be queued and no warning would be needed.
  if (message > replyData.Length()) message = replyData.Length();
  const uint32_t keep = message < maxDataCount ? message : maxDataCount;
  if (pipe != nullptr && replyData.Length() > keep) {
    // The client fetches the rest of the reply with reads; a message cut
    // short is flagged.
    if (!pipe->QueueOutput(replyData.Data() + keep, replyData.Length() - keep, message - keep)) {
      request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
      return kDone;
    }
    ZnTrans2Buffer cut;
    cut.Append(replyData.Data(), keep);
    replyData = std::move(cut);
    if (keep < message) {
      warning = kBufferOverflow;
      if (host_ != nullptr) host_->RequestNTStatus();
    }
  }
  return send_trans2_response(request, maxSetupCount, maxParameterCount, maxDataCount, replySetup, replyParameters,
                              replyData, warning);
}

bool ZnIPCConnectionTree::PendingWrite(ZnSMBRequest& request, uint16_t fid) {
  auto* pipe = dynamic_cast<ZnSMBIPCFile*>(GetFile(fid));
  // An unknown FID gives a null file, the cast keeps it null, and the result built by the base
  // class stands. For a pending write that reply is discarded, since the rerun will make the final
  // one.
  if (pipe == nullptr || !pipe->WritePending()) return false;
  request.DiscardReply();
  return true;
}

unsigned int ZnIPCConnectionTree::smbwrite(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                                           SMB_UINT16 remaining, const SMB_DataBuffer<1>& data) {
  const unsigned int result = ZnConnectionTree::smbwrite(request, fid, count, offset, remaining, data);
  return PendingWrite(request, fid) ? kBlocked : result;
}

unsigned int ZnIPCConnectionTree::smbwritex(ZnSMBRequest& request, SMB_UINT16 fid, uint64_t offset, SMB_UINT32 timeout,
                                            SMB_WRITE_MODE mode, SMB_UINT16 remaining, const SMB_DataBuffer<6>& data) {
  const unsigned int result = ZnConnectionTree::smbwritex(request, fid, offset, timeout, mode, remaining, data);
  return PendingWrite(request, fid) ? kBlocked : result;
}
