#pragma once
// The rules of the SMB password file, shared by qlnd and pwdupdate: how the
// bytes at a record position are classified, what a name field holds, where
// a user's record is written, and how the hashes of a clear-text password
// are derived. Nothing here logs; callers report the failures returned.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"
#include "system/ZnSMBPasswordEntry.h"

class ZnSMBPasswordFile {
 public:
  ZnSMBPasswordFile() = delete;

  enum class Parse { kRecord, kEnd, kShort, kCorrupt };

  // Classifies the n bytes read at one record position (n <= 128): a whole
  // kind-0 record (parsed into entry), the end of the file, a trailing
  // partial record, or a corrupt one.
  static Parse Classify(const unsigned char* bytes, uint32_t n, ZnSMBPasswordEntry& entry);
  // The 24 bytes a record's name field holds for user: the name in the
  // given encoding padded with blanks. False for a name that is empty, does
  // not fit, ends in a blank or holds a NUL: it would share a record with
  // another account, or name none.
  static bool NameField(const ZnUniString& user, unsigned int encoding, unsigned int options, ZnByteBuffer& field);
  // The name field of a record as text, trailing blanks included.
  static ZnUniString NameText(const ZnSMBPasswordEntry& entry, unsigned int encoding, unsigned int options);
  static bool SameName(const ZnSMBPasswordEntry& entry, const ZnByteBuffer& field);
  // A live (removed false) or removed record for the name field; false when
  // a hash is shorter than 16 bytes.
  static bool Fill(ZnSMBPasswordEntry& record, bool removed, const ZnByteBuffer& field, const ZnByteBuffer& lmhash,
                   const ZnByteBuffer& nthash);

  // Where a writer puts a user's record, found under the write lock.
  struct Slot {
    long own = -1;      // the user's live record
    long removed = -1;  // the last removed record seen before it
    long end = 0;       // just after the last whole record
    ZnSMBPasswordEntry existing;
    // The user's record, else the last removed one, else the end: a torn
    // trailing record is overwritten, never appended after.
    long Target() const { return own >= 0 ? own : (removed >= 0 ? removed : end); }
  };
  enum class Scan { kDone, kReadError, kCorrupt };
  // Reads the file from its start to the live record of the name field, or
  // to its end. A corrupt record stops the scan: a record written after it
  // would never be found.
  static Scan FindSlot(int fd, const ZnByteBuffer& field, Slot& slot);
  // Where the file first stops being a run of whole kind-0 records: the
  // offset of a trailing partial record (kShort) or of a corrupt one
  // (kCorrupt). kEnd (offset -1) for a whole file; false when it cannot be
  // read.
  static bool FirstDamage(int fd, long& offset, Parse& kind);
  // One record at offset, written whole and synced to the disk.
  static bool WriteRecord(int fd, ZnSMBPasswordEntry& record, long offset);

  // Blocks until this descriptor holds the write lock over the whole file;
  // every writer of the file (the server and the password tool) takes it
  // around its search and write. Released when the descriptor is closed.
  static bool LockForWriting(int fd);

  // The hashes stored for a clear-text password: NT is MD4 of its UTF-16LE
  // form; LM is the LAN Manager hash of its ISO-8859-1 bytes, or, for a
  // password with no such form (a character beyond ISO-8859-1, or more than
  // 14 characters), 16 random bytes that no password hashes to.
  static void Hashes(const ZnUniString& password, ZnByteBuffer& lmhash, ZnByteBuffer& nthash);
  // The ISO-8859-1 bytes of a password that has a LAN Manager form.
  static bool LanManBytes(const ZnUniString& password, ZnByteBuffer& bytes);
};
