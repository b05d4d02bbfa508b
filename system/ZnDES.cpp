#include "system/ZnDES.h"

#include <array>
#include <cstring>
#include <string.h>

#include "foundation/ZnEndian.h"

namespace {

// FIPS 46 tables; bit 1 is the most significant bit of its word.
constexpr unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// Each row of an S-box is a permutation of 0..15.
constexpr bool SBoxRowsArePermutations() {
  for (const auto& box : kS) {
    for (int row = 0; row < 4; ++row) {
      unsigned seen = 0;
      for (int col = 0; col < 16; ++col) seen |= 1u << box[row * 16 + col];
      if (seen != 0xFFFF) return false;
    }
  }
  return true;
}
static_assert(SBoxRowsArePermutations());

// Final permutation: the inverse of the initial one.
constexpr std::array<unsigned char, 64> MakeFP() {
  std::array<unsigned char, 64> fp{};
  for (int i = 0; i < 64; ++i) fp[kIP[i] - 1] = static_cast<unsigned char>(i + 1);
  return fp;
}
constexpr std::array<unsigned char, 64> kFP = MakeFP();

// S-box i followed by P, indexed by the six input bits of that box.
using SPTable = std::array<std::array<uint32_t, 64>, 8>;
constexpr SPTable MakeSP() {
  SPTable sp{};
  for (int box = 0; box < 8; ++box) {
    for (unsigned v = 0; v < 64; ++v) {
      unsigned row = ((v >> 4) & 2) | (v & 1);
      unsigned col = (v >> 1) & 0xF;
      uint32_t pre = uint32_t{kS[box][row * 16 + col]} << (28 - 4 * box);
      uint32_t out = 0;
      for (int j = 0; j < 32; ++j) out |= ((pre >> (32 - kP[j])) & 1u) << (31 - j);
      sp[box][v] = out;
    }
  }
  return sp;
}
constexpr SPTable des_SPtrans = MakeSP();

constexpr std::array<unsigned char, 256> MakeOddParity() {
  std::array<unsigned char, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned ones = 0;
    for (unsigned v = b >> 1; v != 0; v >>= 1) ones += v & 1;
    t[b] = static_cast<unsigned char>((b & 0xFE) | ((ones & 1) ? 0 : 1));
  }
  return t;
}
constexpr std::array<unsigned char, 256> odd_parity = MakeOddParity();
static_assert(odd_parity[0] == 1 && odd_parity[6] == 7 && odd_parity[0xFF] == 0xFE);

// The plaintext of the LAN Manager hash: "KGS!@#$%".
constexpr unsigned char kLanManagerConstant[8] = {0x4B, 0x47, 0x53, 0x21, 0x40, 0x23, 0x24, 0x25};

uint64_t Permute64(uint64_t in, const unsigned char* table) {
  uint64_t out = 0;
  for (int j = 0; j < 64; ++j) out |= ((in >> (64 - table[j])) & 1u) << (63 - j);
  return out;
}

uint32_t RotateRight(uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v >> n) | (v << (32 - n));
}

// Copies the first n bytes of b, padding a short buffer with zero bytes.
void CopyPadded(const ZnByteBuffer& b, unsigned char* out, uint32_t n) {
  uint32_t have = b.Length() < n ? b.Length() : n;
  if (have != 0) std::memcpy(out, b.Data(), have);
  std::memset(out + have, 0, n - have);
}

void StrToKey(const unsigned char s[7], unsigned char k[8]) {
  k[0] = static_cast<unsigned char>(s[0] >> 1);
  k[1] = static_cast<unsigned char>(((s[0] & 0x01) << 6) | (s[1] >> 2));
  k[2] = static_cast<unsigned char>(((s[1] & 0x03) << 5) | (s[2] >> 3));
  k[3] = static_cast<unsigned char>(((s[2] & 0x07) << 4) | (s[3] >> 4));
  k[4] = static_cast<unsigned char>(((s[3] & 0x0F) << 3) | (s[4] >> 5));
  k[5] = static_cast<unsigned char>(((s[4] & 0x1F) << 2) | (s[5] >> 6));
  k[6] = static_cast<unsigned char>(((s[5] & 0x3F) << 1) | (s[6] >> 7));
  k[7] = static_cast<unsigned char>(s[6] & 0x7F);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<unsigned char>(k[i] << 1);
  ZnDES::set_odd_parity(k);
}

}  // namespace

void ZnDES::set_odd_parity(unsigned char key[8]) {
  for (int i = 0; i < 8; ++i) key[i] = odd_parity[key[i]];
}

ZnByteBuffer ZnDES::str_to_key(const ZnByteBuffer& key) {
  unsigned char s[7];
  unsigned char k[8];
  CopyPadded(key, s, 7);
  StrToKey(s, k);
  ZnByteBuffer out(k, 8);
  explicit_bzero(s, sizeof s);
  explicit_bzero(k, sizeof k);
  return out;
}

void ZnDES::set_key(const unsigned char key[8], kf_struct* schedule) {
  uint64_t k = ZnLoad<uint64_t, ZnByteOrder::network>(key);
  uint64_t cd = 0;  // the 56 bits chosen by PC-1, bit 1 at bit 55
  for (int j = 0; j < 56; ++j) cd |= ((k >> (64 - kPC1[j])) & 1u) << (55 - j);
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  for (int r = 0; r < 16; ++r) {
    unsigned s = kShifts[r];
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
    uint64_t joined = (uint64_t{c} << 28) | d;
    uint64_t sub = 0;
    for (int j = 0; j < 48; ++j) sub |= ((joined >> (56 - kPC2[j])) & 1u) << (47 - j);
    schedule->round[r][0] = static_cast<uint32_t>(sub >> 24) & 0xFFFFFF;
    schedule->round[r][1] = static_cast<uint32_t>(sub) & 0xFFFFFF;
  }
}

