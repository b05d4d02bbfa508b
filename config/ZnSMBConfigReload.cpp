// Reload of a changed profile, administrators, key listing and pattern lists.

#include <climits>
#include <memory>

#include "config/ZnConfigHooks.h"
#include "config/ZnDBParse.h"
#include "config/ZnSMBConfig.h"
#include "foundation/ZnWildcard.h"

namespace {

// Root's identity while the profile is read, whoever the process serves; the
// previous effective user comes back at Restore or at the end of the scope.
class ScopedRoot {
 public:
  // The hook receives uid_ as 0 and must leave the previous user in that same variable, because
  // Restore passes it back unchanged. With no hook installed, or when the hook returns false,
  // switched_ stays false and the process keeps its identity.
  ScopedRoot() {
    if (ZnConfigHooks::switchEffectiveUser == nullptr) return;
    uid_ = 0;
    switched_ = ZnConfigHooks::switchEffectiveUser(uid_);
  }
  // A copy would hold switched_ as well and switch the user back a second time.
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;
  ~ScopedRoot() { Restore(); }

  // switched_ is cleared before the hook runs, so the destructor does nothing after an explicit
  // Restore; a second switch would use whatever the first left in uid_.
  void Restore() {
    if (!switched_) return;
    switched_ = false;
    ZnConfigHooks::switchEffectiveUser(uid_);
  }

 private:
  long uid_ = 0;
  bool switched_ = false;
};

}  // namespace

// Compares the file's stamp with filetime and reloads only on a difference. The order matters: the
// stamp is recorded first, then the store is locked, the bytes read, root given up, and only then
// is the text parsed.
int ZnSMBConfig::Serial(unsigned int& serial) {
  ScopedRoot root;
  serial = serialno;

  FileStamp stamp;
  // A failed stat also fills the stamp, so a file that stays missing equals filetime on the next
  // call and is not tried again.
  const bool found = StatProfile(stamp);
  if (stamp == filetime) return 1;
  // Taken before the reload: a profile that fails is tried again, and
  // reported again, only once it changes again.
  filetime = stamp;

  // Held from the read to the record, so that no process records a profile
  // older than one another process read before it.
  ZnProfileStore::Lock lock(shared.get());
  ZnByteBuffer bytes;
  const bool read = found && ReadProfile(bytes);
  // Root is needed for the stat and the read only; parsing and recording run as the previous user.
  root.Restore();
  if (!read || !LoadFrom(bytes)) {
    TakeUpNewer();
    // TakeUpNewer may have loaded another process's profile and raised serialno, so the value
    // stored at the top can be stale.
    serial = serialno;
    // Every engine meets the same broken file: the first reports it.
    const uint64_t failed[4] = {uint64_t(stamp.seconds), uint64_t(stamp.nanoseconds), uint64_t(stamp.size),
                                stamp.inode};
    // Without a store each new failure returns 0. With one, the four numbers identify the failed
    // state, and the processes that come later with the same numbers return 1.
    return shared == nullptr || shared->FirstToFail(failed) ? 0 : 1;
  }
  if (shared != nullptr) {
    // A result of 0 means no generation was given, and the old number stays in place.
    const uint64_t recorded = shared->Record(bytes);
    if (recorded != 0) generation = recorded;
  }
  serial = serialno;
  return 1;
}

// Parses all three sources into a fresh database, so a failure at any step leaves db,
// substitutions and serialno alone. A key read later replaces the earlier definition whole: the
// command line wins over the profile, and the profile over the defaults.
int ZnSMBConfig::LoadFrom(const ZnByteBuffer& bytes) {
  std::unique_ptr<ZnDatabase> fresh(new ZnDatabase);
  if (!fresh->FromString(defaults, 0)) {
    lasterror = ZnUniString("Failed whilst reloading defaults:\n") + fresh->ErrorString();
    return 0;
  }
  ZnUniString text;
  if (!DecodeProfile(bytes, text)) return 0;
  if (!fresh->FromString(text, 0)) {
    lasterror = ZnUniString("Failed whilst reloading configuration file: ") + configfile + ZnUniString("\n") +
                fresh->ErrorString();
    return 0;
  }
  if (!fresh->FromString(cmdline, 0)) {
    lasterror = ZnUniString("Failed whilst reloading command line arguments: ") + cmdline + ZnUniString("\n") +
                fresh->ErrorString();
    return 0;
  }

  // Nothing can return failure from here on. The old entries go away with their database, so no
  // pointer obtained from db->Entry may be kept across a reload.
  delete db;
  db = fresh.release();
  LoadSubstitutions();
  ++serialno;
  return 1;
}

