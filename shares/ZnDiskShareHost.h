#pragma once
// What a disk share needs of its session beyond the request engine's view:
// who each logged-on user is, and the session's number for the lock daemon.
// The session implements it next to ZnSessionServices; a disk share finds it
// on the session it is connected through.

#include <cstdint>

#include "foundation/ZnUniString.h"

class ZnDiskShareHost {
public:
  // One logged-on user as the shares see it.
  struct UserFacts {
    ZnUniString account;         // the Unix login name, or the SMB name when it maps to none
    bool authenticated = false;  // the logon mapped to an existing Unix account
    ZnUniString smbName;         // the lower-cased name the client logged on with
  };

  virtual ~ZnDiskShareHost() = default;

  // False when the UID names no user. Under share-level security UID 0 is
  // the user that connected the tree.
  virtual bool ShareUser(uint16_t uid, UserFacts& facts) const = 0;
  // The highest UID the session has handed out.
  virtual uint16_t HighestUid() const = 0;
  // The number the session gives the lock daemon with every request.
  virtual unsigned int LockSessionNumber() const = 0;
};
