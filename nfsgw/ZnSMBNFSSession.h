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
#include "nfsgw/ZnSMBNFSEnum.h"
#include "nfsgw/ZnSMBNFSFile.h"
#include "nfsgw/ZnSMBNFSNode.h"
#include "nfsgw/ZnSMBNFSSessionInfo.h"
#include "nfsgw/ZnSMBNFSTree.h"
#include "smbclient/ZnSMBClient.h"
#include "smbclient/ZnSMBCObjects.h"
#include "system/ZnEventRegistry.h"
#include "system/ZnInetAddr.h"

class ZnSMBNFSCommand;
class ZnNBTNameQuery;

class ZnSMBNFSFileSystem;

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
  uint32_t ConvertError(ZnSMBNFSCommand* command);
  // Text of a reason of the client.
  static ZnUniString EnglishReason(V::Reason reason);
  // The error-log line of a failure of the head command.
  ZnUniString ErrorText(const ZnSMBNFSCommand* command, const ZnUniString& reason) const;
  void FillInInfo(ZnSMBNFSSessionInfo& info) const;
  // The SMB attributes and last-write time of the command's SMB object
  // from its NFS attributes (mode and mtime) and the share's settings.
  void CopyAttribs(ZnSMBNFSCommand* command, const ZnSMBNFSShareConfig& share, bool attributes, bool times,
                   bool creation) const;
  // Bytes one SMB read or write of the command moves: the rest, at most
  // the negotiated buffer less 300 and never more than 65535.
  static uint32_t ChunkLength(uint32_t wanted, uint32_t maxbufsize);
  void TimeOffset(int32_t offset) { timeOffset_ = offset; }

  ZnSMBNFSHandleTable& Nodes() { return nodes_; }
  ZnSMBNFSHandle& IncHandle() { return incHandle_; }
  std::vector<std::unique_ptr<ZnSMBNFSTree>>& Trees() { return trees_; }
  std::vector<std::unique_ptr<ZnSMBNFSFile>>& OpenFiles() { return openFiles_; }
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
  // The server's address: stage 0 from the state machine, 1 and 2 after
  // the WINS and the broadcast name query.
  void GetAddress(int stage);
  void WinsLookupCB(ZnCallback<bool>* callback, bool ok);
  void BcastLookupCB(ZnCallback<bool>* callback, bool ok);
  // Takes the first address the finished name query found; false when it
  // found none.
  bool TakeFoundAddress(bool ok);
  void CheckConnected();
  void ProcessConnect();
  void CheckTreeConnected(ZnSMBNFSCommand* command);
  void GetShares(ZnSMBNFSCommand* command);
  void GetDirs(ZnSMBNFSCommand* command, bool attribs);
  // The command's own steps after the share connection, and what follows
  // each answer.
  void StartOwnStep(ZnSMBNFSCommand* command);
  void ContinueAfterAnswer(ZnSMBNFSCommand* command);
  void Request(ZnSMBNFSCommand* command, ZnSMBNFSEnum::SessionCommand what);
  // The command's SMB object, made when missing, on the node's tree.
  ZnSMBCFileObject& MakeSmbObject(std::unique_ptr<ZnSMBCFileObject>& slot, const ZnSMBNFSTree& tree,
                                  const ZnUniString& path);
  ZnUniString NodePath(const ZnSMBNFSNode* node, const ZnSMBNFSTree& tree) const;
  ZnUniString NewEntryPath(const ZnSMBNFSNode* directory, const ZnUniString& name, const ZnSMBNFSTree& tree) const;
  ZnSMBNFSFile* FileOf(const ZnSMBNFSCommand* command) const;
  // The command's object at its node's path; null once the missing share
  // connection (or, for the open one, the missing open file) is reported.
  ZnSMBCFileObject* NodeObject(ZnSMBNFSCommand* command);
  ZnSMBCFileObject* OpenFileObject(ZnSMBNFSCommand* command);
  void SetOpenMode(ZnSMBNFSCommand* command);
  void CloseNextFile(ZnSMBNFSCommand* command);
  void CloseNextTree(ZnSMBNFSCommand* command);
  void GetMkdir(ZnSMBNFSCommand* command);
  void GetRmdir(ZnSMBNFSCommand* command);
  void GetRm(ZnSMBNFSCommand* command);
  void GetSetAttribs(ZnSMBNFSCommand* command);
  void GetSetAllAttribs(ZnSMBNFSCommand* command);
  void GetSetTimes(ZnSMBNFSCommand* command);
  void GetRename(ZnSMBNFSCommand* command);
  void GetCreateFile(ZnSMBNFSCommand* command);
  void GetOpenFile(ZnSMBNFSCommand* command);
  void GetWrite(ZnSMBNFSCommand* command);
  void GetRead(ZnSMBNFSCommand* command);
  void GetFlush(ZnSMBNFSCommand* command);
  void ProcessOpenFile(ZnSMBNFSCommand* command);
  void ProcessCreateFile(ZnSMBNFSCommand* command);
  uint32_t ProcessWrite(ZnSMBNFSCommand* command);
  uint32_t ProcessRead(ZnSMBNFSCommand* command);
  // Reports a failure that does not change the command's outcome.
  void ReportOnly(const ZnSMBNFSCommand* command, const ZnUniString& text);
  // The immediate result of a client operation.
  void HandleStartResult(Result result);
  void Callback(ZnCallback<Result>* callback, Result result);
  // Fails the head command; error is the server's (0: none).
  void SendError(const ZnUniString& reason, uint32_t error);
  // A new entry's name must reach a server without Unicode as it is: its
  // 8-bit encoding would drop what it cannot write and make another name.
  bool NewNameFits(const ZnUniString& name);
  // A rename exchange failed: the file moved aside comes back first.
  void RenameFailed(ZnSMBNFSCommand* command, const ZnUniString& text, uint32_t error);
  void RenameResult(Result result);
  void StartNext(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch value);
  ZnSMBNFSTree* TreeOf(const ZnSMBNFSCommand* command) const;

  ZnSMBNFSNode* machine_;
  ZnSMBNFSFileSystem* fileSystem_;
  ZnEventLoopBase* loop_;
  ZnSMBNFSHandleTable nodes_;
  ZnSMBNFSHandle incHandle_;
  std::vector<std::unique_ptr<ZnSMBNFSTree>> trees_;
  std::vector<std::unique_ptr<ZnSMBNFSFile>> openFiles_;
  uint32_t cleanUpQueued_ = 0;
  // Set while a close's answer is awaited: its failure is only reported.
  bool closing_ = false;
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
  ZnSimpleCallback<bool, ZnSMBNFSSession> winsCallback_;
  ZnSimpleCallback<bool, ZnSMBNFSSession> bcastCallback_;
  // The name query of a lookup in progress; goes before its callbacks.
  std::unique_ptr<ZnNBTNameQuery> nameQuery_;
  std::unique_ptr<ZnNBTNameQuery> spentQuery_;
};