void ZnDES::des_encrypt(const uint32_t in[2], uint32_t out[2], const kf_struct& schedule, bool encrypt) {
  uint64_t block = Permute64((uint64_t{in[0]} << 32) | in[1], kIP);
  uint32_t l = static_cast<uint32_t>(block >> 32);
  uint32_t r = static_cast<uint32_t>(block);
  for (int n = 0; n < 16; ++n) {
    const uint32_t* key = schedule.round[encrypt ? n : 15 - n];
    uint32_t f = 0;
    for (int box = 0; box < 8; ++box) {
      // Box i sees bits 4i .. 4i+5 of R (bit 0 being bit 32): the E expansion.
      uint32_t e = RotateRight(r, static_cast<unsigned>(27 - 4 * box)) & 0x3F;
      uint32_t k = (key[box >> 2] >> (18 - 6 * (box & 3))) & 0x3F;
      f |= des_SPtrans[box][e ^ k];
    }
    uint32_t next = l ^ f;
    l = r;
    r = next;
  }
  block = Permute64((uint64_t{r} << 32) | l, kFP.data());
  out[0] = static_cast<uint32_t>(block >> 32);
  out[1] = static_cast<uint32_t>(block);
}

ZnByteBuffer ZnDES::ecb_encrypt(const ZnByteBuffer& block, const kf_struct& schedule, bool encrypt) {
  unsigned char b[8];
  CopyPadded(block, b, 8);
  uint64_t v = ZnLoad<uint64_t, ZnByteOrder::network>(b);
  uint32_t in[2] = {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
  uint32_t out[2];
  des_encrypt(in, out, schedule, encrypt);
  ZnStore<ZnByteOrder::network>(b, (uint64_t{out[0]} << 32) | out[1]);
  return ZnByteBuffer(b, 8);
}

void ZnDES::Crypt7(const unsigned char key7[7], const unsigned char block[8], unsigned char out[8], bool encrypt) {
  unsigned char k[8];
  kf_struct schedule;
  StrToKey(key7, k);
  set_key(k, &schedule);
  uint64_t v = ZnLoad<uint64_t, ZnByteOrder::network>(block);
  uint32_t in[2] = {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
  uint32_t res[2];
  des_encrypt(in, res, schedule, encrypt);
  ZnStore<ZnByteOrder::network>(out, (uint64_t{res[0]} << 32) | res[1]);
  explicit_bzero(k, sizeof k);
  explicit_bzero(&schedule, sizeof schedule);
}

ZnByteBuffer ZnDES::Crypto_Word(const ZnByteBuffer& key, const ZnByteBuffer& block, bool encrypt) {
  unsigned char k[7];
  unsigned char b[8];
  unsigned char out[8];
  CopyPadded(key, k, 7);
  CopyPadded(block, b, 8);
  Crypt7(k, b, out, encrypt);
  explicit_bzero(k, sizeof k);
  return ZnByteBuffer(out, 8);
}

ZnByteBuffer ZnDES::Encrypt_Word(const ZnByteBuffer& key, const ZnByteBuffer& block) {
  return Crypto_Word(key, block, true);
}

ZnByteBuffer ZnDES::Decrypt_Word(const ZnByteBuffer& key, const ZnByteBuffer& block) {
  return Crypto_Word(key, block, false);
}

ZnByteBuffer ZnDES::Triple_DES_Encrypt(const ZnByteBuffer& block, const ZnByteBuffer& key1, const ZnByteBuffer& key2,
                                       const ZnByteBuffer& key3) {
  return Crypto_Word(key3, Crypto_Word(key2, Crypto_Word(key1, block, true), false), true);
}

ZnByteBuffer ZnDES::Triple_DES_Decrypt(const ZnByteBuffer& block, const ZnByteBuffer& key1, const ZnByteBuffer& key2,
                                       const ZnByteBuffer& key3) {
  return Crypto_Word(key1, Crypto_Word(key2, Crypto_Word(key3, block, false), true), false);
}

ZnByteBuffer ZnDES::hashfn(const ZnByteBuffer& key14) {
  unsigned char k[14];
  unsigned char out[16];
  CopyPadded(key14, k, 14);
  Crypt7(k, kLanManagerConstant, out, true);
  Crypt7(k + 7, kLanManagerConstant, out + 8, true);
  ZnByteBuffer result(out, 16);
  explicit_bzero(k, sizeof k);
  explicit_bzero(out, sizeof out);
  return result;
}

void ZnDES::enc_password(const ZnByteBuffer& key21, const ZnByteBuffer& block, ZnByteBuffer& out) {
  unsigned char k[21];
  unsigned char b[8];
  unsigned char res[24];
  CopyPadded(key21, k, 21);
  CopyPadded(block, b, 8);
  for (int i = 0; i < 3; ++i) Crypt7(k + 7 * i, b, res + 8 * i, true);
  out.Append(res, 24);
  explicit_bzero(k, sizeof k);
}
