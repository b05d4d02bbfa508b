#pragma once
// pwdupdate's editor of one SMB password file: adds, changes, removes, lists
// and looks up users, generates passwords for the host's accounts and loads
// users in bulk, mailing each one the new password. Each write goes under
// the file's write lock, as qlnd's own writes do.

#include <cstdio>
#include <string>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"
#include "system/ZnSMBPasswordFile.h"

class ZnPwdUpdate {
 public:
  explicit ZnPwdUpdate(std::string file);
  // Leaves the file, if there is one, with mode 0600.
  ~ZnPwdUpdate();
  ZnPwdUpdate(const ZnPwdUpdate&) = delete;
  ZnPwdUpdate& operator=(const ZnPwdUpdate&) = delete;

  // 0 when the user has a live record, else 1.
  int QueryUser(const std::string& user);
  // 0 when stored, else 1 after a message on the standard error. With
  // amend, a user already present gets the new password (with a warning).
  int AddUser(const std::string& user, const ZnUniString& password, bool amend);
  int AmmendUser(const std::string& user, const ZnUniString& password, bool remove);
  // The live users' names on the standard error; 0, or 1 when the file
  // cannot be read.
  int ListUsers();
  // One "name:password" line per account that can log in; 1 for an unknown
  // method.
  int GeneratePasswords(const std::string& method, const std::string& value);
  // 0, or 1 when the input is broken or any user failed to be stored or
  // mailed.
  int LoadPasswords(const std::string& input, const std::string& replace, const std::string& mailcommand,
                    const std::string& maildomain, const std::string& templatefile);

  // The template's text; empty when it cannot be read.
  static std::string GetEmailTemplate(const std::string& file);
  // 1 when the mail command ran and ended with status 0, else 0. The
  // command runs through /bin/sh as written, with the recipient as "$1".
  static int EmailUserPassword(const std::string& user, const std::string& password, const std::string& maildomain,
                               const std::string& mailcommand, const std::string& text);

  static bool IsRoot();
  // Returns for the super-user; otherwise says so on out and ends the
  // program with status 1.
  static void CheckRoot(std::FILE* out);

  // A password given on the command line: UTF-8 as the converter reads it,
  // or ISO-8859-1 where that would drop bytes.
  static ZnUniString PasswordText(const std::string& bytes);
  // The password of "-": one line of in, asked for twice, with prompts on
  // promptFd, where in is a terminal. False, after a message on the
  // standard error, for no input, a read error, an empty password or two
  // that differ: nothing may be stored then.
  static bool ReadPassword(int in, int promptFd, std::string& password);
  // The record's name field for user (lower-cased); false, after a message,
  // for a name no record can hold alone.
  static bool NameField(const std::string& user, ZnByteBuffer& field);
  // Tells the administrator when the (lower-cased) name is no Unix account:
  // qlnd then has nobody to act as for that user.
  static void WarnWithoutUnixAccount(const std::string& user);

 private:
  enum class Mode { kRead, kWrite };
  // Opens the file for the mode (creating it, 0600 and root's, for
  // writing); the descriptor is kept until the editor goes.
  int Open(Mode mode);
  void Close();
  // Opens the file for writing, takes its write lock and finds the user's
  // slot; the descriptor, or -1 after a message.
  int LockedScan(const ZnByteBuffer& field, ZnSMBPasswordFile::Slot& slot);
  // True for a scan that read the file through; otherwise says why.
  bool Scanned(ZnSMBPasswordFile::Scan scan) const;

  std::string file_;
  int fd_ = -1;
  Mode mode_ = Mode::kRead;
};
