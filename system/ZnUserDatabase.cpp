/*
 * Looks up and walks the system's user and group databases through the C library and copies each
 * record into the iterator, with its text converted from the host encoding. User lookups try the
 * shared cache first and store what the system answers, unknown accounts included; walks and group
 * lookups go to the system each time. The walk position belongs to the C library, one per database
 * for the whole process, so two walks of the same database cannot be interleaved.
 */
#include "system/ZnUserDatabase.h"

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>

#include "foundation/ZnSysEncoding.h"

ZnUserCache ZnUserDatabaseIterator::usercache;

namespace {

ZnUniString FromHost(const char* text) {
  if (text == nullptr) return ZnUniString();
  return ZnUniString::CreateFrom(text, static_cast<unsigned int>(std::strlen(text)), ZnSysEncoding::userdb, 0);
}

// The host form of a name. A name that does not survive the conversion
// unchanged (dropped characters, a zero byte) would look up another account,
// so it names no account at all.
bool ToHost(const ZnUniString& name, ZnByteBuffer& out) {
  out = name.AsEncoding(ZnSysEncoding::userdb, 0);
  // The C lookup functions stop at the first zero byte, so "root" followed by a zero and more text
  // would be looked up as root.
  if (std::memchr(out.Data(), 0, out.Length()) != nullptr) return false;
  return ZnUniString::CreateFrom(out, ZnSysEncoding::userdb, 0) == name;
}

const char* HostText(const ZnByteBuffer& b) { return reinterpret_cast<const char*>(b.Data()); }

}  // namespace

// Gives "x" for an empty or unconvertible name, for an account without a readable shadow record
// and for an empty password field, so a caller never receives an empty string for a blank
// password.
ZnUniString ZnUserGroupDatabase::GetEncryptedPassword(const ZnUniString& name, const ZnUniString&) {
  ZnByteBuffer host;
  if (name.Length() == 0 || !ToHost(name, host)) return ZnUniString("x");
  struct spwd* sp = getspnam(HostText(host));
  if (sp == nullptr || sp->sp_pwdp == nullptr || sp->sp_pwdp[0] == 0) return ZnUniString("x");
  return FromHost(sp->sp_pwdp);
}

void ZnUserGroupDatabase::LoadSources() {
  // A group list asks every group source in turn, where a user lookup
  // stops at the first that knows the user; the answer is not needed.
  const struct passwd* root = getpwuid(0);
  if (root == nullptr || root->pw_name == nullptr) return;
  gid_t groups[64];
  int count = 64;
  // More than 64 groups make the call fail without writing past the array, which does no harm as
  // the result is dropped.
  getgrouplist(root->pw_name, root->pw_gid, groups, &count);
}

void ZnUserGroupDatabase::CleanupPasswords() {
  endspent();
  endpwent();
}

ZnUniString ZnUserGroupDatabase::UserEntry::Name() const { return it_.current_.name; }
uint32_t ZnUserGroupDatabase::UserEntry::UserNumber() const { return it_.current_.uid; }
uint32_t ZnUserGroupDatabase::UserEntry::GroupNumber() const { return it_.current_.gid; }
ZnUniString ZnUserGroupDatabase::UserEntry::HomeDirectory() const { return it_.current_.home; }
ZnUniString ZnUserGroupDatabase::UserEntry::Shell() const { return it_.current_.shell; }
ZnUniString ZnUserGroupDatabase::UserEntry::Comment() const { return it_.current_.comment; }

// With caching on, current_ may be a cached copy, whose password is empty, so the shadow database
// is asked again on each call. Without caching the value read along with the record is still
// there.
ZnUniString ZnUserGroupDatabase::UserEntry::EncryptedPassword() const {
  if (ZnUserCache::cachemode == 0) return it_.current_.encryptedPassword;
  return GetEncryptedPassword(it_.current_.name, it_.current_.encryptedPassword);
}

ZnUniString ZnUserGroupDatabase::GroupEntry::Name() const { return it_.name_; }
uint32_t ZnUserGroupDatabase::GroupEntry::GroupNumber() const { return it_.gid_; }
ZnDList<ZnUniString> ZnUserGroupDatabase::GroupEntry::Members() const { return it_.members_; }

