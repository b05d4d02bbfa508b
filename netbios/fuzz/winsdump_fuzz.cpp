// A WINS database dump over arbitrary bytes, as "winsdbase" is read from a
// file: a dump that reads packs to the same bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netbios/ZnWINSDump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZnWINSDatabaseDump* dump = new ZnWINSDatabaseDump();
  const unsigned char* cursor = data;
  uint32_t remaining = static_cast<uint32_t>(size);
  const bool ok = dump->Read(cursor, remaining) != 0;
  if (cursor != data + (size - remaining)) abort();
  if (!ok) return 0;
  const uint32_t used = static_cast<uint32_t>(size) - remaining;
  if (dump->HowBig() != used || std::memcmp(dump->Where(), data, used) != 0) abort();
  ZnWINSDatabaseDump back;
  const unsigned char* again = dump->Where();
  uint32_t left = used;
  if (back.Read(again, left) == 0 || !(back == *dump)) abort();
  return 0;
}
