// The user-name map file's reader over arbitrary bytes: every line kind,
// over-long lines, invalid UTF-8 and NULs.
#include <cstdint>
#include <vector>

#include "server/ZnUserMap.h"
#include "server/fuzz/memory_iterator.h"

namespace {

using MemoryMap = ZnMemoryIterator<ZnAuthentication::MappingIterator>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  if (bytes.empty()) return 0;
  MemoryMap map(bytes);
  if (!map.Open()) return 0;
  static const char* keys[] = {"alice", "root", "", "*"};
  for (const char* key : keys) {
    for (int field = 0; field < 3; ++field) {
      if (map.Find(ZnUniString(key), static_cast<ZnAuthentication::Mapfield>(field))) {
        const ZnAuthentication::Mapping& m = map.Current();
        (void)m.unixname.Length();
        (void)m.names.Length();
      }
    }
  }
  return 0;
}
