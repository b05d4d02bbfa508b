// RAP request parameters on arbitrary bytes: the decoder never reads past
// them, and what it decodes stays inside them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ipc/ZnRAP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  // A heap copy of exactly the bytes given, so that a read past the end is
  // caught by the address sanitizer.
  const std::vector<uint8_t> copy(data, data + size);
  ZnRAPRequest in;
  const bool decoded = ZnRAPDecode(copy.data(), static_cast<uint32_t>(copy.size()), in);
  const uint32_t longest = static_cast<uint32_t>(size);
  for (const ZnCString* text :
       {&in.paramDesc, &in.dataDesc, &in.name, &in.auxDesc, &in.domain, &in.user, &in.workstation}) {
    if (text->Length() > longest) abort();
  }
  if (decoded && ZnRAPFind(in.function) == nullptr) abort();
  return 0;
}
