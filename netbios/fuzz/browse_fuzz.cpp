// Browser mailslot messages over arbitrary bytes, read into one reused
// object as the name server reads every browser message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netbios/ZnNamingBrowsePacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZnNamingBrowsePacket* packet = new ZnNamingBrowsePacket();
  const unsigned char* cursor = data;
  uint32_t remaining = static_cast<uint32_t>(size);
  const bool ok = packet->Read(cursor, remaining) != 0;
  if (cursor != data + (size - remaining)) abort();
  if (!ok) return 0;
  // What was read packs to an image that reads back to the same image.
  const uint32_t n = packet->HowBig();
  ZnNamingBrowsePacket back;
  const unsigned char* again = packet->Where();
  uint32_t left = n;
  if (back.Read(again, left) == 0 || left != 0) abort();
  if (back.HowBig() != n || std::memcmp(back.Where(), packet->Where(), n) != 0) abort();
  return 0;
}
