#pragma once
// The services behind the pipe names of the IPC directory: a name table
// that the service libraries fill at start-up and the IPC tree consults
// when a client opens a pipe.

#include "foundation/ZnCString.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnDirectory.h"
#include "smb/ZnSMBRecords.h"

class ZnIPCConnectionTree;
class ZnSMBIPCFile;

// What every pipe file is made from.
struct ZnIPCPipeOpen {
  ZnUniString smbName;  // the path the client opened
  ZnCString unixName;   // the directory's path
  ZnDirectoryEntry entry;
  SMB_FILEMODE mode = 0;
  SMB_ACCESSMASK access = 0;
  SMB_OPENFUNCTION openFunction = 0;
};

using ZnIPCPipeFactory = ZnSMBIPCFile* (*)(ZnIPCConnectionTree& tree, const ZnIPCPipeOpen& open);

namespace ZnIPCPipeTable {

// Serves the directory name (compared without regard to case) with the
// factory; a later entry for the same name replaces the earlier one.
void Register(const char* name, ZnIPCPipeFactory factory);
// The factory of a directory name, or null.
ZnIPCPipeFactory Find(const ZnCString& name);
// Empties the table (tests).
void Clear();

}  // namespace ZnIPCPipeTable
