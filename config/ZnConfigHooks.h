#pragma once
// Services of higher layers that the configuration calls; the programs that
// have them install them at start-up, and an unset hook does nothing. The
// printer clash is logged by default; tests replace it to observe it.

#include "foundation/ZnUniString.h"

class ZnConfigHooks {
 public:
  ZnConfigHooks() = delete;

  // Log5005: a printer share has the name of a Unix user.
  static void (*log5005)(const ZnUniString& share);
  // The server process's SwitchEffectiveUser: sets the effective user id to
  // uid and leaves the previous one in uid; false when that failed.
  static bool (*switchEffectiveUser)(long& uid);
  // ZnUnixDirectory::ExpireDirs: closes the descriptors of saved searches.
  static void (*expireDirs)();
};
