// Until SMB sessions are made (GetSession gives none), a session that exists
// answers every request as a failed exchange, so directories read as empty.
#include "nfsgw/ZnSMBNFSSession.h"

#include <algorithm>

#include "nfsgw/ZnSMBNFSCommand.h"

ZnSMBNFSSession::ZnSMBNFSSession(ZnSMBNFSNode* machine, ZnSMBNFSFileSystem* fileSystem,
                                 const ZnSMBNFSMachineConfig& machineConfig)
    : config(machineConfig), machine_(machine), fileSystem_(fileSystem) {
  fileSystem_->Sessions().push_back(this);
}

ZnSMBNFSSession::~ZnSMBNFSSession() {
  auto& sessions = fileSystem_->Sessions();
  sessions.erase(std::remove(sessions.begin(), sessions.end(), this), sessions.end());
  // The nodes below the machine belong to this table; clear their links
  // first so that no node outlives what it points at.
  if (machine_ != nullptr) fileSystem_->ClearNode(machine_);
  nodes_.clear();
}

void ZnSMBNFSSession::RequestAttribs(ZnSMBNFSCommand* command) {
  command->sessionCommand = ZnSMBNFSEnum::SCRequestAttribs;
  command->sessionStatus = ZnSMBNFSEnum::SSTError;
  fileSystem_->CBUpdateNode(command);
}

void ZnSMBNFSSession::RequestShares(ZnSMBNFSCommand* command) {
  command->sessionCommand = ZnSMBNFSEnum::SCRequestShares;
  command->sessionStatus = ZnSMBNFSEnum::SSTError;
  fileSystem_->CBUpdateShareList(command);
}

void ZnSMBNFSSession::RequestDirs(ZnSMBNFSCommand* command) {
  command->sessionCommand = ZnSMBNFSEnum::SCRequestDirs;
  command->sessionStatus = ZnSMBNFSEnum::SSTError;
  fileSystem_->CBUpdateDirList(command);
}

void ZnSMBNFSSession::RemoveCommand(ZnSMBNFSCommand* command) {
  if (command->session == this) command->session = nullptr;
}

void ZnSMBNFSSession::NeedsConfigReload(bool value) {
  needsConfigReload = value ? 1 : 0;
  if (!value) return;
  for (auto& tree : trees_) tree->needsConfigReload = 1;
}

void ZnSMBNFSSession::CleanUp() {}

void ZnSMBNFSSession::SendErrors() {}

uint32_t ZnSMBNFSSession::ConvertError(const ZnSMBNFSCommand*) { return ZnNFSEnum::NFSERR_ACCES; }
