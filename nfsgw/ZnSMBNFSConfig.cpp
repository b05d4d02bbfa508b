/*
 * Turns the gateway's settings text into one key database and answers typed lookups from it.
 * Initialise loads the database and LoadConfig layers the sources into it; the user, machine and
 * share loaders then fill their structs through GetValue, which tries specific keys before "*"
 * patterns, and keep finished results in static caches. Refresh swaps in a new database when the
 * main profile's time differs, and LoadConfig empties the caches because their entries came from
 * the old one. Most methods return an empty string for success and a message for failure, but
 * SetClientConfig also returns text when it succeeds.
 */
#include "nfsgw/ZnSMBNFSConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/ZnDatabase.h"
#include "config/ZnLog.h"
#include "foundation/ZnCheckSum.h"
#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnSysEncoding.h"
#include "nfsgw/generated/settings.h"
#include "system/ZnDNSCache.h"
#include "system/ZnEncrypt.h"
#include "system/ZnFile.h"
#include "system/ZnUnixUser.h"
#include "system/ZnUserDatabase.h"

// Owned by this class and null until a load has built it. GetValue treats null as "no key found",
// so lookups made too early fall back to defaults.
ZnDatabase* ZnSMBNFSConfig::nfsdb = nullptr;
ZnUniString ZnSMBNFSConfig::proffile;
ZnUniString ZnSMBNFSConfig::userfile;
// Kept after Initialise because LoadConfig parses it again on each reload; without it a Refresh
// would lose the command line settings.
ZnUniString ZnSMBNFSConfig::cmdline;
ZnUniString ZnSMBNFSConfig::defaults(config_clidef);
// The raw text of the user file as last loaded, held apart from nfsdb so that GetClientConfig can
// return a user's own entries without those of the other layers.
ZnUniString ZnSMBNFSConfig::usercontents;
// The modification time of the main profile at the last good load. The user file has no time of
// its own here, so SetClientConfig resets this one to get its change picked up.
ZnTimeVal ZnSMBNFSConfig::lastchanged;
// Keyed by the UTF-8 text of "user", and the two below by "user/machine" and "user/machine/share".
// Only successful loads are stored, and entries stay until LoadConfig or CleanUp clears them.
std::map<std::string, ZnSMBNFSUserConfig> ZnSMBNFSConfig::usercache;
std::map<std::string, ZnSMBNFSMachineConfig> ZnSMBNFSConfig::machcache;
std::map<std::string, ZnSMBNFSShareConfig> ZnSMBNFSConfig::sharecache;

