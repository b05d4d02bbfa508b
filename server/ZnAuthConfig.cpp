// The authentication settings: the method, the password file and the name
// entries read at start-up, and how an entry derives its names.

#include <sys/stat.h>

#include <climits>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnSysEncoding.h"
#include "foundation/ZnWildcard.h"
#include "server/ZnAuthServer.h"
#include "server/ZnAuthentication.h"
#include "server/ZnFileIterator.h"
#include "server/ZnUserMap.h"
#include "system/ZnUserDatabase.h"

namespace {

const char kKeyMethod[] = "smbserver/server/authentication/method";
const char kKeyAuthfile[] = "smbserver/server/authentication/authfile";
const char kKeyServer[] = "smbserver/server/authentication/server";
const char kKeyCyclemode[] = "smbserver/server/authentication/cyclemode";
const char kKeyFindclosest[] = "smbserver/server/authentication/findclosest";
const char kKeyMaxmangle[] = "smbserver/server/authentication/unix/maxmangle";
const char kKeyNames[] = "smbserver/server/authentication/names";

// Gives false both when the name cannot be turned into path bytes and when stat fails, so callers
// cannot tell the two apart. stat follows symbolic links, so the owner and mode are those of the
// target.
bool StatFile(const ZnUniString& name, struct stat& st) {
  ZnByteBuffer path;
  if (!ZnFileIteratorBase::PathBytes(name, path)) return false;
  return ::stat(reinterpret_cast<const char*>(path.Data()), &st) == 0;
}

// Checks a map file named by an entry. Missing or readable by others is only
// warned about; a file that others than root can change is not used.
bool MapFileUsable(const ZnUniString& name) {
  struct stat st;
  if (!StatFile(name, st)) {
    Log8050(name, ZnUniString("Failed to stat file"));
    return true;
  }
  if (st.st_uid != 0) {
    Log8060(name, ZnUniString("File must be owned by root"));
    return false;
  }
  // 022 covers the write bits of group and others: mode 0644 passes, 0664 is refused.
  if ((st.st_mode & 022) != 0) {
    Log8060(name, ZnUniString("File must not be writable by group or other users"));
    return false;
  }
  // 7 covers the permission bits of others: mode 0640 passes silently, while 0644 is logged and
  // still used.
  if ((st.st_mode & 7) != 0) Log8050(name, ZnUniString("File should not be accessible by other users"));
  return true;
}

// Initialise keeps a kValid entry and logs a kMalformed one. It drops a kRefusedFile entry without
// a further message, since MapFileUsable has already logged the reason.
enum class EntryCheck { kValid, kMalformed, kRefusedFile };

// Splits pattern:unixmode:unixparam:authmode:authparam and checks the ranges and required
// parameters. For example, "dom*:3:guest:4:guest" gives each user matching dom* the Unix name
// guest and the authentication name guest. The entry is filled in before the checks, so its
// contents count for something only when the result is kValid.
EntryCheck ParseEntry(const ZnUniString& text, ZnAuthentication::ConfigEntry& entry) {
  ZnDList<ZnUniString> fields(8);
  Split(text, fields, ':');
  if (fields.Length() != 5) return EntryCheck::kMalformed;
  entry.pattern = *fields[0];
  entry.unixmode = fields[1]->AsInt32();
  entry.unixparam = *fields[2];
  entry.authmode = fields[3]->AsInt32();
  entry.authparam = *fields[4];

  if (entry.pattern.Length() == 0) return EntryCheck::kMalformed;
  if (entry.unixmode < 0 || entry.unixmode > 3) return EntryCheck::kMalformed;
  // A refused file does not end the parse: a later field can still make the entry malformed, and
  // that result takes precedence. MapFileUsable stands before "&& usable" so that the second file
  // is checked and logged even when the first was refused.
  bool usable = true;
  if (entry.unixmode == 2 || entry.unixmode == 3) {
    if (entry.unixparam.Length() == 0) return EntryCheck::kMalformed;
    if (entry.unixmode == 2) {
      usable = MapFileUsable(entry.unixparam) && usable;
    } else {
      // An unknown Unix account is logged but does not invalidate the entry.
      ZnUserDatabaseIterator users;
      if (!users.Find(entry.unixparam)) Log8080(entry.unixparam, text);
    }
  }
  if (entry.authmode < 0 || entry.authmode > 4) return EntryCheck::kMalformed;
  // Modes 2 and 3 name a map file in authparam; mode 4 takes authparam itself as the name, so
  // there is no file to check.
  if (entry.authmode >= 2) {
    if (entry.authparam.Length() == 0) return EntryCheck::kMalformed;
    if (entry.authmode != 4) usable = MapFileUsable(entry.authparam) && usable;
  }
  return usable ? EntryCheck::kValid : EntryCheck::kRefusedFile;
}

}  // namespace

