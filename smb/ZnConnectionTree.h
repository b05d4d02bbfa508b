#pragma once
// The base of one connected share of a session (what an SMB TID names): its
// names, root, open files and 8.3 name settings, the path resolution, and the
// SMB command handlers written over virtual operations that each kind of share
// (Unix disk, printer, IPC) supplies.

#include <sys/stat.h>

#include <cstdint>

#include "foundation/ZnCString.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnDictionary.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnTrans2Buffer.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnDirectory.h"
#include "smb/ZnNetBIOSMessage.h"
#include "smb/ZnSMBFile.h"
#include "smb/ZnSMBRecords.h"
#include "smb/ZnSMBRights.h"
#include "wire/ZnNameGen.h"

class ZnSMBRequest;
class ZnSessionServices;
class ZnSMBtrans2_queryfileinfo;
class ZnSMBtrans2_setfileinfo;
class ZnSMBUser;

// The words every TRANSACTION2 subcommand handler receives first, in request
// order; FIND_NEXT2 gets its find flags in the place of Flags.
struct ZnTrans2Common {
  SMB_UINT16 totalParameterCount;
  SMB_UINT16 totalDataCount;
  SMB_UINT16 maxParameterCount;
  SMB_UINT16 maxDataCount;
  SMB_UINT8 maxSetupCount;
  SMB_UINT16 flags;
  SMB_UINT32 timeout;
};

class ZnConnectionTree {
 public:
  enum TreeType : uint32_t { UnixTree = 1, PrintTree = 2, IPCTree = 3 };

  // Facts of a volume that GetVolumeInfo fills.
  struct VolumeInfo {
    uint32_t creationSeconds = 0;
    uint32_t creationMicroseconds = 0;
    uint32_t totalUnits = 0;
    uint32_t freeUnits = 0;
    uint32_t sectorsPerUnit = 0;
    uint32_t bytesPerSector = 0;
    uint32_t totalUnitsSmall = 0;
    uint32_t freeUnitsSmall = 0;
    uint32_t blocksPerUnitSmall = 0;
    uint32_t blockSize = 0;
    uint32_t maximumNameLength = 0;
    uint32_t flag1 = 0;
    uint32_t flag2 = 0;
    uint32_t flag3 = 0;
    uint32_t flag4 = 0;
    // The volume's serial number, which is also its file-system id.
    uint32_t serial = 0;
  };

  // The holder of the name settings.
  class BaseValues {
   public:
    // Reads the settings under the share's configuration prefix; a value that
    // is missing or out of its bounds keeps the default.
    static void LoadValues(const ZnUniString& prefix, ZnConnectionTree& tree);
  };

  using FileTable = ZnDictionary<ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>>;

  ZnConnectionTree(const ZnConnectionTree&) = delete;
  ZnConnectionTree& operator=(const ZnConnectionTree&) = delete;
  virtual ~ZnConnectionTree();

  // Virtual operations; those returning uint32_t give 0 or an SMB error.
  virtual ZnUniString VolumeLabel();
  virtual bool Writable();
  virtual uint32_t SetUserContext(ZnSMBRequest& request);
  virtual uint32_t EnsureRight(ZnSMBRequest& request, ZnSMBRights::rights right);
  virtual void PopulateUser(unsigned short uid, const ZnSMBUser& user) = 0;
  virtual void RemoveUser(unsigned short uid) = 0;
  virtual void StartProcessing() {}
  virtual uint32_t GetVolumeInfo(ZnSMBRequest& request, VolumeInfo& info);
  virtual ZnUniString GetVolumeFSType();
  virtual uint32_t FileAllocate(ZnSMBRequest& request, ZnUniString path, const SMB_FILEMODE& mode,
                                const SMB_ACCESSMASK& access, const SMB_OPENFUNCTION& openFunction, ZnSMBFile*& file,
                                bool& create) = 0;
  virtual uint32_t FileOpen(ZnSMBRequest& request, ZnSMBFile* file) = 0;
  // The status of a Unix path, or null when it does not exist (or the tree
  // cannot tell).
  virtual struct stat* Stat(const ZnCString& path, bool flag);
  // The target of the link at path, read beneath the share's root; false
  // with errno set (EINVAL: not a link).
  virtual bool ReadLink(const ZnCString& path, ZnCString& target);
  virtual ZnDirectory* AllocDir() = 0;
  virtual int UpdateEntry(const ZnCString& path, ZnDirectoryEntry& entry, struct stat* status);
  virtual uint32_t DeletePathname(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry);
  virtual uint32_t MakeDirectory(ZnSMBRequest& request, const ZnCString& directory, const ZnUniString& name);
  virtual uint32_t Rename(ZnSMBRequest& request, const ZnCString& oldDirectory, const ZnDirectoryEntry& oldEntry,
                          const ZnCString& newDirectory, const ZnUniString& newName);
  virtual uint32_t Touch(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry,
                         const ZnTimeVal& access, const ZnTimeVal& write, const ZnTimeVal& creation);
  virtual uint32_t Chmod(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry,
                         const SMB_FILEATTRIBUTE& attributes);
  virtual uint32_t Chown(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry, long uid,
                         long gid);
  virtual uint32_t Mknod(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry,
                         unsigned long mode, unsigned long device);
  virtual uint32_t Truncate(ZnSMBRequest& request, const ZnCString& directory, const ZnDirectoryEntry& entry,
                            uint64_t size);

