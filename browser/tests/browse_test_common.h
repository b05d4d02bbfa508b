#pragma once
// What the browsing tests share whatever they drive: the subnets they run
// on and names as plain text.

#include <cstdint>
#include <string>

#include "browser/ZnBrowseIndex.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"

namespace browse_test_common {

inline std::string Narrow(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out.push_back(static_cast<char>(s.CharAt(i)));
  return out;
}

// The server's own broadcast subnet, and one it reaches through a router.
inline constexpr ZnBrowseSubnet kLan{0xC0A801FF, 0xFFFFFF00};
inline constexpr ZnBrowseSubnet kWide{0x0A01FFFF, 0xFFFF0000};

// A time `seconds` (negative for earlier) from `now`, at `micro`.
inline ZnTimeVal SecondsFrom(const ZnTimeVal& now, int seconds, uint32_t micro) {
  return ZnTimeVal(static_cast<uint32_t>(static_cast<int>(now.Seconds()) + seconds), micro);
}

}  // namespace browse_test_common
