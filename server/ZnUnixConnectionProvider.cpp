/*
 * Connects the disk shares that the profile defines, and lists them. Connect may first hold the
 * request back for an on-connect script: RunScript starts the child, Connect leaves a mark in the
 * session and returns Pending, and the rerun finds the mark and lets JudgeScript weigh the child's
 * outcome. After that it builds a tree, looks up the user's record in it and probes the directory
 * under that record's identity. The session receives the tree only after these checks, so an
 * earlier return destroys it.
 */
#include "server/ZnUnixConnectionProvider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnCString.h"
#include "foundation/ZnError.h"
#include "foundation/ZnSysEncoding.h"
#include "server/ZnShareSession.h"
#include "shares/ZnUnixConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "system/ZnFile.h"
#include "system/ZnScopedIdentity.h"
#include "system/ZnUnixProcess.h"

namespace {

const ZnUniString kPrefix("smbserver/server/shares/unix/disk");

ZnByteBuffer FileSystemBytes(const ZnUniString& text) {
  return text.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
}

ZnCString FileSystemPath(const ZnUniString& text) {
  const ZnByteBuffer bytes = FileSystemBytes(text);
  return ZnCString(bytes.Data(), bytes.Length());
}

// C calls stop at the first NUL, so a path with one inside would name another, shorter file than
// its text shows.
bool HasNul(const ZnByteBuffer& bytes) {
  for (uint32_t i = 0; i < bytes.Length(); ++i) {
    if (bytes.Data()[i] == 0) return true;
  }
  return false;
}

// A script the server runs on a client's behalf must be one only root can
// have put there: an absolute path to a regular file owned by root that
// neither group nor others may write.
bool TrustedScript(const ZnCString& path, int& failure) {
  struct stat status {};
  if (stat(path.Data(), &status) != 0) {
    failure = errno;
    return false;
  }
  // Mode 0755 passes, while 0775 fails on the group's write bit. EPERM stands for whichever of
  // these rules was not met.
  if (path.Length() == 0 || path.Data()[0] != '/' || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    failure = EPERM;
    return false;
  }
  return true;
}

ZnUnixError CallError(const char* call, const ZnUniString& args, int number) {
  // ZnUnixError is given only the call and its arguments, so the number has to reach it through
  // errno.
  errno = number;
  return ZnUnixError(ZnUniString(call), args);
}

// Without a valid type no share defaults apply, so a share the profile names
// is never active and would be refused without a word: say which key is wrong.
void ReportBadType(const ZnUniString& share, const ZnUniString& key) {
  const ZnUniString typeKey = key + ZnUniString("/type");
  ZnDList<ZnUniString> values(1);
  // An empty list tells a missing key from a bad value, which the integer read below reports with
  // the configuration's own error. A type that reads as 0 or 1 logs nothing, since the share is
  // then inactive for another reason.
  if (ZnSMBConfig::GetValue(typeKey, values, 0, 1) && values.Length() == 0) {
    Log1026(ZnUniString("No such configuration key: ") + typeKey, share);
    return;
  }
  int type = 0;
  if (!ZnSMBConfig::GetValue(typeKey, type, 0, 1)) Log1026(ZnSMBConfig::lasterror, share);
}

}  // namespace

// Matches the time-out flag, exit status and signal, in that order, against the configured
// patterns. A child that exits normally with 3 gives "0", "3", "0".
bool ZnUnixConnectionProvider::JudgeScript(ZnDList<ZnUniString>& patterns, bool timedOut, int exitStatus, int signal) {
  ZnDList<ZnUniString> subjects(3);
  subjects.Insert(ZnUniString(timedOut ? "1" : "0"));
  // Negating as unsigned avoids overflow at INT_MIN; a status of -1 becomes "-" followed by 1.
  subjects.Insert(exitStatus < 0 ? ZnUniString("-") + ZnUniString::CreateFromUnsigned(0u - unsigned(exitStatus))
                                 : ZnUniString::CreateFromUnsigned(unsigned(exitStatus)));
  subjects.Insert(ZnUniString::CreateFromUnsigned(unsigned(signal)));
  ZnDList<int> numbers(4);
  if (!ZnSMBConfig::Match(patterns, subjects, numbers, ':', true)) return false;
  // Only a single result of 0 admits the client; no match, several numbers or another number
  // refuse it.
  if (numbers.Length() != 1) return false;
  ZnDListIterator<int> number(numbers);
  return number++ && *number.Current() == 0;
}

