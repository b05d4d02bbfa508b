// Netlogon names, logon paths and scripts, machine accounts, and the
// pre-script run at a domain or LAN Manager logon.

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnSysEncoding.h"
#include "server/ZnAuthentication.h"
#include "server/ZnSession.h"
#include "server/ZnSessionErrors.h"
#include "system/ZnFile.h"

namespace {

const char kSharePrefix[] = "smbserver/server/shares/unix/disk/";

ZnByteBuffer FileSystemBytes(const ZnUniString& text) {
  return text.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
}

// The result points into bytes, so the buffer has to live as long as the pointer is used. An empty
// buffer gives "" without its data pointer being looked at.
const char* CString(const ZnByteBuffer& bytes) {
  return bytes.Length() != 0 ? reinterpret_cast<const char*>(bytes.Data()) : "";
}

// The resolved form of a path, empty when it does not resolve.
std::string Resolved(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  free(real);
  return out;
}

// Compares whole path components: root "/srv/a" holds "/srv/a/x", but neither "/srv/ab", where the
// character after the root is not a slash, nor "/srv/a" itself. "/" needs its own case because the
// slash test would look one character too far. An empty root, which is what an unresolved
// directory gives, holds nothing.
bool Within(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The active disk share whose directory holds path, empty when none does.
ZnUniString ShareHolding(const std::string& path) {
  ZnDList<ZnUniString> names(10);
  // sizeof counts the terminating NUL, so taking off 2 also drops the final slash: 35 becomes 33
  // characters, the name of the node above the shares.
  ZnSMBConfig::GetNodes(ZnUniString(kSharePrefix).SubString(0, sizeof kSharePrefix - 2), names);
  ZnDListIterator<ZnUniString> it(names);
  while (it++) {
    const ZnUniString prefix = ZnUniString(kSharePrefix) + *it.Current();
    int active = 0;
    if (!ZnSMBConfig::GetValue(prefix + ZnUniString("/active"), active, 0, 1) || active == 0) continue;
    ZnUniString directory;
    if (!ZnSMBConfig::GetValue(prefix + ZnUniString("/path"), directory) || directory.Length() == 0) continue;
    ZnFile::PathnameExpand(directory);
    // The share's directory is resolved like the path it is compared with; otherwise a symbolic
    // link in the configured directory would hide that the share holds the file.
    if (Within(path, Resolved(CString(FileSystemBytes(directory))))) return *it.Current();
  }
  return ZnUniString();
}

ZnError Refusal(const ZnUniString& why) {
  ZnError error;
  error.Set(why);
  return error;
}

}  // namespace

// Takes both names from the first configured entry whose fourth field has bit 0 set, and keeps
// them in the session, so later calls return at once. False means that the list could not be read
// or that no entry qualified.
bool ZnSession::GetNetlogonNames() {
  if (netlogonServerName.Length() != 0 && netlogonDomain.Length() != 0) return true;
  ZnDList<ZnUniString> entries(10);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/names"), entries, 0, 999)) {
    Log0120(ZnSMBConfig::lasterror);
    return false;
  }
  ZnDListIterator<ZnUniString> it(entries);
  while (it++) {
    ZnDList<ZnUniString> fields(10);
    Split(*it.Current(), fields, ':');
    // The count is tested first, so that field 3 exists when it is read. A value of 5 there
    // qualifies (5 & 1 is 1), a value of 4 does not.
    if (fields.Length() < 4 || (Member(3, fields)->AsUint32() & 1) == 0) continue;
    netlogonDomain = Member(1, fields)->Uppered();
    netlogonServerName = Member(0, fields)->Uppered();
    return true;
  }
  return false;
}

// The default path is built from netlogonServerName, so GetNetlogonNames has to have succeeded
// before; otherwise the server part is empty. An empty configured path counts as none.
void ZnSession::NetlogonPath(const ZnUniString& user, ZnUniString& path) {
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/netlogon/netlogonpath"), path) || path.Length() == 0)
    path = ZnUniString("\\\\") + netlogonServerName + ZnUniString("\\netlogon\\") + user;
  path.Substitute(ZnUniString("%%USERNAME%%"), user);
}

void ZnSession::NetlogonScript(const ZnUniString& user, ZnUniString& script) {
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/netlogon/netlogonscript"), script)) {
    script = ZnUniString();
    return;
  }
  script.Substitute(ZnUniString("%%USERNAME%%"), user);
}

// Denies unless the configuration says otherwise: an unreadable list, a failed match, an empty
// result or a first result of 0 or less all give false.
bool ZnSession::AllowMachineNetlogon(const ZnUniString& machine) {
  ZnDList<ZnUniString> entries(10);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/netlogon/machineaccess"), entries, 1, 999)) return false;
  ZnDList<ZnUniString> subjects(10);
  subjects.Insert(machine);
  ZnDList<int> result(10);
  if (!ZnSMBConfig::Match(entries, subjects, result, ':', false) || result.Length() == 0) return false;
  return *Member(0, result) > 0;
}

