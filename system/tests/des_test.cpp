/*
 * Checks single and triple DES, the key helpers and the LAN Manager steps against published
 * vectors, against each other and against pycryptodome. Published DES keys have 8 bytes with
 * parity, while the word and triple functions take 7 bytes, so SevenByteKey converts between the
 * two forms. The random tests use fixed seeds, which makes a failing case repeatable. The last
 * test computes its expectations here first and then compares them line by line with the output of
 * a Python script.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "system/ZnDES.h"
#include "system/tests/crypto_python.h"

using crypto_python::FromHex;
using crypto_python::Hex;

namespace des_test {

// The 7-byte form of an 8-byte DES key: its 56 key bits, parity bits dropped.
ZnByteBuffer SevenByteKey(const ZnByteBuffer& key8) {
  // Needs 8 bytes in key8. Each one loses its lowest bit and adds 7 bits below the earlier ones,
  // 56 in total. With 80 as the first byte and 01 in the others, the groups are 40 and seven
  // zeros, which packs to 80000000000000.
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 7) | (key8.Data()[i] >> 1);
  unsigned char out[7];
  // The lowest byte of bits goes to the end of out, so the first key bit ends up on top of out[0].
  for (int i = 6; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(bits);
    bits >>= 8;
  }
  return ZnByteBuffer(out, 7);
}

// Hex texts of 8 bytes each; key is in the 8-byte form with parity bits.
struct KnownAnswer {
  const char* key;
  const char* plain;
  const char* cipher;
};

// From NIST SP 800-17 (variable plaintext, variable key, permutation and
// substitution tests) and the classic FIPS 46 worked example.
const KnownAnswer kDesVectors[] = {
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
    {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    {"1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
    {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
};

TEST(DesKnownAnswer, ScheduledKeyBothDirections) {
  // Decryption is checked against the published plaintext rather than by a round trip, so an error
  // shared by both directions would still show.
  for (const KnownAnswer& v : kDesVectors) {
    SCOPED_TRACE(v.key);
    ZnByteBuffer key = FromHex(v.key);
    ZnDES::kf_struct schedule;
    ZnDES::set_key(key.Data(), &schedule);
    EXPECT_EQ(Hex(ZnDES::ecb_encrypt(FromHex(v.plain), schedule, true)), v.cipher);
    EXPECT_EQ(Hex(ZnDES::ecb_encrypt(FromHex(v.cipher), schedule, false)), v.plain);
    // The same through the 7-byte key form.
    ZnByteBuffer key7 = SevenByteKey(key);
    EXPECT_EQ(Hex(ZnDES::Encrypt_Word(key7, FromHex(v.plain))), v.cipher);
    EXPECT_EQ(Hex(ZnDES::Decrypt_Word(key7, FromHex(v.cipher))), v.plain);
  }
}

// The two keys differ just in the lowest bit of each byte, which is the parity bit, so both
// schedules must encrypt alike.
TEST(DesKnownAnswer, ParityBitsAreIgnored) {
  ZnDES::kf_struct a;
  ZnDES::kf_struct b;
  ZnByteBuffer with = FromHex("0101010101010101");
  ZnByteBuffer without = FromHex("0000000000000000");
  ZnDES::set_key(with.Data(), &a);
  ZnDES::set_key(without.Data(), &b);
  ZnByteBuffer block = FromHex("8000000000000000");
  EXPECT_EQ(ZnDES::ecb_encrypt(block, a, true), ZnDES::ecb_encrypt(block, b, true));
}

TEST(TripleDes, ThreeKeyKnownAnswer) {
  // NIST SP 800-67 example: keys 0123456789ABCDEF, 23456789ABCDEF01,
  // 456789ABCDEF0123; plaintext "The qufc".
  ZnByteBuffer k1 = SevenByteKey(FromHex("0123456789abcdef"));
  ZnByteBuffer k2 = SevenByteKey(FromHex("23456789abcdef01"));
  ZnByteBuffer k3 = SevenByteKey(FromHex("456789abcdef0123"));
  ZnByteBuffer plain = FromHex("5468652071756663");
  ZnByteBuffer cipher = ZnDES::Triple_DES_Encrypt(plain, k1, k2, k3);
  EXPECT_EQ(Hex(cipher), "a826fd8ce53b855f");
  EXPECT_EQ(ZnDES::Triple_DES_Decrypt(cipher, k1, k2, k3), plain);
}

// Triple DES encrypts, decrypts and encrypts again. With one key the first two steps cancel out
// and a single encryption remains; decryption reduces in the same way.
TEST(TripleDes, EqualKeysAreSingleDes) {
  ZnByteBuffer key = FromHex("0f1e2d3c4b5a69");
  ZnByteBuffer block = FromHex("0011223344556677");
  EXPECT_EQ(ZnDES::Triple_DES_Encrypt(block, key, key, key), ZnDES::Encrypt_Word(key, block));
  EXPECT_EQ(ZnDES::Triple_DES_Decrypt(block, key, key, key), ZnDES::Decrypt_Word(key, block));
}

TEST(DesKeys, StrToKeySpreadsBitsWithOddParity) {
  // A group of seven zero bits needs a parity bit of 1, giving 01; seven ones are already odd, so
  // the parity bit stays 0, giving fe.
  EXPECT_EQ(Hex(ZnDES::str_to_key(FromHex("00000000000000"))), "0101010101010101");
  EXPECT_EQ(Hex(ZnDES::str_to_key(FromHex("ffffffffffffff"))), "fefefefefefefefe");
  // 56 bits 1000...0 then ...0001: the first key bit leads byte 0, the last
  // ends byte 7, above its parity bit.
  EXPECT_EQ(Hex(ZnDES::str_to_key(FromHex("80000000000001"))), "8001010101010102");
  // Only the first 7 bytes count.
  EXPECT_EQ(ZnDES::str_to_key(FromHex("0123456789abcdef")), ZnDES::str_to_key(FromHex("0123456789abcd")));

  // Only the lowest bit may change, and only when the count of ones is even: 06 has two and
  // becomes 07, 81 has two and becomes 80, ff has eight and becomes fe, while 07 and 10 stay.
  unsigned char key[8] = {0x00, 0x06, 0x07, 0xff, 0xfe, 0x80, 0x81, 0x10};
  ZnDES::set_odd_parity(key);
  const unsigned char expected[8] = {0x01, 0x07, 0x07, 0xfe, 0xfe, 0x80, 0x80, 0x10};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(key[i], expected[i]) << i;
}

TEST(DesWords, DecryptInvertsEncryptAndUsesPrefixes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    ZnByteBuffer key = crypto_python::RandomBytes(rng, 7);
    ZnByteBuffer block = crypto_python::RandomBytes(rng, 8);
    ZnByteBuffer cipher = ZnDES::Encrypt_Word(key, block);
    ASSERT_EQ(cipher.Length(), 8u);
    EXPECT_EQ(ZnDES::Decrypt_Word(key, cipher), block);
    EXPECT_EQ(ZnDES::Crypto_Word(key, block, true), cipher);
    EXPECT_EQ(ZnDES::Crypto_Word(key, cipher, false), block);

    // The key grows to 16 bytes and the block to 13; the result must still depend on just the
    // first 7 and 8.
    ZnByteBuffer long_key = key;
    long_key.Append(crypto_python::RandomBytes(rng, 9));
    ZnByteBuffer long_block = block;
    long_block.Append(crypto_python::RandomBytes(rng, 5));
    EXPECT_EQ(ZnDES::Encrypt_Word(long_key, long_block), cipher);
  }
}

TEST(DesWords, ShortInputsArePaddedWithZeros) {
  ZnByteBuffer key = FromHex("0102");
  ZnByteBuffer block = FromHex("ff");
  EXPECT_EQ(ZnDES::Encrypt_Word(key, block),
            ZnDES::Encrypt_Word(FromHex("01020000000000"), FromHex("ff00000000000000")));
  // Empty input counts as all padding, so a full block still comes out.
  EXPECT_EQ(ZnDES::Encrypt_Word(ZnByteBuffer(), ZnByteBuffer()).Length(), 8u);
}

TEST(LanManagerSteps, HashAndResponse) {
  // "PASSWORD" padded to 14 bytes gives the well-known LAN Manager hash.
  ZnByteBuffer pwd = FromHex("50415353574f5244000000000000");
  ZnByteBuffer hash = ZnDES::hashfn(pwd);
  EXPECT_EQ(Hex(hash), "e52cac67419a9a224a3b108f3fa6cb6d");

  // The 16-byte hash plus five zero bytes makes 21, enough for three 7-byte DES keys.
  ZnByteBuffer key21 = hash;
  key21.Append(FromHex("0000000000"));
  ZnByteBuffer challenge = FromHex("0123456789abcdef");
  // out starts with two bytes to show that the response is appended: 2 + 3 * 8 = 26.
  ZnByteBuffer out = FromHex("aabb");
  ZnDES::enc_password(key21, challenge, out);
  ASSERT_EQ(out.Length(), 26u);
  EXPECT_EQ(Hex(out), "aabb98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  // Each third is DES of the challenge under the matching 7 key bytes.
  ZnByteBuffer third(key21.Data() + 14, 7);
  EXPECT_EQ(Hex(ZnDES::Encrypt_Word(third, challenge)), "def11c7d5ccdef13");
}

// Random keys and blocks against pycryptodome, which expands the 7-byte key
// with its own code.
TEST(DesCrossCheck, AgainstPycryptodome) {
  if (!crypto_python::HasModules("Cryptodome")) GTEST_SKIP() << "python3-pycryptodome missing";
  // expand cuts the 56 bits into eight groups, highest first: the shift is 49 for i = 0 and 0 for
  // i = 7. Each group moves up one place, leaving a zero parity bit, which DES ignores. The script
  // answers each case with one line, the encryption and then the decryption of the same block.
  const char* script = R"PY(
import sys
from Cryptodome.Cipher import DES, DES3
def expand(k7):
    bits = int.from_bytes(k7, 'big')
    return bytes(((bits >> (49 - 7 * i)) & 0x7f) << 1 for i in range(8))
for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    kind, data = f[0], [bytes.fromhex(x) for x in f[1:]]
    if kind == 'des':
        k, b = data
        c = DES.new(expand(k), DES.MODE_ECB)
        print(c.encrypt(b).hex(), c.decrypt(b).hex())
    else:
        k1, k2, k3, b = data
        c = DES3.new(expand(k1) + expand(k2) + expand(k3), DES3.MODE_ECB)
        print(c.encrypt(b).hex(), c.decrypt(b).hex())
)PY";
  std::mt19937 rng(20240601);
  std::string input;
  std::vector<std::string> expected;
  // Input line and expectation are added together, so that the same index names the same case in
  // both lists.
  for (int i = 0; i < 400; ++i) {
    ZnByteBuffer k = crypto_python::RandomBytes(rng, 7);
    ZnByteBuffer b = crypto_python::RandomBytes(rng, 8);
    input += "des " + Hex(k) + " " + Hex(b) + "\n";
    expected.push_back(Hex(ZnDES::Encrypt_Word(k, b)) + " " + Hex(ZnDES::Decrypt_Word(k, b)));
  }
  for (int i = 0; i < 100; ++i) {
    ZnByteBuffer k1 = crypto_python::RandomBytes(rng, 7);
    ZnByteBuffer k2 = crypto_python::RandomBytes(rng, 7);
    ZnByteBuffer k3 = crypto_python::RandomBytes(rng, 7);
    ZnByteBuffer b = crypto_python::RandomBytes(rng, 8);
    input += "3des " + Hex(k1) + " " + Hex(k2) + " " + Hex(k3) + " " + Hex(b) + "\n";
    expected.push_back(Hex(ZnDES::Triple_DES_Encrypt(b, k1, k2, k3)) + " " +
                       Hex(ZnDES::Triple_DES_Decrypt(b, k1, k2, k3)));
  }
  std::string output;
  ASSERT_TRUE(crypto_python::Run(script, input, output));
  std::vector<std::string> lines = crypto_python::Lines(output);
  // Must hold before the loop: it keeps expected[i] in range and catches a script that answered
  // too few cases.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "case " << i;
}

}  // namespace des_test
