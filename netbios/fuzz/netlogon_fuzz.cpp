// Netlogon mailslot messages over arbitrary bytes, read into one reused
// object; the first byte says whether a primary-controller response is read
// with its NT part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netbios/ZnNetLogonPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZnNetLogonPacket* packet = new ZnNetLogonPacket();
  if (size == 0) return 0;
  packet->nt_reply = (data[0] & 1) != 0;
  const unsigned char* cursor = data + 1;
  uint32_t remaining = static_cast<uint32_t>(size - 1);
  const bool ok = packet->Read(cursor, remaining) != 0;
  if (cursor != data + 1 + (size - 1 - remaining)) abort();
  if (!ok) return 0;
  // What was read packs to an image that reads back valid.
  const uint32_t n = packet->HowBig();
  ZnNetLogonPacket back;
  back.nt_reply = packet->nt_reply;
  const unsigned char* again = packet->Where();
  uint32_t left = n;
  if (back.Read(again, left) == 0 || left != 0) abort();
  return 0;
}
