/*
 * Loads the server's settings into one static database and answers typed lookups from it.
 * Initialise parses the built-in defaults, the profile file and the command line in that order;
 * the file is stamped, read and decoded by separate steps before it is parsed. Lookups are
 * layered: the text-list form of GetValue checks the item count, and the single-text and numeric
 * forms build on it. Failures return 0 or false and leave their reason in the shared lasterror,
 * which a later failure overwrites. The database exists only between Initialise and Uninitialise.
 */
#include "config/ZnSMBConfig.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/ZnConfigHooks.h"
#include "config/ZnDefaultProfile.h"
#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnSysEncoding.h"

ZnDatabase* ZnSMBConfig::db = nullptr;
ZnUniString ZnSMBConfig::defaults(config_defaults);
ZnUniString ZnSMBConfig::configfile;
ZnUniString ZnSMBConfig::cmdline;
ZnSMBConfig::FileStamp ZnSMBConfig::filetime;
// FollowEventRate in the log streams compares this with the serial it last saw and reads the event
// rate again when they differ.
uint32_t ZnSMBConfig::serialno = 1;
// Zero lies below every generation a store gives out, since Record adds one to a header that
// starts at 0.
uint64_t ZnSMBConfig::generation = 0;
std::unique_ptr<ZnProfileStore> ZnSMBConfig::shared;
ZnUniString ZnSMBConfig::lasterror;
uint32_t ZnSMBConfig::isencrypted = 0;
uint32_t ZnSMBConfig::checkuserprinterclash = 1;
ZnDList<ZnUniString> ZnSMBConfig::substitutions(10);

const ZnUniString ZnSMBConfig::key_diskshare("smbserver/server/shares/unix/disk/");
const ZnUniString ZnSMBConfig::key_printshare("smbserver/server/shares/unix/printer/");
const ZnUniString ZnSMBConfig::key_defaults("smbserver/server/shares/unix/defaults/");
const ZnUniString ZnSMBConfig::key_printdefaults("smbserver/server/shares/unix/defaults/printer/");
const ZnUniString ZnSMBConfig::key_printers("smbserver/server/printers");
const ZnUniString ZnSMBConfig::key_admin("smbserver/server/admin");
const ZnUniString ZnSMBConfig::sharenametoken("%%SHARENAME%%");
const ZnUniString ZnSMBConfig::userdescriptiontoken("%%USERCOMMENT%%");

namespace {

// A profile larger than this is refused rather than held in memory.

class FdCloser {
 public:
  // Takes ownership of an open descriptor. The destructor closes it without a test, so build one
  // only after open has succeeded.
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { close(fd_); }

 private:
  int fd_;
};

// lasterror = text followed by the profile file's path.
void FailWithPath(const char* text) { ZnSMBConfig::lasterror = ZnUniString(text) + ZnSMBConfig::configfile; }

ZnByteBuffer ProfilePath() {
  return ZnSMBConfig::configfile.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
}

}  // namespace

bool ZnSMBConfig::StatProfile(FileStamp& stamp) {
  ZnByteBuffer path = ProfilePath();
  struct stat st;
  // A failure is a state of the file too, told apart from every real stamp
  // by its negative size, so that it is reported once and not at each call.
  stamp = FileStamp();
  stamp.size = -1;
  if (stat(reinterpret_cast<const char*>(path.Data()), &st) != 0) {
    // errno is taken before FailWithPath, whose string work could change it. A missing file thus
    // gives size -1 with seconds 2 (ENOENT).
    stamp.seconds = errno;
    FailWithPath("Failed to stat the configuration file: ");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // Sets this state apart from a failed stat, which has size -1 too but leaves nanoseconds at
    // its default.
    stamp.nanoseconds = 1;
    stamp.inode = st.st_ino;
    FailWithPath("The configuration file must be a regular file: ");
    return false;
  }
  stamp.seconds = st.st_mtim.tv_sec;
  stamp.nanoseconds = st.st_mtim.tv_nsec;
  stamp.size = st.st_size;
  stamp.inode = st.st_ino;
  return true;
}

