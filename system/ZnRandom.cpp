#include "system/ZnRandom.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/ZnEndian.h"

uint32_t ZnRandom::memmode = 0;

namespace {

// Fills n bytes from the kernel. A kernel that cannot give random bytes
// would make challenges predictable: that ends the process.
void KernelRandom(unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      static const char message[] = "getrandom failed: no random bytes\n";
      (void)!write(2, message, sizeof message - 1);
      abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

int ZnRandom::RndInitialise_Stage1(int mode) {
  memmode = static_cast<uint32_t>(mode);
  return 1;
}

int ZnRandom::RndInitialise_Stage2(long long) { return 1; }

ZnByteBuffer ZnRandom::RndBuffer(uint32_t count) {
  ZnByteBuffer out;
  if (count == 0) return out;
  out.PreAllocate(count);
  unsigned char pool[256];
  while (out.Length() < count) {
    uint32_t want = count - out.Length();
    if (want > sizeof pool) want = sizeof pool;
    KernelRandom(pool, want);
    // Rejection keeps the 255 values 0..254 equally likely.
    for (uint32_t i = 0; i < want; ++i) {
      if (pool[i] != 0xFF) out.Append(pool[i]);
    }
  }
  explicit_bzero(pool, sizeof pool);
  return out;
}

uint32_t ZnRandom::RndNum() {
  ZnByteBuffer b = RndBuffer(4);
  return ZnLoad<uint32_t, ZnByteOrder::network>(b.Data());
}
