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
