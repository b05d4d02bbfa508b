#pragma once
// qlnd's reader of the SMB password file: a plain run of 128-byte records
// read one by one and searched by user name; the file's rules are shared
// with pwdupdate (system/ZnSMBPasswordFile.h).

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"
#include "server/ZnAuthentication.h"
#include "server/ZnFileIterator.h"
#include "system/ZnSMBPasswordEntry.h"
#include "system/ZnSMBPasswordFile.h"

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

 protected:
  // Looks the newly opened file over for damage (ZnAuthFileDamage).
  bool Acceptable() override;

 private:
  long fileoffset_ = -1;
  long removedoffset_ = -1;
  bool stopped_ = false;
};

// The server's names in the file: the NetBIOS-name encoding it runs with.
namespace ZnAuthFileNames {
ZnUniString Text(const ZnSMBPasswordEntry& entry);
bool Field(const ZnUniString& user, ZnByteBuffer& field);
}  // namespace ZnAuthFileNames

// Damage to the password file (a length that is not a whole number of
// records, a corrupt record) silently leaves every user from there on a
// guest; it is reported once for each state of the file (its identity,
// length and modification time), however many processes read it.
namespace ZnAuthFileDamage {
// Makes the state last looked at common to every process forked from now
// on; the server calls it once before its first fork.
void ShareAcrossProcesses();
// Looks the open file over unless its present state has been looked at
// already, and reports the first damage (Log8460).
void Check(const ZnUniString& name, int fd);
}  // namespace ZnAuthFileDamage
