// RAP: LAN Manager logon and logoff of a domain's workstations, and the
// account information that other servers read when they pass logons on.

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnIPCHost.h"
#include "ipc/ZnRAP.h"
#include "ipc/ZnRAPRecords.h"
#include "shares/ZnDiskShareHost.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "system/ZnUnixProcess.h"
#include "system/ZnUnixUser.h"
#include "system/ZnUserDatabase.h"

namespace {

// Codes compared with what ProbeUser returns. The logon refuses 1 and 2 and lets other values
// pass; the record's privilege rises above guest only for 0.
constexpr int kProbeUnknown = 1;
constexpr int kProbeLocked = 2;
constexpr int kProbeRefused = 0;  // a known user: the probe is no password
constexpr uint16_t kPrivilegeGuest = 0;
constexpr uint16_t kPrivilegeUser = 1;
constexpr uint16_t kPrivilegeAdmin = 2;

// For the logon and logoff texts, which arrive as ISO-8859-1 whatever code set the session uses;
// other names go through FromSession.
ZnUniString Latin1(const ZnCString& bytes) { return ZnUniString::CreateFrom(bytes.Data(), bytes.Length(), kLatin1, 0); }

// The root identity for the user probe. Restore (or the destructor, on any
// other path) switches to the caller's Unix user; when that fails the
// process becomes nobody, and ends when even that fails: it never goes on
// as root on a client's behalf.
class ProbeIdentity {
 public:
  ProbeIdentity(ZnUnixProcess* process, ZnUnixUser* caller) : process_(process), caller_(caller) {
    // Without a process object there is no identity to switch, and the probe runs as the process
    // stands.
    if (process_ != nullptr) process_->BecomeUser(RootUser());
  }
  // Does nothing after an explicit Restore, since the switch back is attempted once per object.
  ~ProbeIdentity() { Restore(); }
  ProbeIdentity(const ProbeIdentity&) = delete;
  ProbeIdentity& operator=(const ProbeIdentity&) = delete;

  // False when the caller's identity could not be taken up again.
  bool Restore() {
    if (restored_) return ok_;
    // Set before the attempt, so a failed switch is not tried again by the destructor once the
    // process has become nobody.
    restored_ = true;
    // Nothing was switched here, so the answer only says whether a caller is known.
    if (process_ == nullptr) return ok_ = caller_ != nullptr;
    // FixGroups is the second try, reached only when BecomeUser does not return 1. A null caller
    // fails at once and goes on to nobody below.
    ok_ = caller_ != nullptr && (process_->BecomeUser(*caller_) == 1 || process_->FixGroups(*caller_) == 1);
    if (!ok_ && process_->BecomeNobody() != 1) ZnUnixProcess::Exit(1);
    return ok_;
  }

 private:
  // Both pointers are borrowed and may be null.
  ZnUnixProcess* process_;
  ZnUnixUser* caller_;
  bool restored_ = false;
  bool ok_ = false;
};

// The logon server of a netlogon path "\\SERVER\share...": "\\SERVER".
ZnUniString LogonServer(const ZnUniString& path) {
  // The search starts behind the two leading backslashes: "\\SRV\netlogon" finds index 5 and gives
  // "\\SRV". A path with no further backslash gives an empty text.
  const uint32_t slash = path.Length() > 2 ? path.SearchFrom(2, uint16_t('\\')) : 0xFFFFFFFF;
  return slash == 0xFFFFFFFF || slash >= path.Length() ? ZnUniString() : path.SubString(0, slash);
}

// 1 unknown, 2 locked, else known; switchedBack says whether the caller's
// identity was taken up again.
int Probe(ZnIPCHost* host, ZnUnixUser* caller, const ZnUniString& user, ZnUniString& unixName, bool& switchedBack) {
  // Root lasts from here to Restore, so only the probe belongs between them.
  ProbeIdentity root(the_current_process, caller);
  const int result = host != nullptr ? host->ProbeUser(user, unixName) : kProbeUnknown;
  // Called explicitly because the destructor could not report to the caller whether the switch
  // worked.
  switchedBack = root.Restore();
  return result;
}

}  // namespace

