#pragma once
// The connection tree of a printer share: spools each open as a print job,
// hands closed jobs to qlnprint, and keeps the share's view of the printer's
// queue, listed by qlnprint into the queue dump file.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "foundation/ZnCString.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnISparseArray.h"
#include "foundation/ZnUniString.h"
#include "shares/ZnPrintCommand.h"
#include "shares/ZnUnixConnectionTree.h"
#include "smb/ZnConnectionTree.h"
#include "wire/ZnPrintQueueRecords.h"

class ZnDiskShareHost;
class ZnSMBUser;
class ZnSMBPrintFile;

class ZnPrintConnectionTree : public ZnConnectionTree {
 public:
  using User = ZnUnixConnectionTree::ZnUnixConntreeUser;

  // The share's settings.
  struct Values {
    uint32_t serial = 0;
    ZnDList<ZnUniString> privileges{10};
    ZnUniString addjob;
    ZnUniString removejob;
    // Why "command/removejob" could not be read; reported when a removal
    // is asked for, since a share that never removes jobs needs none.
    ZnUniString removejobUnread;
    ZnUniString listjobs;
    ZnUniString lpname;
    uint32_t updatetime = 10;
    ZnUniString queueDir;
    ZnUniString queueFile;  // queue/dir + '/' + share name; empty without queue/dir
    ZnUniString diagnostics;
    ZnUniString comment;
    ZnUniString queueAccount{"lp"};  // who lists the queue for everybody
  };

  ZnPrintConnectionTree(ZnSessionServices& session, unsigned short tid, const ZnUniString& fullShareName,
                        const ZnUniString& shareName, const ZnCString& spoolDirectory);
  ~ZnPrintConnectionTree() override;

  const ZnCString& SpoolDirectory() const { return RootDirName(); }
  const Values& ConfigValues() const { return values_; }

  // Users and rights, by the share's privileges list.
  void PopulateUsers(const ZnSMBUser* user);
  void PopulateUser(unsigned short uid, const ZnSMBUser& user) override;
  void RemoveUser(unsigned short uid) override;
  const User* UserOf(unsigned short uid) const { return users_[uid]; }
  uint32_t SetUserContext(ZnSMBRequest& request) override;
  uint32_t EnsureRight(ZnSMBRequest& request, ZnSMBRights::rights right) override;

  ZnUniString GetVolumeFSType() override { return ZnUniString("QLNPRINT"); }
  uint32_t FileAllocate(ZnSMBRequest& request, ZnUniString path, const SMB_FILEMODE& mode, const SMB_ACCESSMASK& access,
                        const SMB_OPENFUNCTION& openFunction, ZnSMBFile*& file, bool& create) override;
  uint32_t FileOpen(ZnSMBRequest& request, ZnSMBFile* file) override;
  ZnDirectory* AllocDir() override;

  unsigned int smbsplopen(ZnSMBRequest& request, SMB_UINT16 setupLength, SMB_PRINT_MODE mode,
                          const SMB_DataBuffer<4>& identifier) override;
  unsigned int smbsplclose(ZnSMBRequest& request, SMB_UINT16 fid) override;
  unsigned int smbsplwr(ZnSMBRequest& request, SMB_UINT16 fid, const SMB_DataBuffer<1>& data) override;
  unsigned int smbsplretq(ZnSMBRequest& request, SMB_UINT16 maxCount, SMB_UINT16 startIndex) override;
  unsigned int smbtrans(ZnSMBRequest& request, SMB_UINT16 totalParameterCount, SMB_UINT16 totalDataCount,
                        SMB_UINT16 maxParameterCount, SMB_UINT16 maxDataCount, SMB_UINT8 maxSetupCount,
                        SMB_UINT16 flags, SMB_UINT32 timeout, const SMB_WORDLIST& setup, const SMB_DataBuffer<0>& name,
                        const SMB_DataBuffer<6>& parameters, const SMB_DataBuffer<6>& data) override;
  // A job whose hand-over failed is still taken off its FID.
  unsigned int smbclose(ZnSMBRequest& request, SMB_UINT16 fid, SMB_TIME_1970 lastWriteTime) override;

  // The queue: a refresh starts a listing when none runs and the last one is
  // old enough, then reads the last complete dump.
  uint32_t RefreshQueue(ZnSMBRequest& request);
  const ZnPrintQueue& Queue() const { return queue_; }
  // Removes the first job of the current queue with that id; 0x0502 when
  // none, ERRSRV/ERRnosupport when the share has no removal command.
  uint32_t RemoveJob(ZnSMBRequest& request, unsigned int jobNumber);
  uint32_t GetGlobalInfo(ZnPrinterGlobalInfo& info);

  // Hands a closed spool file to the print system as the request's user; 0
  // or the SMB error (the spool file then stays).
  uint32_t SubmitJob(ZnSMBRequest& request, ZnSMBPrintFile& job);
  // The share's placeholders for the queue commands.
  ZnPrintSubstitutions ShareSubstitutions(const ZnUniString& jobId) const;

  // Seconds of a clock that never goes back; tests may replace it.
  static int64_t (*clock)();

 private:
  void LoadValues();
  void PopulateUid(unsigned short uid);
  // Starts qlnprint with the action, the command list and the fourth word,
  // as the given ids, never root; the child's pid, or -1 with errno.
  long StartHelper(const char* action, const std::string& list, const std::string& fourth, uid_t uid, gid_t gid);
  // Whether the queue directory may take the listing account's dumps.
  bool QueueDirectorySafe(const ZnUnixUser& account);
  // Seconds until the printer's next listing is due by the time stamp that
  // every session engine shares (NAME.time in the queue directory); 0 when
  // one may run now.
  int64_t SharedWait() const;
  void StampListing() const;
  std::string StampFile() const;
  void StartListing();

  Values values_;
  ZnUniString sectionName_;
  ZnISparseArray<User> users_{10, 10};
  ZnDiskShareHost* host_ = nullptr;
  long listingPid_ = -1;
  int64_t nextUpdate_ = 0;
  ZnPrintQueue queue_;
};
