#include "system/ZnUnixUser.h"

#include <grp.h>

#include "foundation/ZnOStream.h"
#include "system/ZnUserCache.h"
#include "system/ZnUserDatabase.h"

uint32_t ZnUnixUser::groupLimit = 16;

ZnUnixUser::ZnUnixUser(const ZnUniString& name, bool mapped) : ZnUser(name, mapped) {
  if (name.Length() == 0) return;
  ZnUserDatabaseIterator users;
  if (!users.Find(name)) return;
  uid_ = users.Current().UserNumber();
  gid_ = users.Current().GroupNumber();
  valid_ = 1;
}

void ZnUnixUser::PopulateGroups() {
  // A logon and its first tree connect would each walk the whole group
  // database, every source of it, within milliseconds.
  if (ZnUserCache::FindGroups(name_, groupLimit, groups_)) return;
  CollectGroups();
  ZnUserCache::InsertGroups(name_, groupLimit, groups_);
}

void ZnUnixUser::CollectGroups() {
  groups_.Resize(0);
  // The group file stays open between walks otherwise, and a file that an
  // edit replaced would be read as it was, for as long as the process runs.
  struct EndWalk {
    ~EndWalk() { endgrent(); }
  } endWalk;
  ZnGroupDatabaseIterator groups;
  while (groups++) {
    ZnUserGroupDatabase::GroupEntry entry = groups.Current();
    long gid = entry.GroupNumber();
    if (IsListed(gid)) continue;
    ZnDList<ZnUniString> members = entry.Members();
    ZnDListIterator<ZnUniString> it(members);
    while (it++) {
      if (!(*it.Current() == name_)) continue;
      groups_.Resize(groups_.Size() + 1);
      groups_[groups_.Size() - 1] = gid;
      break;
    }
    if (groupLimit != 0 && groups_.Size() >= groupLimit) return;
  }
}

bool ZnUnixUser::IsListed(long gid) const {
  for (uint32_t i = 0; i < groups_.Size(); ++i) {
    if (groups_[i] == gid) return true;
  }
  return false;
}

bool ZnUnixUser::MemberOf(long gid) const { return gid == static_cast<long>(gid_) || IsListed(gid); }

ZnUser& NoUser() {
  static ZnUser none;
  return none;
}

ZnUnixUser& RootUser() {
  static ZnUnixUser root(ZnUniString("root"), true);
  return root;
}

ZnOStream& operator<<(ZnOStream& stream, const ZnUser& user) {
  stream << user.Name();
  if (!user.IsMapped() && user.Name().Length() != 0) stream << ZnUniString("<GUEST>");
  return stream;
}
