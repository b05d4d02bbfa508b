#include "system/ZnEncrypt.h"

#include <string.h>

#include "foundation/ZnUniString.h"
#include "system/ZnDES.h"
#include "system/ZnDigest.h"
#include "system/ZnRandom.h"

namespace {

// Overwrites a buffer this code alone holds before it is released.
void Wipe(ZnByteBuffer& b) {
  if (b.Length() != 0) explicit_bzero(b.WritableData(), b.Length());
}

}  // namespace

ZnByteBuffer ZnEncrypt::Set_C8key() { return ZnRandom::RndBuffer(8); }

ZnByteBuffer ZnEncrypt::MSHash(const ZnByteBuffer& password, bool upper) {
  // ISO-8859-1 maps each byte to the character of the same number, so the
  // round trip through text is done per byte: a character whose upper case
  // lies above 0xFF has no ISO-8859-1 form and is dropped.
  unsigned char text[14] = {};
  uint32_t n = 0;
  for (uint32_t i = 0; i < password.Length() && n < sizeof text; ++i) {
    uint16_t c = password.Data()[i];
    if (upper) c = ZnUniString::Upper(c);
    if (c > 0xFF) continue;
    text[n++] = static_cast<unsigned char>(c);
  }
  ZnByteBuffer key(text, sizeof text);
  explicit_bzero(text, sizeof text);
  ZnByteBuffer hash = ZnDES::hashfn(key);
  Wipe(key);
  return hash;
}

ZnByteBuffer ZnEncrypt::UNIHash(const ZnByteBuffer& password) { return ZnMessageDigest::MDEncode(password, 4); }

void ZnEncrypt::Password_Hash(const ZnByteBuffer& password, ZnByteBuffer& lm, ZnByteBuffer& nt) {
  lm = MSHash(password, true);
  nt = ZnMessageDigest::MDEncode(password, 4);
}

void ZnEncrypt::Encrypt_hash(const ZnByteBuffer& hash, const ZnByteBuffer& challenge, ZnByteBuffer& response) {
  static const unsigned char kZeros[5] = {};
  ZnByteBuffer key = hash;
  key.Append(kZeros, sizeof kZeros);  // a private copy: the caller's hash is unchanged
  ZnDES::enc_password(key, challenge, response);
  Wipe(key);
}

ZnByteBuffer ZnEncrypt::DES_Encrypt(const ZnByteBuffer& block, const ZnByteBuffer& key) {
  return ZnDES::Encrypt_Word(key, block);
}

ZnByteBuffer ZnEncrypt::DES_Decrypt(const ZnByteBuffer& block, const ZnByteBuffer& key) {
  return ZnDES::Decrypt_Word(key, block);
}

ZnByteBuffer ZnEncrypt::Triple_DES_Encrypt(const ZnByteBuffer& block, const ZnByteBuffer& key1,
                                           const ZnByteBuffer& key2, const ZnByteBuffer& key3) {
  return ZnDES::Triple_DES_Encrypt(block, key1, key2, key3);
}

ZnByteBuffer ZnEncrypt::Triple_DES_Decrypt(const ZnByteBuffer& block, const ZnByteBuffer& key1,
                                           const ZnByteBuffer& key2, const ZnByteBuffer& key3) {
  return ZnDES::Triple_DES_Decrypt(block, key1, key2, key3);
}

ZnByteBuffer ZnEncrypt::OneWayEncryption(const ZnByteBuffer& text, const ZnByteBuffer& block) {
  ZnByteBuffer accumulator;
  for (uint32_t pos = 0; pos < text.Length(); pos += 7) {
    unsigned char piece[7] = {};
    uint32_t n = text.Length() - pos < 7 ? text.Length() - pos : 7;
    memcpy(piece, text.Data() + pos, n);
    ZnByteBuffer key(piece, 7);
    explicit_bzero(piece, sizeof piece);
    accumulator.Append(ZnDES::Encrypt_Word(key, block));
    Wipe(key);
  }
  ZnByteBuffer digest = ZnSHA::SHAEncrypt(accumulator);
  Wipe(accumulator);
  return digest;
}

namespace {

bool ResponseMatches(const ZnByteBuffer& hash, const ZnByteBuffer& response, const ZnByteBuffer& challenge) {
  if (hash.Length() < 16) return false;
  ZnByteBuffer expected;
  ZnEncrypt::Encrypt_hash(hash, challenge, expected);
  bool match = response == expected;
  Wipe(expected);
  return match;
}

}  // namespace

bool ZnEncrypt::compare_pwd(const ZnByteBuffer& first, const ZnByteBuffer& second, const ZnByteBuffer& response,
                            const ZnByteBuffer& challenge) {
  // Clients that send no LAN Manager response put the NT response in both
  // password fields: the second hash must be able to match as well.
  return ResponseMatches(first, response, challenge) || ResponseMatches(second, response, challenge);
}

bool ZnEncrypt::compare_pwd_low(const ZnByteBuffer& first, const ZnByteBuffer&, const ZnByteBuffer& password) {
  // A clear-text password matches only through its hash: a password equal
  // to the stored hash itself is not accepted.
  ZnByteBuffer hash = MSHash(password, true);
  bool match = first.Length() == 16 && first == hash;
  Wipe(hash);
  return match;
}

ZnByteBuffer ZnEncrypt::MD4_Encode(const ZnByteBuffer& data) { return ZnMessageDigest::MDEncode(data, 4); }

ZnByteBuffer ZnEncrypt::MD5_Encode(const ZnByteBuffer& data) { return ZnMessageDigest::MDEncode(data, 5); }
