#pragma once
// NFS version 2 (program 100003) and MOUNT version 1 (program 100005) over
// the RPC server: one virtual handler per procedure, fed by a dispatch table
// that decodes each procedure's argument record and answers the RPC-level
// errors. Every handler has a default body; a subclass overrides what it
// serves.

#include <cstdint>

#include "oncrpc/ZnNFSMount.h"
#include "oncrpc/ZnNFSRecords.h"
#include "oncrpc/ZnRPCServer.h"

class ZnNFSServer : public ZnRPCServer {
 public:
  static constexpr uint32_t kNfsProgram = 100003;
  static constexpr uint32_t kNfsVersion = 2;
  static constexpr uint32_t kMountProgram = 100005;
  static constexpr uint32_t kMountVersion = 1;

  ZnNFSServer(ZnEventLoopBase* loop, unsigned int port, const ZnInetAddr& local = ZnInetAddr())
      : ZnRPCServer(loop, port, local) {}
  ~ZnNFSServer() override = default;

  void HandleRpcMessage(ZnRPCMessageFromClient& message, ZnRPCAuthBlock& credentials,
                        const ZnInetAddr& source) override;

  // The handlers answer with the reply senders, now, later or not at all.
  using Src = const ZnInetAddr&;
  using Cred = ZnRPCAuthBlock&;
  virtual void ProcNull(Src source, Cred credentials, uint32_t xid);
  virtual void ProcGetattr(Src source, Cred credentials, uint32_t xid, ZnNFSFileHandle& args);
  virtual void ProcSetattr(Src source, Cred credentials, uint32_t xid, ZnNFSSattrargs& args);
  virtual void ProcRoot(Src source, Cred credentials, uint32_t xid);
  virtual void ProcLookup(Src source, Cred credentials, uint32_t xid, ZnNFSDiropargs& args);
  virtual void ProcReadlink(Src source, Cred credentials, uint32_t xid, ZnNFSFileHandle& args);
  virtual void ProcRead(Src source, Cred credentials, uint32_t xid, ZnNFSReadargs& args);
  virtual void ProcWritecache(Src source, Cred credentials, uint32_t xid);
  virtual void ProcWrite(Src source, Cred credentials, uint32_t xid, ZnNFSWriteargs& args);
  virtual void ProcCreate(Src source, Cred credentials, uint32_t xid, ZnNFSCreateargs& args);
  virtual void ProcRemove(Src source, Cred credentials, uint32_t xid, ZnNFSDiropargs& args);
  virtual void ProcRename(Src source, Cred credentials, uint32_t xid, ZnNFSRenameargs& args);
  virtual void ProcLink(Src source, Cred credentials, uint32_t xid, ZnNFSLinkargs& args);
  virtual void ProcSymlink(Src source, Cred credentials, uint32_t xid, ZnNFSSymlinkargs& args);
  virtual void ProcMkdir(Src source, Cred credentials, uint32_t xid, ZnNFSCreateargs& args);
  virtual void ProcRmdir(Src source, Cred credentials, uint32_t xid, ZnNFSDiropargs& args);
  virtual void ProcReaddir(Src source, Cred credentials, uint32_t xid, ZnNFSReaddirargs& args);
  virtual void ProcStatfs(Src source, Cred credentials, uint32_t xid, ZnNFSFileHandle& args);
  virtual void MntProcNull(Src source, Cred credentials, uint32_t xid);
  virtual void MntProcMount(Src source, Cred credentials, uint32_t xid, ZnNFSMountargs& args);
  virtual void MntProcDump(Src source, Cred credentials, uint32_t xid);
  virtual void MntProcUnmount(Src source, Cred credentials, uint32_t xid, ZnNFSMountargs& args);
  virtual void MntProcUnmountAll(Src source, Cred credentials, uint32_t xid);
  virtual void MntProcExport(Src source, Cred credentials, uint32_t xid);
  // NFS procedures 18 and above, with their argument bytes undecoded.
  virtual void HandleOtherNfsMessage(Src source, Cred credentials, uint32_t xid, ZnPacket& args);

  // One row of the dispatch table: calls the handler of a procedure, after
  // decoding its argument record from the call's argument bytes.
  using Caller = void (*)(ZnNFSServer& server, Src source, Cred credentials, uint32_t xid, const ZnPacket& args);
  // The row of (program, procedure) at the one supported version; null when
  // the program has no such procedure.
  static Caller Find(uint32_t program, uint32_t procedure);

 private:
  void Unavailable(Src source, uint32_t xid) { SendMiscError(source, xid, ZnRPCEnum::PROC_UNAVAIL); }
  void Empty(Src source, uint32_t xid) { SendSuccess(source, xid, ZnPacket()); }
};
