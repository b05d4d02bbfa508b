/*
 * Checks password hashing and challenge answering against fixed values, against Python, and
 * against the lower-level DES calls. Text goes through MSHash or UNIHash to a 16-byte hash,
 * Encrypt_hash turns that and an 8-byte challenge into a 24-byte response, and compare_pwd judges
 * the response from the stored hashes. The admin cipher tests build on the same hashes, and the
 * last test covers byte order and small buffer helpers. Tests that need a Python module skip
 * themselves when it is missing. The tests share only a constant challenge, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "system/ZnDES.h"
#include "system/ZnEncBasics.h"
#include "system/ZnEncrypt.h"
#include "system/ZnHXTBHide.h"
#include "system/tests/crypto_python.h"

using crypto_python::FromHex;
using crypto_python::Hex;

namespace encrypt_test {

// The length comes from size(), so bytes above 0x7F pass through unchanged.
ZnByteBuffer Text(const std::string& s) { return ZnByteBuffer(s.data(), static_cast<uint32_t>(s.size())); }

// UTF-16LE of ISO-8859-1 bytes.
ZnByteBuffer Utf16le(const ZnByteBuffer& latin1) {
  ZnByteBuffer out;
  for (uint32_t i = 0; i < latin1.Length(); ++i) {
    // ISO-8859-1 codes equal the first 256 Unicode code points, so a zero high byte is the whole
    // conversion: 61 62 becomes 61 00 62 00.
    out.Append(latin1.Data()[i]);
    out.Append(static_cast<unsigned char>(0));
  }
  return out;
}

const ZnByteBuffer kChallenge = FromHex("0123456789abcdef");

TEST(PasswordHashes, KnownValuesForPassword) {
  ZnByteBuffer lm;
  ZnByteBuffer nt;
  ZnEncrypt::Password_Hash(Text("password"), lm, nt);
  EXPECT_EQ(Hex(lm), "e52cac67419a9a224a3b108f3fa6cb6d");
  // Ties the first output of Password_Hash to MSHash with upper-casing on; a change to either
  // alone fails here.
  EXPECT_EQ(Hex(ZnEncrypt::MSHash(Text("password"), true)), Hex(lm));
  // Password_Hash digests the bytes as given: 8-bit text is not the NT hash.
  EXPECT_EQ(nt, ZnEncrypt::MD4_Encode(Text("password")));
  // UNIHash does not widen its input, so the caller must pass UTF-16LE: 8 characters go in as 16
  // bytes.
  EXPECT_EQ(Hex(ZnEncrypt::UNIHash(Utf16le(Text("password")))), "88323d4fbf6258dd0f1e22eb939a2da0");

  // Must start empty, because Encrypt_hash appends to its output.
  ZnByteBuffer response;
  ZnEncrypt::Encrypt_hash(lm, kChallenge, response);
  EXPECT_EQ(Hex(response), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  ZnByteBuffer nt_response;
  ZnEncrypt::Encrypt_hash(ZnEncrypt::UNIHash(Utf16le(Text("password"))), kChallenge, nt_response);
  EXPECT_EQ(Hex(nt_response), "dd5428b01e86f4dfcabeac394946dbd43ee88f794dd63255");
}

TEST(PasswordHashes, LanManagerHashTextRules) {
  // Empty: 14 zero bytes.
  EXPECT_EQ(Hex(ZnEncrypt::MSHash(ZnByteBuffer(), true)), "aad3b435b51404eeaad3b435b51404ee");
  // An empty password gives the same hash as 14 zero bytes, so padding comes before hashing. Both
  // 7-byte halves are then equal, which is why the value above repeats the same 8 bytes.
  EXPECT_EQ(ZnEncrypt::MSHash(ZnByteBuffer(), true), ZnDES::hashfn(FromHex("0000000000000000000000000000")));
  // Only the first 14 characters count.
  EXPECT_EQ(ZnEncrypt::MSHash(Text("abcdefghijklmnopqrst"), true), ZnEncrypt::MSHash(Text("abcdefghijklmn"), true));
  // The other side of the limit: the 14th character, n, must still change the hash.
  EXPECT_NE(ZnEncrypt::MSHash(Text("abcdefghijklmn"), true), ZnEncrypt::MSHash(Text("abcdefghijklm"), true));
  // Case: upper-casing makes lower and capital letters (ISO-8859-1 ones too)
  // alike; without it they differ.
  EXPECT_EQ(ZnEncrypt::MSHash(Text("secret\xe9"), true), ZnEncrypt::MSHash(Text("SECRET\xc9"), true));
  // With the flag off the bytes are hashed as given, so text already in capitals matches the
  // upper-cased form.
  EXPECT_EQ(ZnEncrypt::MSHash(Text("SECRET"), false), ZnEncrypt::MSHash(Text("secret"), true));
  EXPECT_NE(ZnEncrypt::MSHash(Text("secret"), false), ZnEncrypt::MSHash(Text("secret"), true));
  // The upper case of 0xFF lies outside ISO-8859-1: the character is dropped.
  EXPECT_EQ(ZnEncrypt::MSHash(Text("a\xff"
                                   "b"),
                              true),
            ZnEncrypt::MSHash(Text("ab"), true));
  // With upper-casing off, 0xFF is kept and changes the hash. The literal is split because \xffb
  // would be read as one hex escape.
  EXPECT_NE(ZnEncrypt::MSHash(Text("a\xff"
                                   "b"),
                              false),
            ZnEncrypt::MSHash(Text("ab"), false));
}

TEST(ChallengeResponse, ShapeAndWrappers) {
  ZnByteBuffer hash = FromHex("00112233445566778899aabbccddeeff");
  // One byte is already in the output: 1 + 24 gives the 25 checked below, and the response starts
  // at offset 1.
  ZnByteBuffer response = FromHex("77");
  ZnEncrypt::Encrypt_hash(hash, kChallenge, response);
  ASSERT_EQ(response.Length(), 25u);  // appended, not replaced
  // The first 8 response bytes are the challenge encrypted under the first 7 bytes of the hash.
  EXPECT_EQ(ZnByteBuffer(response.Data() + 1, 8), ZnDES::Encrypt_Word(FromHex("00112233445566"), kChallenge));
  EXPECT_EQ(hash, FromHex("00112233445566778899aabbccddeeff"));  // the caller's hash is untouched

  ZnByteBuffer block = FromHex("0102030405060708");
  ZnByteBuffer key = FromHex("0a0b0c0d0e0f10");
  // The argument orders differ: DES_Encrypt takes the block first, Encrypt_Word takes the key
  // first.
  EXPECT_EQ(ZnEncrypt::DES_Encrypt(block, key), ZnDES::Encrypt_Word(key, block));
  EXPECT_EQ(ZnEncrypt::DES_Decrypt(ZnEncrypt::DES_Encrypt(block, key), key), block);
  // The three keys are 7, 16 and 8 bytes long. Decryption takes them in the same order as
  // encryption, so callers must not reverse them.
  ZnByteBuffer triple = ZnEncrypt::Triple_DES_Encrypt(block, key, hash, block);
  EXPECT_EQ(ZnEncrypt::Triple_DES_Decrypt(triple, key, hash, block), block);
}

TEST(ChallengeResponse, ComparePwd) {
  ZnByteBuffer lm = ZnEncrypt::MSHash(Text("password"), true);
  ZnByteBuffer nt = ZnEncrypt::UNIHash(Utf16le(Text("password")));
  ZnByteBuffer lm_response;
  ZnEncrypt::Encrypt_hash(lm, kChallenge, lm_response);
  ZnByteBuffer nt_response;
  ZnEncrypt::Encrypt_hash(nt, kChallenge, nt_response);

  EXPECT_TRUE(ZnEncrypt::compare_pwd(lm, nt, lm_response, kChallenge));
  // A client that sends the NT response in the LAN Manager field.
  EXPECT_TRUE(ZnEncrypt::compare_pwd(lm, nt, nt_response, kChallenge));
  // Differs from kChallenge in a single bit. The challenge is the DES input block and not the key,
  // so no bit of it is ignored.
  EXPECT_FALSE(ZnEncrypt::compare_pwd(lm, nt, lm_response, FromHex("0123456789abcdee")));
  EXPECT_FALSE(ZnEncrypt::compare_pwd(lm, nt, ZnByteBuffer(), kChallenge));

  // One byte less and one byte more than the 24 expected: comparing only the common prefix would
  // accept both.
  ZnByteBuffer shorter(lm_response.Data(), 23);
  ZnByteBuffer longer = lm_response;
  longer.Append(static_cast<unsigned char>(0));
  EXPECT_FALSE(ZnEncrypt::compare_pwd(lm, nt, shorter, kChallenge));
  EXPECT_FALSE(ZnEncrypt::compare_pwd(lm, nt, longer, kChallenge));

  // A missing hash is no all-zero key that anyone could answer for.
  ZnByteBuffer zero_key_response;
  // This response comes from the same empty hash that is passed to compare_pwd next, so simply
  // recomputing and comparing would match. The hash length has to be checked first.
  ZnEncrypt::Encrypt_hash(ZnByteBuffer(), kChallenge, zero_key_response);
  EXPECT_FALSE(ZnEncrypt::compare_pwd(ZnByteBuffer(), ZnByteBuffer(), zero_key_response, kChallenge));
  EXPECT_FALSE(ZnEncrypt::compare_pwd(FromHex("00"), nt, zero_key_response, kChallenge));
}

TEST(ChallengeResponse, ComparePwdLow) {
  ZnByteBuffer lm = ZnEncrypt::MSHash(Text("Secret99"), true);
  ZnByteBuffer nt = ZnEncrypt::UNIHash(Utf16le(Text("Secret99")));
  // The NT hash was made from one spelling only, so the other spellings can match only through the
  // LAN Manager hash, which ignores case.
  for (const char* typed : {"Secret99", "secret99", "SECRET99", "sEcReT99"}) {
    EXPECT_TRUE(ZnEncrypt::compare_pwd_low(lm, nt, Text(typed))) << typed;
  }
  EXPECT_FALSE(ZnEncrypt::compare_pwd_low(lm, nt, Text("Secret98")));
  EXPECT_FALSE(ZnEncrypt::compare_pwd_low(lm, nt, ZnByteBuffer()));
  // The stored hash itself is no password.
  EXPECT_FALSE(ZnEncrypt::compare_pwd_low(lm, nt, lm));
  // A stored hash that is not 16 bytes long matches nothing.
  ZnByteBuffer longer = lm;
  longer.Append(static_cast<unsigned char>(0));
  // The password is right and nt is intact, so a LAN Manager hash of the wrong length is not made
  // up for by the NT hash.
  EXPECT_FALSE(ZnEncrypt::compare_pwd_low(longer, nt, Text("Secret99")));
  EXPECT_FALSE(ZnEncrypt::compare_pwd_low(ZnByteBuffer(lm.Data(), 15), nt, Text("Secret99")));
}

TEST(Challenge, EightBytesNeverFF) {
  ZnByteBuffer previous = ZnEncrypt::Set_C8key();
  bool changed = false;
  for (int i = 0; i < 1000; ++i) {
    ZnByteBuffer c = ZnEncrypt::Set_C8key();
    ASSERT_EQ(c.Length(), 8u);
    // 8000 bytes are looked at in all. If 0xFF were as likely as other values, about 31 would be
    // expected, so a generator that lets it through would almost surely fail.
    for (uint32_t j = 0; j < 8; ++j) ASSERT_NE(c.Data()[j], 0xFF);
    // Each draw is compared with the first one, not with the one before; a single difference is
    // enough, and repeats do not fail the test.
    changed = changed || c != previous;
  }
  EXPECT_TRUE(changed);
}

TEST(OneWayEncryption, SevenBytePiecesThenSha1) {
  ZnByteBuffer block = FromHex("4b47532140232425");
  // 9 bytes: one whole piece and one padded with zeros.
  ZnByteBuffer text = Text("ABCDEFGHI");
  // Each 7-byte piece is a DES key for the same block. The 9 bytes split into ABCDEFG and HI, the
  // latter 48 49 plus five zeros, giving 16 bytes to digest.
  ZnByteBuffer accumulator = ZnDES::Encrypt_Word(Text("ABCDEFG"), block);
  accumulator.Append(ZnDES::Encrypt_Word(FromHex("48490000000000"), block));
  if (!crypto_python::HasModules("hashlib")) GTEST_SKIP();
  std::string out;
  const char* script = "import sys, hashlib\nprint(hashlib.sha1(bytes.fromhex(sys.stdin.read())).hexdigest())\n";
  ASSERT_TRUE(crypto_python::Run(script, Hex(accumulator), out));
  // Python's print ends the digest with a newline, so one is added here.
  EXPECT_EQ(Hex(ZnEncrypt::OneWayEncryption(text, block)) + "\n", out);
  // Empty text yields no pieces, not one padded piece, so the result is the SHA-1 of no bytes.
  EXPECT_EQ(Hex(ZnEncrypt::OneWayEncryption(ZnByteBuffer(), block)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Random ISO-8859-1 passwords against impacket's NTLM code. Characters
// whose upper case is not one ISO-8859-1 character (sharp s, y with
// diaeresis, micro sign) are left out: Python upper-cases them differently.
TEST(PasswordCrossCheck, AgainstImpacket) {
  if (!crypto_python::HasModules("impacket.ntlm")) GTEST_SKIP() << "python3-impacket missing";
  // Reads one case per line, password and challenge in hex, and prints both hashes and then both
  // responses. An empty password is sent as "-", since split() would drop an empty field.
  const char* script = R"PY(
import sys
from impacket import ntlm
for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    pw = bytes.fromhex(f[0]).decode('latin-1') if f[0] != '-' else ''
    ch = bytes.fromhex(f[1])
    lm = ntlm.compute_lmhash(pw)
    nt = ntlm.compute_nthash(pw)
    print(lm.hex(), nt.hex(), ntlm.get_ntlmv1_response(lm, ch).hex(), ntlm.get_ntlmv1_response(nt, ch).hex())
)PY";
  // A fixed seed, so that a failing case number means the same case on the next run.
  std::mt19937 rng(4242);
  std::string alphabet;
  for (int c = 0x20; c < 0x7f; ++c) alphabet += static_cast<char>(c);
  // Stops before 0xFF and skips 0xDF; the micro sign, 0xB5, lies below the range. With the 95
  // ASCII characters this makes 157.
  for (int c = 0xc0; c < 0xff; ++c) {
    if (c != 0xdf) alphabet += static_cast<char>(c);
  }
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    std::string pw;
    // Lengths run from 0 to 20, so the empty password and the cut after 14 characters are both
    // covered.
    for (uint32_t n = rng() % 21; n > 0; --n) pw += alphabet[rng() % alphabet.size()];
    ZnByteBuffer challenge = crypto_python::RandomBytes(rng, 8);
    input += (pw.empty() ? std::string("-") : Hex(Text(pw))) + " " + Hex(challenge) + "\n";
    ZnByteBuffer lm = ZnEncrypt::MSHash(Text(pw), true);
    ZnByteBuffer nt = ZnEncrypt::UNIHash(Utf16le(Text(pw)));
    ZnByteBuffer lm_response;
    ZnByteBuffer nt_response;
    ZnEncrypt::Encrypt_hash(lm, challenge, lm_response);
    ZnEncrypt::Encrypt_hash(nt, challenge, nt_response);
    expected.push_back(Hex(lm) + " " + Hex(nt) + " " + Hex(lm_response) + " " + Hex(nt_response));
  }
  std::string output;
  ASSERT_TRUE(crypto_python::Run(script, input, output));
  std::vector<std::string> lines = crypto_python::Lines(output);
  // Must stop the test on a mismatch, because the loop below indexes both vectors by the size of
  // one.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "case " << i;
}

TEST(AdminCipher, DeCipherInvertsEnCipher) {
  const char* pairs[][2] = {{"oldpass", "newpass"}, {"", "x"}, {"a much longer password", "Z"}, {"same", "same"}};
  for (auto& pair : pairs) {
    SCOPED_TRACE(pair[0]);
    ZnByteBuffer out1;
    ZnByteBuffer out2;
    ZnHXTBHide::EnCipher(Text(pair[0]), Text(pair[1]), out1, out2);
    ASSERT_EQ(out1.Length(), 16u);
    ASSERT_EQ(out2.Length(), 16u);
    ZnByteBuffer h1 = ZnEncrypt::MSHash(Text(pair[0]), true);
    ZnByteBuffer h2 = ZnEncrypt::MSHash(Text(pair[1]), true);
    EXPECT_NE(out1, h1);
    // Starts filled on purpose: DeCipher must replace its output, whereas Encrypt_hash appends.
    ZnByteBuffer back1 = FromHex("ff");
    ZnByteBuffer back2;
    // The key is the hash of the new password, which is also what out2 decrypts to; out1 gives
    // back the hash of the old one.
    ZnHXTBHide::DeCipher(h2, out1, out2, back1, back2);
    EXPECT_EQ(back1, h1);
    EXPECT_EQ(back2, h2);
    // Each 8-byte half is plain DES under the first 7 key bytes.
    EXPECT_EQ(ZnByteBuffer(out1.Data() + 8, 8), ZnDES::Encrypt_Word(h2, ZnByteBuffer(h1.Data() + 8, 8)));
  }
  ZnByteBuffer a1, a2, b1, b2;
  // EnCipher works on upper-cased hashes, so case must not matter. Equal outputs also show that
  // nothing random goes in.
  ZnHXTBHide::EnCipher(Text("MixedCase"), Text("Other"), a1, a2);
  ZnHXTBHide::EnCipher(Text("mixedcase"), Text("OTHER"), b1, b2);
  EXPECT_EQ(a1, b1);
  EXPECT_EQ(a2, b2);
}

TEST(EncBasics, ByteOrderAndHelpers) {
  EXPECT_EQ(ZnEncBasics::ConvertBToU32_Big(FromHex("00000102")), 258u);
  EXPECT_EQ(ZnEncBasics::ConvertBToU32_Little(FromHex("02010000")), 258u);
  // Only the first four bytes count; the trailing 99 is ignored.
  EXPECT_EQ(ZnEncBasics::ConvertBToU32_Big(FromHex("0000010299")), 258u);
  EXPECT_EQ(Hex(ZnEncBasics::ConvertU32ToB_Little(1)), "01000000");
  EXPECT_EQ(Hex(ZnEncBasics::ConvertU32ToB_Big(1)), "00000001");
  EXPECT_EQ(Hex(ZnEncBasics::ConvertU32ToB_Big(0xdeadbeef)), "deadbeef");
  // The first four bytes form the high word. The 1 is widened before the shift, as shifting a
  // 32-bit int by 32 is undefined.
  EXPECT_EQ(ZnEncBasics::ConvertBToU64_Big(FromHex("0000000100000000")), uint64_t{1} << 32);
  EXPECT_EQ(ZnEncBasics::ConvertBToU64_Big(FromHex("0000000000000102")), 258u);
  // Short buffers: missing bytes are zero.
  EXPECT_EQ(ZnEncBasics::ConvertBToU32_Big(FromHex("01")), 0x01000000u);
  EXPECT_EQ(ZnEncBasics::ConvertBToU32_Little(ZnByteBuffer()), 0u);

  ZnByteBuffer five = FromHex("0001020304");
  // Odd and even refer to positions counted from 0, not to values; here each byte equals its
  // position. Five bytes give two odd and three even ones.
  EXPECT_EQ(Hex(ZnEncBasics::ExtractOddsEvens(five, true)), "0103");
  EXPECT_EQ(Hex(ZnEncBasics::ExtractOddsEvens(five, false)), "000204");
  EXPECT_EQ(five, FromHex("0001020304"));
  EXPECT_EQ(ZnEncBasics::ExtractOddsEvens(ZnByteBuffer(), true).Length(), 0u);

  const unsigned char two = 2;
  const unsigned char nine = 9;
  // The value 2 is at positions 1 and 3, and the first is returned. No match gives the largest
  // 32-bit value, so callers must test for it before using the index.
  EXPECT_EQ(ZnEncBasics::FindTheChar(FromHex("0102030203"), &two), 1u);
  EXPECT_EQ(ZnEncBasics::FindTheChar(five, &nine), 0xFFFFFFFFu);
}

}  // namespace encrypt_test
