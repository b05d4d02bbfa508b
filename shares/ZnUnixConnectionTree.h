#pragma once
// The connection tree of a disk share: a client's TID on a Unix directory,
// with the share's settings, its users' Unix identities and rights, and the
// file-system work behind the request engine's handlers.

#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCString.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnDVector.h"
#include "foundation/ZnError.h"
#include "foundation/ZnISparseArray.h"
#include "foundation/ZnUniString.h"
#include "shares/ZnUnixPath.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBRights.h"
#include "system/ZnUnixUser.h"

class ZnDiskShareHost;
class ZnLockManager;
class ZnSMBUser;
class ZnSMBUnixFile;

class ZnUnixConnectionTree : public ZnConnectionTree {
 public:
  // One Unix file status taken in the current request.
  struct statcacheentry {
    ZnCString path;
    uint32_t follow = 0;  // 1: stat, 0: lstat
    struct stat status {};
  };

  // One SMB user on this share: the Unix account the server acts as, and
  // the share rights the user holds.
  class ZnUnixConntreeUser : public ZnUnixUser {
   public:
    ZnUnixConntreeUser(const ZnUniString& account, const ZnUniString& rights)
        : ZnUnixUser(account, true), rights_(rights) {}
    const ZnUniString& SMBName() const { return smbName_; }
    const ZnSMBRights& Rights() const { return rights_; }

   private:
    ZnUniString smbName_;  // left empty
    ZnSMBRights rights_;
  };

  // The share's settings.
  class Values {
   public:
    // 1 when every setting was read; a setting that fails keeps its value.
    int LoadValues(const ZnUniString& section, ZnUnixConnectionTree& tree);

    uint32_t serial = 0;
    ZnDList<ZnUniString> privileges{10};
    uint32_t writable = 0;
    uint32_t diropt = 1;
    uint32_t dirmode = 0755;
    uint32_t filemode = 0644;
    uint32_t hiddenDirMask = 0;
    uint32_t hiddenFileMask = 0;
    uint32_t systemDirMask = 0;
    uint32_t systemFileMask = 0;
    uint32_t archiveDirMask = 0;
    uint32_t archiveFileMask = 0;
    ZnDList<ZnUniString> hiddenPatterns{10};
    ZnDList<ZnUniString> systemPatterns{10};
    ZnDList<ZnUniString> archivePatterns{10};
    uint32_t followlinks = 0;
    uint32_t allowednames = 0;
    uint32_t autoroot = 1;
    uint32_t checktruncate = 1;
    uint32_t lower16 = 0;
    ZnUniString nativefstype;
    uint32_t lockBehaviour = 2;
    ZnCString shadowdir;
    ZnDList<ZnUniString> onopen{10};
    ZnDList<ZnUniString> onclose{10};
  };

  static uint32_t DefaultLockBehaviour;

  ZnUnixConnectionTree(ZnSessionServices& session, unsigned short tid, const ZnUniString& fullShareName,
                       const ZnUniString& shareName, const ZnCString& rootDirName);
  ~ZnUnixConnectionTree() override;

  bool Writable() override { return values_.writable != 0; }
  uint32_t CheckTruncate() const { return values_.checktruncate; }
  uint32_t LockBehaviour() const { return values_.lockBehaviour; }
  ZnUniString GetVolumeFSType() override { return values_.nativefstype; }
  // The process's lock manager; null until a session made it.
  ZnLockManager* LockManager() const;
  const Values& Settings() const { return values_; }
  const ZnUniString& SectionName() const { return sectionName_; }
  const ZnUnixPath& Paths() const { return paths_; }

