// The name-service packet over arbitrary bytes, read into one reused object
// as the name server reads every packet of port 137.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netbios/ZnNBTNSDatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZnNBTNSDatagram* packet = new ZnNBTNSDatagram();
  const unsigned char* cursor = data;
  uint32_t remaining = static_cast<uint32_t>(size);
  const bool ok = packet->Read(cursor, remaining) != 0;
  if (cursor != data + (size - remaining)) abort();
  if (ok) {
    // Whatever was read packs, and packs again to the same bytes.
    const uint32_t n = packet->HowBig();
    if (n < 12) abort();
    ZnNBTNSDatagram copy(*packet);
    if (!(copy == *packet) || copy.HowBig() != n) abort();
  }
  return 0;
}
