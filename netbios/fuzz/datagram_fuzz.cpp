// The datagram-service packet over arbitrary bytes, read into one reused
// object as the name server reads every datagram of port 138.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netbios/ZnNBTDatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZnNBTDatagram* datagram = new ZnNBTDatagram();
  const unsigned char* cursor = data;
  uint32_t remaining = static_cast<uint32_t>(size);
  const bool ok = datagram->Read(cursor, remaining) != 0;
  if (cursor != data + (size - remaining)) abort();
  if (ok) {
    const uint32_t n = datagram->HowBig();
    ZnNBTDatagram back;
    const unsigned char* again = datagram->Where();
    uint32_t left = n;
    if (back.Read(again, left) == 0 || !(back == *datagram)) abort();
  }
  return 0;
}
