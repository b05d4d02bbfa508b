// The profile parser on arbitrary text: it must never read past its input,
// and whatever it stored must be written as text that reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/ZnDBParse.h"
#include "config/ZnDatabase.h"
#include "foundation/ZnCodesetConverter.h"

namespace {

size_t KeyCount(const ZnDatabase& db) {
  ZnDList<ZnUniString> keys(10);
  db.ListKeys(ZnUniString(), keys);
  return keys.Length();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  // The first byte chooses how the rest becomes text: as a profile file
  // (UTF-8) or as raw 16-bit characters, which reach every code unit.
  ZnUniString text;
  if (data[0] & 1) {
    text = ZnUniString::CreateFrom(data + 1, static_cast<unsigned int>(size - 1), ZnCodesetConverter::kUTF8, 0);
  } else {
    for (size_t i = 1; i + 1 < size; i += 2) text.Append(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
  }

  ZnDatabase db;
  db.FromString(text, 1);
  (void)db.ErrorString();

  ZnUniString written = db.ToString(-1);
  ZnDatabase again;
  if (again.FromString(written, 1) != 1) abort();
  if (KeyCount(again) != KeyCount(db)) abort();
  return 0;
}
