/*
 * Serves a printer share: an open creates a private spool file, SubmitJob passes the finished file
 * to a helper process, and the queue is read from a dump file written by another helper run.
 * Opening, writing, closing and removing first go through SetUserContext, which takes on the
 * requester's Unix account; print and removal helpers are then started with the ids the process
 * has at that moment. Listing uses an account of its own, so RefreshQueue switches back to the
 * requester afterwards. Processes serving the same printer coordinate through a time stamp and a
 * lock file in the queue directory.
 */
#include "shares/ZnPrintConnectionTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "config/ZnLogArgument.h"
#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnSmbEncoding.h"
#include "foundation/ZnSysEncoding.h"
#include "shares/ZnDiskShareHost.h"
#include "shares/ZnPrintFile.h"
#include "shares/ZnUnixDirectory.h"
#include "smb/ZnErrnoMap.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "smb/ZnTrans2Support.h"
#include "system/ZnUnixProcess.h"

namespace {

constexpr uint32_t kErrAccess = ZnSMBErr::Value(ZnSMBErr::ERRSRV, 4);
// There are 32 characters, so each one stands for five bits of the session number.
constexpr const char kPrefixChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
// A lock file this old belongs to a listing that died.
constexpr int64_t kStaleLockSeconds = 120;
// Children are never waited for; the bound only matters to the session.
constexpr int kHelperSeconds = 600;

// The count has an arbitrary start, so it serves only for differences within this process. File
// times are compared with time() instead.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string FileSystem(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

ZnPrintText NetBIOS(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
  return ZnPrintText(ZnCString(bytes.Data(), bytes.Length()));
}

// A printer share has no names: every path lookup fails.
class ZnPrintDirectory : public ZnDirectory {
 public:
  ZnPrintDirectory(ZnConnectionTree* tree, const ZnNameGen::FNConfig* settings) : ZnDirectory(tree, settings) {}
  uint32_t Find(const ZnUniString&, unsigned int, ZnDirectoryEntry&) override { return ZnSMBErr::ERRDOS_ERRbadfile; }
};

}  // namespace

int64_t (*ZnPrintConnectionTree::clock)() = &SteadySeconds;

// LoadValues runs in the body because it needs sectionName_ already built. host_ is null when the
// session is no ZnDiskShareHost; no user then gets a record and no helper is started.
ZnPrintConnectionTree::ZnPrintConnectionTree(ZnSessionServices& session, unsigned short tid,
                                             const ZnUniString& fullShareName, const ZnUniString& shareName,
                                             const ZnCString& spoolDirectory)
    : ZnConnectionTree(session, tid, fullShareName, shareName, spoolDirectory, PrintTree),
      // The name as the profile spells it, as on a disk share.
      sectionName_(ZnUniString("smbserver/server/shares/unix/printer/") + shareName + ZnUniString("/")),
      host_(dynamic_cast<ZnDiskShareHost*>(&session)) {
  LoadValues();
}

ZnPrintConnectionTree::~ZnPrintConnectionTree() { users_.Flush(true); }

