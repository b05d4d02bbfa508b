#pragma once
// Message digests: SHA-1 (FIPS 180-1) and MD4 / MD5 (RFC 1320 / RFC 1321).
//
// Every call computes one whole digest on state of its own.

#include <cstdint>
#include <cstdio>

#include "foundation/ZnByteBuffer.h"

class ZnSHA {
 public:
  // SHA-1 of the whole buffer: 20 bytes.
  static ZnByteBuffer SHAEncrypt(const ZnByteBuffer& data);
  // SHA-1 of a stream from its current position to the first short read.
  static ZnByteBuffer SHAEncryptfile(FILE* stream);
  // SHA-1 of length bytes at offset (a page multiple) through a read-only
  // mapping. A fault while reading ends the walk: the digest then covers the
  // 8192-byte passes completed before it, or is 20 zero bytes when none was.
  static ZnByteBuffer SHAEncryptmmap(int offset, int length, int descriptor);
  // The same region through lseek and read; 20 zero bytes when the seek
  // fails, the digest of what was read when a read fails or ends.
  static ZnByteBuffer SHAEncryptmread(int offset, int length, int descriptor);
};

class ZnMessageDigest {
 public:
  // MD4 when algorithm is 4, MD5 for every other value: 16 bytes.
  static ZnByteBuffer MDEncode(const ZnByteBuffer& data, int algorithm);
};
