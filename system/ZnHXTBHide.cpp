/*
 * Hashes two texts and DES-enciphers both hashes under the second one, and undoes the DES step for
 * a holder of that key, which yields the hashes and not the texts. Both directions run through
 * Halves, which treats a 16-byte block as two independent DES blocks and keeps nothing between
 * calls.
 */
#include "system/ZnHXTBHide.h"

#include <string.h>

#include "system/ZnEncrypt.h"

namespace {

// DES in both 8-byte halves of a 16-byte block.
ZnByteBuffer Halves(const ZnByteBuffer& key, const ZnByteBuffer& block, bool encrypt) {
  unsigned char padded[16] = {};
  // A 20-byte block loses its last 4 bytes; a 10-byte block gains 6 zero bytes.
  uint32_t n = block.Length() < 16 ? block.Length() : 16;
  if (n != 0) memcpy(padded, block.Data(), n);
  ZnByteBuffer low(padded, 8);
  ZnByteBuffer high(padded + 8, 8);
  explicit_bzero(padded, sizeof padded);
  ZnByteBuffer out = encrypt ? ZnEncrypt::DES_Encrypt(low, key) : ZnEncrypt::DES_Decrypt(low, key);
  out.Append(encrypt ? ZnEncrypt::DES_Encrypt(high, key) : ZnEncrypt::DES_Decrypt(high, key));
  explicit_bzero(low.WritableData(), 8);
  explicit_bzero(high.WritableData(), 8);
  return out;
}

}  // namespace

void ZnHXTBHide::EnCipher(const ZnByteBuffer& first, const ZnByteBuffer& second, ZnByteBuffer& out1,
                          ZnByteBuffer& out2) {
  ZnByteBuffer h1 = ZnEncrypt::MSHash(first, true);
  ZnByteBuffer h2 = ZnEncrypt::MSHash(second, true);
  // h2 is the key of both calls and the plaintext of the second, so it must stay intact until both
  // are done.
  out1 = Halves(h2, h1, true);
  out2 = Halves(h2, h2, true);
  explicit_bzero(h1.WritableData(), h1.Length());
  explicit_bzero(h2.WritableData(), h2.Length());
}

void ZnHXTBHide::DeCipher(const ZnByteBuffer& key, const ZnByteBuffer& in1, const ZnByteBuffer& in2, ZnByteBuffer& out1,
                          ZnByteBuffer& out2) {
  out1 = Halves(key, in1, false);
  out2 = Halves(key, in2, false);
}