  // Handlers the share kinds replace; the base sets its error and returns 1.
  virtual unsigned int smbsplopen(ZnSMBRequest& request, SMB_UINT16 setupLength, SMB_PRINT_MODE mode,
                                  const SMB_DataBuffer<4>& identifier);
  virtual unsigned int smbsplclose(ZnSMBRequest& request, SMB_UINT16 fid);
  virtual unsigned int smbsplwr(ZnSMBRequest& request, SMB_UINT16 fid, const SMB_DataBuffer<1>& data);
  virtual unsigned int smbsplretq(ZnSMBRequest& request, SMB_UINT16 maxCount, SMB_UINT16 startIndex);
  virtual unsigned int smbtrans(ZnSMBRequest& request, SMB_UINT16 totalParameterCount, SMB_UINT16 totalDataCount,
                                SMB_UINT16 maxParameterCount, SMB_UINT16 maxDataCount, SMB_UINT8 maxSetupCount,
                                SMB_UINT16 flags, SMB_UINT32 timeout, const SMB_WORDLIST& setup,
                                const SMB_DataBuffer<0>& name, const SMB_DataBuffer<6>& parameters,
                                const SMB_DataBuffer<6>& data);
  virtual unsigned int smbntNotifyChange(ZnSMBRequest& request, unsigned int completionFilter, unsigned short fid,
                                         unsigned char watchTree);
  virtual unsigned int smbntTransCreate(ZnSMBRequest& request, const unsigned short& a, const unsigned int& b,
                                        unsigned short c, const unsigned short& d, const unsigned int& e,
                                        const unsigned int& f, const unsigned int& g, const ZnUniString& name);
  virtual int BreakOpLock(unsigned int device, unsigned int inode, unsigned int descriptor, ZnNetBIOSMessage* block);
  virtual int AddFilter(unsigned int descriptor, unsigned int filter);

  // Open, create and close.
  virtual unsigned int smbopen(ZnSMBRequest& request, const SMB_DataBuffer<4>& name, SMB_FILEMODE access,
                               SMB_FILEATTRIBUTE searchAttributes);
  virtual unsigned int smbcreate(ZnSMBRequest& request, SMB_FILEATTRIBUTE attributes, SMB_TIME_1970 creationTime,
                                 const SMB_DataBuffer<4>& name);
  virtual unsigned int smbctemp(ZnSMBRequest& request, SMB_FILEATTRIBUTE attributes, SMB_TIME_1970 creationTime,
                                const SMB_DataBuffer<4>& directory);
  virtual unsigned int smbmknew(ZnSMBRequest& request, SMB_FILEATTRIBUTE attributes, SMB_TIME_1970 creationTime,
                                const SMB_DataBuffer<4>& name);
  virtual unsigned int smbopenx(ZnSMBRequest& request, const SMB_DataBuffer<0>& name, SMB_FILEMODE access,
                                SMB_FILEATTRIBUTE fileAttributes, SMB_OPENFUNCTION openFunction,
                                SMB_FILEATTRIBUTE searchAttributes, SMB_ADDITIONAL flags, SMB_TIME_1970 creationTime,
                                SMB_UINT32 timeout);
  virtual unsigned int smbclose(ZnSMBRequest& request, SMB_UINT16 fid, SMB_TIME_1970 lastWriteTime);
  virtual unsigned int smbflush(ZnSMBRequest& request, SMB_UINT16 fid);

