/*
 * Computes the keys, credentials and ciphers of a secure channel on 8-byte blocks treated as two
 * little-endian words. Wrong lengths give an empty buffer or a fixed filler, not an error, so
 * callers test lengths or compare with SameSecret. Nothing is kept between calls; the chain lives
 * in the caller's channel.
 */
#include "msrpc/ZnNetlogonCredentials.h"

#include <array>
#include <utility>

#include "msrpc/ZnNDRStrings.h"
#include "system/ZnEncrypt.h"

namespace {

// The little-endian words of an 8-byte block.
uint32_t Word(const ZnByteBuffer& bytes, uint32_t offset) {
  ZnMSRPCByteBuffer block;
  block.data = bytes;
  return block.AsUint32(offset);
}

// The inverse of Word: the words at offsets 0 and 4 of a block give the same block back.
ZnByteBuffer Words(uint32_t a, uint32_t b) {
  ZnMSRPCByteBuffer block;
  block.CreateFrom(a, b);
  return block.data;
}

// Bytes [from, from + 7) of the key padded with zeros to 16 bytes.
ZnByteBuffer KeyPiece(const ZnByteBuffer& key, uint32_t from) {
  unsigned char piece[7] = {};
  // The bounds test does the padding: an 8-byte key read from 7 gives its last byte and six zeros.
  for (uint32_t i = 0; i < 7; ++i) {
    if (from + i < key.Length()) piece[i] = key.Data()[from + i];
  }
  return ZnByteBuffer(piece, 7);
}

// Does not check the range; DesDecrypt16 tests for 16 bytes first.
ZnByteBuffer Slice(const ZnByteBuffer& bytes, uint32_t from, uint32_t n) {
  return ZnByteBuffer(bytes.Data() + from, n);
}

}  // namespace

ZnByteBuffer ZnNetlogonCrypto::CalcSessionKey(const ZnByteBuffer& hash, const ZnByteBuffer& clientChallenge,
                                              const ZnByteBuffer& serverChallenge) {
  // The empty result is what marks a channel as having no key.
  if (hash.Length() < 16 || clientChallenge.Length() < 8 || serverChallenge.Length() < 8) return ZnByteBuffer();
  // Each word wraps on its own, with no carry between them: 0xFFFFFFFF + 2 gives 1.
  const ZnByteBuffer sum =
      Words(Word(clientChallenge, 0) + Word(serverChallenge, 0), Word(clientChallenge, 4) + Word(serverChallenge, 4));
  const ZnByteBuffer first = ZnEncrypt::DES_Encrypt(sum, KeyPiece(hash, 0));
  return ZnEncrypt::DES_Encrypt(first, KeyPiece(hash, 9));
}

ZnByteBuffer ZnNetlogonCrypto::CalcCred(const ZnByteBuffer& key, const ZnByteBuffer& input, uint32_t increment) {
  static const unsigned char kFiller[8] = {0x51, 0x4C, 0x4E, 0x00, 0xFF, 0x00, 0xFF, 0x00};
  if (key.Length() == 0 || input.Length() < 8) return ZnByteBuffer(kFiller, 8);
  // The increment is 0 in Authenticate2, the time stamp T for a client's authenticator and T + 1
  // for the returned one.
  const ZnByteBuffer block = Words(Word(input, 0) + increment, Word(input, 4));
  const ZnByteBuffer first = ZnEncrypt::DES_Encrypt(block, KeyPiece(key, 0));
  return ZnEncrypt::DES_Encrypt(first, KeyPiece(key, 7));
}

ZnByteBuffer ZnNetlogonCrypto::DesDecrypt16(const ZnByteBuffer& key, const ZnByteBuffer& secret) {
  if (secret.Length() != 16) return ZnByteBuffer();
  ZnByteBuffer plain = ZnEncrypt::DES_Decrypt(Slice(secret, 0, 8), KeyPiece(key, 0));
  const ZnByteBuffer second = ZnEncrypt::DES_Decrypt(Slice(secret, 8, 8), KeyPiece(key, 7));
  plain.Append(second.Data(), second.Length());
  return plain;
}

ZnByteBuffer ZnNetlogonCrypto::Rc4(const ZnByteBuffer& key, const ZnByteBuffer& data) {
  unsigned char k[16] = {};
  // All 16 bytes enter the key schedule, so an 8-byte session key acts as itself followed by eight
  // zeros, which differs from RC4 under the 8 bytes alone.
  for (uint32_t i = 0; i < 16 && i < key.Length(); ++i) k[i] = key.Data()[i];
  std::array<unsigned char, 256> s{};
  for (uint32_t i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (uint32_t i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + k[i % 16]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  ZnByteBuffer out;
  out.PreAllocate(data.Length());
  for (uint32_t n = 0, i = 0, j = 0; n < data.Length(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out.Append(static_cast<unsigned char>(data.Data()[n] ^ s[(s[i] + s[j]) & 0xFF]));
  }
  return out;
}

bool ZnNetlogonCrypto::SameSecret(const ZnByteBuffer& a, const ZnByteBuffer& b) {
  if (a.Length() != b.Length()) return false;
  // Differences are gathered over the full length with no early exit. Two empty buffers compare
  // equal.
  unsigned char differ = 0;
  for (uint32_t i = 0; i < a.Length(); ++i) differ |= static_cast<unsigned char>(a.Data()[i] ^ b.Data()[i]);
  return differ == 0;
}
