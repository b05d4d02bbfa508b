// A browse-list dump over arbitrary bytes, as a session process reads a
// server or workgroup list file: a list that reads packs to bytes that read
// back to an equal list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netbios/ZnBrowseList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZnBrowseListDump* list = new ZnBrowseListDump();
  const unsigned char* cursor = data;
  uint32_t remaining = static_cast<uint32_t>(size);
  const bool ok = list->Read(cursor, remaining) != 0;
  if (cursor != data + (size - remaining)) abort();
  if (!ok) return 0;
  if (list->count() != list->entries().Length()) abort();
  const uint32_t used = static_cast<uint32_t>(size) - remaining;
  if (list->HowBig() != used) abort();
  ZnBrowseListDump back;
  const unsigned char* again = list->Where();
  uint32_t left = used;
  if (back.Read(again, left) == 0 || left != 0 || !(back == *list)) abort();
  return 0;
}
