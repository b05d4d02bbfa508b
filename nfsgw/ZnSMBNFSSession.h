#pragma once
// The SMB side of the gateway as the tree and the state machine use it: one
// session per user and server, its share connections and open files. The
// file system hands a command to a session operation; the session later
// calls the file system's completion of the same name.

#include <cstdint>
#include <memory>

#include "nfsgw/ZnSMBNFSConfig.h"
#include "nfsgw/ZnSMBNFSNode.h"
#include "smbclient/ZnSMBCObjects.h"

class ZnSMBNFSCommand;

// A share connection of a session.
class ZnSMBNFSTree : public ZnSMBCTreeObject {
public:
  ZnSMBNFSNode* shareNode = nullptr;
  ZnSMBNFSShareConfig config;
  uint32_t connected = 0;
  uint32_t needsConfigReload = 0;
  uint32_t disconnectPending = 0;
};

// An open file of a session.
class ZnSMBNFSFile {
public:
  ZnSMBNFSNode* node = nullptr;
  uint32_t closePending = 0;
};

class ZnSMBNFSSession {
public:
  ZnSMBNFSSession(ZnSMBNFSNode* machine, ZnSMBNFSFileSystem* fileSystem, const ZnSMBNFSMachineConfig& config);
  ~ZnSMBNFSSession();
  ZnSMBNFSSession(const ZnSMBNFSSession&) = delete;
  ZnSMBNFSSession& operator=(const ZnSMBNFSSession&) = delete;

  // Queue the command for one SMB operation; the file system's completion
  // of the same name follows, now or in a later turn of the loop.
  void RequestAttribs(ZnSMBNFSCommand* command);
  void RequestShares(ZnSMBNFSCommand* command);
  void RequestDirs(ZnSMBNFSCommand* command);
  // The file operations' requests; made with the SMB sessions.
  void RequestMkdir(ZnSMBNFSCommand* command);
  void RequestSetAllAttribs(ZnSMBNFSCommand* command);
  void RequestRmdir(ZnSMBNFSCommand* command);
  void RequestCreateFile(ZnSMBNFSCommand* command);
  void RequestOpenFile(ZnSMBNFSCommand* command);
  void RequestWrite(ZnSMBNFSCommand* command);
  void RequestRead(ZnSMBNFSCommand* command);
  void RequestRm(ZnSMBNFSCommand* command);
  void RequestSetAttribs(ZnSMBNFSCommand* command);
  void RequestSetTimes(ZnSMBNFSCommand* command);
  void RequestRename(ZnSMBNFSCommand* command);
  // The command is going away: the queue lets go of it.
  void RemoveCommand(ZnSMBNFSCommand* command);
  void NeedsConfigReload(bool value);
  // Closes idle files, share connections and, when idle, the session.
  void CleanUp();
  // Writes the pending error reports to the user's error log.
  void SendErrors();
  // The NFS status for the SMB failure of a command.
  static uint32_t ConvertError(const ZnSMBNFSCommand* command);

  ZnSMBNFSHandleTable& Nodes() { return nodes_; }
  ZnSMBNFSHandle& IncHandle() { return incHandle_; }
  std::vector<std::unique_ptr<ZnSMBNFSTree>>& Trees() { return trees_; }

  ZnSMBNFSMachineConfig config;
  uint32_t needsConfigReload = 0;

private:
  ZnSMBNFSNode* machine_;
  ZnSMBNFSFileSystem* fileSystem_;
  ZnSMBNFSHandleTable nodes_;
  ZnSMBNFSHandle incHandle_;
  std::vector<std::unique_ptr<ZnSMBNFSTree>> trees_;
};
