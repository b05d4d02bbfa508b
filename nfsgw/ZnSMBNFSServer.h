#pragma once
// qlnmount's NFS server: admits calls by source and credentials, answers
// repeated calls from its duplicate-request cache, refuses calls before the
// root exists, and runs every accepted call as a command through the state
// machine over the gateway file system.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnCallback.h"
#include "foundation/ZnTimeVal.h"
#include "nfsgw/ZnSMBNFSConfig.h"
#include "nfsgw/ZnSMBNFSReplyCache.h"
#include "oncrpc/ZnNFSServer.h"

class ZnSMBNFSCommand;
class ZnSMBNFSFileSystem;
class ZnSMBNFSStepMachine;
class ZnUnixProcess;

class ZnSMBNFSServer : public ZnNFSServer {
 public:
  ZnSMBNFSServer(ZnUnixProcess* process, ZnEventLoopBase* loop, const ZnSMBNFSServerConfig& config);
  ~ZnSMBNFSServer() override;

  // The local address to bind: loopback when loopback alone is admitted.
  static ZnInetAddr BindAddress(const ZnSMBNFSServerConfig& config);

  void HandleRpcMessage(ZnRPCMessageFromClient& message, ZnRPCAuthBlock& credentials,
                        const ZnInetAddr& source) override;
  bool CheckSource(const ZnInetAddr& source);
  bool CheckInited(const ZnInetAddr& source, uint32_t xid);

  void ProcNull(Src source, Cred credentials, uint32_t xid) override;
  void ProcGetattr(Src source, Cred credentials, uint32_t xid, ZnNFSFileHandle& args) override;
  void ProcSetattr(Src source, Cred credentials, uint32_t xid, ZnNFSSattrargs& args) override;
  void ProcLookup(Src source, Cred credentials, uint32_t xid, ZnNFSDiropargs& args) override;
  void ProcReadlink(Src source, Cred credentials, uint32_t xid, ZnNFSFileHandle& args) override;
  void ProcRead(Src source, Cred credentials, uint32_t xid, ZnNFSReadargs& args) override;
  void ProcWrite(Src source, Cred credentials, uint32_t xid, ZnNFSWriteargs& args) override;
  void ProcCreate(Src source, Cred credentials, uint32_t xid, ZnNFSCreateargs& args) override;
  void ProcRemove(Src source, Cred credentials, uint32_t xid, ZnNFSDiropargs& args) override;
  void ProcRename(Src source, Cred credentials, uint32_t xid, ZnNFSRenameargs& args) override;
  void ProcLink(Src source, Cred credentials, uint32_t xid, ZnNFSLinkargs& args) override;
  void ProcSymlink(Src source, Cred credentials, uint32_t xid, ZnNFSSymlinkargs& args) override;
  void ProcMkdir(Src source, Cred credentials, uint32_t xid, ZnNFSCreateargs& args) override;
  void ProcRmdir(Src source, Cred credentials, uint32_t xid, ZnNFSDiropargs& args) override;
  void ProcReaddir(Src source, Cred credentials, uint32_t xid, ZnNFSReaddirargs& args) override;
  void ProcStatfs(Src source, Cred credentials, uint32_t xid, ZnNFSFileHandle& args) override;
  // Control requests: the NFS program's procedures above STATFS.
  void HandleOtherNfsMessage(Src source, Cred credentials, uint32_t xid, ZnPacket& args) override;

  void SignalCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch value, unsigned int data);
  void TimeoutCallback(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch value);

  // The state machine: runs the command's next step or replies.
  void HandleCommand(ZnSMBNFSCommand* command);
  // Sends a control request's response and ends the command.
  void SendResponse(ZnSMBNFSCommand* command);

  ZnSMBNFSFileSystem& FileSystem() { return *fileSystem_; }
  ZnEventLoopBase* Loop() const { return loop_; }
  ZnUnixProcess* Process() const { return process_; }
  const ZnSMBNFSServerConfig& Config() const { return config_; }
  ZnSMBNFSReplyCache& ReplyCache() { return cache_; }

 protected:
  void SendDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& destination) override;

 private:
  // Makes the call a command and runs it.
  template <typename Arguments>
  void Start(Src source, Cred credentials, uint32_t xid, uint32_t procedure, const Arguments& args);
  void LogRefused(const ZnInetAddr& source);

  ZnUnixProcess* process_;
  ZnEventLoopBase* loop_;
  ZnSMBNFSServerConfig config_;
  std::unique_ptr<ZnSMBNFSFileSystem> fileSystem_;
  std::unique_ptr<ZnSMBNFSStepMachine> steps_;
  std::vector<ZnInetAddr> accepted_;
  bool exceptListed_ = false;
  std::unique_ptr<ZnCallback<ZnEvent::cbdispatch>> signalCallbacks_[3];
  std::unique_ptr<ZnCallback<ZnEvent::cbdispatch>> timeoutCallback_;
  ZnSMBNFSReplyCache cache_;
  std::map<std::string, ZnTimeVal> refusedLogged_;
};