  // Names, attributes and searches.
  virtual unsigned int smbmkdir(ZnSMBRequest& request, const SMB_DataBuffer<4>& name);
  virtual unsigned int smbrmdir(ZnSMBRequest& request, const SMB_DataBuffer<4>& name);
  virtual unsigned int smbunlink(ZnSMBRequest& request, SMB_FILEATTRIBUTE searchAttributes,
                                 const SMB_DataBuffer<4>& name);
  virtual unsigned int smbmv(ZnSMBRequest& request, SMB_FILEATTRIBUTE searchAttributes,
                             const SMB_DataBuffer<4>& oldName, const SMB_DataBuffer<4>& newName);
  virtual unsigned int smbgetatr(ZnSMBRequest& request, const SMB_DataBuffer<4>& name);
  virtual unsigned int smbsetatr(ZnSMBRequest& request, SMB_FILEATTRIBUTE attributes, SMB_TIME_1970 lastWriteTime,
                                 const SMB_DataBuffer<4>& name);
  virtual unsigned int smbchkpath(ZnSMBRequest& request, const SMB_DataBuffer<4>& name);
  virtual unsigned int smbsetattre(ZnSMBRequest& request, SMB_UINT16 fid, SMB_DATE_1980 creationDate,
                                   SMB_TIME_1980 creationTime, SMB_DATE_1980 accessDate, SMB_TIME_1980 accessTime,
                                   SMB_DATE_1980 writeDate, SMB_TIME_1980 writeTime);
  virtual unsigned int smbgetattre(ZnSMBRequest& request, SMB_UINT16 fid);
  virtual unsigned int smbdskattr(ZnSMBRequest& request);
  virtual unsigned int smbsearch(ZnSMBRequest& request, SMB_UINT16 maxCount, SMB_FILEATTRIBUTE searchAttributes,
                                 const SMB_DataBuffer<4>& name, const SMB_DataBuffer<5>& resumeKey);
  virtual unsigned int smbffirst(ZnSMBRequest& request, const SMB_DataBuffer<4>& name,
                                 SMB_FILEATTRIBUTE searchAttributes, SMB_UINT16 maxCount,
                                 const SMB_DataBuffer<5>& resumeKey);
  virtual unsigned int smbfunique(ZnSMBRequest& request, const SMB_DataBuffer<4>& name,
                                  SMB_FILEATTRIBUTE searchAttributes, SMB_UINT16 maxCount,
                                  const SMB_DataBuffer<5>& resumeKey);
  virtual unsigned int smbfclose(ZnSMBRequest& request, const SMB_DataBuffer<4>& name,
                                 SMB_FILEATTRIBUTE searchAttributes, SMB_UINT16 maxCount,
                                 const SMB_DataBuffer<5>& resumeKey);
  // The directory-making step of CREATE_DIRECTORY and the NT create.
  virtual unsigned int _smbmkdir(ZnSMBRequest& request, const ZnUniString& name);

