#pragma once
// The password cryptography of SMB: challenges, LAN Manager and NT password
// hashes, 24-byte challenge responses and the checks of a client's answer,
// with thin DES, MD4 and MD5 wrappers for the rest of the system.

#include "foundation/ZnByteBuffer.h"

class ZnEncrypt {
 public:
  // A fresh 8-byte challenge; every byte is 0 to 254.
  static ZnByteBuffer Set_C8key();

  // LAN Manager hash (16 bytes) of password bytes read as ISO-8859-1,
  // upper-cased when upper is true; at most 14 characters count.
  static ZnByteBuffer MSHash(const ZnByteBuffer& password, bool upper);
  // MD4 of the bytes as passed: the NT hash of a UTF-16LE password.
  static ZnByteBuffer UNIHash(const ZnByteBuffer& password);
  // lm = MSHash(password, true), nt = MD4 of the same bytes.
  static void Password_Hash(const ZnByteBuffer& password, ZnByteBuffer& lm, ZnByteBuffer& nt);
  // Appends the 24-byte challenge response of a 16-byte hash to response.
  static void Encrypt_hash(const ZnByteBuffer& hash, const ZnByteBuffer& challenge, ZnByteBuffer& response);

  // DES of an 8-byte block under a 7-byte key; block first, key second.
  static ZnByteBuffer DES_Encrypt(const ZnByteBuffer& block, const ZnByteBuffer& key);
  static ZnByteBuffer DES_Decrypt(const ZnByteBuffer& block, const ZnByteBuffer& key);
  static ZnByteBuffer Triple_DES_Encrypt(const ZnByteBuffer& block, const ZnByteBuffer& key1, const ZnByteBuffer& key2,
                                         const ZnByteBuffer& key3);
  static ZnByteBuffer Triple_DES_Decrypt(const ZnByteBuffer& block, const ZnByteBuffer& key1, const ZnByteBuffer& key2,
                                         const ZnByteBuffer& key3);

  // SHA-1 of block encrypted under each 7-byte piece of text (the last piece
  // zero-padded): 20 bytes.
  static ZnByteBuffer OneWayEncryption(const ZnByteBuffer& text, const ZnByteBuffer& block);

  // True when response is the 24-byte response of the first (LAN Manager) or
  // the second (NT) hash to the challenge. A hash shorter than 16 bytes
  // matches nothing.
  static bool compare_pwd(const ZnByteBuffer& first, const ZnByteBuffer& second, const ZnByteBuffer& response,
                          const ZnByteBuffer& challenge);
  // Clear-text check: true when the 16-byte first hash is MSHash(password,
  // true). The second hash takes no part.
  static bool compare_pwd_low(const ZnByteBuffer& first, const ZnByteBuffer& second, const ZnByteBuffer& password);

  static ZnByteBuffer MD4_Encode(const ZnByteBuffer& data);
  static ZnByteBuffer MD5_Encode(const ZnByteBuffer& data);
};