// A null record leaves name and uid as they were. Both Find methods rely on this: they put the key
// there first, and CacheInsert files the unknown account under it.
void ZnUserDatabaseIterator::ConvertToCacheFormat(const struct passwd* record) {
  if (record == nullptr) {
    current_.found = 0;
    current_.gid = 0;
    current_.home = ZnUniString();
    current_.shell = ZnUniString();
    current_.comment = ZnUniString();
    current_.encryptedPassword = ZnUniString();
    return;
  }
  current_.found = 1;
  current_.name = FromHost(record->pw_name);
  current_.uid = record->pw_uid;
  current_.gid = record->pw_gid;
  current_.home = FromHost(record->pw_dir);
  current_.shell = FromHost(record->pw_shell);
  current_.comment = FromHost(record->pw_gecos);
  // The passwd record lives in static storage; everything is copied above.
  current_.encryptedPassword = ZnUserGroupDatabase::GetEncryptedPassword(current_.name, ZnUniString());
}

bool ZnUserDatabaseIterator::Find(const ZnUniString& name) {
  // A lookup ends a walk in progress: current_ is overwritten, and the next ++ starts again at the
  // first record.
  rewind_ = true;
  if (name.Length() == 0) return false;
  if (ZnUserCache::Find(name, &usercache, current_)) {
    // A hit may be a remembered unknown account, which answers false without asking the system.
    return current_.found == 1;
  }
  setpwent();
  ZnByteBuffer host;
  const struct passwd* record = ToHost(name, host) ? getpwnam(HostText(host)) : nullptr;
  current_.name = name;
  current_.uid = 0;
  ConvertToCacheFormat(record);
  ZnUserCache::CacheInsert(current_, &usercache);
  return current_.found == 1;
}

bool ZnUserDatabaseIterator::Find(unsigned int uid) {
  rewind_ = true;
  if (ZnUserCache::Find(uid, &usercache, current_)) {
    return current_.found == 1;
  }
  setpwent();
  const struct passwd* record = getpwuid(uid);
  // The name must be emptied, as CacheInsert would otherwise file an unknown id under the name
  // left from an earlier record.
  current_.name = ZnUniString();
  current_.uid = uid;
  ConvertToCacheFormat(record);
  ZnUserCache::CacheInsert(current_, &usercache);
  return current_.found == 1;
}

bool ZnUserDatabaseIterator::FindNameOrNumber(const ZnUniString& text) {
  if (text.Length() == 0) return false;
  uint64_t value = 0;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    uint16_t c = text.CharAt(i);
    // The first non-digit reached turns the whole text into a name: "12a" is looked up as a name,
    // "0012" as id 12.
    if (c < '0' || c > '9') return Find(text);
    // As the limit is checked after each digit, value is at most 4294967295 * 10 + 9 here and
    // cannot overflow 64 bits.
    value = value * 10 + (c - '0');
    // A number beyond 32 bits is no user id; wrapping it could name root.
    if (value > 0xFFFFFFFFull) return false;
  }
  return Find(static_cast<unsigned int>(value));
}

// At the end found is 0, but name and uid still hold the last account, so go by the return value.
// Only Reset or a Find makes a later ++ start over.
bool ZnUserDatabaseIterator::operator++(int) {
  if (rewind_) Reset();
  const struct passwd* record = getpwent();
  ConvertToCacheFormat(record);
  return record != nullptr;
}

void ZnUserDatabaseIterator::Reset() {
  setpwent();
  rewind_ = false;
}

// Copies the record, since the C library may reuse its storage on the next call. A null record
// clears everything; gid_ is then 0, which is also a real group id, so only the result tells the
// two apart.
bool ZnGroupDatabaseIterator::Take(const struct group* record) {
  members_.Flush();
  if (record == nullptr) {
    name_ = ZnUniString();
    gid_ = 0;
    return false;
  }
  name_ = FromHost(record->gr_name);
  gid_ = record->gr_gid;
  for (char** m = record->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (**m == 0) continue;
    members_.Insert(FromHost(*m));
  }
  return true;
}

bool ZnGroupDatabaseIterator::Find(unsigned int gid) {
  rewind_ = true;
  return Take(getgrgid(gid));
}

bool ZnGroupDatabaseIterator::Find(const ZnUniString& name) {
  rewind_ = true;
  ZnByteBuffer host;
  // Going through Take clears the group found before, so that a refused name does not leave its
  // members behind.
  if (name.Length() == 0 || !ToHost(name, host)) return Take(nullptr);
  return Take(getgrnam(HostText(host)));
}

bool ZnGroupDatabaseIterator::operator++(int) {
  if (rewind_) Reset();
  return Take(getgrent());
}

void ZnGroupDatabaseIterator::Reset() {
  Take(nullptr);
  setgrent();
  rewind_ = false;
}