unsigned int ZnUnixConnectionProvider::Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer,
                                               ZnUniString& service, ZnConnectionTree*& tree) {
  tree = nullptr;
  // The mark speaks for one rerun only; whatever happens now, it is spent.
  const ZnShareSession::ConnectMark mark = session.OnConnectMark();
  // The copy comes first because OnConnectMark returns a reference to the very mark cleared here.
  session.OnConnectMark() = ZnShareSession::ConnectMark();

  // ERRinvnetname lets ZnTreeConnect::Connect go on to the next provider; another error would end
  // its search.
  if (!ZnServiceAsked(service, "A:")) return ZnShareErr::ERRSRV_ERRinvnetname;

  ZnUniString name;
  const bool configured = ZnConfiguredShareName(kPrefix, ZnShareNameOf(share), name);
  const ZnUniString key = kPrefix + ZnUniString("/") + name;

  if (!ZnShareActive(key)) {
    if (configured) ReportBadType(share, key);
    return ZnShareErr::ERRSRV_ERRinvnetname;
  }
  ZnUniString path;
  if (!ZnSMBConfig::GetValue(key + ZnUniString("/path"), path)) {
    Log3600(ZnSMBConfig::lasterror);
    return ZnShareErr::ERRSRV_ERRbadpermits;
  }

  ZnDiskShareHost::UserFacts user;
  const bool hasUser = session.ConnectingUser(user);

  // Name and request must both fit: a mark left by another request or for another share is
  // ignored, and the script starts anew. On a match this branch skips the start, without which
  // each rerun would launch the script again.
  if (mark.set && mark.share == name && mark.request == session.ConnectingRequest()) {
    ZnDList<ZnUniString> patterns(10);
    // Once a script has run its verdict is required, so a share without readable result patterns
    // is refused.
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/event/onconnect/result"), patterns, 1, INT_MAX)) {
      return ZnShareErr::ERRSRV_ERRinvnetname;
    }
    const ZnUnixProcess::child_info child = session.LastChild();
    if (!JudgeScript(patterns, session.ChildTimedOut(), child.exitStatus, child.signal)) {
      return ZnShareErr::ERRSRV_ERRinvnetname;
    }
  } else {
    ZnUniString script;
    // With no user, for a restored tree or without a configured script, the connect goes straight
    // on.
    if (hasUser && session.RestoringTid() < 0 &&
        ZnSMBConfig::GetValue(key + ZnUniString("/event/onconnect/script"), script)) {
      const unsigned int result = RunScript(session, share, name, key, script, user.account);
      if (result != ZnSMBErr::Pending) return result;
      // Marked only after the child has started, so a failed start leaves no mark behind.
      ZnShareSession::ConnectMark& next = session.OnConnectMark();
      next.set = true;
      next.share = name;
      next.request = session.ConnectingRequest();
      return ZnSMBErr::Pending;
    }
  }

  unsigned short tid = 0;
  if (!ZnFreeTid(session, tid)) return ZnSMBErr::ERRSRV_ERRerror;

  ZnUniString expanded = path;
  ZnFile::PathnameExpand(expanded);
  const ZnCString root = FileSystemPath(expanded);
  std::unique_ptr<ZnUnixConnectionTree> made(new ZnUnixConnectionTree(session.TreeServices(), tid, share, name, root));
  // The records must be filled before User() can find the one for the request's UID. A request
  // without a user skips that lookup and is refused below.
  made->PopulateUsers(nullptr);

  ZnUnixConnectionTree::ZnUnixConntreeUser* record = hasUser ? made->User(session.ConnectingUid()) : nullptr;
  // A user whom no entry of the access list admits is refused here: a tree
  // on which every request fails keeps a guest-first client retrying for
  // ever, where this refusal makes it ask for a name and password.
  if (record == nullptr) {
    // A share that is not listed stays unnamed to those it does not admit.
    int browsable = 0;
    // With browsable 0 the answer is the one an unknown share gets; with 1 it is ERRaccess, which
    // ends the provider search.
    ZnSMBConfig::GetValue(key + ZnUniString("/browsable"), browsable, 0, 1);
    return browsable == 0 ? ZnShareErr::ERRSRV_ERRinvnetname : ZnShareErr::ERRSRV_ERRaccess;
  }
  if (the_current_process == nullptr) return ZnSMBErr::ERRSRV_ERRbadpw;
  // The probe below has to see the directory with the rights of this share's record, not just
  // those the caller took on.
  ZnScopedIdentity identity(*the_current_process, *record);
  if (!identity.IsHeld()) {
    Log8210(the_current_process->Error());
    return ZnSMBErr::ERRSRV_ERRbadpw;
  }
  // The trailing "/." makes stat demand a directory that the user may search: for "/srv/data/." a
  // regular file gives ENOTDIR, and a directory without search permission EACCES.
  const ZnUniString probe = expanded + ZnUniString("/.");
  const ZnCString probePath = FileSystemPath(probe);
  struct stat status {};
  if (stat(probePath.Data(), &status) != 0) {
    Log3550(share, CallError("stat", probe, errno));
    return ZnShareErr::ERRSRV_ERRinvnetname;
  }

  // From here the session owns the tree; the plain pointer left in tree lets the caller read its
  // TID.
  tree = made.release();
  session.FileTree(tree);
  service = ZnUniString("A:");
  return 0;
}

