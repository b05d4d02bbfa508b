#pragma once
// One NFS call in flight: who sent it, its decoded arguments, where the
// state machine stands, and the operands of its next step.

#include <cstdint>
#include <memory>
#include <variant>

#include "foundation/ZnDList.h"
#include "nfsgw/ZnSMBNFSControl.h"
#include "nfsgw/ZnSMBNFSEnum.h"
#include "nfsgw/ZnSMBNFSNode.h"
#include "oncrpc/ZnNFSRecords.h"
#include "oncrpc/ZnRPCMessages.h"
#include "smbclient/ZnSMBCObjects.h"
#include "system/ZnInetAddr.h"

class ZnSMBNFSSession;

class ZnSMBNFSCommand {
 public:
  ZnSMBNFSCommand() = default;
  ZnSMBNFSCommand(const ZnInetAddr& source, const ZnRPCAuthBlock& auth, uint32_t xid);
  ~ZnSMBNFSCommand();
  ZnSMBNFSCommand(const ZnSMBNFSCommand&) = delete;
  ZnSMBNFSCommand& operator=(const ZnSMBNFSCommand&) = delete;

  // The uid of an AUTH_UNIX caller; the intake refuses every other flavour.
  uint32_t CallerUid() const;

  uint32_t procedure = 0;
  ZnSMBNFSEnum::Status status = ZnSMBNFSEnum::STStart;
  uint32_t nfsStatus = 0;
  uint32_t continueOnError = 0;
  ZnInetAddr source;
  ZnRPCAuthBlock auth;
  uint32_t xid = 0;

  // The call's decoded arguments: the argument record of its procedure.
  using Arguments =
      std::variant<std::monostate, ZnNFSFileHandle, ZnNFSSattrargs, ZnNFSDiropargs, ZnNFSReadargs, ZnNFSWriteargs,
                   ZnNFSCreateargs, ZnNFSRenameargs, ZnNFSLinkargs, ZnNFSSymlinkargs, ZnNFSReaddirargs>;
  Arguments args;
  // The arguments as the record R; null when the call carries another.
  template <typename R>
  R* Args() {
    return std::get_if<R>(&args);
  }
  std::unique_ptr<ZnSMBNFSRequest> request;
  std::unique_ptr<ZnSMBNFSResponse> response;

  ZnNFSStatfsres statfs;
  // The nodes of the next step. Valid only within one turn of the loop:
  // nodes may be pruned meanwhile, so an asynchronous step keeps their
  // handles and finds them again.
  ZnSMBNFSNode* node = nullptr;
  ZnSMBNFSHandle nodeHandle;
  ZnSMBNFSNode* savedNode = nullptr;
  ZnSMBNFSHandle savedHandle;
  ZnSMBNFSNode* targetNode = nullptr;
  ZnSMBNFSHandle targetHandle;
  ZnSMBNFSHandle handle;
  const ZnNFSSattr* sattr = nullptr;
  // The attributes SYMLINK makes up for the file that holds the link,
  // when sattr points here.
  ZnNFSSattr symlinkSattr;
  ZnUniString name;
  ZnUniString newName;

  ZnByteBuffer data;
  ZnByteBuffer chunk;
  ZnRPCString linkPath;
  // 64-bit inside: the 32-bit offsets of the wire never wrap here.
  uint64_t offset = 0;
  uint32_t count = 0;
  uint32_t chunkSize = 0;
  uint32_t openForRead = 0;
  uint32_t openForWrite = 0;
  // RENAME onto an existing file: the file is moved aside to this name of
  // the to-directory first, and deleted once the rename is done (or moved
  // back when it fails).
  uint32_t replaceExisting = 0;
  ZnUniString asideName;
  // Progress of a rename's own exchanges (target share, aside, rename,
  // delete or move back).
  uint32_t renameStep = 0;

  ZnSMBNFSEnum::SessionCommand sessionCommand = ZnSMBNFSEnum::SCRequestShares;
  ZnSMBNFSEnum::SessionStatus sessionStatus = ZnSMBNFSEnum::SSTStart;
  std::unique_ptr<ZnDList<ZnSMBCShareObject>> shareList;
  std::unique_ptr<ZnDList<ZnSMBCFileObject>> fileList;
  std::unique_ptr<ZnSMBCBaseFileObject> queryObject;
  std::unique_ptr<ZnSMBCFileObject> smbObject;
  std::unique_ptr<ZnSMBCFileObject> smbTargetObject;
  ZnSMBNFSSession* session = nullptr;
  // The server's error behind a failure (class | code << 8), 0 for a
  // failure of the gateway's own; the move-back of a failed rename keeps
  // the rename's.
  uint32_t smbError = 0;
  uint32_t keepSmbError = 0;
  ZnUniString renameFailureReason;
};
