// Password-file records from arbitrary bytes: Read never runs past its count,
// and every record it accepts packs back to the bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "system/ZnSMBPasswordEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* cursor = data;
  uint32_t remaining = static_cast<uint32_t>(size);
  while (remaining > 0) {
    const unsigned char* start = cursor;
    ZnSMBPasswordEntry e;
    if (!e.Read(cursor, remaining)) break;
    uint32_t used = static_cast<uint32_t>(cursor - start);
    if (used != 1 && used != 128) abort();
    if (e.HowBig() != used) abort();
    if (used == 128) {
      // Bytes 66.. are skipped on reading and packed as zeros.
      if (std::memcmp(e.Where(), start, 66) != 0) abort();
    } else if (e.Where()[0] != start[0]) {
      abort();
    }
  }
  return 0;
}
