#pragma once
// The SMB password file: a plain run of 128-byte records read one by one,
// searched by user name, and rewritten one record at a time under a lock.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"
#include "server/ZnAuthentication.h"
#include "server/ZnFileIterator.h"
#include "system/ZnSMBPasswordEntry.h"

class ZnAuthentication::PasswordIterator : public ZnFileIterator<ZnSMBPasswordEntry> {
public:
  explicit PasswordIterator(const ZnUniString& name) : ZnFileIterator<ZnSMBPasswordEntry>(name) {}
  // Leaves the file with mode 0600.
  ~PasswordIterator() override;

  int Read() override;
  // Reads on from the current position to the live record of name; 1 with
  // it as the current record, else 0. A name longer than 24 characters
  // names no record.
  int Find(const ZnUniString& name);
  long FileOffset() const { return fileoffset_; }
  long RemovedUserFileOffset() const { return removedoffset_; }
  void CloseFile() { Close(); }

private:
  long fileoffset_ = -1;
  long removedoffset_ = -1;
  bool stopped_ = false;
};

// The rules of the file's records shared by its readers and writers.
class ZnSMBPasswordFile {
public:
  ZnSMBPasswordFile() = delete;

  enum class Parse { kRecord, kEnd, kShort, kCorrupt };

  // Classifies the n bytes read at one record position (n <= 128): a whole
  // kind-0 record (parsed into entry), the end of the file, a trailing
  // partial record, or a corrupt one.
  static Parse Classify(const unsigned char* bytes, uint32_t n, ZnSMBPasswordEntry& entry);
  // The 24 bytes a record's name field holds for user: the name in the
  // NetBIOS-name encoding padded with blanks. False for a name that does
  // not fit, ends in a blank or holds a NUL.
  static bool NameField(const ZnUniString& user, ZnByteBuffer& field);
  // The name field of a record as text, trailing blanks included.
  static ZnUniString NameText(const ZnSMBPasswordEntry& entry);
  static bool SameName(const ZnSMBPasswordEntry& entry, const ZnByteBuffer& field);

  // The encoding of the names in the file, and of clients' 8-bit text.
  static unsigned int NameEncoding();
  static unsigned int NameOptions();
  static unsigned int WindowsEncoding();

  // Blocks until this descriptor holds the write lock over the whole file;
  // every writer of the file (the server and the password tool) takes it
  // around its search and write. Released when the descriptor is closed.
  static bool LockForWriting(int fd);
};