// A return of 0 leaves db allocated with whatever was parsed before the failure; the next
// Initialise or Uninitialise frees it.
int ZnSMBConfig::Initialise(const ZnUniString& profile, const ZnUniString& commandline) {
  // A fresh start shares nothing with loads made before it.
  shared.reset();
  generation = 0;
  delete db;
  db = new ZnDatabase;
  if (!db->FromString(defaults, 0)) {
    lasterror = ZnUniString("Failed whilst parsing defaults:\n") + db->ErrorString();
    return 0;
  }

  configfile = profile;
  FileStamp stamp;
  // The stamp is taken before the contents are read, so a file replaced between the two leaves
  // filetime older than the text, not newer.
  if (!StatProfile(stamp)) return 0;
  filetime = stamp;
  ZnUniString text;
  if (!GetFileContents(text)) return 0;
  if (!db->FromString(text, 0)) {
    lasterror =
        ZnUniString("Failed whilst parsing configuration file: ") + configfile + ZnUniString("\n") + db->ErrorString();
    return 0;
  }

  cmdline = commandline;
  if (!db->FromString(cmdline, 0)) {
    lasterror =
        ZnUniString("Failed whilst parsing command line arguments: ") + cmdline + ZnUniString("\n") + db->ErrorString();
    return 0;
  }

  LoadSubstitutions();
  // Stays 0 when the lookup fails, because GetValue writes its result only on success. Methods 2
  // and 3 then set isencrypted; 0, 1 and a failed lookup clear it.
  int method = 0;
  GetValue(ZnUniString("smbserver/server/authentication/method"), method, 0, 3);
  isencrypted = method > 1 ? 1 : 0;
  return 1;
}

void ZnSMBConfig::Uninitialise() {
  delete db;
  db = nullptr;
  shared.reset();
  generation = 0;
}

// Call it after Initialise, which drops the store, and before the first fork, so that children
// inherit the descriptor. Repeated calls keep an open store, and a failed one can be tried again.
bool ZnSMBConfig::ShareLoads() {
  if (shared == nullptr) shared = std::make_unique<ZnProfileStore>();
  return shared->Open();
}

int ZnSMBConfig::GetFileContents(ZnUniString& text) {
  ZnByteBuffer bytes;
  return ReadProfile(bytes) && DecodeProfile(bytes, text);
}

int ZnSMBConfig::ReadProfile(ZnByteBuffer& bytes) {
  ZnByteBuffer path = ProfilePath();
  const char* cpath = reinterpret_cast<const char*>(path.Data());
  int fd = open(cpath, O_RDONLY | O_CLOEXEC);
  // The process has run out of descriptors: the hook gets a chance to release some, and the open
  // is tried once more.
  if (fd < 0 && errno == EMFILE && ZnConfigHooks::expireDirs != nullptr) {
    ZnConfigHooks::expireDirs();
    fd = open(cpath, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    FailWithPath("Failed to open configuration file: ");
    return 0;
  }
  FdCloser closer(fd);

  // Asks about the opened descriptor rather than the path, so type and size belong to the file
  // being read even if the name now leads to another.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    FailWithPath("Failed to stat the configuration file: ");
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    FailWithPath("The configuration file must be a regular file: ");
    return 0;
  }
  // Tested in 64 bits before the size is narrowed: 67108864 bytes pass, 67108865 are refused.
  if (uint64_t(st.st_size) > ZnProfileStore::kMaxBytes) {
    lasterror = ZnUniString("Failed to allocate enough memory to hold the configuration file: ") + configfile;
    ZnOSStream out(&lasterror);
    out << ZnUniString("(") << static_cast<unsigned long long>(st.st_size) << ZnUniString(" Bytes)");
    return 0;
  }

  const uint32_t size = static_cast<uint32_t>(st.st_size);
  ZnByteBuffer read;
  // An empty file is a valid profile and yields an empty buffer.
  if (size != 0) {
    read.SetLength(size);
    ssize_t got = ::read(fd, read.WritableData(), size);
    // A short count, as when the file shrinks after fstat, fails the load instead of passing on
    // part of a profile.
    if (got != static_cast<ssize_t>(size)) {
      FailWithPath("Failed to read from the configuration file: ");
      return 0;
    }
  }
  bytes = read;
  return 1;
}

