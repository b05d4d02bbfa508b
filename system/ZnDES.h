#pragma once
// DES (FIPS 46) and three-key triple DES on 8-byte blocks, with the two DES
// steps of the LAN Manager password algorithms.
//
// Keys come as 7 bytes (56 key bits) and are spread into 8-byte DES keys with
// odd parity by str_to_key. A key buffer shorter than it should be, or a
// block shorter than 8 bytes, is padded with zero bytes; longer ones are
// used up to 7 (key) or 8 (block) bytes. There is no process-wide state: the
// direction of every operation is given by the operation itself.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"

class ZnDES {
 public:
  // The sixteen round keys of one DES key, two 24-bit halves each.
  struct kf_struct {
    uint32_t round[16][2];
  };

  // Replaces each of the 8 bytes by its odd-parity form (lowest bit set so
  // that the byte has an odd number of one bits).
  static void set_odd_parity(unsigned char key[8]);
  // Spreads the first 7 bytes of key into an 8-byte DES key with odd parity.
  static ZnByteBuffer str_to_key(const ZnByteBuffer& key);
  // Schedules an 8-byte DES key; its parity bits are ignored.
  static void set_key(const unsigned char key[8], kf_struct* schedule);
  // DES of the first 8 bytes of block under the schedule.
  static ZnByteBuffer ecb_encrypt(const ZnByteBuffer& block, const kf_struct& schedule, bool encrypt);

  // DES encryption / decryption of block under str_to_key(key). Key first.
  static ZnByteBuffer Encrypt_Word(const ZnByteBuffer& key, const ZnByteBuffer& block);
  static ZnByteBuffer Decrypt_Word(const ZnByteBuffer& key, const ZnByteBuffer& block);
  static ZnByteBuffer Crypto_Word(const ZnByteBuffer& key, const ZnByteBuffer& block, bool encrypt);

  // Encrypt under key1, decrypt under key2, encrypt under key3 (7-byte keys).
  static ZnByteBuffer Triple_DES_Encrypt(const ZnByteBuffer& block, const ZnByteBuffer& key1, const ZnByteBuffer& key2,
                                         const ZnByteBuffer& key3);
  // Decrypt under key3, encrypt under key2, decrypt under key1.
  static ZnByteBuffer Triple_DES_Decrypt(const ZnByteBuffer& block, const ZnByteBuffer& key1, const ZnByteBuffer& key2,
                                         const ZnByteBuffer& key3);

  // The LAN Manager constant encrypted under key bytes 0-6 and 7-13: 16 bytes.
  static ZnByteBuffer hashfn(const ZnByteBuffer& key14);
  // Appends block encrypted under key bytes 0-6, 7-13 and 14-20 (24 bytes).
  static void enc_password(const ZnByteBuffer& key21, const ZnByteBuffer& block, ZnByteBuffer& out);

 private:
  static void des_encrypt(const uint32_t in[2], uint32_t out[2], const kf_struct& schedule, bool encrypt);
  // DES of block under the 7 key bytes at key[0..6].
  static void Crypt7(const unsigned char key7[7], const unsigned char block[8], unsigned char out[8], bool encrypt);
};
