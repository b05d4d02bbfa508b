#pragma once
// The administration pipe "RYKHXTB": requests written into it are answered
// by the administration protocol, replies are read back.

#include "ipc/ZnSMBIPCFile.h"

struct ZnIPCPipeOpen;

class ZnIPCHXTBFile : public ZnSMBIPCFile {
 public:
  ZnIPCHXTBFile(ZnIPCConnectionTree& tree, const ZnUniString& smbName, const ZnCString& unixName,
                const ZnDirectoryEntry& entry, SMB_FILEMODE mode, SMB_ACCESSMASK access, SMB_OPENFUNCTION openFunction);

  // Answers every complete request in the input buffer.
  void Dispatch(ZnSMBRequest& request) override;

  static ZnSMBIPCFile* Make(ZnIPCConnectionTree& tree, const ZnIPCPipeOpen& open);
};
