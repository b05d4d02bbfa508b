#pragma once
// The password cipher of the administration pipe: two LAN Manager hashes
// travel DES-enciphered (ECB) under a key that both ends know.

#include "foundation/ZnByteBuffer.h"

class ZnHXTBHide {
 public:
  // The client's half: out1 and out2 are the LAN Manager hashes of first and
  // second, each enciphered under the first 7 bytes of second's hash.
  static void EnCipher(const ZnByteBuffer& first, const ZnByteBuffer& second, ZnByteBuffer& out1, ZnByteBuffer& out2);
  // The server's half: deciphers each 16-byte block under the first 7 bytes
  // of key. Short blocks and keys are padded with zero bytes.
  static void DeCipher(const ZnByteBuffer& key, const ZnByteBuffer& in1, const ZnByteBuffer& in2, ZnByteBuffer& out1,
                       ZnByteBuffer& out2);
};