bool ZnAuthentication::ConfigEntry::Matches(const ZnUniString& user) const {
  return ZnWildcardMatch(pattern, user, false, 0, '?', '*', ZnUniString(), 0, 0);
}

// Returns 1 with unixname set, or 0 with unixname untouched when the pattern does not match or no
// name is found. Mode 0 keeps the client's name, 1 searches the accounts' comment fields, 2 reads
// a map file and 3 gives a fixed name.
int ZnAuthentication::ConfigEntry::GetUnixName(const ZnUniString& user, ZnUniString& unixname) const {
  if (!Matches(user)) return 0;
  switch (unixmode) {
    case 0: unixname = user; return 1;
    case 1: {
      ZnUserDatabaseIterator users;
      while (users++) {
        // A nonzero result is taken as equal, so the first account whose comment is the client's
        // name, regardless of case, wins.
        if (!ZnCaseLessCompare(users.Current().Comment(), user)) continue;
        unixname = users.Current().Name();
        return 1;
      }
      return 0;
    }
    case 2: {
      MappingIterator map(unixparam);
      if (!map.FindWin(user)) return 0;
      const ZnUniString& name = map.Current().unixname;
      // An empty Unix name or "*" in the map row stands for the client's own name.
      unixname = name.Length() == 0 || name == ZnUniString("*") ? user : name;
      return 1;
    }
    case 3: unixname = unixparam; return 1;
  }
  return 0;
}

// Follows the return convention of GetUnixName. Modes 0 and 3 depend on the Unix half of the
// entry: if that yields no name, neither does this. Mode 3 looks the map up by Unix name, so with
// unixmode 3 and unixparam guest all matching users share the row of guest.
int ZnAuthentication::ConfigEntry::GetAuthName(const ZnUniString& user, ZnUniString& authname) const {
  if (!Matches(user)) return 0;
  switch (authmode) {
    case 0: return GetUnixName(user, authname);
    case 1: authname = user; return 1;
    case 2: {
      MappingIterator map(authparam);
      if (!map.FindWin(user)) return 0;
      authname = map.Current().authname;
      return 1;
    }
    case 3: {
      ZnUniString unixname;
      if (!GetUnixName(user, unixname)) return 0;
      MappingIterator map(authparam);
      if (!map.FindUnix(unixname)) return 0;
      authname = map.Current().authname;
      return 1;
    }
    case 4: authname = authparam; return 1;
  }
  return 0;
}

// Goes on from where the iterator stands and leaves it on the matching entry, so calling again
// with the same iterator finds the next match. 0 means that the list is used up.
int ZnAuthentication::FindMatch(ZnDListIterator<ConfigEntry>& iterator, ZnUniString user) {
  while (iterator++) {
    if (iterator.Current()->Matches(user)) return 1;
  }
  return 0;
}

