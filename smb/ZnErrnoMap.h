#pragma once
// The SMB error value of the last failed Unix call, and for a call on a path,
// whether a missing name was a missing file or a missing directory.

#include <cstdint>

#include "foundation/ZnCString.h"
#include "smb/ZnSMBRecords.h"

class ZnConnectionTree;

// The SMB error value for errno (0 for no error); the same for every dialect.
uint32_t ZnConvertErrnoToSMBError(SMB_DIALECTTYPE dialect);
// As ZnConvertErrnoToSMBError; for ENOENT, ERRDOS/ERRbadfile when the path's
// directory part exists (asked of the tree's Stat when a tree is given) and
// ERRDOS/ERRbadpath when it does not. errno is left as it was.
uint32_t ZnConvertErrnoToSMBErrorUnixPath(SMB_DIALECTTYPE dialect, ZnCString path, ZnConnectionTree* tree, bool flag);
// The mapping itself, for a given errno value.
uint32_t ZnErrnoToSMBError(int error);
