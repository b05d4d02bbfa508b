#pragma once
// What a disk share needs of its session beyond the request engine's view:
// who each logged-on user is, the session's number for the lock daemon, and
// the session's child processes for on-open and on-close commands.
// The session implements it next to ZnSessionServices; a disk share finds it
// on the session it is connected through.

#include <cstdint>

#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "system/ZnUnixProcess.h"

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

  // Starts a child for the request in hand; 1 when started. With wait the
  // session holds the request and runs it again once the child has ended or
  // the time-out has stopped it; the engine never waits for the child.
  virtual int RunProcess(ZnUnixProcess::ForkParams& params, const ZnTimeVal& timeout, bool wait) = 0;
  // How the last waited child ended.
  virtual bool ChildTimedOut() const = 0;
  virtual ZnUnixProcess::child_info LastChild() const = 0;
};
