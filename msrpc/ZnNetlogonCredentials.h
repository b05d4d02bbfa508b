#pragma once
// The DES computations of a netlogon secure channel (session key and
// chained credential), and the ways a channel's session key protects the
// secrets a client sends over it.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"

namespace ZnNetlogonCrypto {

// The 8-byte session key of a challenge exchange: the two challenges added
// word by word, encrypted under bytes 0-6 and then 9-15 of the 16-byte hash.
ZnByteBuffer CalcSessionKey(const ZnByteBuffer& hash, const ZnByteBuffer& clientChallenge,
                            const ZnByteBuffer& serverChallenge);

// The credential of an 8-byte input with `increment` added to its first
// word, encrypted under bytes 0-6 and 7-13 of the key padded to 16 bytes.
// An empty key or input gives a fixed filler that no exchange produces.
ZnByteBuffer CalcCred(const ZnByteBuffer& key, const ZnByteBuffer& input, uint32_t increment);

// Undoes the DES protection of a 16-byte secret: block 0 under key bytes
// 0-6, block 1 under bytes 7-13 of the key padded to 16. Empty unless the
// secret has 16 bytes.
ZnByteBuffer DesDecrypt16(const ZnByteBuffer& key, const ZnByteBuffer& secret);

// RC4 under the key padded to 16 bytes (a stream cipher: the same call
// encrypts and decrypts).
ZnByteBuffer Rc4(const ZnByteBuffer& key, const ZnByteBuffer& data);

// Equal length and bytes, in time that does not depend on where they differ.
bool SameSecret(const ZnByteBuffer& a, const ZnByteBuffer& b);

}  // namespace ZnNetlogonCrypto