// Reads the settings again only when the configuration's serial differs from the stored one. A key
// that cannot be read does not stop the keys after it from loading.
void ZnPrintConnectionTree::LoadValues() {
  unsigned int current = 0;
  if (ZnSMBConfig::Serial(current) == 0) Log0110(ZnSMBConfig::lasterror);
  // A new tree holds serial 0, so a configuration that reports 0 leaves the defaults in place.
  if (current == values_.serial) return;
  values_.serial = current;
  auto failed = [this]() { Log1026(ZnSMBConfig::lasterror, ShareName()); };
  auto text = [&](const char* key, ZnUniString& out) {
    if (ZnSMBConfig::GetValue(sectionName_ + ZnUniString(key), out) != 1) failed();
  };
  // Emptied before the read, so that a failed read leaves no privileges of an earlier load behind.
  values_.privileges.Flush();
  if (ZnSMBConfig::GetValue(sectionName_ + ZnUniString("privileges"), values_.privileges, 1, INT_MAX) != 1) {
    failed();
  }
  // Read into a copy, so a failed read keeps the update time in force, which is 10 on the first
  // load.
  unsigned int seconds = values_.updatetime;
  if (ZnSMBConfig::GetValue(sectionName_ + ZnUniString("queue/updatetime"), seconds, 1, INT_MAX) == 1) {
    values_.updatetime = seconds;
  } else {
    failed();
  }
  text("command/addjob", values_.addjob);
  // Cleared on each load, so RemoveJob cannot report a reason that belongs to an earlier one.
  values_.removejobUnread = ZnUniString();
  if (ZnSMBConfig::GetValue(sectionName_ + ZnUniString("command/removejob"), values_.removejob) != 1) {
    values_.removejobUnread = ZnSMBConfig::lasterror;
  }
  text("command/listjobs", values_.listjobs);
  text("lpname", values_.lpname);
  text("comment", values_.comment);
  text("queue/dir", values_.queueDir);
  // Optional: the built-in account stands when the profile names none.
  ZnUniString account;
  if (ZnSMBConfig::GetValue(sectionName_ + ZnUniString("queue/account"), account) == 1 && account.Length() != 0) {
    values_.queueAccount = account;
  }
  // With queue/dir "/q" and share "lp1" the dump is "/q/lp1", next to "/q/lp1.time" and
  // "/q/lp1.lck". Without a directory the name stays empty, since "/lp1" would point into the root
  // directory; SharedWait and RefreshQueue test for that.
  values_.queueFile =
      values_.queueDir.Length() != 0 ? values_.queueDir + ZnUniString("/") + ShareName() : ZnUniString();
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/server/diagnostics/dir"), values_.diagnostics) != 1) failed();
}

// Users and rights ----------------------------------------------------------

void ZnPrintConnectionTree::PopulateUsers(const ZnSMBUser*) {
  // Bit 0x01 is SMB's user-level security: each uid the session knows gets its own record.
  // Otherwise one record under uid 0 is made for the session.
  if ((Session().SecurityMode() & 0x01) != 0) {
    const uint16_t highest = host_ != nullptr ? host_->HighestUid() : 0;
    // The counter is wider than a uid on purpose: with highest at 65535, a 16-bit counter would
    // wrap to 0 and the loop would never end.
    for (uint32_t uid = 1; uid <= highest; ++uid) {
      if (Session().IsUser(static_cast<uint16_t>(uid))) PopulateUid(static_cast<unsigned short>(uid));
    }
  } else {
    PopulateUid(0);
  }
  ZnUnixConnectionTree::MarkIdentityStale();
}

void ZnPrintConnectionTree::PopulateUser(unsigned short uid, const ZnSMBUser&) { PopulateUid(uid); }

// The old record goes first, so a uid that no longer matches the privileges list, or that the host
// does not know, ends up with none. SetUserContext then refuses its requests.
void ZnPrintConnectionTree::PopulateUid(unsigned short uid) {
  RemoveUser(uid);
  ZnDiskShareHost::UserFacts facts;
  if (host_ == nullptr || !host_->ShareUser(uid, facts)) return;
  User* record =
      ZnUnixConnectionTree::MatchPrivileges(values_.privileges, facts.account, facts.authenticated, facts.smbName);
  if (record != nullptr) users_.Set(uid, record);
}

void ZnPrintConnectionTree::RemoveUser(unsigned short uid) {
  User* record = users_[uid];
  if (record == nullptr) return;
  // The slot is cleared before the delete, so the array never points to a freed record.
  users_.Set(uid, nullptr);
  delete record;
}

// Order matters: the base class check, then the share's own record, then the switch of the process
// to that account. SubmitJob and RemoveJob depend on the switch, because they read the helper's
// ids back with geteuid() and getegid(). A refusal is both set on the request and returned, so
// callers can simply stop.
uint32_t ZnPrintConnectionTree::SetUserContext(ZnSMBRequest& request) {
  const uint32_t base = ZnConnectionTree::SetUserContext(request);
  if (base != 0) return base;
  User* record = users_[request.Uid()];
  if (record == nullptr) {
    request.SetError(kErrAccess);
    return kErrAccess;
  }
  ZnUnixError error;
  if (!ZnUnixConnectionTree::BecomeAccount(*record, error)) {
    Log3400(*record, error);
    request.SetError(ZnSMBErr::ERRDOS_ERRbadfunc);
    return ZnSMBErr::ERRDOS_ERRbadfunc;
  }
  return 0;
}

