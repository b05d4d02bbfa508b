#include "server/ZnSMBPasswordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/generated/logevents.h"
#include "foundation/ZnSmbEncoding.h"
#include "system/ZnEncrypt.h"

namespace {

constexpr uint32_t kRecord = ZnSMBPasswordEntry::kRecordSize;
constexpr uint32_t kNameWidth = ZnSMBPasswordEntry::kNameWidth;
constexpr uint32_t kHash = ZnSMBPasswordEntry::kHashSize;

ZnUniString Lowered(ZnUniString name) {
  for (uint32_t i = 0; i < name.Length(); ++i) name.Set(i, ZnUniString::Lower(name.CharAt(i)));
  return name;
}

ZnByteBuffer Head(const ZnByteBuffer& bytes, uint32_t n) {
  return ZnByteBuffer(bytes.Data(), bytes.Length() < n ? bytes.Length() : n);
}

// Reads exactly n bytes at offset unless the file ends first; the count read,
// or -1 on an error.
long ReadAt(int fd, unsigned char* buffer, uint32_t n, long offset) {
  uint32_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buffer + done, n - done, offset + static_cast<long>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
  }
  return static_cast<long>(done);
}

bool WriteAt(int fd, const unsigned char* buffer, uint32_t n, long offset) {
  uint32_t done = 0;
  while (done < n) {
    ssize_t put = ::pwrite(fd, buffer + done, n - done, offset + static_cast<long>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<uint32_t>(put);
  }
  return true;
}

bool SameBytes(const ZnByteBuffer& a, const ZnByteBuffer& b) {
  if (a.Length() != b.Length()) return false;
  unsigned char diff = 0;
  for (uint32_t i = 0; i < a.Length(); ++i) diff |= static_cast<unsigned char>(a.Data()[i] ^ b.Data()[i]);
  return diff == 0;
}

// Where a writer puts a user's record, found under the lock.
struct Slot {
  long own = -1;       // the user's live record
  long removed = -1;   // the last removed record before it
  long end = 0;        // just after the last whole record
  ZnSMBPasswordEntry existing;
};

// Scans the locked file for the user's record. False when the file cannot be
// read or holds a corrupt record (reported): a record written after it
// would never be found.
bool FindSlot(int fd, const ZnByteBuffer& field, Slot& slot) {
  unsigned char buffer[kRecord];
  for (long offset = 0;; offset += kRecord) {
    long got = ReadAt(fd, buffer, kRecord, offset);
    if (got < 0) {
      Log8420(ZnAuthentication::authfile, ZnUniString(" : Error reading file"));
      return false;
    }
    ZnSMBPasswordEntry entry;
    ZnSMBPasswordFile::Parse kind = ZnSMBPasswordFile::Classify(buffer, static_cast<uint32_t>(got), entry);
    if (kind == ZnSMBPasswordFile::Parse::kEnd || kind == ZnSMBPasswordFile::Parse::kShort) {
      // A torn trailing record is overwritten by the next one written.
      slot.end = offset;
      return true;
    }
    if (kind == ZnSMBPasswordFile::Parse::kCorrupt) {
      Log8420(ZnAuthentication::authfile, ZnUniString(" : corrupt password record"));
      return false;
    }
    if (entry.removed != 0) {
      slot.removed = offset;
      continue;
    }
    if (ZnSMBPasswordFile::SameName(entry, field)) {
      slot.own = offset;
      slot.existing = entry;
      return true;
    }
  }
}

}  // namespace

ZnSMBPasswordFile::Parse ZnSMBPasswordFile::Classify(const unsigned char* bytes, uint32_t n,
                                                     ZnSMBPasswordEntry& entry) {
  if (n == 0) return Parse::kEnd;
  if (n < kRecord) return Parse::kShort;
  const unsigned char* cursor = bytes;
  uint32_t remaining = n;
  if (!entry.Read(cursor, remaining) || entry.kind != 0 || n - remaining != kRecord) return Parse::kCorrupt;
  return Parse::kRecord;
}

bool ZnSMBPasswordFile::NameField(const ZnUniString& user, ZnByteBuffer& field) {
  // A longer name, or one ending in a blank, would share its field with
  // another account's name.
  if (user.Length() > kNameWidth) return false;
  if (user.Length() != 0 && user.CharAt(user.Length() - 1) == ' ') return false;
  ZnByteBuffer bytes = user.AsEncoding(ZnSMBPasswordFile::NameEncoding(), ZnSMBPasswordFile::NameOptions());
  if (bytes.Length() > kNameWidth) return false;
  if (bytes.Length() != 0 && std::memchr(bytes.Data(), 0, bytes.Length()) != nullptr) return false;
  field = ZnByteBuffer(bytes.Data(), bytes.Length());
  while (field.Length() < kNameWidth) field.Append(static_cast<unsigned char>(' '));
  return true;
}

