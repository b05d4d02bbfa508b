// Dump files of arbitrary content: the reader must refuse what does not hold
// together and never size its buffer beyond the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/ZnFileDump.h"
#include "foundation/ZnPacket.h"

namespace {

// One scratch file for the whole run, removed at exit.
struct Scratch {
  char path[32] = "/tmp/qln-dump-fuzz-XXXXXX";
  int fd = mkstemp(path);
  ~Scratch() {
    if (fd >= 0) unlink(path);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  const char* path = scratch.path;
  int fd = scratch.fd;
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();

  ZnUniString name;
  for (const char* p = path; *p != 0; ++p) name.Append(static_cast<uint16_t>(*p));
  ZnPacket packet;
  if (!ZnFileDump(name).Undump(packet)) return 0;

  uint32_t length = 0;
  if (size < 8) abort();
  std::memcpy(&length, data, 4);
  if (length > size - 8 || packet.data.Length() != length) abort();
  if (length != 0 && std::memcmp(packet.data.Data(), data + 8, length) != 0) abort();
  return 0;
}
