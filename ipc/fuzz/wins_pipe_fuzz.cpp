// The WINS-database pipe's answer on arbitrary bytes: the first byte splits
// the input into a copy request and a "winsdbase" image. The answer never
// consumes more than it was given and its header tells its true size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/ZnPacket.h"
#include "ipc/ZnIPCWinsPipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] < size - 1 ? data[0] : size - 1;
  const unsigned char* request = data + 1;
  ZnPacket dump;
  dump.data = ZnByteBuffer(data + 1 + cut, static_cast<uint32_t>(size - 1 - cut));
  ZnByteBuffer out;
  const uint32_t consumed =
      ZnIPCWINSDatabaseFile::Answer(request, static_cast<uint32_t>(cut), &dump, 1000, ZnCString("HOST"), out);
  if (consumed > cut || out.Length() < 12) std::abort();
  uint32_t length = 0;
  std::memcpy(&length, out.Data() + 7, 4);
  if (length != out.Length() - 11) std::abort();
  return 0;
}