ZnUniString ZnSMBPasswordFile::NameText(const ZnSMBPasswordEntry& entry) {
  const ZnCString& name = entry.name().Value();
  return ZnUniString::CreateFrom(name.Data(), name.Length(), ZnSMBPasswordFile::NameEncoding(),
                                 ZnSMBPasswordFile::NameOptions());
}

bool ZnSMBPasswordFile::SameName(const ZnSMBPasswordEntry& entry, const ZnByteBuffer& field) {
  const ZnCString& name = entry.name().Value();
  return name.Length() == field.Length() && std::memcmp(name.Data(), field.Data(), field.Length()) == 0;
}

unsigned int ZnSMBPasswordFile::NameEncoding() { return ZnSmbEncoding::netbiosname; }

unsigned int ZnSMBPasswordFile::NameOptions() { return ZnSmbEncoding::netbiosnameopt; }

unsigned int ZnSMBPasswordFile::WindowsEncoding() { return ZnSmbEncoding::windowsenc; }

bool ZnSMBPasswordFile::LockForWriting(int fd) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  // An open-file-description lock is not dropped when another descriptor of
  // the same file is closed in this process, as a classic lock would be.
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EINVAL) return false;
    break;
  }
  for (;;) {
    if (::fcntl(fd, F_SETLKW, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

ZnAuthentication::PasswordIterator::~PasswordIterator() {
  if (stream == nullptr) return;
  ZnAsRoot root;
  (void)::fchmod(::fileno(stream), 0600);
  Close();
}

int ZnAuthentication::PasswordIterator::Read() {
  // Nothing after a corrupt record can be trusted to be aligned.
  if (stopped_) return 0;
  fileoffset_ = std::ftell(stream);
  unsigned char buffer[kRecord];
  size_t got = std::fread(buffer, 1, kRecord, stream);
  if (got < kRecord && !std::feof(stream)) {
    Log8420(filename, ZnUniString(" : Error reading file"));
    fileoffset_ = -1;
    return 0;
  }
  ZnSMBPasswordEntry entry;
  ZnSMBPasswordFile::Parse kind = ZnSMBPasswordFile::Classify(buffer, static_cast<uint32_t>(got), entry);
  if (kind == ZnSMBPasswordFile::Parse::kEnd || kind == ZnSMBPasswordFile::Parse::kShort) {
    fileoffset_ = -1;
    return 0;
  }
  if (kind == ZnSMBPasswordFile::Parse::kCorrupt) {
    Log8420(filename, ZnUniString(" : corrupt password record"));
    fileoffset_ = -1;
    stopped_ = true;
    return 0;
  }
  current = entry;
  if (entry.removed != 0) removedoffset_ = fileoffset_;
  return 1;
}

int ZnAuthentication::PasswordIterator::Find(const ZnUniString& name) {
  ZnByteBuffer field;
  if (!ZnSMBPasswordFile::NameField(name, field)) return 0;
  while (Next()) {
    if (current.removed == 0 && ZnSMBPasswordFile::SameName(current, field)) return 1;
  }
  return 0;
}

int ZnAuthentication::AuthfileFillEntry(ZnSMBPasswordEntry& record, bool removed, ZnUniString user,
                                        const ZnByteBuffer& lmhash, const ZnByteBuffer& nthash) {
  if (lmhash.Length() < kHash || nthash.Length() < kHash) return 0;
  // A longer name would be cut and so share a record with another account.
  ZnByteBuffer field;
  if (!ZnSMBPasswordFile::NameField(user, field)) return 0;
  ZnByteBuffer bytes = user.AsEncoding(ZnSMBPasswordFile::NameEncoding(), ZnSMBPasswordFile::NameOptions());
  ZnSMBPasswordEntry entry;
  entry.kind = 0;
  entry.removed = removed ? 1 : 0;
  entry.number1 = 0;
  entry.number2 = 0;
  ZnPacket lm;
  lm.data = Head(lmhash, kHash);
  ZnPacket nt;
  nt.data = Head(nthash, kHash);
  if (!entry.name(ZnSMBPasswordEntry::Name(ZnCString(bytes.Data(), bytes.Length())))) return 0;
  if (!entry.pwdansi(lm) || !entry.pwdnt(nt)) return 0;
  record = entry;
  return 1;
}

int ZnAuthentication::StoreEntry(const ZnUniString& user, const ZnByteBuffer& lmhash, const ZnByteBuffer& nthash,
                                 bool removed, bool learning) {
  ZnByteBuffer field;
  if (lmhash.Length() < kHash || !ZnSMBPasswordFile::NameField(user, field)) {
    Log8420(user, ZnUniString(": could not create password entry"));
    return 0;
  }

  ZnAsRoot root;
  int fd = ZnFileIteratorBase::OpenForUpdate(authfile, true);
  if (fd < 0) {
    if (learning) {
      Log8090(user, authfile, ZnUniString("Failed to open file for writing"));
    } else {
      Log8420(authfile, ZnUniString(" : could not open file (write)"));
    }
    return 0;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Once the file is open, learning keeps a right Unix password right
  // whatever stops the record from being stored.
  const int unstored = learning ? 1 : 0;
  Slot slot;
  if (!ZnSMBPasswordFile::LockForWriting(fd)) {
    Log8420(authfile, ZnUniString(" : could not open file (write)"));
    return unstored;
  }
  if (!FindSlot(fd, field, slot)) return unstored;
  long target = slot.own >= 0 ? slot.own : (slot.removed >= 0 ? slot.removed : slot.end);
  if (learning) overwritepos = slot.own >= 0 || slot.removed >= 0 ? target : -1;

  ZnByteBuffer nt = nthash;
  if (nt.Length() < kHash) {
    // Only the LM hash is known. The stored NT hash still belongs to the
    // password when the LM hash has not changed; after a change it would
    // keep the old password working, so it gives way to one derived from
    // the new LM hash.
    bool same = !removed && slot.own >= 0 && SameBytes(slot.existing.pwdansi().data, Head(lmhash, kHash));
    nt = same ? slot.existing.pwdnt().data : ZnEncrypt::MD4_Encode(Head(lmhash, kHash));
  }

  ZnSMBPasswordEntry record;
  if (!AuthfileFillEntry(record, removed, user, lmhash, nt)) {
    Log8420(user, ZnUniString(": could not create password entry"));
    return 0;
  }
  if (!WriteAt(fd, record.Where(), record.HowBig(), target) || ::fsync(fd) != 0) {
    Log8420(authfile, ZnUniString("authfile : error writing to file"));
    return unstored;
  }
  if (learning) {
    (void)::fchown(fd, 0, 0);
    if (::fchmod(fd, 0600) != 0) Log8090(user, authfile, ZnUniString("Failed to change permissions"));
  }
  return 1;
}

int ZnAuthentication::AuthfileAmmend(const ZnUniString& user, const ZnByteBuffer& lmhash, bool removed) {
  return StoreEntry(user, lmhash, ZnByteBuffer(), removed, false);
}

int ZnAuthentication::AuthfileMember(ZnUniString user) {
  user = Lowered(user);
  ZnDListIterator<ConfigEntry> it(entries);
  while (FindMatch(it, user)) {
    ZnUniString authname;
    if (!it.Current()->GetAuthName(user, authname)) continue;
    PasswordIterator search(authfile);
    return search.Find(authname);
  }
  return 0;
}

int ZnAuthentication::AuthfileWrite(ZnUniString user, const ZnByteBuffer& first, const ZnByteBuffer& second,
                                    const ZnByteBuffer& challenge, bool forced) {
  (void)challenge;
  if (second.Length() != kHash) {
    Log8430(user, ZnUniString(" : hash password must have 16 chars"), ZnUniString::CreateFrom(second, 0, 0));
    return 0;
  }
  if (!forced && !AuthfileMember(user)) return 0;
  ZnByteBuffer newhash;
  ZnByteBuffer oldhash;
  if (!DecipherTransmitedPwd(user, second, first, newhash, oldhash, forced)) return 0;
  if (!forced) {
    // The old block is the current LM hash itself; a hash is never taken as
    // a clear-text password, so it is compared with the record directly.
    PasswordIterator search(authfile);
    if (!search.Find(user)) return 0;
    if (!SameBytes(search.Current().pwdansi().data, Head(oldhash, kHash))) return 0;
  }
  return AuthfileAmmend(user, newhash, false);
}

int ZnAuthentication::AuthfileRemove(ZnUniString user) {
  user = Lowered(user);
  ZnDListIterator<ConfigEntry> it(entries);
  while (FindMatch(it, user)) {
    ZnUniString authname;
    if (!it.Current()->GetAuthName(user, authname)) continue;
    if (!AuthfileMember(authname)) return 0;
    static const char kGarbage[] = "This is garbage!";
    return AuthfileAmmend(authname, ZnByteBuffer(kGarbage, kHash), true);
  }
  Log8440(ZnUniString("no matching authname : cannot write to file"));
  return 0;
}

int ZnAuthentication::AuthfileList(ZnDList<ZnUniString>& names) {
  names.Flush();
  PasswordIterator records(authfile);
  while (records.Next()) names.Insert(ZnSMBPasswordFile::NameText(records.Current()));
  return 1;
}