  // Read, write, lock and seek.
  virtual unsigned int smbread(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                               SMB_UINT16 remaining);
  virtual unsigned int smblockread(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                                   SMB_UINT16 remaining);
  // offset is the full 64-bit offset (the high half from the 12-word form).
  virtual unsigned int smbreadx(ZnSMBRequest& request, SMB_UINT16 fid, uint64_t offset, SMB_UINT16 remaining,
                                SMB_UINT32 timeout, SMB_UINT16 maxCount, SMB_UINT16 minCount);
  // offset is the full 64-bit offset (the high half from the 10-word form).
  virtual unsigned int smbreadbraw(ZnSMBRequest& request, SMB_UINT16 fid, uint64_t offset, SMB_UINT16 maxCount,
                                   SMB_UINT16 minCount, SMB_UINT32 timeout);
  virtual unsigned int smbwrite(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                                SMB_UINT16 remaining, const SMB_DataBuffer<1>& data);
  virtual unsigned int smbwriteunlock(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                                      SMB_UINT16 remaining, const SMB_DataBuffer<1>& data);
  virtual unsigned int smbwriteclose(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                                     SMB_TIME_1970 lastWriteTime, const SMB_DataBuffer<6>& data);
  // offset is the full 64-bit offset (the high half from the 14-word form).
  virtual unsigned int smbwritex(ZnSMBRequest& request, SMB_UINT16 fid, uint64_t offset, SMB_UINT32 timeout,
                                 SMB_WRITE_MODE mode, SMB_UINT16 remaining, const SMB_DataBuffer<6>& data);
  // offset is the full 64-bit offset (the high half from the 14-word form).
  virtual unsigned int smbwritebraw(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, uint64_t offset,
                                    SMB_UINT32 timeout, SMB_WRITE_MODE mode, const SMB_DataBuffer<6>& data);
  virtual unsigned int smblock(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT32 count, SMB_UINT32 offset);
  virtual unsigned int smbunlock(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT32 count, SMB_UINT32 offset);
  virtual unsigned int smblockingx(ZnSMBRequest& request, SMB_UINT16 fid, SMB_LOCKING_TYPE type, SMB_UINT32 timeout,
                                   const SMB_Array<SMB_LOCKSTRUCT>& unlocks, const SMB_Array<SMB_LOCKSTRUCT>& locks);
  virtual unsigned int smblseek(ZnSMBRequest& request, SMB_UINT16 fid, SMB_SEEK_MODE mode, SMB_INT32 offset);
  // LOCKING_ANDX's waits, for trees whose files can wait for a lock. A
  // request run again for its wait, or one that cancels a wait: the
  // handler's result; 0 for any other request.
  virtual unsigned int ResumeLockWait(ZnSMBRequest& request, SMB_UINT16 fid, SMB_LOCKING_TYPE type,
                                      const SMB_Array<SMB_LOCKSTRUCT>& locks);
  // The locks were refused and the request may wait timeout ms for them:
  // the handler's result, or 0 when it cannot wait (the refusal stands).
  virtual unsigned int WaitForLocks(ZnSMBRequest& request, ZnSMBFile& file, SMB_UINT16 fid, SMB_LOCKING_TYPE type,
                                    SMB_UINT32 timeout, const SMB_Array<SMB_LOCKSTRUCT>& locks);
  // All the locks or none: 0, or the first refusal, the locks granted
  // before it released again.
  static uint32_t LockAll(ZnSMBFile& file, SMB_LOCKING_TYPE type, const SMB_Array<SMB_LOCKSTRUCT>& locks);

  // Refused commands (Process decodes them all the same).
  unsigned int smbreadbmpx(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT32 offset, SMB_UINT16 maxCount,
                           SMB_UINT16 minCount, SMB_UINT32 timeout);
  unsigned int smbreadbs(ZnSMBRequest& request);
  unsigned int smbwritebmpx(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 count, SMB_UINT32 offset,
                            SMB_UINT32 timeout, SMB_UINT16 mode, const SMB_DataBuffer<6>& data);
  unsigned int smbwritebs(ZnSMBRequest& request);
  unsigned int smbioctl(ZnSMBRequest& request, SMB_UINT16 fid, SMB_UINT16 category, SMB_UINT16 function,
                        SMB_UINT16 totalParameterCount, SMB_UINT16 totalDataCount, SMB_UINT16 maxParameterCount,
                        SMB_UINT16 maxDataCount, SMB_UINT32 timeout, SMB_UINT16 parameterCount,
                        SMB_UINT16 parameterOffset, SMB_UINT16 dataCount, SMB_UINT16 dataOffset,
                        const SMB_DataBuffer<6>& parameters, const SMB_DataBuffer<6>& data);
  unsigned int smbioctls(ZnSMBRequest& request, SMB_UINT16 totalParameterCount, SMB_UINT16 totalDataCount,
                         SMB_UINT16 parameterCount, SMB_UINT16 parameterOffset, SMB_UINT16 parameterDisplacement,
                         SMB_UINT16 dataCount, SMB_UINT16 dataOffset, SMB_UINT16 dataDisplacement,
                         const SMB_DataBuffer<6>& parameters, const SMB_DataBuffer<6>& data);
  unsigned int smbcopy(ZnSMBRequest& request, SMB_UINT16 tid2, SMB_OPENFUNCTION openFunction, SMB_COPYMOVEFLAGS flags,
                       const SMB_DataBuffer<3>& oldName, const SMB_DataBuffer<3>& newName);
  unsigned int smbmove(ZnSMBRequest& request, SMB_UINT16 tid2, SMB_OPENFUNCTION openFunction, SMB_COPYMOVEFLAGS flags,
                       const SMB_DataBuffer<0>& oldName, const SMB_DataBuffer<0>& newName);
  unsigned int smbtranss2(ZnSMBRequest& request, SMB_UINT16 totalParameterCount, SMB_UINT16 totalDataCount,
                          SMB_UINT16 fid, const SMB_DataBuffer<6>& parameters, const SMB_DataBuffer<6>& data);
  unsigned int smbfindnclose(ZnSMBRequest& request, SMB_UINT16 handle);
  // No reply at all. A share that keeps requests waiting answers the one
  // cancelled.
  virtual unsigned int smbntcancel(ZnSMBRequest& request);

