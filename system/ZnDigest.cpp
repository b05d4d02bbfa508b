/*
 * Computes SHA-1, MD4 and MD5 digests over buffers, streams and regions of a descriptor. One
 * template buffers input into 64-byte blocks, pads the last one and writes out the chaining words,
 * while three compression functions supply the arithmetic that differs. Each public call builds
 * its own digest object, feeds it through Update and ends with a single Final. The mapped-region
 * path first copies each piece out under temporary SIGBUS and SIGSEGV handlers, so a page that
 * cannot be read ends the loop instead of the process.
 */
#include "system/ZnDigest.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "foundation/ZnEndian.h"

namespace {

// A multiple of 64, so a full chunk that starts on a block boundary is compressed in place without
// passing through the block buffer. It is also the unit in which the mapped walk counts progress.
constexpr uint32_t kChunk = 8192;

// n must stay within 1 to 31: a count of 0 would shift right by the full 32 bits, which is
// undefined.
uint32_t Rotl(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

// The 64-byte block buffering and length padding that SHA-1, MD4 and MD5
// share. Compress(words, block) folds one block into the chaining words.
template <int Words, bool BigEndian, void (*Compress)(uint32_t*, const unsigned char*)>
class BlockDigest {
 public:
  // Taking the array by reference lets the compiler reject a table whose word count does not fit
  // the algorithm.
  explicit BlockDigest(const uint32_t (&initial)[Words]) { std::memcpy(chain_, initial, sizeof chain_); }
  // The buffer can still hold the tail of the input; a plain memset on a dying object could be
  // optimised away.
  ~BlockDigest() { explicit_bzero(block_, sizeof block_); }

  void Update(const unsigned char* p, size_t n) {
    bytes_ += n;
    // Tops up a partial block first. With 60 bytes waiting and 10 arriving, 4 complete the block,
    // it is compressed, and the other 6 are stored at the start of the buffer below.
    if (used_ != 0) {
      size_t take = 64 - used_ < n ? 64 - used_ : n;
      std::memcpy(block_ + used_, p, take);
      used_ += static_cast<uint32_t>(take);
      p += take;
      n -= take;
      if (used_ < 64) return;
      Compress(chain_, block_);
      used_ = 0;
    }
    for (; n >= 64; p += 64, n -= 64) Compress(chain_, p);
    if (n != 0) std::memcpy(block_, p, n);
    used_ = static_cast<uint32_t>(n);
  }

  // Pads with 0x80, zeros and the bit count, and returns the digest.
  ZnByteBuffer Final() {
    // Taken before padding, since the length field counts message bits only; it wraps modulo 2^64.
    uint64_t bits = bytes_ * 8;
    block_[used_++] = 0x80;
    // The length needs the last 8 bytes of a block. A 55-byte message reaches 56 here and fits in
    // one block; a 56-byte message reaches 57, so this block is zero-filled and compressed and the
    // length goes into a second one.
    if (used_ > 56) {
      std::memset(block_ + used_, 0, 64 - used_);
      Compress(chain_, block_);
      used_ = 0;
    }
    std::memset(block_ + used_, 0, 56 - used_);
    for (int i = 0; i < 8; ++i) {
      int shift = BigEndian ? 56 - 8 * i : 8 * i;
      block_[56 + i] = static_cast<unsigned char>(bits >> shift);
    }
    Compress(chain_, block_);
    used_ = 0;
    unsigned char out[Words * 4];
    for (int w = 0; w < Words; ++w) {
      for (int i = 0; i < 4; ++i) {
        int shift = BigEndian ? 24 - 8 * i : 8 * i;
        out[w * 4 + i] = static_cast<unsigned char>(chain_[w] >> shift);
      }
    }
    return ZnByteBuffer(out, sizeof out);
  }

 private:
  uint32_t chain_[Words];
  unsigned char block_[64];
  // Bytes waiting in the block; below 64 between calls, which leaves Final room for its 0x80 byte.
  uint32_t used_ = 0;
  uint64_t bytes_ = 0;
};

// FIPS 180-1 compression.
void sha_transform(uint32_t* h, const unsigned char* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = ZnLoad<uint32_t, ZnByteOrder::network>(block + 4 * t);
  // Stretches the 16 message words to 80, each new word depending on four earlier ones, so the
  // order must be ascending.
  for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f;
    uint32_t k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // Needs the old values of all five registers, so it is computed before they shift along.
    uint32_t temp = Rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  explicit_bzero(w, sizeof w);
}

// RFC 1320 compression.
void MD4Transform(uint32_t* s, const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = ZnLoad<uint32_t>(block + 4 * i);
  uint32_t v[4] = {s[0], s[1], s[2], s[3]};
  // Step i updates v[(4 - i % 4) % 4] from the other three: a, d, c, b, ...
  static constexpr unsigned kRot[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  static constexpr unsigned char kOrder[3][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                                  {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
                                                  {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}};
  static constexpr uint32_t kAdd[3] = {0, 0x5A827999, 0x6ED9EBA1};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 16; ++i) {
      // Only a is a reference and is updated in place; b, c and d are copies. At i = 1 they are
      // v[3], v[0], v[1] and v[2].
      uint32_t& a = v[(4 - i % 4) % 4];
      uint32_t b = v[(5 - i % 4) % 4];
      uint32_t c = v[(6 - i % 4) % 4];
      uint32_t d = v[(7 - i % 4) % 4];
      uint32_t f;
      if (round == 0) {
        f = (b & c) | (~b & d);
      } else if (round == 1) {
        f = (b & c) | (b & d) | (c & d);
      } else {
        f = b ^ c ^ d;
      }
      a = Rotl(a + f + x[kOrder[round][i]] + kAdd[round], kRot[round][i % 4]);
    }
  }
  for (int i = 0; i < 4; ++i) s[i] += v[i];
  explicit_bzero(x, sizeof x);
}

// RFC 1321 compression; kSine[i] is the integer part of 2^32 * |sin(i + 1)|.
void MD5Transform(uint32_t* s, const unsigned char* block) {
  static constexpr uint32_t kSine[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr unsigned kRot[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = ZnLoad<uint32_t>(block + 4 * i);
  uint32_t v[4] = {s[0], s[1], s[2], s[3]};
  for (int i = 0; i < 64; ++i) {
    int round = i / 16;
    uint32_t& a = v[(4 - i % 4) % 4];
    uint32_t b = v[(5 - i % 4) % 4];
    uint32_t c = v[(6 - i % 4) % 4];
    uint32_t d = v[(7 - i % 4) % 4];
    uint32_t f;
    // Index of the message word for this step. Each round visits all 16 in its own order: round 1
    // starts 1, 6, 11 and round 2 starts 5, 8, 11.
    int k;
    if (round == 0) {
      f = (b & c) | (~b & d);
      k = i;
    } else if (round == 1) {
      f = (b & d) | (c & ~d);
      k = (5 * i + 1) % 16;
    } else if (round == 2) {
      f = b ^ c ^ d;
      k = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      k = (7 * i) % 16;
    }
    // Unlike the MD4 step, b is added after the rotation.
    a = b + Rotl(a + f + x[k] + kSine[i], kRot[round][i % 4]);
  }
  for (int i = 0; i < 4; ++i) s[i] += v[i];
  explicit_bzero(x, sizeof x);
}

constexpr uint32_t kShaInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr uint32_t kMdInitial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

using Sha1 = BlockDigest<5, true, sha_transform>;
using Md4 = BlockDigest<4, false, MD4Transform>;
using Md5 = BlockDigest<4, false, MD5Transform>;

// Marks failure with a result as long as a real digest, so callers have to look at the content,
// not the length.
ZnByteBuffer ZeroDigest() {
  const unsigned char zeros[20] = {};
  return ZnByteBuffer(zeros, 20);
}

// Fault guard of the mapped-region walk: active only inside GuardedCopy's
// caller, between installing and restoring the two handlers.
sigjmp_buf fault_jump;

// The value 1 makes sigsetjmp return a second time with a nonzero result, which GuardedCopy
// reports as false.
extern "C" void HandleFatalSignal(int) { siglongjmp(fault_jump, 1); }

// Copies n bytes out of a mapping; false when reading them faulted. Kept out
// of line so that no local of the caller lives across the jump.
[[gnu::noinline]] bool GuardedCopy(unsigned char* to, const unsigned char* from, size_t n) {
  // The second argument saves the signal mask. The signal is blocked while its handler runs, and
  // jumping out without restoring the mask would leave it blocked for the next fault.
  if (sigsetjmp(fault_jump, 1) != 0) return false;
  std::memcpy(to, from, n);
  return true;
}

class FatalSignalGuard {
 public:
  FatalSignalGuard() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = HandleFatalSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &sigbusval_);
    sigaction(SIGSEGV, &sa, &sigsegvval_);
  }
  ~FatalSignalGuard() {
    // Signal handlers belong to the whole process, so the ones saved by the constructor must be
    // put back.
    sigaction(SIGBUS, &sigbusval_, nullptr);
    sigaction(SIGSEGV, &sigsegvval_, nullptr);
  }
  FatalSignalGuard(const FatalSignalGuard&) = delete;
  FatalSignalGuard& operator=(const FatalSignalGuard&) = delete;

 private:
  struct sigaction sigbusval_;
  struct sigaction sigsegvval_;
};

}  // namespace

ZnByteBuffer ZnSHA::SHAEncrypt(const ZnByteBuffer& data) {
  Sha1 sha(kShaInitial);
  // An empty buffer skips Update, and Final alone then gives the digest of the empty message.
  if (data.Length() != 0) sha.Update(data.Data(), data.Length());
  return sha.Final();
}

ZnByteBuffer ZnSHA::SHAEncryptfile(FILE* stream) {
  Sha1 sha(kShaInitial);
  unsigned char chunk[kChunk];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) sha.Update(chunk, n);
  return sha.Final();
}

