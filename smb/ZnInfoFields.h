#pragma once
// What the server's trans2 information-level records build on: the NT time
// and the level field descriptors, both shared with the client.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/ZnStructUniString.h"
#include "foundation/ZnTimeVal.h"
#include "smb/ZnSMBRecords.h"
#include "wire/ZnSMBCLevelFields.h"
#include "wire/ZnSMBCTimes.h"
