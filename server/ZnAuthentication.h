#pragma once
// How qlnd authenticates users: the settings read once at start-up, the
// password checks, and the SMB password file operations built on them.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"

class ZnSMBPasswordEntry;

class ZnAuthentication {
 public:
  ZnAuthentication() = delete;

  // Result codes of the checks.
  static constexpr int kWrongPassword = 0;
  static constexpr int kUnknownUser = 1;
  static constexpr int kLocked = 2;
  static constexpr int kPassthrough = 3;
  static constexpr int kUidAccepted = 4;
  static constexpr int kAccepted = 5;

  // Methods; kPlaintextFile is only ever passed to Authenticate.
  static constexpr int kUnixPassword = 0;
  static constexpr int kLearning = 1;
  static constexpr int kPasswordFile = 2;
  static constexpr int kAuthServer = 3;
  static constexpr int kPlaintextFile = 4;

  // One name entry: which client names it applies to, and how it derives
  // the Unix user name and the name the password is checked under.
  class ConfigEntry {
   public:
    ZnUniString pattern;
    int unixmode = 0;
    ZnUniString unixparam;
    int authmode = 0;
    ZnUniString authparam;

    // 1 with the name set when the pattern matches and the mode yields one;
    // else 0 and the name is unchanged.
    int GetUnixName(const ZnUniString& user, ZnUniString& unixname) const;
    int GetAuthName(const ZnUniString& user, ZnUniString& authname) const;
    bool Matches(const ZnUniString& user) const;

    bool operator==(const ConfigEntry& other) const = default;
  };

  // The field a user-name map search compares with.
  enum Mapfield { MapWin = 0, MapUnix = 1, MapAuth = 2 };

  class Mapping;
  class MappingIterator;
  class PasswordIterator;

  // Reads the settings; 1 when usable, 0 after logging why not.
  static int Initialise();
  // Moves the iterator to the next entry whose pattern matches user; 0 when
  // none is left.
  static int FindMatch(ZnDListIterator<ConfigEntry>& iterator, ZnUniString user);

  // A method below 0 means authmethod; above 4 gives kWrongPassword.
  // ntResponse is a logon's case-sensitive (NT) response, empty when it gave
  // none: given, it alone decides against a stored NT hash, whatever the
  // password (the case-insensitive field) holds.
  static int Authenticate(const ZnUniString& user, const ZnByteBuffer& password, const ZnByteBuffer& challenge,
                          int method, const ZnByteBuffer& ntResponse = ZnByteBuffer());
  static int AuthenticateKnownUser(ZnUniString user, ZnUniString& unixname, ZnUniString& authname,
                                   const ZnByteBuffer& password, const ZnByteBuffer& challenge, bool unicode,
                                   bool allowuid, const ZnByteBuffer& ntResponse = ZnByteBuffer());
  static int AuthenticateUnknownUser(ZnUniString& user, const ZnByteBuffer& password, const ZnByteBuffer& challenge);
  static ZnUniString ConvertPassword(ZnByteBuffer password);
  static int DecipherTransmitedPwd(ZnUniString user, const ZnByteBuffer& first, const ZnByteBuffer& second,
                                   ZnByteBuffer& firstresult, ZnByteBuffer& secondresult, bool forced);
  // Sets the effective user id (a failure is ignored); returns the previous.
  static long Seteuid(long uid);

  // The SMB password file.
  static int AuthfileMember(ZnUniString user);
  static int AuthfileWrite(ZnUniString user, const ZnByteBuffer& first, const ZnByteBuffer& second,
                           const ZnByteBuffer& challenge, bool forced);
  static int AuthfileRemove(ZnUniString user);
  static int AuthfileList(ZnDList<ZnUniString>& names);
  static int AuthfileAmmend(const ZnUniString& user, const ZnByteBuffer& lmhash, bool removed);
  // Writes a live record with both hashes given; 1 when written.
  static int AuthfileStoreHashes(const ZnUniString& user, const ZnByteBuffer& lmhash, const ZnByteBuffer& nthash);
  static int AuthfileFillEntry(ZnSMBPasswordEntry& record, bool removed, ZnUniString user, const ZnByteBuffer& lmhash,
                               const ZnByteBuffer& nthash);

  static int authmethod;
  static ZnUniString authfile;
  static ZnDList<ConfigEntry> entries;
  static int nummangles;
  static int cyclemode;
  static int using_unicode;
  static long overwritepos;

 private:
  // Writes a record for user under the file lock: over the user's live
  // record, else over the last removed one, else after the last whole
  // record. With an empty nthash the user's stored NT hash is kept when the
  // LM hash is unchanged; otherwise it is derived from the LM hash. 1 when
  // written, else 0 after logging why; for learning, 0 only when the file
  // cannot be opened or the record cannot be made.
  static int StoreEntry(const ZnUniString& user, const ZnByteBuffer& lmhash, const ZnByteBuffer& nthash, bool removed,
                        bool learning);
  // Method 1: stores the hashes of a clear-text password.
  static int Learn(const ZnUniString& user, const ZnByteBuffer& password);
  static int UnixPasswordCheck(const ZnUniString& user, const ZnByteBuffer& password);
  static int FileCheck(const ZnUniString& user, const ZnByteBuffer& password, const ZnByteBuffer& challenge,
                       bool plaintext, const ZnByteBuffer& ntResponse);
  static int NumberedUser(const ZnUniString& user, ZnUniString& unixname, ZnUniString& authname,
                          const ZnByteBuffer& password, const ZnByteBuffer& challenge, bool unicode,
                          const ZnByteBuffer& ntResponse);
};
