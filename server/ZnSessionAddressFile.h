#pragma once
// The claim a running server holds on its session address file, so that a
// second server given the same file ends instead of sending the first one's
// clients to its own port.

#include "foundation/ZnError.h"
#include "foundation/ZnUniString.h"

class ZnSessionAddressClaim {
 public:
  enum Result { kTaken, kHeld, kFailed };

  // The session address file the profile names; empty when none.
  static ZnUniString ConfiguredPath();

  ZnSessionAddressClaim() = default;
  ~ZnSessionAddressClaim();
  ZnSessionAddressClaim(const ZnSessionAddressClaim&) = delete;
  ZnSessionAddressClaim& operator=(const ZnSessionAddressClaim&) = delete;

  // Locks the file beside the session address file (its path + ".lock") for
  // as long as this object lives in this process or in a child forked with
  // it, and records this process's id there. kHeld when a running server
  // holds it, kFailed when the lock file cannot be used; why says which.
  Result Take(const ZnUniString& sessionFile, ZnError& why);
  bool Held() const { return fd >= 0; }

  // In a freshly forked child that must not keep the claim alive once the
  // server's own processes have ended (session engines, helpers).
  static void LetGoInChild();

 private:
  int fd = -1;
  static ZnSessionAddressClaim* current;
};
