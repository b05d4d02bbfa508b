#pragma once
// The SMB side of the gateway as the tree and the state machine use it: one
// session per user and server, its share connections and open files. The
// file system hands a command to a session operation; the session later
// calls the file system's completion of the same name.

#include <cstdint>
#include <deque>
#include <memory>

#include "foundation/ZnCallback.h"
#include "foundation/ZnTimeVal.h"
#include "nfsgw/ZnSMBNFSConfig.h"
#include "nfsgw/ZnSMBNFSNode.h"
#include "smbclient/ZnSMBCObjects.h"
#include "smbclient/ZnSMBClient.h"
#include "system/ZnEventRegistry.h"
#include "system/ZnInetAddr.h"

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

class ZnSMBNFSSession : public ZnSMBClient {
public:
  ZnSMBNFSSession(ZnSMBNFSNode* machine, ZnSMBNFSFileSystem* fileSystem, const ZnSMBNFSMachineConfig& config);
  ~ZnSMBNFSSession() override;
  ZnSMBNFSSession(const ZnSMBNFSSession&) = delete;
  ZnSMBNFSSession& operator=(const ZnSMBNFSSession&) = delete;

  // Every operation reports to the session's callback: nothing waits.
  void AsynchronousEvent(Result) override {}

  // Queue the command for one SMB operation; the file system's completion
  // of the same name follows, now or in a later turn of the loop.
  void RequestAttribs(ZnSMBNFSCommand* command);
  void RequestShares(ZnSMBNFSCommand* command);
  void RequestDirs(ZnSMBNFSCommand* command);
  // The command is going away: the queue lets go of it and the next one
  // starts from the loop.
  void RemoveCommand(ZnSMBNFSCommand* command);
  void NeedsConfigReload(bool value);
  // Closes idle share connections and, when idle, the session; 1 when no
  // connection is left.
  uint32_t CleanUp();
  // Fails every queued command; each reaches its completion before this
  // returns, so none outlives the session.
  void SendErrors();
  // The NFS status for the SMB failure of a command.
  uint32_t ConvertError(const ZnSMBNFSCommand* command) const;
  // Text of a reason of the client.
  static ZnUniString EnglishReason(V::Reason reason);
  // The error-log line of a failure of the head command.
  ZnUniString ErrorText(const ZnSMBNFSCommand* command, const ZnUniString& reason) const;

  ZnSMBNFSHandleTable& Nodes() { return nodes_; }
  ZnSMBNFSHandle& IncHandle() { return incHandle_; }
  std::vector<std::unique_ptr<ZnSMBNFSTree>>& Trees() { return trees_; }
  ZnSMBNFSNode* Node() const { return machine_; }
  ZnSMBNFSCommand* FirstCommand() const { return commands_.empty() ? nullptr : commands_.front(); }
  size_t Queued() const { return commands_.size(); }
  uint32_t ServerOS() const { return serverOS_; }
  const ZnInetAddr& Address() const { return address_; }
  bool AddressKnown() const { return addressKnown_ != 0; }
  const ZnTimeVal& LastActivity() const { return lastActivity_; }

  ZnSMBNFSMachineConfig config;
  uint32_t needsConfigReload = 0;

private:
  void AddCommand(ZnSMBNFSCommand* command);
  void HandleCommand();
  void Complete(ZnSMBNFSCommand* command);
  void GetAddress();
  void CheckConnected();
  void ProcessConnect();
  void CheckTreeConnected(ZnSMBNFSCommand* command);
  void GetShares(ZnSMBNFSCommand* command);
  void GetDirs(ZnSMBNFSCommand* command, bool attribs);
  // The immediate result of a client operation.
  void Started(Result result);
  void Callback(ZnCallback<Result>* callback, Result result);
  void SendError(const ZnUniString& reason);
  void StartNext(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch value);
  ZnSMBNFSTree* TreeOf(const ZnSMBNFSCommand* command) const;

  ZnSMBNFSNode* machine_;
  ZnSMBNFSFileSystem* fileSystem_;
  ZnEventLoopBase* loop_;
  ZnSMBNFSHandleTable nodes_;
  ZnSMBNFSHandle incHandle_;
  std::vector<std::unique_ptr<ZnSMBNFSTree>> trees_;
  std::deque<ZnSMBNFSCommand*> commands_;
  ZnInetAddr address_;
  uint32_t busy_ = 0;
  uint32_t addressKnown_ = 0;
  uint32_t flushed_ = 0;
  uint32_t serverOS_ = 0;
  int32_t timeOffset_ = 0;
  ZnTimeVal lastActivity_;
  ZnSimpleCallback<Result, ZnSMBNFSSession> resultCallback_;
  ZnSimpleCallback<ZnEvent::cbdispatch, ZnSMBNFSSession> startCallback_;
  ZnTimeVal startDue_;
  bool startQueued_ = false;
  // The directory object of the listing in progress.
  ZnSMBCDirectoryObject query_;
};
