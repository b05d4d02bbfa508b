/*
 * Locates, builds and writes 128-byte records by file offset, keeping no state between calls. A
 * writer takes LockForWriting, pads the name with NameField, runs FindSlot, builds the record with
 * Fill and hands it to WriteRecord at the slot's Target; the lock has to span search and write, or
 * two writers could choose the same slot. FindSlot and FirstDamage both judge bytes through
 * Classify, so they agree on where whole records end.
 */
#include "system/ZnSMBPasswordFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/ZnEncrypt.h"

namespace {

constexpr uint32_t kRecord = ZnSMBPasswordEntry::kRecordSize;
constexpr uint32_t kNameWidth = ZnSMBPasswordEntry::kNameWidth;
constexpr uint32_t kHash = ZnSMBPasswordEntry::kHashSize;
constexpr uint32_t kLanManLength = 14;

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

}  // namespace

ZnSMBPasswordFile::Parse ZnSMBPasswordFile::Classify(const unsigned char* bytes, uint32_t n,
                                                     ZnSMBPasswordEntry& entry) {
  if (n == 0) return Parse::kEnd;
  if (n < kRecord) return Parse::kShort;
  const unsigned char* cursor = bytes;
  uint32_t remaining = n;
  // Read accepts a non-zero kind as a valid record of one byte; at a 128-byte position that is
  // corrupt, hence the tests on kind and on the bytes used.
  if (!entry.Read(cursor, remaining) || entry.kind != 0 || n - remaining != kRecord) return Parse::kCorrupt;
  return Parse::kRecord;
}

bool ZnSMBPasswordFile::NameField(const ZnUniString& user, unsigned int encoding, unsigned int options,
                                  ZnByteBuffer& field) {
  if (user.Length() == 0 || user.Length() > kNameWidth) return false;
  if (user.CharAt(user.Length() - 1) == ' ') return false;
  ZnByteBuffer bytes = user.AsEncoding(encoding, options);
  // The limit is checked again in bytes, since an encoding may need several for a character: 13
  // characters of two bytes pass the first test but make 26 bytes and are refused.
  if (bytes.Length() == 0 || bytes.Length() > kNameWidth) return false;
  if (std::memchr(bytes.Data(), 0, bytes.Length()) != nullptr) return false;
  field = ZnByteBuffer(bytes.Data(), bytes.Length());
  while (field.Length() < kNameWidth) field.Append(static_cast<unsigned char>(' '));
  return true;
}

ZnUniString ZnSMBPasswordFile::NameText(const ZnSMBPasswordEntry& entry, unsigned int encoding, unsigned int options) {
  const ZnCString& name = entry.name().Value();
  return ZnUniString::CreateFrom(name.Data(), name.Length(), encoding, options);
}

bool ZnSMBPasswordFile::SameName(const ZnSMBPasswordEntry& entry, const ZnByteBuffer& field) {
  const ZnCString& name = entry.name().Value();
  return name.Length() == field.Length() && std::memcmp(name.Data(), field.Data(), field.Length()) == 0;
}

bool ZnSMBPasswordFile::Fill(ZnSMBPasswordEntry& record, bool removed, const ZnByteBuffer& field,
                             const ZnByteBuffer& lmhash, const ZnByteBuffer& nthash) {
  if (lmhash.Length() < kHash || nthash.Length() < kHash) return false;
  ZnSMBPasswordEntry entry;
  entry.kind = 0;
  entry.removed = removed ? 1 : 0;
  entry.number1 = 0;
  entry.number2 = 0;
  // The padding blanks are the record's own; the name is kept without them.
  uint32_t n = field.Length();
  while (n != 0 && field.Data()[n - 1] == ' ') --n;
  ZnPacket lm;
  lm.data = Head(lmhash, kHash);
  ZnPacket nt;
  nt.data = Head(nthash, kHash);
  // The setter refuses a name ending in a blank, hence the trimming: GUEST with 19 blanks arrives
  // as 5 bytes. record is assigned only after all the setters accept, so a failure leaves it as it
  // was.
  if (!entry.name(ZnSMBPasswordEntry::Name(ZnCString(field.Data(), n)))) return false;
  if (!entry.pwdansi(lm) || !entry.pwdnt(nt)) return false;
  record = entry;
  return true;
}

