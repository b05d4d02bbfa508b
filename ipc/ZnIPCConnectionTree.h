#pragma once
// The connection tree of the IPC share: opens named pipes through the pipe
// directory and the pipe table, routes SMB TRANSACTION requests by name, and
// keeps the Unix identity of every logged-on user for the pipe services.

#include <cstdint>

#include "foundation/ZnISparseArray.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnConnectionTree.h"

class ZnIPCHost;
class ZnDiskShareHost;
class ZnSMBIPCFile;
class ZnSMBUser;
class ZnUnixUser;
struct ZnRAPCall;

class ZnIPCConnectionTree : public ZnConnectionTree {
 public:
  // The TransactNmPipe sub-function of a named-pipe transaction.
  static constexpr uint16_t kTransactNmPipe = 0x26;
  static constexpr uint32_t ERRSRV_ERRaccess = 0x0402;

  ZnIPCConnectionTree(ZnSessionServices& session, unsigned short tid, const ZnUniString& fullShareName,
                      const ZnUniString& shareName);
  ~ZnIPCConnectionTree() override;

  void PopulateUsers(const ZnSMBUser* user);
  void PopulateUser(unsigned short uid, const ZnSMBUser& user) override;
  void RemoveUser(unsigned short uid) override;
  // The Unix identity of a UID, or null.
  ZnUnixUser* User(unsigned short uid) const { return users_[uid]; }

  ZnUniString GetVolumeFSType() override { return ZnUniString("QLNIPC"); }
  uint32_t FileAllocate(ZnSMBRequest& request, ZnUniString path, const SMB_FILEMODE& mode, const SMB_ACCESSMASK& access,
                        const SMB_OPENFUNCTION& openFunction, ZnSMBFile*& file, bool& create) override;
  uint32_t FileOpen(ZnSMBRequest& request, ZnSMBFile* file) override;
  ZnDirectory* AllocDir() override;

  unsigned int smbtrans(ZnSMBRequest& request, SMB_UINT16 totalParameterCount, SMB_UINT16 totalDataCount,
                        SMB_UINT16 maxParameterCount, SMB_UINT16 maxDataCount, SMB_UINT8 maxSetupCount,
                        SMB_UINT16 flags, SMB_UINT32 timeout, const SMB_WORDLIST& setup, const SMB_DataBuffer<0>& name,
                        const SMB_DataBuffer<6>& parameters, const SMB_DataBuffer<6>& data) override;
  // A write whose message waits for its service blocks; its rerun finds the
  // bytes already in the pipe.
  unsigned int smbwrite(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                        SMB_UINT16 remaining, const SMB_DataBuffer<1>& data) override;
  unsigned int smbwritex(ZnSMBRequest& request, SMB_UINT16 fid, uint64_t offset, SMB_UINT32 timeout,
                         SMB_WRITE_MODE mode, SMB_UINT16 remaining, const SMB_DataBuffer<6>& data) override;

  // A named-pipe transaction; 1 done, 2 blocked.
  unsigned int ipcMSRPCProcess(ZnSMBRequest& request, unsigned short maxParameterCount, unsigned short maxDataCount,
                               unsigned short maxSetupCount, const SMB_WORDLIST& setup,
                               const SMB_DataBuffer<6>& parameters, const SMB_DataBuffer<6>& data);

  // A remote-administration (RAP) transaction on \PIPE\LANMAN; 1 done, 2
  // blocked.
  unsigned int ipcLANMANProcess(ZnSMBRequest& request, unsigned short maxParameterCount, unsigned short maxDataCount,
                                unsigned short maxSetupCount, const SMB_DataBuffer<6>& parameters,
                                const SMB_DataBuffer<6>& data);

  // The RAP functions: 0 (the reply as built), 0xFF00 (wait) or an SMB
  // error value.
  unsigned int ipcLANMAN_NetShareEnum(ZnRAPCall& call);
  unsigned int ipcLANMAN_NetShareGetInfo(ZnRAPCall& call);
  unsigned int ipcLANMAN_NetServerGetInfo(ZnRAPCall& call);
  unsigned int ipcLANMAN_NetWkstaGetInfo(ZnRAPCall& call);
  unsigned int ipcLANMAN_NetRemoteTOD(ZnRAPCall& call);
  unsigned int ipcLANMAN_NetServerEnum(ZnRAPCall& call);
  unsigned int ipcLANMAN_DosPrintQEnum(ZnRAPCall& call);
  unsigned int ipcLANMAN_DosPrintQGetInfo(ZnRAPCall& call);
  unsigned int ipcLANMAN_DosRmPrintJob(ZnRAPCall& call);
  unsigned int ipcLANMAN_NetUserGetInfo(ZnRAPCall& call);
  // Logon and logoff run their checks before their handlers.
  unsigned int ipcLANMANLogon(ZnRAPCall& call);
  unsigned int ipcLANMANLogoff(ZnRAPCall& call);
  unsigned int ipcLANMAN_WWkstaUserLogon(ZnRAPCall& call);
  unsigned int ipcLANMAN_NetwkstaUserLogoff(ZnRAPCall& call);

  ZnIPCHost* Host() const { return host_; }

 private:
  void PopulateUid(unsigned short uid);
  bool PendingWrite(ZnSMBRequest& request, uint16_t fid);

  ZnIPCHost* host_;
  ZnDiskShareHost* users_host_;
  ZnISparseArray<ZnUnixUser> users_;
};