void ZnSMBConfig::TakeUpNewer() {
  ZnByteBuffer bytes;
  uint64_t newest = 0;
  // Equal generations are skipped too: with generation 3 in use, a newest of 3 does nothing and a
  // newest of 4 is loaded.
  if (shared == nullptr || !shared->Newest(bytes, newest) || newest <= generation) return;
  // LoadFrom overwrites lasterror when the shared bytes fail as well, while the caller has to
  // report the first failure.
  const ZnUniString failure = lasterror;
  if (LoadFrom(bytes)) generation = newest;
  lasterror = failure;
}

bool ZnSMBConfig::IsAdministrator(const ZnUniString& user) {
  ZnDList<ZnUniString> admins(10);
  // A failed lookup makes nobody an administrator, and so does an empty list, which the minimum of
  // 0 accepts.
  if (!GetValue(key_admin, admins, 0, INT_MAX)) return false;
  ZnDListIterator<ZnUniString> it(admins);
  while (it++) {
    if (ZnCaseLessCompare(*it.Current(), user)) return true;
  }
  return false;
}

// Succeeds even with no database loaded; nodes then stays as it was.
int ZnSMBConfig::GetNodes(const ZnUniString& prefix, ZnDList<ZnUniString>& nodes) {
  if (db != nullptr) db->ListKeys(prefix, nodes);
  return 1;
}

ZnUniString ZnSMBConfig::ToConfigString(const ZnUniString& key, ZnDList<ZnUniString>& values) {
  // The entry is a temporary used for formatting only; db is neither read nor changed.
  ZnDBEntry entry(key);
  ZnDListIterator<ZnUniString> it(values);
  while (it++) entry.values.Insert(ZnDBValue(*it.Current(), ZnUniString()));
  return ZnDBParse::ToString(entry);
}

// Each value is split into fields, and the leading ones serve as patterns for the subjects in
// order. With separator ',' and the one subject "abc", the value "a*,x,y" matches and yields x and
// y. The first match ends the search, so the order of values decides.
template <class Result, class Convert>
int ZnSMBConfig::MatchInto(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, Result& result,
                           unsigned short separator, bool caseSensitive, Convert convert) {
  const ZnUniString noToken;
  ZnDListIterator<ZnUniString> value(values);
  while (value++) {
    ZnDList<ZnUniString> fields(10);
    Split(*value.Current(), fields, separator);
    // At least one field must remain as the result, so "a*" alone is skipped for one subject. This
    // also guarantees that field++ below finds an item for each subject.
    if (fields.Length() <= subjects.Length()) continue;

    ZnDListIterator<ZnUniString> field(fields);
    ZnDListIterator<ZnUniString> subject(subjects);
    bool matched = true;
    while (matched && subject++) {
      field++;
      matched = ZnWildcardMatch(*field.Current(), *subject.Current(), caseSensitive, 0, '?', '*', noToken, 0, 0);
    }
    if (!matched) continue;

    // After a full match the iterator stands on the last pattern field, so the next step reaches
    // the first result field.
    result.Flush();
    while (field++) result.Insert(convert(*field.Current()));
    return 1;
  }
  return 0;
}

int ZnSMBConfig::Match(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, ZnDList<ZnUniString>& result,
                       unsigned short separator, bool caseSensitive) {
  return MatchInto(values, subjects, result, separator, caseSensitive, [](const ZnUniString& field) { return field; });
}

int ZnSMBConfig::Match(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, ZnDList<int>& result,
                       unsigned short separator, bool caseSensitive) {
  // The numbers are stored without a bounds check, unlike those from the GetValue lookups.
  return MatchInto(values, subjects, result, separator, caseSensitive,
                   [](const ZnUniString& field) { return static_cast<int>(field.AsInt32()); });
}