// A right needs the consent of both the base class and the share's privileges list; a uid without
// a record has no rights here.
uint32_t ZnPrintConnectionTree::EnsureRight(ZnSMBRequest& request, ZnSMBRights::rights right) {
  const uint32_t base = ZnConnectionTree::EnsureRight(request, right);
  if (base != 0) return base;
  const User* record = users_[request.Uid()];
  if (record != nullptr && record->Rights().Has(right)) return 0;
  request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

// Jobs -----------------------------------------------------------------------

ZnDirectory* ZnPrintConnectionTree::AllocDir() { return new ZnPrintDirectory(this, FilenameConfig()); }

uint32_t ZnPrintConnectionTree::FileAllocate(ZnSMBRequest& request, ZnUniString, const SMB_FILEMODE&,
                                             const SMB_ACCESSMASK&, const SMB_OPENFUNCTION&, ZnSMBFile*& file,
                                             bool& create) {
  // Set before the first check, so a caller may delete the file after a refusal without testing
  // it.
  file = nullptr;
  create = true;
  if (const uint32_t refused = SetUserContext(request); refused != 0) return refused;
  if (const uint32_t refused = EnsureRight(request, ZnSMBRights::RightK); refused != 0) return refused;

  // The spool file is made here, exclusively and private to its user; the
  // name comes from mkostemp, never from a guess.
  const unsigned int number = host_ != nullptr ? host_->LockSessionNumber() : 0;
  std::string path(SpoolDirectory().Data(), SpoolDirectory().Length());
  path += '/';
  // The low ten bits of the session number become two base-32 digits, the lower one first: 37 is 5
  // + 1 * 32, which gives "51". Numbers 1024 apart share a prefix, and the part chosen by mkostemp
  // keeps their files distinct.
  path += kPrefixChars[number % 32];
  path += kPrefixChars[(number >> 5) % 32];
  path += "XXXXXX";
  // mkostemp writes the chosen characters over the X's in place, so path names the created file
  // once fd is valid.
  int fd = mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == EMFILE) {
    ZnUnixDirectory::ExpireDirs();
    fd = mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    // The file itself is new, so a missing or wrong path component can only mean the spool
    // directory. The conversion takes no error argument and depends on errno, so no call that may
    // change it belongs in between.
    const uint32_t error = errno == ENOENT || errno == ENOTDIR ? ZnSMBErr::ERRDOS_ERRbadpath
                                                               : ZnConvertErrnoToSMBError(Session().Dialect());
    request.SetError(error);
    return error;
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  auto* job = new ZnSMBPrintFile(*this, SpoolDirectory(), ZnCString(name.data(), static_cast<uint32_t>(name.size())));
  job->SetFileHandle(fd);
  // The uid has a record here, because SetUserContext has succeeded above.
  job->UserName(users_[request.Uid()]->Name());
  job->ClientMachineName(Session().ClientName());
  file = job;
  return 0;
}

uint32_t ZnPrintConnectionTree::FileOpen(ZnSMBRequest&, ZnSMBFile* file) {
  auto* job = dynamic_cast<ZnSMBPrintFile*>(file);
  if (job == nullptr || job->FileHandle() < 0) return ZnSMBErr::ERRDOS_ERRbadfid;
  *job->ReferenceActionTaken() = 2;
  // The low byte comes first, as in SMB words: a mode of 0x0102 is stored as 02 01.
  job->ReferenceAccessAllowed()[0] = static_cast<uint8_t>(job->Mode() & 0xFF);
  job->ReferenceAccessAllowed()[1] = static_cast<uint8_t>(job->Mode() >> 8);
  return 0;
}

unsigned int ZnPrintConnectionTree::smbsplopen(ZnSMBRequest& request, SMB_UINT16 setupLength, SMB_PRINT_MODE mode,
                                               const SMB_DataBuffer<4>&) {
  if (SetUserContext(request) != 0) return ZnSMBRequest::kDone;
  ZnSMBFile* file = nullptr;
  bool create = false;
  // FileAllocate ignores the path, mode, access and open function, so empty values do.
  uint32_t error =
      FileAllocate(request, ZnUniString(), SMB_FILEMODE(0), SMB_ACCESSMASK(0), SMB_OPENFUNCTION(0), file, create);
  if (error == 0) error = FileOpen(request, file);
  if (error != 0) {
    delete file;
    request.SetError(error);
    return ZnSMBRequest::kDone;
  }
  // FileOpen returned 0 only after its own dynamic_cast found a ZnSMBPrintFile, so the static cast
  // holds.
  auto* job = static_cast<ZnSMBPrintFile*>(file);
  job->SetPrinterSetUpDataLength(setupLength);
  job->SetPrintMode(mode);
  unsigned short fid = 0;
  // Until EnterFile succeeds the file belongs to this method, which is why both failure paths
  // delete it. Afterwards it is reached through the fid.
  if (!ZnTrans2Support::EnterFile(*this, file, 0, fid)) {
    delete file;
    request.SetError(ZnSMBErr::ERRDOS_ERRnofids);
    return ZnSMBRequest::kDone;
  }
  ZnReplyBlock reply(request, 1, 0);
  reply.Word(0, fid);
  reply.Finish(0);
  return ZnSMBRequest::kDone;
}

unsigned int ZnPrintConnectionTree::smbsplwr(ZnSMBRequest& request, SMB_UINT16 fid, const SMB_DataBuffer<1>& data) {
  if (SetUserContext(request) != 0) return ZnSMBRequest::kDone;
  if (EnsureRight(request, ZnSMBRights::WriteFile) != 0) return ZnSMBRequest::kDone;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return ZnSMBRequest::kDone;
  const uint32_t count = data.length;
  uint32_t written = 0;
  // An empty block is answered with success and never reaches the file.
  uint32_t error = count == 0 ? 0 : file->Write(request.Pid(), count, data.data, 0, written);
  // The reply has no field for a count, so a short write must become an error or the client would
  // take the whole block as stored.
  if (error == 0 && written != count) error = ZnSMBErr::ERRDOS_ERRdiskfull;
  if (error != 0) {
    request.SetError(error);
    return ZnSMBRequest::kDone;
  }
  ZnReplyBlock reply(request, 0, 0);
  reply.Finish(0);
  return ZnSMBRequest::kDone;
}

unsigned int ZnPrintConnectionTree::smbsplclose(ZnSMBRequest& request, SMB_UINT16 fid) {
  // smbclose ignores the time, so 0 is only a filler.
  return smbclose(request, fid, SMB_TIME_1970(0));
}

unsigned int ZnPrintConnectionTree::smbclose(ZnSMBRequest& request, SMB_UINT16 fid, SMB_TIME_1970) {
  if (SetUserContext(request) != 0) return ZnSMBRequest::kDone;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return ZnSMBRequest::kDone;
  // The error is kept aside while the FID is dealt with, so a close that failed can still release
  // it before the client gets the error.
  const uint32_t error = file->Close(request);
  auto* job = dynamic_cast<ZnSMBPrintFile*>(file);
  // An error an earlier command left keeps the job open; any other ends it.
  if (job == nullptr || job->Finished()) ZnHandlerSupport::RemoveFile(*this, fid);
  if (error != 0) {
    request.SetError(error);
    return ZnSMBRequest::kDone;
  }
  ZnReplyBlock reply(request, 0, 0);
  reply.Finish(0);
  return ZnSMBRequest::kDone;
}

unsigned int ZnPrintConnectionTree::smbsplretq(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16) {
  request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
  return ZnSMBRequest::kDone;
}

unsigned int ZnPrintConnectionTree::smbtrans(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT16,
                                             SMB_UINT8, SMB_UINT16, SMB_UINT32, const SMB_WORDLIST&,
                                             const SMB_DataBuffer<0>&, const SMB_DataBuffer<6>&,
                                             const SMB_DataBuffer<6>&) {
  request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
  return ZnSMBRequest::kDone;
}

// Helper runs ----------------------------------------------------------------

long ZnPrintConnectionTree::StartHelper(const char* action, const std::string& list, const std::string& fourth,
                                        uid_t uid, gid_t gid) {
  const std::string helper = ZnPrintCommand::HelperPath();
  const std::string diagnostics = FileSystem(values_.diagnostics);
  // The helper never runs as root, and only by its absolute path.
  if (uid == 0 || host_ == nullptr || helper.empty() || helper[0] != '/') {
    errno = EPERM;
    return -1;
  }
  // The command list travels as a single argument, so no shell splits it. The pointers refer to
  // locals and parameters of this call and stay valid until RunProcess has returned.
  const char* argv[] = {helper.c_str(), action, list.c_str(), fourth.c_str(), diagnostics.c_str(), nullptr};
  ZnUnixProcess::ForkParams params;
  // Real and effective ids are both given, so the child does not keep the server's own real ids.
  params.setRealUser = params.setEffectiveUser = true;
  params.setRealGroup = params.setEffectiveGroup = true;
  params.realUserId = params.effectiveUserId = static_cast<long>(uid);
  params.realGroupId = params.effectiveGroupId = static_cast<long>(gid);
  params.argv = argv;
  // Cleared so that a failure which sets no errno can be recognised; it then becomes EAGAIN,
  // because callers log errno whenever they get -1.
  errno = 0;
  if (host_->RunProcess(params, ZnTimeVal(kHelperSeconds, 0), false) != 1) {
    if (errno == 0) errno = EAGAIN;
    return -1;
  }
  return params.childPid;
}

// The listing passes an empty job id, so "%ji%" vanishes from its command. The patterns are
// literals and outlive the returned vector.
ZnPrintSubstitutions ZnPrintConnectionTree::ShareSubstitutions(const ZnUniString& jobId) const {
  return {{"%pn%", values_.lpname}, {"%ji%", jobId}, {"%sn%", ShareName()}};
}

uint32_t ZnPrintConnectionTree::SubmitJob(ZnSMBRequest& request, ZnSMBPrintFile& job) {
  // Makes the process the requester again, whatever ran before, since the ids for the helper are
  // read from the process below.
  if (const uint32_t refused = SetUserContext(request); refused != 0) return refused;
  const ZnUniString smbUser = job.UserName();
  std::string list, why;
  if (!ZnPrintCommand::Build(values_.addjob, job.LoadCommandSubstitutions(), list, why)) {
    errno = EINVAL;
    Log5030(job.ClientMachineName(), smbUser, FullShareName(), ZnPrintCommand::Text(why), ZnLogUnixError(EINVAL));
    return ZnSMBErr::ERRSRV_ERRerror;
  }
  const std::string path(job.UnixPathname().Data(), job.UnixPathname().Length());
  // A pid means that the helper was started, not that the job was printed; its exit status is not
  // awaited here.
  const long pid = StartHelper("--print_file", list, path, geteuid(), getegid());
  if (pid < 0) {
    // Saved at once, because building the log texts may change errno.
    const int saved = errno;
    Log5030(job.ClientMachineName(), smbUser, FullShareName(), ZnPrintCommand::Text(ZnPrintCommand::ForLog(list)),
            ZnLogUnixError(saved));
    return ZnSMBErr::ERRSRV_ERRerror;
  }
  const ZnCString& spoolName = job.DirectoryEntry().name.unixname;
  Log5020(job.ClientMachineName(), smbUser, FullShareName(),
          ZnUniString::CreateFrom(spoolName.Data(), spoolName.Length(), ZnSysEncoding::filesystem,
                                  ZnSysEncoding::filesystemopt));
  return 0;
}

// The queue ------------------------------------------------------------------

bool ZnPrintConnectionTree::QueueDirectorySafe(const ZnUnixUser& account) {
  const std::string dir = FileSystem(values_.queueDir);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
  // test below.
  if (dir.empty() || lstat(dir.c_str(), &st) != 0) return false;
  // Only the listing account may write there: a lock or dump planted by
  // anybody else could steer the queue.
  return S_ISDIR(st.st_mode) && st.st_uid == account.UserId() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string ZnPrintConnectionTree::StampFile() const { return FileSystem(values_.queueFile) + ".time"; }

int64_t ZnPrintConnectionTree::SharedWait() const {
  struct stat st {};
  // No queue file, no stamp, or a stamp that is not a regular file all count as no earlier
  // listing, so one may run now.
  if (values_.queueFile.Length() == 0 || lstat(StampFile().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Wall-clock time is needed here, because st_mtime is wall-clock time and other processes read
  // the same stamp.
  const int64_t age = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(st.st_mtime);
  // A stamp from the future (the clock was set back) holds nothing up.
  if (age < 0 || age >= static_cast<int64_t>(values_.updatetime)) return 0;
  // With an update time of 10 and a stamp 4 seconds old, 6 seconds remain. At an age of 10 the
  // test above has already returned 0.
  return static_cast<int64_t>(values_.updatetime) - age;
}

// Written as the listing account, which alone may write the directory.
void ZnPrintConnectionTree::StampListing() const {
  const int fd = open(StampFile().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Without a stamp the listing still goes ahead; nextUpdate_ then spaces only this tree's own
  // listings.
  if (fd < 0) return;
  struct stat st {};
  // The file stays empty, as its modification time is all that counts. Opening an existing file
  // does not change that time, so it is set to the present explicitly.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) futimens(fd, nullptr);
  close(fd);
}

void ZnPrintConnectionTree::StartListing() {
  const int64_t now = clock();
  if (now < nextUpdate_) return;
  // A listing lasts until its child is reaped: a pid alone may be reused.
  if (listingPid_ > 0 && the_current_process != nullptr && the_current_process->Children().IsMember(listingPid_)) {
    return;
  }
  listingPid_ = -1;
  // Set before the checks below, so a listing that keeps failing is tried and logged once per
  // update time and not on each refresh.
  nextUpdate_ = now + values_.updatetime;

  const ZnUniString shareName = ShareName();
  std::string list, why;
  if (!ZnPrintCommand::Build(values_.listjobs, ShareSubstitutions(ZnUniString()), list, why)) {
    Log5007(shareName, ZnPrintCommand::Text(why), ZnLogUnixError(EINVAL));
    return;
  }
  const ZnUniString logged = ZnPrintCommand::Text(ZnPrintCommand::ForLog(list));
  ZnUnixUser account(values_.queueAccount, true);
  // Root is turned down here, before the process would take on the account; StartHelper would
  // refuse it only later.
  if (!account.IsValid() || account.UserId() == 0) {
    Log5007(shareName, logged + ZnUniString(" (no listing account ") + values_.queueAccount + ZnUniString(")"),
            ZnLogUnixError(ENOENT));
    return;
  }
  // The directory's owner and mode are settled before the stamp and the lock inside it are relied
  // on.
  if (!QueueDirectorySafe(account)) {
    Log5007(shareName, logged + ZnUniString(" (queue/dir missing or not the listing account's own)"),
            ZnLogUnixError(EPERM));
    return;
  }
  // Every engine serving the printer keeps to one listing per update time.
  if (const int64_t wait = SharedWait(); wait > 0) {
    // The next look is due when the shared stamp runs out: if it is 4 seconds old and the update
    // time is 10, that is now + 6 and not now + 10.
    nextUpdate_ = now + wait;
    return;
  }
  account.PopulateGroups();
  ZnUnixError error;
  // From here on files are made and removed as the listing account. Whichever way this method
  // returns, RefreshQueue switches back to the requester.
  if (!ZnUnixConnectionTree::BecomeAccount(account, error)) {
    Log3400(account, error);
    return;
  }
  const std::string dump = FileSystem(values_.queueFile);
  const std::string lock = dump + ".lck";
  struct stat st {};
  // A lock 121 seconds old is removed, one of exactly 120 is left alone. Without this a listing
  // that died would block the printer's queue for good.
  if (lstat(lock.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > kStaleLockSeconds) unlink(lock.c_str());
  // With O_EXCL, creating the file is taking the lock: of several processes trying at once, only
  // one succeeds.
  int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Running out of descriptors does not mean that the lock is held, so this case gets a second try
  // after ExpireDirs.
  if (fd < 0 && errno == EMFILE) {
    ZnUnixDirectory::ExpireDirs();
    fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  // Another listing of this printer runs (in this server or another).
  if (fd < 0) return;
  // The lock is the file's existence, not the descriptor, so closing does not release it.
  close(fd);
  // A listing may have ended between the first look and the lock.
  if (SharedWait() > 0) {
    unlink(lock.c_str());
    return;
  }
  // Stamped while the lock is held and before the helper starts, so the update time counts from
  // the start of a listing and other processes see it at once.
  StampListing();
  const long pid = StartHelper("--get_queue", list, dump, account.UserId(), account.GroupId());
  if (pid < 0) {
    const int saved = errno;
    // No helper runs, so the lock would hold up listings until it counted as stale. The stamp
    // stays, and the next attempt waits out the update time.
    unlink(lock.c_str());
    Log5007(shareName, logged, ZnLogUnixError(saved));
    return;
  }
  listingPid_ = pid;
}

uint32_t ZnPrintConnectionTree::RefreshQueue(ZnSMBRequest& request) {
  if (const uint32_t refused = SetUserContext(request); refused != 0) return refused;
  if (const uint32_t refused = EnsureRight(request, ZnSMBRights::RightK); refused != 0) return refused;
  // A failure is only logged, and a started listing is not waited for, so the dump loaded below
  // may come from an earlier one.
  StartListing();
  // Back to the requester for whatever the request does next.
  if (const uint32_t refused = SetUserContext(request); refused != 0) return refused;
  // Starts from an empty queue, so that without a queue file no jobs of an earlier refresh remain.
  queue_ = ZnPrintQueue();
  if (values_.queueFile.Length() != 0) queue_.Load(values_.queueFile);
  return 0;
}

// Looks the job up in queue_ as the last RefreshQueue left it, so a refresh has to come first; on
// a new tree there is no job to find.
uint32_t ZnPrintConnectionTree::RemoveJob(ZnSMBRequest& request, unsigned int jobNumber) {
  if (const uint32_t refused = SetUserContext(request); refused != 0) return refused;
  if (const uint32_t refused = EnsureRight(request, ZnSMBRights::RightK); refused != 0) return refused;
  ZnPrintQueueItemInfo job;
  // The range is tested before the cast: 0x10001 would be cut to 1 and could name somebody else's
  // job.
  if (jobNumber > 0xFFFF || !queue_.Find(static_cast<uint16_t>(jobNumber), job)) return ZnSMBErr::ERRSRV_ERRinvid;
  // The id for the removal command is taken from the job's comment field, not from the 16-bit
  // number the client sent.
  const ZnCString& comment = job->comment.Value();
  const ZnUniString id = ZnUniString::CreateFrom(comment.Data(), comment.Length(), ZnSmbEncoding::netbiosname,
                                                 ZnSmbEncoding::netbiosnameopt);
  ZnDiskShareHost::UserFacts facts;
  // The facts only supply the name for the log lines, so without a host they keep their defaults
  // and the removal goes on to its own checks.
  if (host_ != nullptr) host_->ShareUser(request.Uid(), facts);
  const ZnUniString client = Session().ClientName();

  // Without a command nothing would be removed while the client heard of
  // success.
  if (values_.removejob.Length() == 0) {
    // The reason LoadValues kept is preferred, so a key that could not be read is told apart from
    // one that is empty.
    Log1026(values_.removejobUnread.Length() != 0 ? values_.removejobUnread : ZnUniString("command/removejob is empty"),
            ShareName());
    Log5050(client, facts.smbName, id, ZnLogUnixError(EOPNOTSUPP));
    return ZnSMBErr::ERRSRV_ERRnosupport;
  }
  std::string list, why;
  // The id passes through Build's checks like any other value: "-5" is refused where "%ji%" opens
  // a word.
  if (!ZnPrintCommand::Build(values_.removejob, ShareSubstitutions(id), list, why)) {
    Log5008(ShareName(), ZnPrintCommand::Text(why), ZnLogUnixError(EINVAL));
    Log5050(client, facts.smbName, id, ZnLogUnixError(EINVAL));
    return ZnSMBErr::ERRSRV_ERRerror;
  }
  const long pid = StartHelper("--remove_job", list, FileSystem(id), geteuid(), getegid());
  if (pid < 0) {
    const int saved = errno;
    Log5008(ShareName(), ZnPrintCommand::Text(ZnPrintCommand::ForLog(list)), ZnLogUnixError(saved));
    Log5050(client, facts.smbName, id, ZnLogUnixError(saved));
    return ZnSMBErr::ERRSRV_ERRerror;
  }
  // Logged once the helper has started. queue_ is not changed, so the job stays in it at least
  // until the next refresh.
  Log5040(client, facts.smbName, id);
  return 0;
}

// Answers from the loaded settings alone, so it needs neither a refresh nor a user context. The
// status is 0 whatever the queue holds.
uint32_t ZnPrintConnectionTree::GetGlobalInfo(ZnPrinterGlobalInfo& info) {
  ZnPrinterGlobalFields& f = info.Edit();
  f.status = 0;
  f.queue_name = NetBIOS(ShareName());
  f.device_name = NetBIOS(values_.lpname);
  f.print_processor_name = ZnPrintText(ZnCString("lpd"));
  f.comment = NetBIOS(values_.comment);
  return 0;
}
