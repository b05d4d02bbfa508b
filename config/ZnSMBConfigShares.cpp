// Share keys answered from the share defaults, and the token substitutions
// every lookup applies.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/ZnConfigHooks.h"
#include "config/ZnSMBConfig.h"
#include "foundation/ZnSysEncoding.h"
#include "system/ZnSysInfo.h"
#include "system/ZnUserDatabase.h"

namespace {

// The position the string searches return when nothing is found; as a SubString length it means
// the rest of the text.
constexpr uint32_t kNotFound = 0xFFFFFFFF;

// The length test keeps CharAt inside the text. A text equal to the prefix also passes, which is
// why SynthValues checks for the bare prefix separately.
bool StartsWith(const ZnUniString& text, const ZnUniString& prefix) {
  if (text.Length() < prefix.Length()) return false;
  for (uint32_t i = 0; i < prefix.Length(); ++i) {
    if (text.CharAt(i) != prefix.CharAt(i)) return false;
  }
  return true;
}

// The variable's value, or the fallback when it is unset or empty.
ZnUniString Environment(const char* name, const ZnUniString& fallback, unsigned int encoding, unsigned int options) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return ZnUniString::CreateFrom(value, static_cast<unsigned int>(std::strlen(value)), encoding, options);
}

}  // namespace

bool ZnSMBConfig::UserExists(const ZnUniString& name) {
  ZnUserDatabaseIterator it;
  return it.Find(name);
}

// An entry stored under the key itself always comes first. Otherwise a disk share goes to the
// folder or user defaults and a printer share to the printer defaults, with the part after the
// share's name as the item. For example, key_diskshare + "docs/browsable" with a type of 0 is
// answered from key_defaults + "folder/browsable".
int ZnSMBConfig::SynthValues(const ZnUniString& key, ZnDList<ZnUniString>& values) {
  enum class ShareKind { kNone, kDisk, kPrinter };
  // Converted once: every share's every lookup comes through here.
  static const ZnUniString kNoSuchKey("No such configuration key: ");
  static const ZnUniString kType("/type");
  static const ZnUniString kZero("0");
  static const ZnUniString kOne("1");
  static const ZnUniString kFolder("folder/");
  static const ZnUniString kUser("user/");
  // Only a failed lookup's reason is read, so only a failure builds it.
  auto noSuchKey = [&key]() {
    lasterror = kNoSuchKey + key;
    return 0;
  };

  // Positions, not substrings: most keys are answered by their own entry,
  // which needs the share's name only for a value holding a token.
  ShareKind kind = ShareKind::kNone;
  uint32_t restAt = 0;
  if (StartsWith(key, key_diskshare)) {
    kind = ShareKind::kDisk;
    restAt = key_diskshare.Length();
  } else if (StartsWith(key, key_printshare)) {
    kind = ShareKind::kPrinter;
    restAt = key_printshare.Length();
  }
  // The bare prefix names no share.
  if (restAt >= key.Length()) kind = ShareKind::kNone;

  uint32_t slash = kNotFound;
  if (kind != ShareKind::kNone) {
    slash = key.SearchFrom(restAt, static_cast<uint16_t>('/'));
    // A share name with no item after it fails here, before the database is asked for an entry of
    // that name.
    if (slash == kNotFound) return noSuchKey();
  }
  auto shareName = [&]() { return kind == ShareKind::kNone ? ZnUniString() : key.SubString(restAt, slash - restAt); };

  if (db == nullptr) return noSuchKey();

  // Appends the entry's values, substituting in those that hold a token.
  auto append = [&values](const ZnDBEntry& entry, auto&& share) {
    // The caller's list may already hold values, and those must not be substituted. With two
    // present and three appended, first is 2, so indexes 0 and 1 are skipped and 2 to 4 are
    // examined.
    const uint32_t first = values.Length();
    entry.Values(values, db->ModState());
    ZnDListIterator<ZnUniString> it(values);
    for (uint32_t i = 0; it++;) {
      if (i++ < first) continue;
      ZnUniString& value = *it.Current();
      // share() is called only for a value containing '%', so the others never pay for extracting
      // the name.
      if (value.SearchFrom(0, static_cast<uint16_t>('%')) != kNotFound) Substitute(value, share());
    }
    return 1;
  };

  // An entry with an empty value list counts too: it returns 1 with nothing appended, and the
  // defaults are not consulted. The name is extracted at most once and kept in the local share,
  // because the lambda returns a reference to it.
  if (const ZnDBEntry* own = db->Entry(key)) {
    ZnUniString share;
    bool named = false;
    return append(*own, [&]() -> const ZnUniString& {
      if (!named) share = shareName();
      named = true;
      return share;
    });
  }

  const ZnUniString share = shareName();
  // slash is the first one after the share's name, so the item may itself contain slashes.
  const ZnUniString item = kind == ShareKind::kNone ? ZnUniString() : key.SubString(slash + 1, kNotFound);
  ZnUniString chosen;
  if (kind == ShareKind::kDisk) {
    // The type is read directly from the database, with no defaults and no token substitution. It
    // must be exactly one value, "0" or "1"; anything else fails the lookup.
    if (const ZnDBEntry* type = db->Entry(key_diskshare + share + kType)) {
      if (type->values.Length() != 1) return noSuchKey();
      const ZnUniString& t = Member(0, type->values)->value;
      if (t == kZero) {
        chosen = key_defaults + kFolder + item;
      } else if (t == kOne) {
        chosen = key_defaults + kUser + item;
      } else {
        return noSuchKey();
      }
    } else if (UserExists(share)) {
      chosen = key_defaults + kUser + item;
    } else {
      // Neither a type entry nor a user of that name exists: the call returns 1 and values stays
      // as it was.
      return 1;
    }
  } else if (kind == ShareKind::kPrinter) {
    ZnDList<ZnUniString> below(10);
    db->ListKeys(key_printshare + share, below);
    // Any key below the printer's name makes it known; the printer list is consulted only when
    // there is none.
    bool known = below.Length() != 0;
    if (!known) {
      ZnDList<ZnUniString> printers(10);
      db->ListValues(key_printers, printers, true);
      known = printers.IsMember(share);
    }
    if (!known) return noSuchKey();
    // A name that is both printer and user is refused while the check is switched on. Keys with an
    // entry of their own were answered earlier and never reach this test.
    if (checkuserprinterclash != 0 && UserExists(share)) {
      lasterror = kNoSuchKey + key;
      if (ZnConfigHooks::log5005 != nullptr) ZnConfigHooks::log5005(share);
      return 0;
    }
    chosen = key_printdefaults + item;
  } else {
    return noSuchKey();
  }

  const ZnDBEntry* standIn = db->Entry(chosen);
  if (standIn == nullptr) return 1;
  return append(*standIn, [&share]() -> const ZnUniString& { return share; });
}

