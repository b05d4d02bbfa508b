// Arbitrary datagrams through both readers of the lock-daemon records: no
// read past the end, and what is read packs back to the bytes consumed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lockd/ZnLockRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // A private copy, so that any over-read lands outside it.
  std::vector<unsigned char> bytes(data, data + size);
  uint32_t length = static_cast<uint32_t>(size);

  const unsigned char* cursor = bytes.data();
  uint32_t remaining = length;
  ZnLockRequest request(cursor, remaining);
  if (request.IsValid()) {
    uint32_t used = length - remaining;
    if (request.HowBig() != used || std::memcmp(request.Where(), bytes.data(), used) != 0) {
      // Strings are converted on reading; only well-formed UTF-16 must round-trip.
      ZnLockRequest copy(request.Image());
      if (!copy.IsValid() || !(copy == request)) std::abort();
    }
  } else if (cursor != bytes.data() || remaining != length) {
    std::abort();
  }

  cursor = bytes.data();
  remaining = length;
  ZnLockRequestView view;
  if (ZnLockReadFields(view, cursor, remaining)) {
    uint32_t used = length - remaining;
    std::vector<unsigned char> again(ZnLockFieldsSize(view));
    if (again.size() != used) std::abort();
    ZnLockWriteFields(view, again.data());
    if (std::memcmp(again.data(), bytes.data(), used) != 0) std::abort();
  }

  ZnLockResponse response(ZnByteBuffer(bytes.data(), length));
  if (response.IsValid()) {
    if (response.HowBig() > length || std::memcmp(response.Where(), bytes.data(), response.HowBig()) != 0) {
      std::abort();
    }
  }
  return 0;
}
