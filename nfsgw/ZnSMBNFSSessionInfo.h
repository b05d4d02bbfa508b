#pragma once

#include <cstdint>

#include "foundation/ZnUniString.h"

// One session's summary for the control request that lists sessions.
struct ZnSMBNFSSessionInfo {
  ZnUniString name;
  uint8_t active = 0;
  uint32_t expires = 0;
  uint32_t nodeCount = 0;
  uint32_t readFiles = 0;
  uint32_t readWriteFiles = 0;
  uint32_t writeFiles = 0;
  bool operator==(const ZnSMBNFSSessionInfo&) const = default;
};