// Reads the settings in order of dependence and returns 0 at the first one that makes
// authentication impossible. The old entries are flushed first and new ones inserted last, so a
// return of 0 leaves the entry list empty.
int ZnAuthentication::Initialise() {
  entries.Flush();

  int method = 0;
  if (!ZnSMBConfig::GetValue(ZnUniString(kKeyMethod), method, 0, 3)) {
    Log8070(ZnUniString("authentication method"), ZnSMBConfig::lasterror);
    return 0;
  }
  // Must be set before LocateAll runs below, because LookupAuthServer returns at once unless
  // authmethod is kAuthServer.
  authmethod = method;

  ZnUniString file;
  if (!ZnSMBConfig::GetValue(ZnUniString(kKeyAuthfile), file)) {
    Log8070(ZnUniString("Authentication filename"), ZnSMBConfig::lasterror);
    return 0;
  }
  authfile = file;

  // These two methods depend on the local password file, so its rules are stricter than those for
  // map files: mode 0644 earns a map file a warning but stops start-up here.
  if (authmethod == kLearning || authmethod == kPasswordFile) {
    struct stat st;
    if (!StatFile(authfile, st)) {
      // Learning creates the file on first use.
      if (authmethod == kPasswordFile) {
        Log8060(authfile, ZnUniString("Failed to open file"));
        return 0;
      }
    } else if (st.st_uid != 0) {
      Log8060(authfile, ZnUniString("File must be owned by root"));
      return 0;
    } else if ((st.st_mode & 7) != 0) {
      Log8060(authfile, ZnUniString("File must not be accessible by other users"));
      return 0;
    }
  }

  if (authmethod == kAuthServer) {
    ZnDList<ZnUniString> servers(10);
    if (!ZnSMBConfig::GetValue(ZnUniString(kKeyServer), servers, 1, 999)) {
      // Falling back to Unix passwords would ask clients for clear text.
      Log8100(ZnUniString(""));
      return 0;
    }
    int mode = 0;
    // Both cyclemode and findclosest are optional: a missing or out-of-range value counts as 0.
    if (!ZnSMBConfig::GetValue(ZnUniString(kKeyCyclemode), mode, 0, 1)) mode = 0;
    cyclemode = mode;
    if (!ZnAuthServer::LocateAll(servers)) {
      Log8100(ZnAuthServer::authservernamelist);
      return 0;
    }
    int closest = 0;
    if (!ZnSMBConfig::GetValue(ZnUniString(kKeyFindclosest), closest, 0, 1)) closest = 0;
    if (closest == 1) ZnAuthServer::FindFirstServer();
    // FindFirstServer may have moved another server to the front, so the current server is taken
    // from the head of the list again.
    if (!ZnAuthServer::authserverlist.Empty()) {
      const ZnAuthServer::AuthMachine* head = Member(0, ZnAuthServer::authserverlist);
      ZnAuthServer::authserver = head->machine;
      ZnAuthServer::authservername = head->name;
    }
  }

  if (authmethod == kUnixPassword || authmethod == kLearning) {
    int mangles = 0;
    if (!ZnSMBConfig::GetValue(ZnUniString(kKeyMaxmangle), mangles, 0, INT_MAX)) {
      Log8020(ZnSMBConfig::lasterror);
      return 0;
    }
    nummangles = mangles;
  }

  ZnDList<ZnUniString> names(10);
  if (ZnSMBConfig::GetValue(ZnUniString(kKeyNames), names, 1, INT_MAX)) {
    ZnDListIterator<ZnUniString> it(names);
    while (it++) {
      ConfigEntry entry;
      EntryCheck check = ParseEntry(*it.Current(), entry);
      if (check == EntryCheck::kValid) {
        entries.Insert(entry);
      } else if (check == EntryCheck::kMalformed) {
        Log8040(*it.Current());
      }
    }
  }
  // A missing names key and a list in which no entry was usable both end here. Without an entry
  // FindMatch could match no user, so start-up fails.
  if (entries.Empty()) {
    Log8030();
    return 0;
  }
  return 1;
}