namespace {

// Ends in a slash because user names are appended to it directly.
const ZnUniString kShares("nfsserver/shares/smb/");
const ZnUniString kAny("*");
const ZnUniString kSlash("/");
// An empty string means "this level is not given"; Candidates and Level choose their behaviour by
// testing for zero length.
const ZnUniString kNone;

namespace F = ZnSMBNFSFallback;

// The fallbacks of the keys every level has, by level.
struct OwnerFallbacks {
  const char* unixname;
  int uid;
  int gid;
  int unixperms;
};
// The order user, machine, share is fixed by Level::Owner, which indexes this table with 0, 1 and
// 2.
constexpr OwnerFallbacks kOwnerFallbacks[] = {
    {F::kUserUnixname, F::kUserUid, F::kUserGid, F::kUserUnixperms},
    {F::kMachineUnixname, F::kMachineUid, F::kMachineGid, F::kMachineUnixperms},
    {F::kShareUnixname, F::kShareUid, F::kShareGid, F::kShareUnixperms},
};

std::string Key(const ZnUniString& text) {
  ZnByteBuffer b = text.AsEncoding(kUTF8, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

std::string PathBytes(const ZnUniString& path) {
  ZnByteBuffer b = path.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

ZnUniString Text(const std::string& s) {
  return ZnUniString::CreateFrom(s.data(), static_cast<unsigned>(s.size()), kUTF8, 0);
}

ZnUniString Errno(int error) { return Text(std::strerror(error)); }

// The length test must come first: the lengths are unsigned, so the subtraction would wrap for a
// text shorter than the suffix.
bool EndsWith(const ZnUniString& text, const char* suffix) {
  ZnUniString s(suffix);
  return text.Length() >= s.Length() && text.SubString(text.Length() - s.Length(), s.Length()) == s;
}

bool StartsWith(const ZnUniString& text, const ZnUniString& prefix) {
  return text.Length() >= prefix.Length() && text.SubString(0, prefix.Length()) == prefix;
}

// A missing file is told apart from a failed read because LoadConfig and SetClientConfig accept a
// user file that does not exist yet, but not one they cannot read.
enum class Read { kOk, kMissing, kFailed };

// A profile file read through one descriptor, with what its owner and mode
// allow it to hold checked on that same descriptor.
struct ProfileFile {
  // Starts as failed, so an early return after a failed fstat or read reports failure without
  // setting it.
  Read result = Read::kFailed;
  int error = 0;
  struct stat st = {};
  std::string bytes;
};

ProfileFile ReadProfile(const ZnUniString& path) {
  ProfileFile f;
  const int fd = ::open(PathBytes(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, since a later call such as close may overwrite it.
    f.error = errno;
    f.result = errno == ENOENT ? Read::kMissing : Read::kFailed;
    return f;
  }
  // Examines the open descriptor and not the path, so the owner and mode belong to the very file
  // whose bytes are read, even if the path is renamed over in between.
  if (::fstat(fd, &f.st) != 0) {
    f.error = errno;
    ::close(fd);
    return f;
  }
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any data was read is no error; the read is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      f.error = errno;
      ::close(fd);
      return f;
    }
    if (got == 0) break;
    f.bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  f.result = Read::kOk;
  return f;
}

// Looks at key names only: a key ending in "/password" counts at any level, whatever its value.
bool HoldsPassword(const ZnUniString& text) {
  ZnDatabase scratch;
  (void)scratch.FromString(text, 0);
  // The list iterators start before the first element, so one step is needed before Current may be
  // used. That is why loops test it++ and single reads call first++.
  ZnDList<ZnUniString> keys{10};
  scratch.ListKeys(kNone, keys);
  ZnDListIterator<ZnUniString> it(keys);
  while (it++) {
    if (EndsWith(*it.Current(), "/password")) return true;
  }
  return false;
}

// Stored passwords are only as secret as the profile: it must be root's,
// written by nobody else, and unreadable by others once it holds one.
ZnUniString CheckOwnership(const ProfileFile& f, const ZnUniString& path, const ZnUniString& text) {
  // Mode 0644 passes this test and is then refused below only if the text holds a password. Mode
  // 0664 is refused here whatever the content, and 0600 passes both.
  if (f.st.st_uid != 0 || (f.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ZnUniString("The profile ") + path + ZnUniString(" must be owned by root and writable by root alone");
  }
  // The mode is tested first so that the text is parsed for passwords only when group or others
  // can read the file.
  if ((f.st.st_mode & (S_IRGRP | S_IROTH)) != 0 && HoldsPassword(text)) {
    return ZnUniString("The profile ") + path + ZnUniString(" holds a password and must be readable by root alone");
  }
  return ZnUniString();
}

ZnUniString Join(const ZnUniString& a, const ZnUniString& b) { return a + kSlash + b; }

// The candidate keys of one lookup, most specific first.
void Candidates(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                const ZnUniString& share, const ZnUniString& key, ZnDList<ZnUniString>& out) {
  // Without a user the prefix is itself the complete key, which is how server-wide settings such
  // as nfsserver/mount/port are looked up.
  if (user.Length() == 0) {
    out.Insert(prefix);
    return;
  }
  // The key suffix brings its own leading slash: prefix, "ann" and "/uid" give
  // nfsserver/shares/smb/ann/uid.
  auto add = [&](const ZnUniString& middle) { out.Insert(prefix + middle + key); };
  if (machine.Length() == 0) {
    add(user);
    add(kAny);
    return;
  }
  if (share.Length() == 0) {
    add(Join(user, machine));
    add(Join(kAny, machine));
    add(Join(user, kAny));
    add(Join(kAny, kAny));
    return;
  }
  add(Join(Join(user, machine), share));
  add(Join(Join(kAny, machine), share));
  add(Join(Join(user, kAny), share));
  add(Join(Join(user, machine), kAny));
  add(Join(Join(kAny, kAny), share));
  add(Join(Join(kAny, machine), kAny));
  add(Join(Join(user, kAny), kAny));
  add(Join(Join(kAny, kAny), kAny));
}

// A leading "~user" becomes that user's home directory.
ZnUniString LogPath(ZnUniString path, const ZnUniString& user) {
  // The placeholder is filled in before the expansion, so "~%%USERNAME%%/log" has become
  // "~ann/log" by the time the home directory is looked up.
  path.Substitute(ZnUniString("%%USERNAME%%"), user);
  ZnFile::PathnameExpand(path);
  return path;
}

// Level lookups: the user, machine and share given, the key suffix.
struct Level {
  ZnUniString user;
  ZnUniString machine;
  ZnUniString share;

  // Succeeds only if the deciding key holds exactly one value; otherwise out keeps what the caller
  // put there, which is how fallbacks set beforehand survive.
  bool Str(const char* key, ZnUniString& out) const {
    return ZnSMBNFSConfig::GetValue(kShares, user, machine, share, ZnUniString(key), out);
  }
  void Int(const char* key, int& out) const {
    (void)ZnSMBNFSConfig::GetValue(kShares, user, machine, share, ZnUniString(key), out, INT32_MIN, INT32_MAX);
  }
  // Accepts the whole signed range and stores it as unsigned, so a configured -1 arrives as
  // 4294967295. If the lookup finds no single value, out is unchanged.
  void Uns(const char* key, uint32_t& out) const {
    unsigned v = out;
    (void)ZnSMBNFSConfig::GetValue(kShares, user, machine, share, ZnUniString(key), v, INT32_MIN, INT32_MAX);
    out = v;
  }
  bool Flag(const char* key, uint32_t start) const {
    uint32_t v = start;
    Uns(key, v);
    // Only the value 1 switches a flag on; 0, 2 or a negative number all read as off.
    return v == 1;
  }
  bool List(const char* key, ZnDList<ZnUniString>& out) const {
    return ZnSMBNFSConfig::GetValue(kShares, user, machine, share, ZnUniString(key), out, 0, 999);
  }
  const OwnerFallbacks& Owner() const {
    // The deepest level given decides: a share selects entry 2, a machine without a share entry 1,
    // and a user alone entry 0.
    return kOwnerFallbacks[share.Length() != 0 ? 2 : machine.Length() != 0 ? 1 : 0];
  }
  // The Unix name: "*" stands for the gateway user.
  ZnUniString UnixName() const {
    ZnUniString name(Owner().unixname);
    (void)Str("/unixname", name);
    // The comparison is made after the lookup, so a "*" from the fallback table and one from the
    // configuration are treated alike.
    return name == kAny ? user : name;
  }
  // Owner, group and mode of the level; false when the mode is 0.
  bool Ownership(const ZnUserGroupDatabase::UserEntry& account, int& uid, int& gid, uint32_t& perms) const {
    // Each id starts from the level's fallback, may be replaced by its key, and if still negative
    // is taken from the Unix account. A uid of -1 with a gid of 100 thus gives the account's user
    // number and group 100.
    uid = Owner().uid;
    Int("/uid", uid);
    if (uid < 0) uid = static_cast<int>(account.UserNumber());
    gid = Owner().gid;
    Int("/gid", gid);
    if (gid < 0) gid = static_cast<int>(account.GroupNumber());
    perms = static_cast<uint32_t>(Owner().unixperms);
    Uns("/unixperms", perms);
    // A mode of 0 is the configured way to close a level; the loaders turn this false into their
    // "inaccessable" message.
    return perms != 0;
  }
};

ZnUniString Quoted(const ZnUniString& text) { return ZnUniString("\"") + text + ZnUniString("\""); }

unsigned int EncodingNumber(const ZnUniString& name) {
  const ZnByteBuffer bytes = name.AsEncoding(0, 0);
  const std::string text(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
  return ZnCodesetConverter::GetEncoding(text.c_str());
}

// Names a user may hold entries under: never everyone, a path or control text.
bool UsableUserName(const ZnUniString& user) {
  // "*" is the wildcard of the lookups, so entries stored under it would apply to all users.
  if (user.Length() == 0 || user == kAny) return false;
  for (uint32_t i = 0; i < user.Length(); ++i) {
    const uint16_t c = user.CharAt(i);
    // A slash would split the name into further key levels, making the entry read as a machine or
    // share of another user.
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Writes the whole text to a temporary file beside path, synced, then renames
// it over path: a crash leaves the old profile or the new one, never half.
bool ReplaceFile(const ZnUniString& path, const ZnByteBuffer& contents) {
  const std::string target = PathBytes(path);
  // The temporary name extends the target path, which keeps both in one directory and so on one
  // file system, as rename requires. mkostemp overwrites the X characters in temp, and the later
  // rename and unlink rely on that.
  std::string temp = target + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Owner and mode are set before the first byte is written, so the contents are never exposed
  // under other rights. Root with 0600 is also what CheckOwnership accepts at the next load, even
  // with passwords inside.
  bool ok = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < contents.Length()) {
    // A write may take only part of the data, so the loop goes on from done. A result of 0 counts
    // as failure, otherwise the loop might never end.
    ssize_t put = ::write(fd, contents.Data() + done, contents.Length() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ok = false;
    else done += static_cast<size_t>(put);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete contents.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that it runs even when an earlier step failed, and its own error
  // still counts.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace

ZnUniString ZnSMBNFSConfig::LoadConfig() {
  // The caches go first, even if the load then fails. After a failed Refresh they fill again from
  // the database that was kept.
  usercache.clear();
  machcache.clear();
  sharecache.clear();

  ProfileFile profile = ReadProfile(proffile);
  // Unlike the user file, the main profile must exist, so a missing one is an error too.
  if (profile.result != Read::kOk) return ZnUniString("Failed to read from config file: ") + proffile;
  const ZnUniString text = Text(profile.bytes);
  ZnUniString refused = CheckOwnership(profile, proffile, text);
  if (refused.Length() != 0) return refused;

  // Only a missing user profile counts as empty: rewriting an unreadable one
  // from one user's entries would lose everyone else's.
  ProfileFile users = ReadProfile(userfile);
  ZnUniString usertext;
  if (users.result == Read::kFailed) {
    return ZnUniString("Failed to read from user file: ") + userfile + ZnUniString("\n") + Errno(users.error);
  }
  if (users.result == Read::kOk) {
    usertext = Text(users.bytes);
    refused = CheckOwnership(users, userfile, usertext);
    if (refused.Length() != 0) return refused;
  }
  usercontents = usertext;

  // Overwrites the pointer without freeing it, so callers must have set the old database aside:
  // Initialise insists on null, and Refresh moves it to a local first. From here on a failure
  // leaves a partly filled database behind, which Refresh deletes.
  nfsdb = new ZnDatabase;
  // All layers go into the same database in a fixed order: defaults, user file, main profile,
  // command line. Each is parsed separately so that the message can name the source at fault.
  if (!nfsdb->FromString(defaults, 0)) return ZnUniString("Failed to parse defaults: ") + nfsdb->ErrorString();
  if (!nfsdb->FromString(usercontents, 0)) {
    return ZnUniString("Failed to parse contents of user file: ") + userfile + ZnUniString("\n") + nfsdb->ErrorString();
  }
  if (!nfsdb->FromString(text, 0)) {
    return ZnUniString("Failed to parse contents of config file: ") + proffile + ZnUniString("\n") +
           nfsdb->ErrorString();
  }
  if (!nfsdb->FromString(cmdline, 0)) {
    return ZnUniString("Failed to parse command line arguments: ") + nfsdb->ErrorString();
  }
  ZnDList<ZnUniString> filters{10};
  (void)GetValue(ZnUniString("nfsserver/logging/filters"), kNone, kNone, kNone, kNone, filters, 0, 999);
  // Reached only when every layer has parsed, so a failed reload leaves the log filters as they
  // were.
  ZnLog::SetupFilters(filters, false);
  return ZnUniString();
}

ZnUniString ZnSMBNFSConfig::Initialise(const ZnUniString& profile, const ZnUniString& userprofile,
                                       const ZnUniString& commandline) {
  // A second call is refused until CleanUp has set the pointer back to null; Refresh is the way to
  // reload.
  if (nfsdb != nullptr) return ZnUniString("The config database has already been initialised.");
  proffile = profile;
  userfile = userprofile;
  cmdline = commandline;
  struct stat st;
  if (::stat(PathBytes(proffile).c_str(), &st) != 0) {
    return ZnUniString("Failed to stat() configuration file: ") + proffile + ZnUniString("\n") + Errno(errno);
  }
  // The time is taken before the file is read, so an edit made during the load shows up as a
  // different time at the next Refresh instead of being missed.
  lastchanged = ZnTimeVal(static_cast<uint32_t>(st.st_mtime), 0);
  return LoadConfig();
}

// Reports through changed whether new settings are in force. It stays false both when nothing had
// to be done and when the reload failed, so the returned text tells those two apart.
ZnUniString ZnSMBNFSConfig::Refresh(bool& changed) {
  changed = false;
  struct stat st;
  if (::stat(PathBytes(proffile).c_str(), &st) != 0) {
    return ZnUniString("Failed to stat() configuration file: ") + proffile + ZnUniString("\n") + Errno(errno);
  }
  const ZnTimeVal modified(static_cast<uint32_t>(st.st_mtime), 0);
  if (modified == lastchanged) return ZnUniString();
  // The old database and user text are put aside so that a broken profile cannot take down a
  // running gateway's settings; on failure both are put back.
  ZnDatabase* kept = nfsdb;
  const ZnUniString keptcontents = usercontents;
  nfsdb = nullptr;
  ZnUniString failure = LoadConfig();
  if (failure.Length() != 0) {
    delete nfsdb;
    nfsdb = kept;
    usercontents = keptcontents;
    return failure;
  }
  delete kept;
  // Moved forward only after success, so a profile that failed to load is tried again at the next
  // call.
  lastchanged = modified;
  changed = true;
  return ZnUniString();
}

void ZnSMBNFSConfig::CleanUp() {
  delete nfsdb;
  nfsdb = nullptr;
  usercache.clear();
  machcache.clear();
  sharecache.clear();
}

// The other GetValue forms end up here. The first candidate key that exists decides alone: if its
// number of values lies outside min to max the lookup fails, and less specific keys are not tried.
bool ZnSMBNFSConfig::GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                              const ZnUniString& share, const ZnUniString& key, ZnDList<ZnUniString>& out, unsigned min,
                              unsigned max) {
  if (nfsdb == nullptr) return false;
  ZnDList<ZnUniString> candidates{10};
  Candidates(prefix, user, machine, share, key, candidates);
  ZnDListIterator<ZnUniString> it(candidates);
  while (it++) {
    if (!nfsdb->KeyExists(*it.Current())) continue;
    nfsdb->ListValues(*it.Current(), out, false);
    const unsigned n = out.Length();
    return n >= min && n <= max;
  }
  return false;
}

bool ZnSMBNFSConfig::GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                              const ZnUniString& share, const ZnUniString& key, ZnUniString& out) {
  ZnDList<ZnUniString> values{10};
  // Asks for exactly one value, so a key holding two is treated like an absent one and out is left
  // alone.
  if (!GetValue(prefix, user, machine, share, key, values, 1, 1)) return false;
  ZnDListIterator<ZnUniString> first(values);
  first++;
  out = *first.Current();
  return true;
}

bool ZnSMBNFSConfig::GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                              const ZnUniString& share, const ZnUniString& key, int& out, int min, int max) {
  ZnUniString text;
  if (!GetValue(prefix, user, machine, share, key, text)) return false;
  // out is written before the range test, so after a false return it may hold the out-of-range
  // number. Callers in this class pass the full int range, where the test cannot fail.
  out = text.AsInt32();
  return out >= min && out <= max;
}

bool ZnSMBNFSConfig::GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                              const ZnUniString& share, const ZnUniString& key, unsigned& out, int min, int max) {
  ZnUniString text;
  if (!GetValue(prefix, user, machine, share, key, text)) return false;
  const int number = text.AsInt32();
  out = static_cast<unsigned>(number);
  return number >= min && number <= max;
}

bool ZnSMBNFSConfig::GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                              const ZnUniString& share, const ZnUniString& key, ZnDList<bool>& out, unsigned min,
                              unsigned max) {
  ZnUniString text;
  if (!GetValue(prefix, user, machine, share, key, text)) return false;
  ZnDList<ZnUniString> pieces{10};
  // One value carries the whole list: "1:0:1" gives true, false, true. A piece other than 0 or 1
  // fails the call, though earlier pieces have then already been added to out.
  Split(text, pieces, ':');
  if (pieces.Length() < min || pieces.Length() > max) return false;
  ZnDListIterator<ZnUniString> it(pieces);
  while (it++) {
    const int v = it.Current()->AsInt32();
    if (v != 0 && v != 1) return false;
    out.Insert(v == 1);
  }
  return true;
}

// Each setting gets its fallback first and is then overwritten if its key is found. Checks run in
// order and the first bad one ends the load, leaving out partly filled.
ZnUniString ZnSMBNFSConfig::LoadServer(ZnSMBNFSServerConfig& out) {
  auto server = [](const char* key) { return ZnUniString(key); };
  out.port = F::kMountPort;
  (void)GetValue(server("nfsserver/mount/port"), kNone, kNone, kNone, kNone, out.port, INT32_MIN, INT32_MAX);
  // A port the system would choose, or one that does not fit, is refused
  // rather than bound and reported as success.
  if (out.port < 1 || out.port > 65535) {
    return ZnUniString("The key nfsserver/mount/port must hold a port from 1 to 65535");
  }
  out.usercachemode = F::kServerUsercacheMode;
  (void)GetValue(server("nfsserver/server/usercache/mode"), kNone, kNone, kNone, kNone, out.usercachemode, INT32_MIN,
                 INT32_MAX);
  out.cleanupdelay = F::kServerCleanupdelay;
  (void)GetValue(server("nfsserver/server/cleanupdelay"), kNone, kNone, kNone, kNone, out.cleanupdelay, INT32_MIN,
                 INT32_MAX);
  // A zero period would re-arm the clean-up timer on every turn of the loop.
  if (out.cleanupdelay == 0) return ZnUniString("The key nfsserver/server/cleanupdelay must not be 0");
  (void)GetValue(server("nfsserver/server/timezone"), kNone, kNone, kNone, kNone, out.timezone);
  unsigned paranoid = F::kServerParanoidupdate;
  (void)GetValue(server("nfsserver/server/paranoidupdate"), kNone, kNone, kNone, kNone, paranoid, INT32_MIN, INT32_MAX);
  out.paranoidupdate = paranoid == 1;
  const ZnUniString encodingError = LoadNameEncoding(out.nameencoding);
  if (encodingError.Length() != 0) return encodingError;
  (void)GetValue(server("nfsserver/network/addresses"), kNone, kNone, kNone, kNone, out.addresses, 0, 999);
  if (out.addresses.Length() == 0) {
    return ZnUniString(
        "No addresses to accept calls from were specified.\n"
        "Add one or more addresses to the nfsserver/network/addresses key.\n");
  }
  ZnDList<ZnUniString> names{10};
  (void)GetValue(server("nfsserver/server/winsservers"), kNone, kNone, kNone, kNone, names, 0, 999);
  ZnDListIterator<ZnUniString> it(names);
  while (it++) {
    ZnDList<ZnInetAddr> found{10};
    // Each configured name contributes just the first address found for it, and a single name
    // without an address fails the whole load.
    ZnDNS::GetAddressList(*it.Current(), found, false);
    if (found.Length() == 0) return ZnUniString("Failed to calculate IP address of WINS server: ") + *it.Current();
    ZnDListIterator<ZnInetAddr> first(found);
    first++;
    out.winsservers.Insert(*first.Current());
  }
  return ZnUniString();
}

ZnUniString ZnSMBNFSConfig::LoadNameEncoding(uint32_t& out) {
  ZnUniString name;
  if (!GetValue(ZnUniString("nfsserver/server/encoding/default"), kNone, kNone, kNone, kNone, name)) {
    // Having no such key is not an error; out keeps the encoding the caller put there.
    return ZnUniString();
  }
  const unsigned int encoding = EncodingNumber(name);
  // The UTF-16 forms would put NUL bytes and byte-order marks into names.
  if (encoding == ZnCodesetConverter::kInvalidEncoding || encoding == ZnCodesetConverter::kUnicodeMSB ||
      encoding == ZnCodesetConverter::kUnicodeLSB || encoding == ZnCodesetConverter::kUnicodeLocal) {
    return ZnUniString("Invalid file name encoding ") + Quoted(name) +
           ZnUniString(" in nfsserver/server/encoding/default");
  }
  out = encoding;
  return ZnUniString();
}

ZnUniString ZnSMBNFSConfig::ListUsers(ZnDList<ZnUniString>& out) {
  if (nfsdb == nullptr) return ZnUniString();
  ZnDList<ZnUniString> users{10};
  nfsdb->ListKeys(ZnUniString("nfsserver/shares/smb"), users);
  ZnDListIterator<ZnUniString> it(users);
  while (it++) {
    // "*" is the pattern entry that supplies values for all users, not a user itself.
    if (*it.Current() != kAny) out.Insert(*it.Current());
  }
  return ZnUniString();
}

// Fills out from the cache or from the keys, and stores it only after every check has passed. A
// failing user is therefore looked up again on each call and may leave out half filled.
ZnUniString ZnSMBNFSConfig::LoadUserConfig(const ZnUniString& user, ZnSMBNFSUserConfig& out) {
  auto cached = usercache.find(Key(user));
  if (cached != usercache.end()) {
    out = cached->second;
    return ZnUniString();
  }
  const Level level{user, kNone, kNone};
  out.user = user;
  if (!level.List("/machinenames", out.machinenames) || out.machinenames.Length() == 0) {
    return ZnUniString("No machines were specified for ") + user;
  }
  (void)level.List("/notmachines", out.notmachines);
  if (level.Str("/logfile", out.logfile)) out.logfile = LogPath(out.logfile, user);

  const ZnUniString unixname = level.UnixName();
  const ZnUniString notfound =
      ZnUniString("Failed to find UNIX user ") + Quoted(unixname) + ZnUniString(" whilst loading config for ") + user;
  out.unixuser.reset();
  auto account = std::make_shared<ZnUnixUser>(unixname, false);
  if (!account->IsValid()) return notfound;
  // Held by a shared pointer, so the cached entry and the copies handed out refer to the same
  // account object.
  out.unixuser = account;
  ZnUserDatabaseIterator users;
  // The account was checked above, but Ownership needs its user and group numbers, which come from
  // this database entry.
  if (!users.Find(unixname)) {
    out.unixuser.reset();
    return notfound;
  }
  if (!level.Ownership(users.Current(), out.uid, out.gid, out.unixperms)) {
    return ZnUniString("The user ") + user + ZnUniString(" has been configured to be inaccessable");
  }
  out.rootaccess = level.Flag("/rootaccess", 0);
  usercache[Key(user)] = out;
  return ZnUniString();
}

ZnUniString ZnSMBNFSConfig::LoadMachineConfig(const ZnUniString& user, const ZnUniString& machine,
                                              ZnSMBNFSMachineConfig& out) {
  const std::string cachekey = Key(Join(user, machine));
  auto cached = machcache.find(cachekey);
  if (cached != machcache.end()) {
    out = cached->second;
    return ZnUniString();
  }
  const Level level{user, machine, kNone};
  out.user = user;
  out.machine = machine;
  (void)level.Str("/nbtname", out.nbtname);
  // Without a usable name it is derived from the machine name up to the first dot: "box.lan" gives
  // "box". The scan starts at 1 so the result is never empty, and a machine name that begins with
  // a dot is kept whole.
  if (out.nbtname.Length() == 0 || out.nbtname == kAny) {
    out.nbtname = machine;
    for (uint32_t i = 1; i < machine.Length(); ++i) {
      if (machine.CharAt(i) == '.') {
        out.nbtname = machine.SubString(0, i);
        break;
      }
    }
    if (machine.Length() != 0 && machine.CharAt(0) == '.') out.nbtname = machine;
  }
  out.ipaddress = ZnUniString(F::kMachineIpaddress);
  (void)level.Str("/ipaddress", out.ipaddress);
  out.dnslookup = F::kMachineDnslookup;
  level.Uns("/dnslookup", out.dnslookup);
  out.port = F::kMachinePort;
  level.Uns("/port", out.port);
  out.sharesttl = F::kMachineSharesttl;
  level.Uns("/sharesttl", out.sharesttl);
  out.oldsetattr = level.Flag("/oldsetattr", F::kMachineOldsetattr);

  const ZnUniString unixname = level.UnixName();
  out.winname = ZnUniString(F::kMachineWinname);
  (void)level.Str("/winname", out.winname);
  // "*" asks for the Unix name, which may itself have been replaced by the gateway user in
  // UnixName.
  if (out.winname == kAny) out.winname = unixname;
  (void)level.Str("/password", out.password);
  (void)level.Str("/domain", out.domain);
  // Replaces the stored form in place, so only a decoded password gets into the cache.
  ZnUniString failure = DecryptString(out.password, user);
  if (failure.Length() != 0) return failure;
  out.hidedollar = level.Flag("/hidedollar", F::kMachineHidedollar);
  if (!level.List("/sharenames", out.sharenames) || out.sharenames.Length() == 0) {
    return ZnUniString("No shares were specified for ") + user + ZnUniString(" on ") + machine;
  }
  ZnUniString encoding(F::kMachineEncoding);
  (void)level.Str("/encoding", encoding);
  out.encoding = EncodingNumber(encoding);
  if (out.encoding == ZnCodesetConverter::kInvalidEncoding) {
    return ZnUniString("Invalid 8bit encoding ") + Quoted(encoding) + ZnUniString(" for ") + user +
           ZnUniString(" on ") + machine;
  }
  out.smbtimeout = F::kMachineSmbtimeout;
  level.Uns("/smbtimeout", out.smbtimeout);
  out.sessiontimeout = F::kMachineSessiontimeout;
  level.Uns("/sessiontimeout", out.sessiontimeout);
  out.maxopenfiles = F::kMachineMaxopenfiles;
  level.Uns("/maxopenfiles", out.maxopenfiles);
  out.timeoffset = F::kMachineTimeoffset;
  level.Int("/timeoffset", out.timeoffset);

  ZnUserDatabaseIterator users;
  if (!users.Find(unixname)) {
    return ZnUniString("Failed to find UNIX user ") + Quoted(unixname) + ZnUniString(" whilst loading config for ") +
           Join(user, machine);
  }
  if (!level.Ownership(users.Current(), out.uid, out.gid, out.unixperms)) {
    return ZnUniString("The machine ") + Join(user, machine) + ZnUniString(" has been configured to be inaccessable");
  }
  out.rootaccess = level.Flag("/rootaccess", 0);
  machcache[cachekey] = out;
  return ZnUniString();
}

// Works like LoadMachineConfig one level deeper: with a share given, Level searches eight
// candidate keys for each setting and uses the share fallbacks for ownership.
ZnUniString ZnSMBNFSConfig::LoadShareConfig(const ZnUniString& user, const ZnUniString& machine,
                                            const ZnUniString& share, ZnSMBNFSShareConfig& out) {
  const ZnUniString path = Join(Join(user, machine), share);
  const std::string cachekey = Key(path);
  auto cached = sharecache.find(cachekey);
  if (cached != sharecache.end()) {
    out = cached->second;
    return ZnUniString();
  }
  const Level level{user, machine, share};
  const ZnUniString unixname = level.UnixName();
  ZnUserDatabaseIterator users;
  // The account must exist even when uid and gid are both configured, because Ownership takes its
  // entry as input.
  if (!users.Find(unixname)) return ZnUniString("Failed to find UNIX user whilst loading config for ") + path;
  out.user = user;
  out.machine = machine;
  out.share = share;
  out.winname = ZnUniString(F::kShareWinname);
  (void)level.Str("/winname", out.winname);
  if (out.winname == kAny) out.winname = unixname;
  (void)level.Str("/password", out.password);
  ZnUniString failure = DecryptString(out.password, user);
  if (failure.Length() != 0) return failure;
  if (!level.Ownership(users.Current(), out.uid, out.gid, out.unixperms)) {
    return ZnUniString("The share ") + path + ZnUniString(" has been configured to be inaccessable");
  }
  // No fallback is assigned here for these numbers, so an absent key leaves the value that out
  // came in with.
  level.Uns("/hidden", out.hidden);
  level.Uns("/system", out.system);
  level.Uns("/archive", out.archive);
  level.Uns("/attribttl", out.attribttl);
  level.Uns("/contentsttl", out.contentsttl);
  level.Uns("/openfilettl", out.openfilettl);
  out.showhidden = level.Flag("/showhidden", F::kShareShowhidden);
  out.lowercase = level.Flag("/lowercase", F::kShareLowercase);
  out.matchshort = level.Flag("/matchshort", F::kShareMatchshort);
  out.matchlong = level.Flag("/matchlong", F::kShareMatchlong);
  out.matchcase = level.Flag("/matchcase", F::kShareMatchcase);
  level.Uns("/allowednames", out.allowednames);
  (void)level.Str("/bannedchars", out.bannedchars);
  level.Uns("/manglechar", out.manglechar);
  (void)level.Str("/linkstring", out.linkstring);
  (void)level.Str("/hashchars", out.hashchars);
  level.Uns("/hashchar", out.hashchar);
  level.Uns("/hashmethod", out.hashmethod);
  out.syncwrites = level.Flag("/syncwrites", F::kShareSyncwrites);
  out.rootaccess = level.Flag("/rootaccess", F::kShareRootaccess);
  out.nosetreadonly = level.Flag("/nosetreadonly", F::kShareNosetreadonly);
  sharecache[cachekey] = out;
  return ZnUniString();
}

// Reads a configured key of exactly eight hex digits, in either case. A wrong length or a single
// other character drops the whole value in favour of the built-in one. DecryptString mixes the
// result into its key, so changing it makes passwords stored under the former value undecodable.
uint32_t ZnSMBNFSConfig::PasswordKey() {
  ZnUniString text;
  if (!GetValue(ZnUniString("nfsserver/server/passwordkey"), kNone, kNone, kNone, kNone, text) || text.Length() != 8) {
    return kPasswordKey;
  }
  uint32_t value = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint16_t c = text.CharAt(i);
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return kPasswordKey;
    // Shifts in four bits per digit, first digit highest, so eight digits exactly fill the 32
    // bits: "000000A5" gives 165.
    value = value << 4 | digit;
  }
  return value;
}

// Decodes a stored password in place: hex text to bytes, then DES on each block of eight, then a
// length byte that says how much to keep. An empty password is left as it is and counts as
// success; after a failure the encoded text remains.
ZnUniString ZnSMBNFSConfig::DecryptString(ZnUniString& password, const ZnUniString& user) {
  static const ZnUniString kBad("The password was not a correctly encoded string");
  if (password.Length() == 0) return ZnUniString();
  ZnByteBuffer text = password.AsEncoding(kLatin1, 0);
  auto nibble = [](unsigned char c) -> unsigned {
    static const char kDigits[] = "0123456789ABCDEF";
    const char* at = std::strchr(kDigits, c);
    // The test for 0 is needed because strchr also finds the terminating NUL. Characters outside
    // the table, lower-case letters included, count as 0.
    return c != 0 && at != nullptr ? static_cast<unsigned>(at - kDigits) : 0;
  };
  ZnByteBuffer cipher;
  for (uint32_t i = 0; i + 1 < text.Length(); i += 2) {
    // The first character of a pair is the low half of the byte: "14" becomes 1 | 4 << 4, which is
    // 65.
    cipher.Append(static_cast<unsigned char>(nibble(text.Data()[i]) | nibble(text.Data()[i + 1]) << 4));
  }
  if (cipher.Length() % 8 != 0) return kBad;
  char material[16];
  // The user's name is part of the key, so an encoded password is tied to the name it was made
  // for. Padding to at least seven digits ensures that the seven bytes taken below are there even
  // for a small number.
  std::snprintf(material, sizeof material, "%07X", ZnCheckSum::Sum(user) ^ PasswordKey());
  const ZnByteBuffer key(reinterpret_cast<const unsigned char*>(material), 7);
  ZnByteBuffer plain;
  for (uint32_t i = 0; i < cipher.Length(); i += 8) {
    plain.Append(ZnEncrypt::DES_Decrypt(ZnByteBuffer(cipher.Data() + i, 8), key));
  }
  if (plain.Length() == 0) {
    password = ZnUniString();
    return ZnUniString();
  }
  // The first byte holds the length plus 65. In an 8-byte result a first byte of 70 gives n = 5,
  // so bytes 1 to 5 are the password and the rest is dropped. A byte below 65 wraps to a huge
  // unsigned number, which the next test rejects together with lengths that run past the end.
  const unsigned n = static_cast<unsigned>(plain.Data()[0]) - 65u;
  if (n >= plain.Length()) return kBad;
  password = ZnUniString::CreateFrom(plain.Data() + 1, n, kLatin1, 0);
  return ZnUniString();
}

// Replaces one user's entries in the user file. The new text is checked in a scratch database
// before anything is written, and the running settings stay as they are until Refresh loads the
// file.
ZnUniString ZnSMBNFSConfig::SetClientConfig(const ZnUniString& user, const ZnUniString& text, bool superuser) {
  if (!UsableUserName(user)) return ZnUniString("Not a user name the configuration can hold: ") + user;
  ZnDatabase scratch;
  if (!scratch.FromString(text, 0)) return scratch.ErrorString();
  // The closing slash matters for the prefix test: without it the keys of "anna" would pass as
  // belonging to "ann".
  const ZnUniString own = kShares + user + kSlash;
  if (!superuser) {
    ZnDList<ZnUniString> keys{10};
    scratch.ListKeys(kNone, keys);
    ZnDListIterator<ZnUniString> it(keys);
    while (it++) {
      const ZnUniString& key = *it.Current();
      if (!StartsWith(key, own)) return ZnUniString("Not allowed to set keys outside your share: ") + key;
      // These keys decide which Unix identity a level acts as, so only a superuser may set them.
      if (EndsWith(key, "/unixname") || EndsWith(key, "/uid") || EndsWith(key, "/gid")) {
        return ZnUniString("Not allowed to alter the ownership of files in your shares: ") + key;
      }
    }
  }
  // Merged into the profile as it is on disk now, so that another user's
  // change since the last load is kept.
  ProfileFile current = ReadProfile(userfile);
  if (current.result == Read::kFailed) return ZnUniString("Failed to write new version of user config.\n");
  ZnDatabase merged;
  if (current.result == Read::kOk && !merged.FromString(Text(current.bytes), 0)) {
    return ZnUniString("Failed to write new version of user config.\n");
  }
  // Removing the old entries first makes the text a full replacement: a key the user left out
  // disappears instead of keeping its former value.
  merged.RemoveKeys(kShares + user);
  (void)merged.FromString(text, 0);
  const ZnByteBuffer bytes = merged.ToString(-1).AsEncoding(kUTF8, 0);
  if (!ReplaceFile(userfile, bytes)) return ZnUniString("Failed to write new version of user config.\n");
  // Only the user file was written, and Refresh compares just the main profile's time. Resetting
  // the remembered time makes that comparison differ, so the next Refresh reloads.
  lastchanged = ZnTimeVal();

  ZnUniString logpath;
  ZnDList<ZnUniString> values{10};
  // The new text is asked first because nfsdb still holds the settings from before this change; it
  // serves only when the text names no log file.
  scratch.ListValues(own + ZnUniString("logfile"), values, false);
  if (values.Length() != 0) {
    ZnDListIterator<ZnUniString> first(values);
    first++;
    logpath = *first.Current();
  } else {
    (void)GetValue(kShares, user, kNone, kNone, ZnUniString("/logfile"), logpath);
  }
  logpath = LogPath(logpath, user);
  // Drops one of two leading slashes, so "//var/log" becomes "/var/log".
  if (logpath.Length() > 2 && logpath.CharAt(0) == '/' && logpath.CharAt(1) == '/') {
    logpath = logpath.SubString(1, logpath.Length() - 1);
  }
  ZnUniString mount;
  (void)GetValue(ZnUniString("nfsserver/mount/mountpoint"), kNone, kNone, kNone, kNone, mount);
  mount = mount + kSlash + user + kSlash;
  // The success reply, marked by "S:". With mount point "/mnt/smb", user ann and log
  // "/var/log/ann" it reads "S:ann:/mnt/smb/ann/:/var/log/ann".
  return ZnUniString("S:") + user + ZnUniString(":") + mount + ZnUniString(":") + logpath;
}

// Answers from the user file's text as last loaded, so entries that come from defaults, the main
// profile or the command line are not shown, nor is a change written by SetClientConfig until a
// reload.
ZnUniString ZnSMBNFSConfig::GetClientConfig(const ZnUniString& user, ZnUniString& out) {
  out = ZnUniString();
  if (!UsableUserName(user)) return ZnUniString("Not a user name the configuration can hold: ") + user;
  ZnDatabase db;
  (void)db.FromString(usercontents, 0);
  ZnDList<ZnUniString> keys{10};
  db.ListKeys(kNone, keys);
  const ZnUniString own = kShares + user + kSlash;
  ZnDListIterator<ZnUniString> it(keys);
  while (it++) {
    // Tags the user's own keys so that ToString(1) below writes out those and leaves the other
    // users' entries behind.
    if (StartsWith(*it.Current(), own)) db.Tag(*it.Current(), 1);
  }
  out = db.ToString(1);
  return ZnUniString();
}