  // Transactions and NT commands.
  virtual unsigned int smbfindclose(ZnSMBRequest& request, SMB_UINT16 sid);
  virtual unsigned int smbnttrans(ZnSMBRequest& request, SMB_UINT8 maxSetupCount, SMB_UINT16 reserved,
                                  SMB_UINT32 totalParameterCount, SMB_UINT32 totalDataCount,
                                  SMB_UINT32 maxParameterCount, SMB_UINT32 maxDataCount, SMB_UINT16 function,
                                  const SMB_WORDLISTEXACT& setup, const SMB_DataBuffer<6>& parameters,
                                  const SMB_DataBuffer<6>& data);
  virtual unsigned int smbntcreatex(ZnSMBRequest& request, SMB_ADDITIONAL flags, SMB_UINT32 rootDirectoryFid,
                                    SMB_ACCESSMASK desiredAccess, SMB_UINT32 allocationLow, SMB_UINT32 allocationHigh,
                                    SMB_FILEATTRIBUTE attributes, SMB_UINT32 shareAccess, SMB_UINT32 createDisposition,
                                    SMB_UINT32 createOptions, SMB_UINT32 impersonationLevel, SMB_UINT8 securityFlags,
                                    const SMB_DataBuffer<0>& name);

  // TRANSACTION2 subcommands; each receives the request's common words first.
  virtual unsigned int smbtrans2open(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_ADDITIONAL openFlags,
                                     SMB_FILEMODE access, SMB_FILEATTRIBUTE searchAttributes,
                                     SMB_FILEATTRIBUTE fileAttributes, SMB_TIME_1970 creationTime,
                                     SMB_OPENFUNCTION openFunction, SMB_UINT32 allocationSize,
                                     const SMB_DataBuffer<0>& name);
  virtual unsigned int smbtrans2findfirst(ZnSMBRequest& request, const ZnTrans2Common& common,
                                          SMB_FILEATTRIBUTE searchAttributes, SMB_UINT16 searchCount,
                                          SMB_FINDFLAGS findFlags, SMB_UINT16 level, const SMB_DataBuffer<0>& name);
  virtual unsigned int smbtrans2findnext(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 sid,
                                         SMB_UINT16 searchCount, SMB_UINT16 level, SMB_UINT32 resumeKey,
                                         const SMB_DataBuffer<0>& name);
  virtual unsigned int smbtrans2qfsinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 level);
  virtual unsigned int smbtrans2qpathinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 level,
                                          const SMB_DataBuffer<0>& name);
  virtual unsigned int smbtrans2setpathinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 level,
                                            const SMB_DataBuffer<0>& name, const SMB_DataBuffer<6>& data);
  virtual unsigned int smbtrans2qfileinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 fid,
                                          SMB_UINT16 level);
  virtual unsigned int smbtrans2setfileinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 fid,
                                            SMB_UINT16 level, SMB_IOFLAG ioFlag, const SMB_DataBuffer<6>& data);
  virtual unsigned int smbtrans2mkdir(ZnSMBRequest& request, const ZnTrans2Common& common,
                                      const SMB_DataBuffer<0>& name);
  // One step of a directory search: sid 0 starts one on the path, any other
  // resumes it after the resume key (with key 0, after the entry the path
  // names); count in and out, errors set on the request; lastNameOffset is
  // where the name of the last entry starts in data (0 without one); 1.
  unsigned int trans2search(ZnSMBRequest& request, unsigned short& count, unsigned short level, unsigned short& sid,
                            unsigned short& endOfSearch, SMB_FILEATTRIBUTE attributes, SMB_FINDFLAGS flags,
                            const ZnUniString& path, unsigned int resumeKey, ZnTrans2Buffer& data,
                            unsigned int maxDataCount, unsigned short& lastNameOffset);
  // Fills a query record from the entry (in the Unix directory `directory`)
  // and, when one is open, the file.
  void fill_in_trans2_queryfileinfo(ZnSMBRequest& request, const ZnUniString& name, ZnSMBtrans2_queryfileinfo& record,
                                    const ZnDirectoryEntry& entry, const ZnCString& directory, ZnSMBFile* file,
                                    unsigned short level);
  // Applies a set record to the file of the name, or of the open file when
  // one is given (which must allow what the record changes); 0 or the error
  // set.
  uint32_t settrans2fileinfo(ZnSMBRequest& request, const ZnUniString& name, unsigned short level,
                             const ZnSMBtrans2_setfileinfo& record, const ZnSMBFile* file = nullptr);
  // Refused subcommands.
  unsigned int smbtrans2setfsinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 value);
  unsigned int smbtrans2fsctl(ZnSMBRequest& request, const ZnTrans2Common& common);
  unsigned int smbtrans2ioctl(ZnSMBRequest& request, const ZnTrans2Common& common);
  unsigned int smbtrans2findnotifyfirst(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 a, SMB_UINT16 b,
                                        SMB_UINT16 c, const SMB_DataBuffer<0>& name);
  unsigned int smbtrans2findnotifynext(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 a, SMB_UINT16 b);

  // Sends a transaction answer in as many reply SMBs as the client's buffer
  // needs; 1.
  virtual unsigned int send_trans2_response(ZnSMBRequest& request, unsigned short maxSetupCount,
                                            unsigned short maxParameterCount, unsigned short maxDataCount,
                                            ZnDList<unsigned short>& setup, ZnTrans2Buffer& parameters,
                                            ZnTrans2Buffer& data, unsigned short ntWarning);

  // Appends the path's components: '/' and '\' separate, empty and "."
  // pieces are dropped, ".." drops the last kept piece (nothing at the root).
  static void Components(ZnUniString path, ZnDList<ZnUniString>& out);
  uint32_t PathToDir(const ZnUniString& path, ZnDirectory* dir);
  uint32_t PathToDirAndEntry(const ZnUniString& path, ZnDirectory* dir, ZnDirectoryEntry& entry);
  uint32_t PathToDirAndName(const ZnUniString& path, ZnDirectory* dir, ZnUniString& name);
  uint32_t PathToDirWithSearch(const ZnUniString& path, ZnDirectory* dir);

  // The open file of a FID; with a request, ERRDOS/ERRbadfid is set on it
  // when there is none.
  ZnSMBFile* GetFile(ZnSMBRequest& request, unsigned short fid);
  ZnSMBFile* GetFile(unsigned short fid);

  // 1, with the option's values, when an option "pattern<sep>value1[<sep>value2]"
  // matches the name (case-insensitive); else 0 with the values untouched.
  static int MatchWildcardOption(const ZnDList<ZnUniString>& options, ZnUniString name, ZnUniString& value1,
                                 ZnUniString& value2, unsigned short separator);

  unsigned short Tid() const { return tid_; }
  const ZnUniString& FullShareName() const { return fullShareName_; }
  const ZnUniString& ShareName() const { return shareName_; }
  const ZnCString& RootDirName() const { return rootDirName_; }
  ZnSessionServices& Session() const { return session_; }
  TreeType Type() const { return type_; }
  FileTable& Files() { return files_; }
  const ZnNameGen::FNConfig* FilenameConfig() const { return fnconfig_; }
  ZnNameGen::FNConfig* MutableFilenameConfig() { return fnconfig_; }
  ZnSMBFile* PendingOpen() const { return pendingOpen_; }
  void SetPendingOpen(ZnSMBFile* file) { pendingOpen_ = file; }
  // "smbserver/server/shares/unix/disk/<share>/", lower-cased.
  const ZnUniString& ConfigPrefix() const { return configPrefix_; }

 protected:
  ZnConnectionTree(ZnSessionServices& session, unsigned short tid, const ZnUniString& fullShareName,
                   const ZnUniString& shareName, const ZnCString& rootDirName, TreeType type);

 private:
  // An open file's entry as a path query would see it now: times and
  // attributes change under an open (writes, set-information, other
  // clients). A file gone from its directory keeps what the open knew.
  ZnDirectoryEntry CurrentEntry(ZnSMBFile& file);
  // Resolves all components but the last `keep` as directories.
  uint32_t WalkDirectories(ZnDList<ZnUniString>& components, uint32_t keep, ZnDirectory* dir);
  unsigned int RefuseUnsupported(ZnSMBRequest& request, uint32_t error, bool log);

  unsigned short tid_;
  ZnUniString fullShareName_;
  ZnUniString shareName_;
  ZnCString rootDirName_;
  ZnSessionServices& session_;
  FileTable files_;
  TreeType type_;
  ZnNameGen::FNConfig* fnconfig_;
  ZnSMBFile* pendingOpen_ = nullptr;
  ZnUniString configPrefix_;
};