// Returns Pending once the child has started and ERRinvnetname for each failure, with the cause in
// the log. It relies on the caller having already switched to the connecting user, whose effective
// ids it reads.
unsigned int ZnUnixConnectionProvider::RunScript(ZnShareSession& session, const ZnUniString& share,
                                                 const ZnUniString& name, const ZnUniString& key,
                                                 const ZnUniString& script, const ZnUniString& user) {
  ZnUniString expanded = script;
  ZnFile::PathnameExpand(expanded);
  const ZnByteBuffer program = FileSystemBytes(expanded);
  int failure = 0;
  // The NUL test comes first and leaves failure at 0, which the log call turns into EINVAL.
  if (HasNul(program) || !TrustedScript(ZnCString(program.Data(), program.Length()), failure)) {
    Log3551(share, CallError("stat", expanded, failure == 0 ? EINVAL : failure));
    return ZnShareErr::ERRSRV_ERRinvnetname;
  }

  // The script runs wholly as the identity taken for the connecting user,
  // never as root.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // Effective uid 0 means that no ordinary user's identity is in force, so nothing is started.
  if (uid == 0) {
    Log3551(share, CallError("exec", ZnUniString("Failed to run ") + expanded, EPERM));
    return ZnShareErr::ERRSRV_ERRinvnetname;
  }

  const ZnByteBuffer userBytes = user.AsEncoding(ZnSysEncoding::userdb, ZnSysEncoding::userdbopt);
  const ZnByteBuffer nameBytes = FileSystemBytes(name);
  // After the program come the user, the share name and the program's path once more. The entries
  // point into the buffers above, which must outlive the RunProcess call.
  const char* argv[] = {reinterpret_cast<const char*>(program.Data()), reinterpret_cast<const char*>(userBytes.Data()),
                        reinterpret_cast<const char*>(nameBytes.Data()), reinterpret_cast<const char*>(program.Data()),
                        nullptr};

  ZnUnixProcess::ForkParams params;
  params.setRealUser = true;
  params.setRealGroup = true;
  params.setEffectiveUser = true;
  params.setEffectiveGroup = true;
  // The real ids are set along with the effective ones, since a real uid of root would let the
  // script switch back to it.
  params.realUserId = params.effectiveUserId = long(uid);
  params.realGroupId = params.effectiveGroupId = long(gid);
  params.argv = argv;

  int seconds = 5;
  ZnSMBConfig::GetValue(key + ZnUniString("/event/onconnect/scripttimeout"), seconds, INT_MIN, INT_MAX);
  // Clamped before the unsigned cast, which would turn -1 into 4294967295 seconds.
  if (seconds < 0) seconds = 0;
  const ZnTimeVal timeout(static_cast<uint32_t>(seconds), 0);

  // The final true asks for the request to be run again when the child ends; the Pending returned
  // below depends on that rerun.
  if (session.RunProcess(params, timeout, true) != 1) {
    Log3551(share, CallError("exec", ZnUniString("Failed to run ") + expanded, errno));
    return ZnShareErr::ERRSRV_ERRinvnetname;
  }
  return ZnSMBErr::Pending;
}

// Fails only when the share nodes cannot be read. A share with an unreadable key is left out and
// the rest are still listed.
unsigned int ZnUnixConnectionProvider::GetShareList(ZnSMBRequest&, ZnShareSession&, ZnDList<ZnShareInfo>& list) {
  // Converted once: every listing looks up each share's keys.
  static const ZnUniString kSlash("/");
  static const ZnUniString kType("/type");
  static const ZnUniString kPath("/path");
  static const ZnUniString kWritable("/writable");
  ZnDList<ZnUniString> names(10);
  if (!ZnSMBConfig::GetNodes(kPrefix, names)) return ZnSMBErr::ERRSRV_ERRerror;
  ZnDListIterator<ZnUniString> name(names);
  while (name++) {
    const ZnUniString key = kPrefix + kSlash + *name.Current();
    int type = 0;
    int writable = 0;
    // Declared inside the loop so that no value of a skipped share carries over to the next.
    ZnShareInfo info;
    // The range admits 0 and 1, but only type 0 is listed here.
    if (!ZnSMBConfig::GetValue(key + kType, type, 0, 1) || type != 0) continue;
    if (!ZnShareListable(key, info)) continue;
    if (!ZnSMBConfig::GetValue(key + kPath, info.path)) continue;
    if (!ZnSMBConfig::GetValue(key + kWritable, writable, 0, 1)) continue;
    info.name = *name.Current();
    info.type = ZnShareInfo::Disk;
    info.readable = 1;
    info.writable = writable != 0 ? 1 : 0;
    list.Insert(info);
  }
  return 0;
}

void ZnUnixConnectionProvider::ListShareNames() {
  ZnDList<ZnUniString> names(10);
  ZnSMBConfig::GetNodes(kPrefix, names);
}