  // Users and rights. The users come from the session's ZnDiskShareHost;
  // PopulateUser asks it about the UID.
  void PopulateUsers(const ZnSMBUser* user);
  void PopulateUser(unsigned short uid, const ZnSMBUser& user) override;
  // PopulateUser for the user the session knows under the UID.
  void PopulateUid(unsigned short uid);
  void RemoveUser(unsigned short uid) override;
  ZnUnixConntreeUser* User(unsigned short uid) const { return users_[uid]; }
  uint32_t SetUserContext(ZnSMBRequest& request) override;
  uint32_t EnsureRight(ZnSMBRequest& request, ZnSMBRights::rights right) override;
  unsigned short CurrentUid() const { return currentUid_; }
  // Builds (or removes) the record of a UID from the user's account name,
  // authenticated flag and SMB user name.
  void PopulateAccount(unsigned short uid, const ZnUniString& account, bool authenticated, const ZnUniString& smbName);
  // The Unix account that a guest's "*" stands for.
  static ZnUniString GuestAccount();
  // The next request switches its identity in full.
  static void MarkIdentityStale();
  // Gives up the identity that the disk shares put in force, returning the
  // process to the one it had before; never inside another identity guard.
  static void ReleaseIdentity();
  // The record the first matching entry of a privileges list gives the
  // user, or null; the printer shares use the same rules.
  static ZnUnixConntreeUser* MatchPrivileges(ZnDList<ZnUniString>& privileges, const ZnUniString& account,
                                             bool authenticated, const ZnUniString& smbName);
  // Puts the account's identity in force for the requests that follow; false,
  // with the process's error, when it cannot.
  static bool BecomeAccount(ZnUnixUser& account, ZnUnixError& error);

  // Paths, names and file status.
  void StartProcessing() override;
  struct stat* Stat(const ZnCString& path, bool follow) override;
  bool ReadLink(const ZnCString& path, ZnCString& target) override;
  int UpdateEntry(const ZnCString& path, ZnDirectoryEntry& entry, struct stat* status) override;
  uint32_t ValidateNewFilename(ZnSMBRequest& request, ZnUniString& name);
  uint32_t FileAllocate(ZnSMBRequest& request, ZnUniString path, const SMB_FILEMODE& mode, const SMB_ACCESSMASK& access,
                        const SMB_OPENFUNCTION& openFunction, ZnSMBFile*& file, bool& create) override;
  // Opens the Unix file under the share modes and oplocks the lock daemon
  // grants, with on-open processing.
  uint32_t FileOpen(ZnSMBRequest& request, ZnSMBFile* file) override;
  uint32_t GetVolumeInfo(ZnSMBRequest& request, VolumeInfo& info) override;
  // The unit counts of a volume of that many fragments, in the 32-bit and
  // the 16-bit form.
  static void FillVolumeSizes(uint64_t blocks, uint64_t available, uint64_t fragment, VolumeInfo& info);
  ZnDirectory* AllocDir() override;

  // Closing and on-close processing; 0, or the error the client must see.
  uint32_t FileClose(ZnSMBUnixFile* file);
  // Copies everything the source descriptor holds into the path; 0 or an
  // SMB error.
  uint32_t CopyFile(int source, const char* destination);
  // Line ends: to DOS puts CR before each LF; otherwise every CR goes.
  static ZnByteBuffer LFConvert(const ZnByteBuffer& buffer, bool toDos);
  // A converting copy of the source into the path (only made or emptied
  // without copy); 0 or an SMB error.
  uint32_t LFConvertFile(int source, ZnCString destination, bool toDos, bool copy);
  // How CopyInto treats line ends.
  enum Conversion : int { Plain = 0, ToDos = 1, FromDos = 2 };
  // Everything the source holds, from its start to its end, written over the
  // destination from its start, which is then cut to that length and synced;
  // 0 or the errno of the step that failed.
  static int CopyInto(int source, int destination, Conversion conversion);
  // A new private file in the shadow directory: its descriptor and path, or
  // -1 with errno set.
  int MakeShadow(ZnCString& path);

  // Change notification and oplock breaks.
  unsigned int smbntNotifyChange(ZnSMBRequest& request, unsigned int completionFilter, unsigned short fid,
                                 unsigned char watchTree) override;
  int BreakOpLock(unsigned int device, unsigned int inode, unsigned int descriptor, ZnNetBIOSMessage* block) override;
  int AddFilter(unsigned int descriptor, unsigned int filter) override;
  // Answers the waiting notify-change request with the same TID, PID, UID
  // and MID with the cancelled status; the cancel itself has no reply.
  // Also ends a lock request's wait with that TID, PID and MID.
  unsigned int smbntcancel(ZnSMBRequest& request) override;

  // LOCKING_ANDX requests that wait for their ranges.
  unsigned int ResumeLockWait(ZnSMBRequest& request, SMB_UINT16 fid, SMB_LOCKING_TYPE type,
                              const SMB_Array<SMB_LOCKSTRUCT>& locks) override;
  unsigned int WaitForLocks(ZnSMBRequest& request, ZnSMBFile& file, SMB_UINT16 fid, SMB_LOCKING_TYPE type,
                            SMB_UINT32 timeout, const SMB_Array<SMB_LOCKSTRUCT>& locks) override;