ZnSMBPasswordFile::Scan ZnSMBPasswordFile::FindSlot(int fd, const ZnByteBuffer& field, Slot& slot) {
  unsigned char buffer[kRecord];
  for (long offset = 0;; offset += kRecord) {
    long got = ReadAt(fd, buffer, kRecord, offset);
    if (got < 0) return Scan::kReadError;
    ZnSMBPasswordEntry entry;
    Parse kind = Classify(buffer, static_cast<uint32_t>(got), entry);
    if (kind == Parse::kEnd || kind == Parse::kShort) {
      // In a file of 300 bytes the records at 0 and 128 are whole and 44 bytes remain at 256, so
      // end becomes 256.
      slot.end = offset;
      return Scan::kDone;
    }
    if (kind == Parse::kCorrupt) return Scan::kCorrupt;
    // Tested before the name, so a removed record of the same user is a reusable place, never a
    // match; the offset of each later one replaces the last.
    if (entry.removed != 0) {
      slot.removed = offset;
      continue;
    }
    if (SameName(entry, field)) {
      slot.own = offset;
      slot.existing = entry;
      return Scan::kDone;
    }
  }
}

bool ZnSMBPasswordFile::FirstDamage(int fd, long& offset, Parse& kind) {
  // Many records a read: the whole file is looked at once for each change.
  constexpr uint32_t kBlock = kRecord * 256;
  unsigned char buffer[kBlock];
  for (long at = 0;; at += kBlock) {
    const long got = ReadAt(fd, buffer, kBlock, at);
    if (got < 0) return false;
    const uint32_t length = static_cast<uint32_t>(got);
    for (uint32_t used = 0; used < length; used += kRecord) {
      const uint32_t left = length - used;
      ZnSMBPasswordEntry entry;
      // Only the file's last piece can be shorter than a record, because a block holds exactly 256
      // of them.
      kind = Classify(buffer + used, left < kRecord ? left : kRecord, entry);
      if (kind != Parse::kRecord) {
        offset = at + static_cast<long>(used);
        return true;
      }
    }
    // A full block proves nothing about the end: a whole file of exactly 32768 bytes takes a
    // second read, which brings 0 bytes and ends here with kEnd.
    if (length < kBlock) {
      kind = Parse::kEnd;
      offset = -1;
      return true;
    }
  }
}

bool ZnSMBPasswordFile::WriteRecord(int fd, ZnSMBPasswordEntry& record, long offset) {
  // Where packs the record if needed, so HowBig then finds the image current and buffer stays
  // good.
  const unsigned char* buffer = record.Where();
  const uint32_t n = record.HowBig();
  uint32_t done = 0;
  while (done < n) {
    ssize_t put = ::pwrite(fd, buffer + done, n - done, offset + static_cast<long>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<uint32_t>(put);
  }
  return ::fsync(fd) == 0;
}

bool ZnSMBPasswordFile::LockForWriting(int fd) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A length of 0 reaches to the end of the file however far it grows, so records appended later
  // are covered too.
  lock.l_len = 0;
  // An open-file-description lock is not dropped when another descriptor of
  // the same file is closed in this process, as a classic lock would be.
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0) return true;
    if (errno == EINTR) continue;
    // EINVAL is the answer of a kernel without these locks; only then is the classic lock below
    // tried.
    if (errno != EINVAL) return false;
    break;
  }
  for (;;) {
    if (::fcntl(fd, F_SETLKW, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool ZnSMBPasswordFile::LanManBytes(const ZnUniString& password, ZnByteBuffer& bytes) {
  // A character beyond ISO-8859-1 would be dropped, and the LAN Manager hash
  // of a longer password would let its first 14 characters alone log on.
  if (password.Length() > kLanManLength) return false;
  for (uint32_t i = 0; i < password.Length(); ++i) {
    if (password.CharAt(i) > 0xFF) return false;
  }
  ZnByteBuffer b = password.AsEncoding(kLatin1, 0);
  bytes = ZnByteBuffer(b.Data(), b.Length());
  return true;
}

void ZnSMBPasswordFile::Hashes(const ZnUniString& password, ZnByteBuffer& lmhash, ZnByteBuffer& nthash) {
  ZnByteBuffer bytes;
  // An empty password counts as having a LAN Manager form, so it gets a real hash and not random
  // bytes.
  if (LanManBytes(password, bytes)) {
    lmhash = ZnEncrypt::MSHash(bytes, true);
  } else {
    lmhash = ZnEncrypt::Set_C8key();
    lmhash.Append(ZnEncrypt::Set_C8key());
  }
  ZnByteBuffer utf16 = password.AsEncoding(kUTF16LE, 0);
  nthash = ZnEncrypt::MD4_Encode(ZnByteBuffer(utf16.Data(), utf16.Length()));
}