// Checks the service, the machine, the user and the account in that order, then leaves the reply
// record to ipcLANMAN_WWkstaUserLogon. A refusal still returns 0, so that the RAP reply carries
// the status.
unsigned int ZnIPCConnectionTree::ipcLANMANLogon(ZnRAPCall& call) {
  if (host_ == nullptr || host_->NetlogonDomainName().Length() == 0 || host_->NetlogonServer().Length() == 0) {
    return 0;
  }
  // Machines are looked up under their name with a dollar sign: PC1 becomes PC1$.
  const ZnUniString machine = Latin1(call.in.workstation) + ZnUniString("$");
  if (!host_->MachineMayLogon(machine)) {
    call.reply.status(ZnRAPStatus::kWorkstationRefused);
    Log3703(machine);
    return 0;
  }
  // With another parameter descriptor the name stays empty, and the test below then denies access.
  const ZnUniString user =
      call.ParamDescIs(ZnRAPDesc::kWkstaUserLogon) ? Latin1(call.in.user).Lowered() : ZnUniString();
  // Only the user this UID logged on as, and not as a guest.
  ZnDiskShareHost::UserFacts facts;
  // ShareUser fills the facts, so it must come before the terms that read them. The length test
  // keeps an empty name from matching an empty session name.
  const bool own = users_host_ != nullptr && users_host_->ShareUser(call.request.Uid(), facts) && facts.authenticated &&
                   user.Length() != 0 && facts.smbName.Lowered() == user;
  if (!own) {
    call.reply.status(ZnRAPStatus::kAccessDenied);
    Log3704(user);
    return 0;
  }
  ZnUniString unixName;
  bool switchedBack = false;
  const int probe = Probe(host_, User(call.request.Uid()), user, unixName, switchedBack);
  // A failed switch back is refused too, because the process then runs as nobody and not as the
  // caller.
  if (!switchedBack || probe == kProbeUnknown || probe == kProbeLocked) {
    call.reply.status(ZnRAPStatus::kAccessDenied);
    Log3704(user);
    return 0;
  }
  // Pending leaves before the logon is logged or a record is built. Another result of the
  // prescript does not stop the logon.
  if (!host_->PrescriptDone() && host_->RunPrescript(call.request, user, unixName) == ZnSMBErr::Pending)
    return ZnSMBErr::Pending;
  Log3701(user, machine);
  return ipcLANMAN_WWkstaUserLogon(call);
}

unsigned int ZnIPCConnectionTree::ipcLANMAN_WWkstaUserLogon(ZnRAPCall& call) {
  // Zero first, so that the early returns announce no record.
  call.reply.logon_total(0);
  if (!call.ParamDescIs(ZnRAPDesc::kWkstaUserLogon) || host_ == nullptr) return 0;
  const ZnUniString user = Latin1(call.in.user).Lowered();
  ZnUniString unixName;
  bool switchedBack = false;
  // Probes again although the logon has just done so: this method needs the result itself to
  // choose the privilege.
  const int probe = Probe(host_, User(call.request.Uid()), user, unixName, switchedBack);
  uint16_t privilege = kPrivilegeGuest;
  if (probe == kProbeRefused) privilege = ZnSMBConfig::IsAdministrator(user) ? kPrivilegeAdmin : kPrivilegeUser;

  ZnLANMANIPCWWkstaUserLogon record(call.in.dataDesc, call.in.level);
  record.code(0);
  // The inline name goes out in the session's code set, while the strings behind the pointers are
  // written as Latin-1.
  record.user_name(call.ToSession(user));
  record.privilege(privilege);
  record.operator_flags(0);
  record.num_logons(0);
  record.bad_pw_count(0);
  record.last_logon(0xFFFFFFFF);
  record.last_logoff(0);
  record.logoff_time(0xFFFFFFFF);
  record.kickoff_time(0xFFFFFFFF);
  record.password_age(0);
  record.password_can_change(0);
  record.password_must_change(0xFFFFFFFF);
  record.reserved(0);
  using L = ZnLANMANIPCWWkstaUserLogon;
  // The base is 0 because this is the only record in the data block. PointerAt packs the record,
  // so the fields are set before it.
  call.Point(0, record.PointerAt(L::logon_server), LogonServer(host_->UserNetlogonPath(user)));
  call.Point(0, record.PointerAt(L::logon_domain), host_->NetlogonDomainName());
  call.Point(0, record.PointerAt(L::script_path), host_->UserNetlogonScript(user));
  // An unknown level or descriptor packs to nothing, which Append counts as success; only a failed
  // append ends here.
  if (!call.Append(record)) return ZnSMBErr::ERRDOS_ERRnomem;
  // The strings go behind the record, so this must follow Append.
  call.FillStrings(kLatin1);
  if (record.HowBig() != 0) {
    call.reply.status(ZnRAPStatus::kSuccess);
    // Counts the fixed record alone, 78 bytes at level 1, without the strings.
    call.reply.logon_total(static_cast<uint16_t>(record.HowBig()));
  }
  return 0;
}