// The pre-script runs as root: it must be an absolute path to a regular
// file that only root can change, and no share may expose it to clients.
bool ZnSession::PrescriptAllowed(const ZnUniString& path, ZnByteBuffer& resolved) {
  if (path.Length() == 0 || path.CharAt(0) != '/') {
    Log3552(path, Refusal(ZnUniString("not an absolute path")));
    return false;
  }
  const ZnByteBuffer bytes = FileSystemBytes(path);
  struct stat status {};
  if (stat(CString(bytes), &status) != 0) {
    Log3552(path, ZnUnixError(ZnUniString("stat"), path));
    return false;
  }
  // From here on the resolved name counts: status is filled again from it, so the checks below
  // describe the file that will be run and not the name it was configured under.
  const std::string real = Resolved(CString(bytes));
  if (real.empty() || stat(real.c_str(), &status) != 0) {
    Log3552(path, ZnUnixError(ZnUniString("realpath"), path));
    return false;
  }
  // Mode 0755 passes; 0775 is refused for its group write bit.
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Log3552(path, Refusal(ZnUniString("not a regular file owned by root and writable by root alone")));
    return false;
  }
  const ZnUniString share = ShareHolding(real);
  if (share.Length() != 0) {
    Log3552(path, Refusal(ZnUniString("lies inside the share ") + share));
    return false;
  }
  // The extra byte takes in the terminating NUL, which CString relies on when this buffer becomes
  // argv[0].
  resolved = ZnByteBuffer(real.c_str(), static_cast<uint32_t>(real.size() + 1));
  return true;
}

// Starts the configured program and returns Pending, with prescriptStarted set, once RunProcess
// has accepted it. No configured path, a refused path and a failed start all return 0 and leave
// prescriptStarted as it was.
unsigned int ZnSession::process_prescript(const ZnSMBRequest&, const ZnUniString& user, const ZnUniString& secondName,
                                          bool flag) {
  ZnUniString path;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/netlogon/prescript"), path)) return 0;
  ZnByteBuffer program;
  if (!PrescriptAllowed(path, program)) return 0;

  int seconds = 30;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/server/netlogon/scripttimeout"), seconds, 0, 999);

  ZnUniString script;
  NetlogonScript(user, script);
  // The program gets its arguments by position, so a missing script is passed as "0" instead of an
  // empty string.
  if (script.Length() == 0) script = ZnUniString("0");
  ZnUniString logonPath;
  NetlogonPath(user, logonPath);
  ZnUniString directory;
  // The share's directory is looked up only when the logon path contains a double backslash, as a
  // network path does; for other paths the program gets an empty argument here.
  if (logonPath.SearchFrom(0, ZnUniString("\\\\")) != 0xFFFFFFFF &&
      !ZnSMBConfig::GetValue(ZnUniString("smbserver/server/shares/unix/disk/netlogon/path"), directory))
    directory = ZnUniString();

  // These buffers own the bytes that argv points into, so they must stay alive until RunProcess
  // has returned. Their order is the program's argument order: user, second name, script,
  // directory, flag.
  const ZnByteBuffer arguments[] = {
      FileSystemBytes(user.Lowered()),
      FileSystemBytes(secondName.Lowered()),
      FileSystemBytes(script),
      FileSystemBytes(directory),
      FileSystemBytes(ZnUniString(flag ? "true" : "false")),
  };
  const char* argv[] = {CString(program),
                        CString(arguments[0]),
                        CString(arguments[1]),
                        CString(arguments[2]),
                        CString(arguments[3]),
                        CString(arguments[4]),
                        nullptr};

  ZnUnixProcess::ForkParams params;
  // Both real ids are set to 0, so the program does not run under a real user or group other than
  // root.
  params.setRealUser = true;
  params.setRealGroup = true;
  params.realUserId = 0;
  params.realGroupId = 0;
  params.argv = argv;
  if (!RunProcess(params, ZnTimeVal(static_cast<uint32_t>(seconds), 0), true)) return 0;
  prescriptStarted = 1;
  return ZnSMBErr::Pending;
}

ZnUniString ZnSession::UserNetlogonPath(const ZnUniString& user) {
  ZnUniString path;
  NetlogonPath(user, path);
  return path;
}

ZnUniString ZnSession::UserNetlogonScript(const ZnUniString& user) {
  ZnUniString script;
  NetlogonScript(user, script);
  return script;
}

int ZnSession::ProbeUser(const ZnUniString& user, ZnUniString& unixName) {
  // Any fixed digits do: no password matches them, so the answer only
  // sorts the name into known, unknown and locked.
  static const char kProbe[] = "31415926";
  // The length of 8 leaves out the terminating NUL. The same bytes serve for both password
  // arguments.
  const ZnByteBuffer probe(kProbe, 8);
  ZnUniString authName;
  return ZnAuthentication::AuthenticateKnownUser(user, unixName, authName, probe, probe, false, false);
}
