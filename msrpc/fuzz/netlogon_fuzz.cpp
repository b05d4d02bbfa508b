// The netlogon request stub and validation information readers over
// arbitrary blocks: a read never passes the block, and a record that reads
// packs again to an image that reads within itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "msrpc/ZnNetlogonRecords.h"

namespace {

template <class R>
void ReadPackRead(const uint8_t* data, uint32_t size) {
  const unsigned char* cursor = data;
  uint32_t remaining = size;
  R record(cursor, remaining);
  if (remaining > size || cursor != data + (size - remaining)) abort();
  if (!record.IsValid()) return;
  const uint32_t packed = record.HowBig();
  if (packed != 0 && record.Where() == nullptr) abort();
  const unsigned char* again = record.Where();
  uint32_t left = packed;
  R back(again, left);
  if (left > packed || again != record.Where() + (packed - left)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const auto n = static_cast<uint32_t>(size);
  ReadPackRead<NetrRequest>(data, n);
  ReadPackRead<UserInfo>(data, n);
  ReadPackRead<SamInfo>(data, n);
  ReadPackRead<LogInfo>(data, n);
  return 0;
}
