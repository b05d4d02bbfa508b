/*
 * Reads, searches and changes the password file, a sequence of fixed-size records, and reports
 * damage in it. Readers go through PasswordIterator, which steps record by record and stops at a
 * corrupt one. The calls that change the file end in StoreEntry, which locks it, finds a slot,
 * settles the NT hash and writes one record. Removal also writes a record, marked as removed. The
 * damage check remembers the last file state seen, in memory that child processes can share, so
 * that an unchanged file is not scanned again and again.
 */
#include "server/ZnPasswordIterator.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "config/generated/logevents.h"
#include "foundation/ZnSmbEncoding.h"
#include "system/ZnEncrypt.h"

namespace {

constexpr uint32_t kRecord = ZnSMBPasswordEntry::kRecordSize;
constexpr uint32_t kHash = ZnSMBPasswordEntry::kHashSize;

ZnByteBuffer Head(const ZnByteBuffer& bytes, uint32_t n) {
  return ZnByteBuffer(bytes.Data(), bytes.Length() < n ? bytes.Length() : n);
}

// The state of the password file last looked at: this process's own until
// ShareAcrossProcesses puts it in a page its children share.
std::atomic<uint64_t> ownState{0};
std::atomic<uint64_t>* lastState = &ownState;

// Reduces the file's identity, size and modification time to one number that fits an atomic. The
// fields are picked out one by one, so padding and access times in the stat structure have no
// influence.
uint64_t StateOf(const struct stat& status) {
  // FNV-1a; the change time is left out, as every reader's chmod moves it.
  uint64_t hash = 14695981039346656037ull;
  const uint64_t fields[] = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                             static_cast<uint64_t>(status.st_size), static_cast<uint64_t>(status.st_mtim.tv_sec),
                             static_cast<uint64_t>(status.st_mtim.tv_nsec)};
  for (uint64_t field : fields) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (field >> (8 * i)) & 0xFF;
      hash *= 1099511628211ull;
    }
  }
  // 0 is the starting value of ownState and means that no file has been looked at, so a real state
  // must not be 0.
  return hash == 0 ? 1 : hash;
}

// Goes through all bytes and gathers the differences in diff, so the time taken does not tell
// where two hashes first differ. Buffers of unequal length are never the same, which also makes a
// truncated hash fail.
bool SameBytes(const ZnByteBuffer& a, const ZnByteBuffer& b) {
  if (a.Length() != b.Length()) return false;
  unsigned char diff = 0;
  for (uint32_t i = 0; i < a.Length(); ++i) diff |= static_cast<unsigned char>(a.Data()[i] ^ b.Data()[i]);
  return diff == 0;
}

}  // namespace

// Has to run before the children are forked, since only a mapping that exists at the fork is
// inherited. A second call changes nothing once the page is in use.
void ZnAuthFileDamage::ShareAcrossProcesses() {
  // An atomic that is not lock-free may rely on a lock in the private memory of one process, which
  // would not hold off the others.
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
  if (lastState != &ownState) return;
  void* page = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // Without the page each process reports for itself.
  if (page == MAP_FAILED) return;
  // The state seen so far moves along, so a file already checked is not scanned again merely
  // because of the switch.
  lastState = new (page) std::atomic<uint64_t>(ownState.load());
}

void ZnAuthFileDamage::Check(const ZnUniString& name, int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return;
  const uint64_t state = StateOf(status);
  // Storing and comparing are one step: when several processes meet the same new state together,
  // the first one gets the old value back and scans, while the others find their own state and
  // return.
  if (lastState->exchange(state) == state) return;
  long offset = -1;
  ZnSMBPasswordFile::Parse kind = ZnSMBPasswordFile::Parse::kEnd;
  if (!ZnSMBPasswordFile::FirstDamage(fd, offset, kind) || kind == ZnSMBPasswordFile::Parse::kEnd) return;
  // A file that grew meanwhile was being written: the next reader looks at
  // its new state.
  struct stat after;
  if (::fstat(fd, &after) != 0 || StateOf(after) != state) return;
  const char* what = kind == ZnSMBPasswordFile::Parse::kShort ? "the file ends inside a record"
                                                              : "the record there is not a password record";
  Log8460(name, ZnScalar<unsigned long>(static_cast<unsigned long>(offset)), ZnUniString(what));
}

// Used for the damage check alone. The answer is true whatever Check finds, so a damaged file can
// still be read up to the damage.
bool ZnAuthentication::PasswordIterator::Acceptable() {
  ZnAuthFileDamage::Check(filename, ::fileno(stream));
  return true;
}