int ZnSMBConfig::DecodeProfile(const ZnByteBuffer& bytes, ZnUniString& text) {
  ZnCodesetConverter::ValidationInfo info;
  // Validated before conversion, so text keeps its old value when the bytes are not valid UTF-8.
  if (!ZnCodesetConverter::ValidateFrom(bytes, info, ZnCodesetConverter::kUTF8, 0)) {
    FailWithPath("The profile is corrupt");
    return 0;
  }
  text = ZnUniString::CreateFrom(bytes, ZnCodesetConverter::kUTF8, 0);
  return 1;
}

int ZnSMBConfig::GetValue(const ZnUniString& key, ZnDList<ZnUniString>& values, int minItems, int maxItems) {
  const bool found = SynthValues(key, values) != 0;
  const int64_t n = values.Length();
  if (n < minItems) {
    // A missing key fails here without a new message. With minItems 0, as for the log filter, this
    // branch is not reached and a missing key succeeds.
    if (!found) return 0;
    // The stream adds to the string it is given, so the earlier error is cleared first.
    lasterror = ZnUniString();
    ZnOSStream out(&lasterror);
    out << ZnUniString("Config value has less items than minimum (") << static_cast<long>(n) << ZnUniString(" < ")
        << minItems << ZnUniString(") for config key: ") << key;
    return 0;
  }
  if (n > maxItems) {
    lasterror = ZnUniString();
    ZnOSStream out(&lasterror);
    out << ZnUniString("Config value has more items than maximum (") << static_cast<long>(n) << ZnUniString(" > ")
        << maxItems << ZnUniString(") for config key: ") << key;
    return 0;
  }
  return 1;
}

int ZnSMBConfig::GetValue(const ZnUniString& key, ZnUniString& value) {
  ZnDList<ZnUniString> values(10);
  // Exactly one item is required; value is untouched otherwise.
  if (!GetValue(key, values, 1, 1)) return 0;
  value = *Member(0, values);
  return 1;
}

namespace {

// Reads text as a number and tests it against the bounds; false with the
// reason in lasterror when it lies outside them.
bool NumberInBounds(const ZnUniString& key, const ZnUniString& text, int minimum, int maximum, int& number) {
  number = text.AsInt32();
  // Both bounds are inclusive. With bounds 0 and 3, a 7 is reported as "more than maximum (3)".
  if (number >= minimum && number <= maximum) return true;
  ZnSMBConfig::lasterror = ZnUniString();
  ZnOSStream out(&ZnSMBConfig::lasterror);
  out << ZnUniString("Config value (") << number
      << ZnUniString(number < minimum ? ") less than minimum (" : ") more than maximum (")
      << (number < minimum ? minimum : maximum) << ZnUniString(") for config key: ") << key;
  return false;
}

}  // namespace

int ZnSMBConfig::GetValue(const ZnUniString& key, int& value, int minimum, int maximum) {
  ZnUniString text;
  if (!GetValue(key, text)) return 0;
  // A local takes the number, since NumberInBounds stores it even when it is out of range; the
  // caller's default survives a failure.
  int number = 0;
  if (!NumberInBounds(key, text, minimum, maximum, number)) return 0;
  value = number;
  return 1;
}

// Goes through the int form, so values stop at the int range. The minimum should be 0 or more: -1
// would become 4294967295 in the cast.
int ZnSMBConfig::GetValue(const ZnUniString& key, unsigned int& value, int minimum, int maximum) {
  int number = 0;
  if (!GetValue(key, number, minimum, maximum)) return 0;
  value = static_cast<unsigned int>(number);
  return 1;
}

int ZnSMBConfig::GetValue(const ZnUniString& key, ZnDList<int>& values, int minimum, int maximum, int minItems,
                          int maxItems) {
  ZnDList<ZnUniString> texts(10);
  if (!GetValue(key, texts, minItems, maxItems)) return 0;
  ZnDListIterator<ZnUniString> it(texts);
  while (it++) {
    int number = 0;
    // Stops at the first bad item, with those before it already inserted: 1, 9, 2 against a
    // maximum of 5 returns 0 and leaves the 1 in values.
    if (!NumberInBounds(key, *it.Current(), minimum, maximum, number)) return 0;
    values.Insert(number);
  }
  return 1;
}