ZnByteBuffer ZnSHA::SHAEncryptmmap(int offset, int length, int descriptor) {
  // mmap refuses a zero length, so zero counts as failure here, whereas SHAEncryptmread gives the
  // digest of the empty message.
  if (offset < 0 || length <= 0) return ZeroDigest();
  void* map = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, descriptor, offset);
  if (map == MAP_FAILED) return ZeroDigest();
  const auto* base = static_cast<const unsigned char*>(map);
  Sha1 sha(kShaInitial);
  unsigned char chunk[kChunk];
  uint32_t passes = 0;
  {
    FatalSignalGuard guard;
    for (uint32_t done = 0; done < static_cast<uint32_t>(length);) {
      uint32_t n = static_cast<uint32_t>(length) - done < kChunk ? static_cast<uint32_t>(length) - done : kChunk;
      // Hashing works on the copy, so a fault can only interrupt the memcpy and never leaves the
      // digest state half updated.
      if (!GuardedCopy(chunk, base + done, n)) break;
      sha.Update(chunk, n);
      done += n;
      ++passes;
    }
  }
  munmap(map, static_cast<size_t>(length));
  // Without this test, a fault in the first pass would return the valid digest of the empty
  // message.
  if (passes == 0) return ZeroDigest();
  return sha.Final();
}

