// Users and rights on a disk share: which Unix account the server acts as for
// each SMB user, and with which of the share's rights.

#include <memory>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnWildcard.h"
#include "shares/ZnLockManager.h"
#include "shares/ZnUnixConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnScopedIdentity.h"
#include "system/ZnUnixProcess.h"
#include "system/ZnUserDatabase.h"

namespace {

// The identity a disk share put in force, kept until another user's request
// or a change of the users replaces it. One per process: the process has one
// effective identity at a time.
struct ActiveIdentity {
  std::unique_ptr<ZnScopedIdentity> guard;
};

ActiveIdentity& Active() {
  // Never destroyed: at exit the process object may already be gone.
  static ActiveIdentity* active = new ActiveIdentity;
  return *active;
}

bool SameGroups(const ZnDVector<long>& a, const ZnDVector<long>& b) {
  if (a.Size() != b.Size()) return false;
  for (unsigned int i = 0; i < a.Size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Acts as the account from now on; false, with the process's error, when it
// cannot.
bool Become(ZnUnixProcess& process, ZnUnixUser& account, ZnUnixError& error) {
  const ZnUnixProcess::Identity current = process.CurrentIdentity();
  if (!current.invalid && current.userId == long(account.UserId()) && current.groupId == long(account.GroupId()) &&
      SameGroups(current.groups, account.Groups())) {
    return true;
  }
  ActiveIdentity& active = Active();
  active.guard.reset();
  active.guard = std::make_unique<ZnScopedIdentity>(process, account);
  if (active.guard->IsHeld()) return true;
  error = process.Error();
  active.guard.reset();
  return false;
}

bool Match(const ZnUniString& pattern, const ZnUniString& text) {
  return ZnWildcardMatch(pattern, text, true, 0, '?', '*', ZnUniString(), 0, 0);
}

// Takes a leading '!' off the field; true when there was one.
bool Negated(ZnUniString& field) {
  if (field.Length() == 0 || field.CharAt(0) != '!') return false;
  field = field.SubString(1, 0xFFFFFFFF);
  return true;
}

}  // namespace

ZnUniString ZnUnixConnectionTree::GuestAccount() {
  ZnUserDatabaseIterator users;
  if (users.Find(ZnUniString("nobody"))) return ZnUniString("nobody");
  return ZnUniString("nouser");
}

// Only marks: switching here could pull the identity from under a guard of
// the caller's.
void ZnUnixConnectionTree::MarkIdentityStale() {
  if (the_current_process != nullptr) the_current_process->InvalidateCurrentUser();
}

void ZnUnixConnectionTree::ReleaseIdentity() { Active().guard.reset(); }

bool ZnUnixConnectionTree::BecomeAccount(ZnUnixUser& account, ZnUnixError& error) {
  ZnUnixProcess* process = the_current_process;
  return process != nullptr && Become(*process, account, error);
}

void ZnUnixConnectionTree::PopulateAccount(unsigned short uid, const ZnUniString& account, bool authenticated,
                                           const ZnUniString& smbName) {
  delete users_[uid];
  users_.Set(uid, nullptr);
  ZnUnixConntreeUser* record = MatchPrivileges(values_.privileges, account, authenticated, smbName);
  if (record != nullptr) users_.Set(uid, record);
}

bool ZnUnixConnectionTree::MatchGroupField(ZnUniString field, const ZnUniString& account) {
  const bool negated = Negated(field);
  ZnUserDatabaseIterator users;
  if (!users.Find(account)) return false;
  const uint32_t primary = users.Current().GroupNumber();
  bool matched = false;
  ZnGroupDatabaseIterator groups;
  if (groups.Find(primary) && Match(field, groups.Current().Name())) matched = true;
  if (!matched && Match(field, ZnUniString::CreateFromUnsigned(primary))) matched = true;
  if (!matched) {
    groups.Reset();
    while (!matched && groups++) {
      ZnDList<ZnUniString> members = groups.Current().Members();
      ZnDListIterator<ZnUniString> member(members);
      while (member++) {
        if (!(*member.Current() == account)) continue;
        matched = Match(field, groups.Current().Name());
        break;
      }
    }
  }
  // "!group" keeps out every member of the group, by any of the tests.
  return negated ? !matched : matched;
}

ZnUnixConnectionTree::ZnUnixConntreeUser* ZnUnixConnectionTree::MatchPrivileges(ZnDList<ZnUniString>& privileges,
                                                                                const ZnUniString& account,
                                                                                bool authenticated,
                                                                                const ZnUniString& smbName) {
  ZnDList<ZnUniString> fields(10);
  ZnUniString entry;
  bool found = false;
  ZnDListIterator<ZnUniString> it(privileges);
  while (!found && it++) {
    entry = *it.Current();
    fields.Flush();
    Split(entry, fields, ':');
    if (fields.Length() != 6) return nullptr;

    ZnUniString user = *Member(0, fields);
    const bool userNegated = Negated(user);
    bool outcome = user == ZnUniString("%%ADMIN%%") ? authenticated && ZnSMBConfig::IsAdministrator(smbName)
                                                    : Match(user, account);
    if (userNegated) outcome = !outcome;
    if (!outcome) continue;

    if (authenticated && !MatchGroupField(*Member(1, fields), account)) continue;

    ZnUniString flag = *Member(2, fields);
    const bool flagNegated = Negated(flag);
    outcome = Match(flag, ZnUniString(authenticated ? "1" : "0"));
    if (flagNegated) outcome = !outcome;
    if (!outcome) continue;
    found = true;
  }
  if (!found) return nullptr;

  const ZnUniString unixUser = *Member(3, fields);
  if (unixUser == ZnUniString("-")) return nullptr;
  // A guest never chooses the account it is given.
  ZnUniString name = unixUser;
  if (unixUser == ZnUniString("*")) name = authenticated ? account : GuestAccount();
  auto record = std::make_unique<ZnUnixConntreeUser>(name, *Member(5, fields));
  if (!record->IsValid()) {
    Log3410(name, entry);
    return nullptr;
  }
  const ZnUniString unixGroup = *Member(4, fields);
  if (!(unixGroup == ZnUniString("*"))) {
    ZnGroupDatabaseIterator groups;
    if (groups.Find(unixGroup)) {
      record->SetGroupId(groups.Current().GroupNumber());
    } else {
      Log3415(unixGroup, entry);
    }
  }
  record->PopulateGroups();
  return record.release();
}

void ZnUnixConnectionTree::RemoveUser(unsigned short uid) {
  // A user who logs off waits for no lock any more.
  if (ZnLockManager* manager = LockManager(); manager != nullptr) manager->EndUserWaits(SessionNumber(), Tid(), uid);
  ZnUnixConntreeUser* record = users_[uid];
  if (record == nullptr) return;
  users_.Set(uid, nullptr);
  delete record;
}

uint32_t ZnUnixConnectionTree::SetUserContext(ZnSMBRequest& request) {
  currentUid_ = 0;
  const uint32_t base = ZnConnectionTree::SetUserContext(request);
  if (base != 0) return base;
  const unsigned short uid = request.Uid();
  ZnUnixConntreeUser* record = User(uid);
  if (record == nullptr) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
    return ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  ZnUnixProcess* process = the_current_process;
  ZnUnixError error;
  if (process == nullptr || !Become(*process, *record, error)) {
    Log3400(*record, error);
    request.SetError(ZnSMBErr::ERRDOS_ERRbadfunc);
    return ZnSMBErr::ERRDOS_ERRbadfunc;
  }
  currentUid_ = uid;
  return 0;
}

uint32_t ZnUnixConnectionTree::EnsureRight(ZnSMBRequest& request, ZnSMBRights::rights right) {
  const uint32_t base = ZnConnectionTree::EnsureRight(request, right);
  if (base != 0) return base;
  const ZnUnixConntreeUser* record = User(request.Uid());
  if (record != nullptr && record->Rights().Has(right)) return 0;
  request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}