int ZnSMBConfig::Substitute(ZnDList<ZnUniString>& values, const ZnUniString& share) {
  ZnDListIterator<ZnUniString> it(values);
  while (it++) {
    ZnUniString& value = *it.Current();
    // The scan for '%' spares values without a token the walk through all the substitutions.
    if (value.SearchFrom(0, static_cast<uint16_t>('%')) != kNotFound) Substitute(value, share);
  }
  return 1;
}

// Replacements run one after another on the same text, so a token brought in by an earlier one can
// still be replaced by a later pair. The user's description comes last because it needs a user
// database lookup.
void ZnSMBConfig::Substitute(ZnUniString& value, const ZnUniString& share) {
  ZnDListIterator<ZnUniString> it(substitutions);
  while (it++) {
    const ZnUniString token = *it.Current();
    // substitutions alternates token and replacement, so each round takes two steps.
    if (!it++) break;
    value.Substitute(token, *it.Current());
  }
  if (share.Length() != 0) value.Substitute(sharenametoken, share);
  if (value.SearchFrom(0, userdescriptiontoken) == kNotFound) return;
  ZnUserDatabaseIterator user;
  // Without a share, or when no user has its name, the description token stays in the text.
  if (share.Length() == 0 || !user.Find(share)) return;
  value.Substitute(userdescriptiontoken, user.Current().Comment());
}

// Rebuilds the list of pairs that Substitute walks. Each token must be followed directly by its
// replacement, or all later pairs shift. LoadFrom calls this on each successful load, so the old
// list is flushed first.
void ZnSMBConfig::LoadSubstitutions() {
  substitutions.Flush();
  const ZnUniString blank(" ");

  substitutions.Insert(ZnUniString("%%QUORLEARCH%%"));
  // Clients show it as the server's system; the host's own machine name
  // reads better there than a complaint about an unset variable.
  substitutions.Insert(
      Environment("QUORLEARCH", ZnSysInfoHardware(), ZnSysEncoding::sysinfo, ZnSysEncoding::sysinfoopt));
  substitutions.Insert(ZnUniString("%%UNAME%%"));
  substitutions.Insert(ZnSysInfoProcessor() + blank + ZnSysInfoHostName() + blank + ZnSysInfoOSRelease() + blank +
                       ZnSysInfoOSVersion() + blank + ZnSysInfoHardware());
  substitutions.Insert(ZnUniString("%%HOSTNAME%%"));
  substitutions.Insert(ZnSysInfoHostName());
  substitutions.Insert(ZnUniString("%%SERVERNAME%%"));
  substitutions.Insert(ZnUniString("Ryk Quillfen"));
  substitutions.Insert(ZnUniString("%%VERSION%%"));
  substitutions.Insert(ZnUniString("3.00.925"));
  substitutions.Insert(ZnUniString("%%CONFIGHOME%%"));
  const uint32_t slash = configfile.SearchReverseFrom(configfile.Length(), ZnUniString("/"));
  // The directory part of the path: "/etc/x/current.prf" has its last slash at 6 and gives
  // "/etc/x". A name without a slash is used whole.
  substitutions.Insert(slash == kNotFound ? configfile : configfile.SubString(0, slash));
  substitutions.Insert(ZnUniString("%%QUORLE_DIR%%"));
  substitutions.Insert(Environment("QUORLE_DIR", ZnUniString("<$QUORLE_DIR not set>"), ZnSysEncoding::filesystem,
                                   ZnSysEncoding::filesystemopt));
}

void ZnSMBConfig::SetupPrinterNames() {
  ZnDList<ZnUniString> printers(10);
  if (!GetValue(key_printers, printers, 0, INT_MAX)) return;
  ZnDListIterator<ZnUniString> it(printers);
  while (it++) {
    ZnUserDatabaseIterator user;
    // The result is ignored, as the lookup alone is what fills the cache; a name that is not found
    // does not stop the loop.
    user.Find(*it.Current());
    user.Reset();
  }
}