ZnByteBuffer ZnSHA::SHAEncryptmread(int offset, int length, int descriptor) {
  if (offset < 0 || length < 0) return ZeroDigest();
  if (lseek(descriptor, offset, SEEK_SET) < 0) return ZeroDigest();
  Sha1 sha(kShaInitial);
  unsigned char chunk[kChunk];
  for (uint32_t done = 0; done < static_cast<uint32_t>(length);) {
    uint32_t want = static_cast<uint32_t>(length) - done < kChunk ? static_cast<uint32_t>(length) - done : kChunk;
    ssize_t got = read(descriptor, chunk, want);
    if (got < 1) break;
    sha.Update(chunk, static_cast<size_t>(got));
    // read may deliver less than asked, so progress follows the returned count. The descriptor's
    // file position is left after the last byte read.
    done += static_cast<uint32_t>(got);
  }
  return sha.Final();
}

ZnByteBuffer ZnMessageDigest::MDEncode(const ZnByteBuffer& data, int algorithm) {
  // Both algorithms start from the same four chaining words and differ only in the compression
  // function.
  if (algorithm == 4) {
    Md4 md(kMdInitial);
    if (data.Length() != 0) md.Update(data.Data(), data.Length());
    return md.Final();
  }
  Md5 md(kMdInitial);
  if (data.Length() != 0) md.Update(data.Data(), data.Length());
  return md.Final();
}
