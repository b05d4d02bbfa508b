#pragma once

#include <cstdint>

#include "foundation/ZnTimeVal.h"
#include "smbclient/ZnSMBCObjects.h"

class ZnSMBNFSNode;

// An open file of a session: the SMB object of its open and what the
// cache keeps about it.
class ZnSMBNFSFile : public ZnSMBCFileObject {
 public:
  // Null for a file opened by a create, or once its node is pruned.
  ZnSMBNFSNode* node = nullptr;
  uint32_t readAccess = 0;
  uint32_t writeAccess = 0;
  uint32_t busy = 0;
  uint32_t closePending = 0;
  ZnTimeVal lastUsed;
  ZnTimeVal closeTime;
  // The share's openfilettl at the open.
  uint32_t ttl = 0;
};