ZnUniString ZnAuthFileNames::Text(const ZnSMBPasswordEntry& entry) {
  return ZnSMBPasswordFile::NameText(entry, ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
}

bool ZnAuthFileNames::Field(const ZnUniString& user, ZnByteBuffer& field) {
  return ZnSMBPasswordFile::NameField(user, ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt, field);
}

ZnAuthentication::PasswordIterator::~PasswordIterator() {
  if (stream == nullptr) return;
  ZnAsRoot root;
  (void)::fchmod(::fileno(stream), 0600);
  Close();
}

// Returns 1 with the record in current, or 0 at the end, on a read error or at a broken record. On
// these failures fileoffset_ is -1, while current keeps the previous record.
int ZnAuthentication::PasswordIterator::Read() {
  // Nothing after a corrupt record can be trusted to be aligned.
  if (stopped_) return 0;
  // Taken before the read, so that it names the start of the record: after two full records from
  // the beginning of the file it is 2 * kRecord.
  fileoffset_ = std::ftell(stream);
  unsigned char buffer[kRecord];
  size_t got = std::fread(buffer, 1, kRecord, stream);
  // A short count is an error only when the end of the file was not reached; otherwise Classify
  // decides between a clean end and a record cut short.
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

// Searches onward from the iterator's present position, so a search of the whole file needs a
// fresh iterator. Removed records are passed over even when the name fits. After a 1, Current() is
// the record found.
int ZnAuthentication::PasswordIterator::Find(const ZnUniString& name) {
  ZnByteBuffer field;
  if (!ZnAuthFileNames::Field(name, field)) return 0;
  while (Next()) {
    if (current.removed == 0 && ZnSMBPasswordFile::SameName(current, field)) return 1;
  }
  return 0;
}

int ZnAuthentication::AuthfileFillEntry(ZnSMBPasswordEntry& record, bool removed, ZnUniString user,
                                        const ZnByteBuffer& lmhash, const ZnByteBuffer& nthash) {
  ZnByteBuffer field;
  if (!ZnAuthFileNames::Field(user, field)) return 0;
  return ZnSMBPasswordFile::Fill(record, removed, field, lmhash, nthash) ? 1 : 0;
}

int ZnAuthentication::StoreEntry(const ZnUniString& user, const ZnByteBuffer& lmhash, const ZnByteBuffer& nthash,
                                 bool removed, bool learning) {
  ZnByteBuffer field;
  // Both conditions are checked before the file is opened, so an unusable name or a short hash
  // leaves it untouched.
  if (lmhash.Length() < kHash || !ZnAuthFileNames::Field(user, field)) {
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
  ZnSMBPasswordFile::Slot slot;
  // The lock comes before the search: two writers that searched first could both pick the same
  // slot, and one record would be lost.
  if (!ZnSMBPasswordFile::LockForWriting(fd)) {
    Log8420(authfile, ZnUniString(" : could not open file (write)"));
    return unstored;
  }
  switch (ZnSMBPasswordFile::FindSlot(fd, field, slot)) {
    case ZnSMBPasswordFile::Scan::kDone: break;
    case ZnSMBPasswordFile::Scan::kReadError: Log8420(authfile, ZnUniString(" : Error reading file")); return unstored;
    case ZnSMBPasswordFile::Scan::kCorrupt:
      Log8420(authfile, ZnUniString(" : corrupt password record"));
      return unstored;
  }
  const long target = slot.Target();
  // While learning, overwritepos records the place of an existing record, the user's own or a
  // removed one, that is about to be overwritten; -1 means there was none.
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
  if (!ZnSMBPasswordFile::WriteRecord(fd, record, target)) {
    Log8420(authfile, ZnUniString("authfile : error writing to file"));
    return unstored;
  }
  if (learning) {
    (void)::fchown(fd, 0, 0);
    // The record is already written at this point, so a failure here is logged and the result
    // remains 1.
    if (::fchmod(fd, 0600) != 0) Log8090(user, authfile, ZnUniString("Failed to change permissions"));
  }
  return 1;
}

// Insists on a full NT hash, because StoreEntry would otherwise take a short one as unknown and
// choose a replacement.
int ZnAuthentication::AuthfileStoreHashes(const ZnUniString& user, const ZnByteBuffer& lmhash,
                                          const ZnByteBuffer& nthash) {
  if (nthash.Length() < kHash) return 0;
  return StoreEntry(user, lmhash, nthash, false, false);
}

// The empty NT hash makes StoreEntry keep the stored one or derive a new one.
int ZnAuthentication::AuthfileAmmend(const ZnUniString& user, const ZnByteBuffer& lmhash, bool removed) {
  return StoreEntry(user, lmhash, ZnByteBuffer(), removed, false);
}

// The first matching entry that yields an authentication name decides. If that name is not in the
// file the answer is 0, and later entries are not tried.
int ZnAuthentication::AuthfileMember(ZnUniString user) {
  user = user.Lowered();
  ZnDListIterator<ConfigEntry> it(entries);
  while (FindMatch(it, user)) {
    ZnUniString authname;
    if (!it.Current()->GetAuthName(user, authname)) continue;
    PasswordIterator search(authfile);
    return search.Find(authname);
  }
  return 0;
}

// Deciphers the transmitted blocks into a new and an old hash and stores the new one. Unless
// forced, the user must be a member already and the old hash must equal the stored LM hash; forced
// skips both tests.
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

// Marks the record as removed instead of cutting it out, so the records behind it keep their
// offsets and StoreEntry can use the slot again.
int ZnAuthentication::AuthfileRemove(ZnUniString user) {
  user = user.Lowered();
  ZnDListIterator<ConfigEntry> it(entries);
  while (FindMatch(it, user)) {
    ZnUniString authname;
    if (!it.Current()->GetAuthName(user, authname)) continue;
    if (!AuthfileMember(authname)) return 0;
    static const char kGarbage[] = "This is garbage!";
    // StoreEntry refuses an LM hash shorter than kHash, so a removal needs filler bytes too; they
    // take the place of the old hash.
    return AuthfileAmmend(authname, ZnByteBuffer(kGarbage, kHash), true);
  }
  Log8440(ZnUniString("no matching authname : cannot write to file"));
  return 0;
}

int ZnAuthentication::AuthfileList(ZnDList<ZnUniString>& names) {
  // Earlier contents of the list are dropped first. The result is 1 even when no record could be
  // read.
  names.Flush();
  PasswordIterator records(authfile);
  while (records.Next()) names.Insert(ZnAuthFileNames::Text(records.Current()));
  return 1;
}
