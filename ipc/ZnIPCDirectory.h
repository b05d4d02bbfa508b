#pragma once
// The fixed virtual directory of the IPC share: a root holding "PIPE" and
// the administration pipe's name, and "PIPE" holding the pipe names the
// server offers. It resolves pipe names and cannot be listed.

#include "foundation/ZnCString.h"
#include "foundation/ZnDList.h"
#include "smb/ZnDirectory.h"

class ZnIPCDirectory : public ZnDirectory {
 public:
  ZnIPCDirectory(ZnConnectionTree* tree, const ZnNameGen::FNConfig* fnconfig);

  // 0 with the entry, or ERRDOS/ERRnofiles. Names match exactly.
  uint32_t Find(const ZnUniString& name, unsigned int depth, ZnDirectoryEntry& entry) override;

  // Builds the lists once per process from the configuration.
  static void InitDirs();
  // Forgets the lists, so that the next InitDirs reads the configuration
  // again (tests).
  static void ResetDirs();

  static const ZnDList<ZnCString>& RootDir();
  static const ZnDList<ZnCString>& PipeDir();
};
