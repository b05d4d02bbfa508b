// The merge of a partner's answer on arbitrary bytes: whatever it holds,
// the table stays within its cap, nothing merged looks configured, and
// everything merged expires within the bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/ZnByteBuffer.h"
#include "netbios/ZnWinsServerStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZnWINSEntryTable table;
  ZnUniString name;
  const ZnTimeVal now(100000, 0);
  ZnWINSStore::Merge(table, ZnByteBuffer(data, static_cast<uint32_t>(size)), ZnInetAddr(10, 0, 0, 7), now, 3600, 64,
                     name);
  if (table.Size() > 64) std::abort();
  for (const auto& node : table.Entries()) {
    if (node.entry.IsStatic() || node.entry.Addr() == nullptr) std::abort();
  }
  table.Expire(now + ZnTimeVal(3601, 0));
  if (table.Size() != 0) std::abort();
  return 0;
}