  // Namespace operations.
  uint32_t MakeDirectory(ZnSMBRequest& request, const ZnCString& directory, const ZnUniString& name) override;
  uint32_t Rename(ZnSMBRequest& request, const ZnCString& oldDirectory, const ZnDirectoryEntry& oldEntry,
                  const ZnCString& newDirectory, const ZnUniString& newName) override;
  uint32_t Chmod(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry,
                 const SMB_FILEATTRIBUTE& attributes) override;
  uint32_t Chown(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry, long uid,
                 long gid) override;
  uint32_t Mknod(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry, unsigned long mode,
                 unsigned long device) override;
  uint32_t Touch(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry,
                 const ZnTimeVal& access, const ZnTimeVal& write, const ZnTimeVal& creation) override;
  uint32_t Truncate(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry,
                    uint64_t size) override;
  uint32_t DeletePathname(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry) override;
  // DeletePathname for whoever acts: userName for the log events, key for
  // the lock daemon. The close of a delete-on-close file uses it with or
  // without a request.
  uint32_t DeleteEntry(const ZnUniString& userName, uint32_t key, const ZnCString& directory,
                       const ZnDirectoryEntry& entry);

 private:
  // The files left open when the tree ends: those marked delete on close
  // are closed as a CLOSE would close them, one at a time, so that one
  // handing its delete to another open of the same file is seen.
  void CloseFilesAtEnd();
  // Opening: the shadow file behind the descriptor, and the on-open command.
  void InstallShadow(ZnSMBUnixFile* file, int shadow);
  uint32_t ProcessOpen(ZnSMBRequest& request, ZnSMBUnixFile* file, const ZnUniString& action, bool pre, bool created);
  // Whether the request's user may write the file (a new one when not existed).
  bool MayWrite(ZnSMBRequest& request, const ZnSMBUnixFile& file, bool existed);
  // The Unix mode an entry gets for the DOS attributes; ERRDOS/ERRbadfunc
  // when they would change the volume bit.
  uint32_t AttributeMode(const ZnDirectoryEntry& entry, uint16_t attributes, uint32_t& mode) const;
  // Gives a file just created the attributes its creator asked for.
  void ApplyCreateAttributes(ZnSMBRequest& request, ZnSMBUnixFile* file, int fd);
  // The second run of an open whose on-open command has ended or was
  // stopped: what the command made goes behind the descriptor.
  uint32_t FinishOpenCommand(ZnSMBRequest& request, ZnSMBUnixFile* file);
  // Starts a share command through the session as the identity in force
  // (never root), with the descriptor as its standard input; 1 when started.
  int StartCommand(const char** argv, int standardInput, bool wait);
  // The on-close command; true when it was started. With a modified file the
  // close waits for it: the file is left not complete.
  bool RunCloseCommand(ZnSMBUnixFile* file, const ZnUniString& action);
  // Opens (creating when missing) a path for a copy; -1 with errno set.
  int OpenDestination(const char* destination, bool beneathRoot);

  static bool MatchGroupField(ZnUniString field, const ZnUniString& account);
  // The SMB error of the failed Unix call on path.
  uint32_t PathError(const ZnCString& path);
  // The file's Unix path in the directory.
  static ZnCString Join(const ZnCString& directory, const ZnCString& name);
  // The SMB user name of the request's user, for the file log events.
  ZnUniString RequestUserName(const ZnSMBRequest& request) const;
  // The session's number for the lock daemon.
  unsigned int SessionNumber() const;
  // Tells the lock daemon that the path is renamed or deleted.
  void BreakLocks(uint32_t key, const ZnCString& path);
  // 0 when the entry at path may be renamed or (with kLockScopeDelete in
  // scope) deleted; ERRDOS/ERRbadshare while an open other than the caller's
  // own holds it, ERRDOS/ERRnoaccess (with kLockScopeBelow) while one holds a
  // file under the directory.
  uint32_t HeldElsewhere(const ZnCString& path, const ZnDirectoryEntry& entry, unsigned int scope);

  Values values_;
  ZnUniString sectionName_;
  unsigned short currentUid_ = 0;
  ZnDVector<statcacheentry> statCache_{5};
  uint32_t statUsed_ = 0;
  struct stat spareStat_ {};
  ZnISparseArray<ZnUnixConntreeUser> users_{10, 10};
  ZnUnixPath paths_;
  ZnDiskShareHost* host_ = nullptr;
};