unsigned int ZnIPCConnectionTree::ipcLANMANLogoff(ZnRAPCall& call) {
  Log3705(Latin1(call.in.user), Latin1(call.in.workstation));
  return ipcLANMAN_NetwkstaUserLogoff(call);
}

unsigned int ZnIPCConnectionTree::ipcLANMAN_NetwkstaUserLogoff(ZnRAPCall& call) {
  call.reply.logoff_total(0);
  if (!call.ParamDescIs(ZnRAPDesc::kWkstaUserLogoff)) return 0;
  ZnLANMANIPCNetwkstaUserLogoff record(call.in.dataDesc, call.in.level);
  record.code(0);
  record.duration(1);
  record.num_logons(0xFFFF);
  // Tested before Append, so an unknown level or descriptor leaves the total at 0 and sets no
  // success status.
  if (record.HowBig() == 0) return 0;
  if (!call.Append(record)) return ZnSMBErr::ERRDOS_ERRnomem;
  call.reply.status(ZnRAPStatus::kSuccess);
  call.reply.logoff_total(static_cast<uint16_t>(record.HowBig()));
  return 0;
}

unsigned int ZnIPCConnectionTree::ipcLANMAN_NetUserGetInfo(ZnRAPCall& call) {
  call.reply.user_info_total(0);
  if (!call.ParamDescIs(ZnRAPDesc::kNamedInfo)) return 0;
  ZnDiskShareHost::UserFacts facts;
  if (users_host_ == nullptr || !users_host_->ShareUser(call.request.Uid(), facts) || !facts.authenticated) {
    call.reply.status(ZnRAPStatus::kAccessDenied);
    return 0;
  }
  // Lowered for the lookup only; the record returns the name as the client sent it.
  const ZnUniString name = call.FromSession(call.in.name).Lowered();
  ZnUserDatabaseIterator accounts;
  // Find leaves the iterator on the account, and the full name is read from there further down.
  if (!accounts.Find(name)) {
    call.reply.status(ZnRAPStatus::kUserNotFound);
    return 0;
  }
  ZnLANMANIPCNetUserGetInfo record(call.in.dataDesc, call.in.level);
  record.name(call.in.name);
  record.privilege(kPrivilegeUser);
  record.operator_flags(0);
  record.password_age(0);
  record.last_logon(0xFFFFFFFF);
  record.last_logoff(0);
  record.bad_pw_count(0);
  record.num_logons(0);
  record.country_code(0);
  record.max_storage(0xFFFFFFFF);
  // The hours of a week, 7 times 24.
  record.units_per_week(168);
  record.code_page(0);
  using U = ZnLANMANIPCNetUserGetInfo;
  call.Point(0, record.PointerAt(U::comment), ZnUniString("Comment"));
  call.Point(0, record.PointerAt(U::user_comment), ZnUniString("User Comment"));
  call.Point(0, record.PointerAt(U::full_name), accounts.Current().Comment());
  call.Point(0, record.PointerAt(U::home_dir), host_ != nullptr ? host_->UserNetlogonPath(name) : ZnUniString());
  call.Point(0, record.PointerAt(U::parameters), ZnUniString());
  call.Point(0, record.PointerAt(U::logon_server), ZnUniString());
  call.Point(0, record.PointerAt(U::workstations), ZnUniString());
  if (!call.Append(record)) return ZnSMBErr::ERRDOS_ERRnomem;
  call.FillStrings(kLatin1);
  if (record.HowBig() != 0) {
    call.reply.status(ZnRAPStatus::kSuccess);
    call.reply.user_info_total(static_cast<uint16_t>(record.HowBig()));
  }
  return 0;
}
