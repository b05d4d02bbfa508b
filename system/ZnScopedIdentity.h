#pragma once
// Acts as a user for the life of the guard, then returns the process to the
// identity it had before.

#include "system/ZnUnixProcess.h"
#include "system/ZnUnixUser.h"

class ZnScopedIdentity {
 public:
  // The server keeps a limited group list and, when the system refuses it,
  // shortens the user's list (FixGroups); the programs that keep every
  // group have retried with part of it already.
  ZnScopedIdentity(ZnUnixProcess& process, ZnUnixUser& user) : process(process), previous(process.CurrentIdentity()) {
    held = process.BecomeUser(user) == 1;
    if (!held && ZnUnixUser::GroupLimit() != 0) held = process.FixGroups(user) == 1;
  }

  // A failed switch may have left the process as root, so the previous
  // identity is taken up again whether or not the user was held.
  ~ZnScopedIdentity() { process.ReturnTo(previous); }

  ZnScopedIdentity(const ZnScopedIdentity&) = delete;
  ZnScopedIdentity& operator=(const ZnScopedIdentity&) = delete;

  // False when the process is not acting as the user: refuse the work;
  // the process's Error() says why.
  bool IsHeld() const { return held; }

 private:
  ZnUnixProcess& process;
  ZnUnixProcess::Identity previous;
  bool held = false;
};
