/*
 * Checks the netlogon crypto helpers against fixed values, then the request and reply records
 * against stubs laid out by hand. ReadStub parses a stub the way the pipe receives it, operation
 * number first, and the tests ask IsValid before they look at fields. The hand-built stubs vary
 * string lengths, because the parity of a count decides where pad bytes fall, and they also lie
 * about counts or stop early to show that the reader keeps inside its data. The reply tests pack a
 * user's information, read it back and cut it short.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msrpc/ZnNetlogonCredentials.h"
#include "msrpc/ZnNetlogonRecords.h"
#include "msrpc/tests/ndr_bytes.h"

namespace netlogon_records_test {
namespace {

using ndr_bytes::Bytes;
using ndr_bytes::Cat;
using ndr_bytes::Le16;
using ndr_bytes::Le32;
using ndr_bytes::Str;

// Takes two digits at a time; an odd last digit is dropped, and std::stoi throws on text that does
// not start as a hex number.
ZnByteBuffer Hex(const std::string& hex) {
  ZnByteBuffer out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.Append(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string HexOf(const ZnByteBuffer& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < bytes.Length(); ++i) {
    out += kDigits[bytes.Data()[i] >> 4];
    out += kDigits[bytes.Data()[i] & 15];
  }
  return out;
}

// The tests pass temporary stubs and go on using the request, so a request must not point into the
// bytes it was read from. left is filled for invalid stubs too.
NetrRequest ReadStub(const Bytes& stub, uint32_t* left = nullptr) {
  const unsigned char* cursor = stub.data();
  uint32_t remaining = uint32_t(stub.size());
  NetrRequest request(cursor, remaining);
  if (left != nullptr) *left = remaining;
  return request;
}

// The DES session key and credentials agree with an independent netlogon
// client's (values computed with its ComputeNetlogonCredential).
TEST(NetlogonCredentials, MatchAnIndependentClient) {
  const ZnByteBuffer hash = Hex("000102030405060708090a0b0c0d0e0f");
  const ZnByteBuffer cc = Hex("0102030405060708");
  const ZnByteBuffer sc = Hex("f0e0d0c0b0a09080");
  // The challenges enter the key as sums of their 32-bit words. In the last check below,
  // 0xFFFFFFFF + 2 wraps to 1 and 1 + 1 gives 2, the same sums as 1 + 0 and 2 + 0.
  const ZnByteBuffer key = ZnNetlogonCrypto::CalcSessionKey(hash, cc, sc);
  EXPECT_EQ(HexOf(key), "f07996eead2969b5");
  EXPECT_EQ(HexOf(ZnNetlogonCrypto::CalcCred(key, cc, 0)), "9393691f3406c653");
  // Word 0 wraps past 2^32; word 1 keeps its value.
  EXPECT_EQ(HexOf(ZnNetlogonCrypto::CalcCred(key, Hex("feffffff11223344"), 5)), "bcd4d8752ad181e0");
  // The line above adds 5 to 0xFFFFFFFE, which is 3 modulo 2^32, so a first word of 3 with time
  // stamp 0 must give the same credential.
  EXPECT_EQ(HexOf(ZnNetlogonCrypto::CalcCred(key, Hex("0300000011223344"), 0)), "bcd4d8752ad181e0");
  // The challenges' first words overflow into nothing: the same key as
  // sums of 1 and 2 without a carry.
  EXPECT_EQ(HexOf(ZnNetlogonCrypto::CalcSessionKey(hash, Hex("ffffffff01000000"), Hex("0200000001000000"))),
            HexOf(ZnNetlogonCrypto::CalcSessionKey(hash, Hex("0100000002000000"), Hex("0000000000000000"))));
}

TEST(NetlogonCredentials, WithoutKeyOrInputGiveTheFiller) {
  // The filler has the length of a real credential and does not change with the time stamp, so a
  // caller can't tell from the length that key or input was missing.
  const ZnByteBuffer filler = ZnNetlogonCrypto::CalcCred(ZnByteBuffer(), Hex("0102030405060708"), 0);
  EXPECT_EQ(filler.Length(), 8u);
  EXPECT_EQ(ZnNetlogonCrypto::CalcCred(ZnByteBuffer(), Hex("0102030405060708"), 9), filler);
  EXPECT_EQ(ZnNetlogonCrypto::CalcCred(Hex("0102030405060708"), ZnByteBuffer(), 1), filler);
}

TEST(NetlogonCredentials, SecretsUndoTheirProtection) {
  const ZnByteBuffer key = Hex("f07996eead2969b5");
  const ZnByteBuffer secret = Hex("00112233445566778899aabbccddeeff");
  // RC4 is its own inverse; the DES form is block-wise under two keys.
  EXPECT_EQ(ZnNetlogonCrypto::Rc4(key, ZnNetlogonCrypto::Rc4(key, secret)), secret);
  // Without this check an Rc4 that returned its input unchanged would pass the round trip above.
  EXPECT_NE(ZnNetlogonCrypto::Rc4(key, secret), secret);
  // The DES form takes 16 bytes; four give an empty result, not a partial one.
  EXPECT_EQ(ZnNetlogonCrypto::DesDecrypt16(key, Hex("00112233")).Length(), 0u);
  EXPECT_TRUE(ZnNetlogonCrypto::SameSecret(secret, secret));
  // The two differ in length, 16 bytes against 8, and that must count as different.
  EXPECT_FALSE(ZnNetlogonCrypto::SameSecret(secret, key));
}

// Where the fixed alignment rules put their two pad bytes, by the parity
// of the strings' counts.
TEST(NetlogonRequestRecords, PadsFollowTheStringCounts) {
  struct Case {
    const char* account;
    const char* machine;
    // Alignment is counted from behind the operation number. An account of 5 units ends two bytes
    // past a four-byte boundary and the channel type fills the gap; one of 6 units ends on the
    // boundary, so the type leaves two bytes to pad.
    uint32_t padAfterChannel;
    // The credential follows the machine name without a pad. A name of 5 units takes 10 bytes, so
    // the 8 credential bytes end two past the boundary and the flags need a pad of two.
    uint32_t padAfterCreds;
  };
  // Terminated counts: "WS1$" 5 (odd), "WS12$" 6 (even); "WS1" 4, "WS12" 5.
  const Case cases[] = {{"WS1$", "WS1", 0, 0}, {"WS12$", "WS1", 2, 0}, {"WS1$", "WS12", 0, 2}, {"WS12$", "WS12", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.machine);
    const Bytes flags = Le32({0x612FFFFF});
    Bytes stub = Cat({Le16(15),
                      Le32({0x20000}),
                      Str("\\\\SRV", true, true),
                      Str(c.account, true, false),
                      Le16(2),
                      Bytes(c.padAfterChannel, 0),
                      Str(c.machine, true, false),
                      {1, 2, 3, 4, 5, 6, 7, 8},
                      Bytes(c.padAfterCreds, 0),
                      flags});
    // Starts at a value other than 0, so that the zero checked below must come from the reader.
    uint32_t left = 99;
    NetrRequest request = ReadStub(stub, &left);
    ASSERT_TRUE(request.IsValid());
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(request.neg_flags, 0x612FFFFFu);
    EXPECT_EQ(request.client_id_info().sec_chan_type, 2);
    EXPECT_EQ(request.client_id_info().logon_machine().string(), ZnUniString(c.machine));
    // The record packs back to the whole stub, operation number and pad bytes included.
    EXPECT_EQ(Bytes(request.Where(), request.Where() + request.HowBig()), stub);
    // Cut before the flags: invalid.
    stub.resize(stub.size() - 4);
    EXPECT_FALSE(ReadStub(stub).IsValid());
  }
}

TEST(NetlogonRequestRecords, ShortAndLyingStubsAreInvalid) {
  // A challenge request up to its client credential: operation 4, a null server pointer and the
  // computer name. The cases add 7 or 8 credential bytes.
  const Bytes challenge = Cat({Le16(4), Le32({0}), Str("WS1", true, false)});
  struct Case {
    const char* what;
    Bytes stub;
    bool valid;
  };
  // Validity speaks of the bytes, not of whether an operation is served: number 40 without
  // arguments is valid. The account of 6 units fails because the pad due after its channel type is
  // absent. The string with offset 1 has enough data behind it, so the offset alone makes it
  // invalid.
  const Case cases[] = {
      {"one byte", {4}, false},
      {"challenge of 7 bytes", Cat({challenge, Bytes(7, 1)}), false},
      {"challenge of 8 bytes, null server", Cat({challenge, Bytes(8, 1)}), true},
      {"unknown operation", Le16(40), true},
      {"logon control without its word", Cat({Le16(14), {1, 2}}), false},
      {"even account, cut after the channel type", Cat({Le16(15), Le32({0}), Str("WS12$", true, false), Le16(2)}),
       false},
      {"string count beyond the stub", Cat({Le16(4), Le32({0, 0x40000000, 0, 0x40000000}), {0x41, 0}}), false},
      {"string offset not zero", Cat({Le16(4), Le32({0, 2, 1, 2}), {0x41, 0, 0, 0}, Bytes(8, 1)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadStub(c.stub).IsValid(), c.valid);
  }
}

TEST(NetlogonRequestRecords, PasswordSetTakesTheRestAfterAnAlignedAuthenticator) {
  // Computer "WS1" (count 4, even): no pad before the authenticator;
  // "WS12" (count 5): two.
  for (const char* machine : {"WS1", "WS12"}) {
    // The terminator counts: "WS12" gives 4 + 1 = 5, odd, and so a pad of two.
    const bool odd = (std::string(machine).size() + 1) & 1;
    const Bytes head = Cat({Le16(6), Le32({0}), Str("WS1$", true, false), Le16(2), Str(machine, true, false),
                            Bytes(odd ? 2 : 0, 0), Bytes(8, 0xAA), Le32({7})});
    NetrRequest bare = ReadStub(head);
    ASSERT_TRUE(bare.IsValid()) << machine;
    // A stub that ends after the authenticator is valid with an empty password, so validity alone
    // does not promise that one was sent.
    EXPECT_EQ(bare.newpasswd().Length(), 0u);
    EXPECT_EQ(bare.clientinfo().creds().timestamp, 7u);
    NetrRequest full = ReadStub(Cat({head, Bytes(16, 0x55)}));
    ASSERT_TRUE(full.IsValid());
    EXPECT_EQ(full.newpasswd().Length(), 16u);
  }
}

// A SAM logon stub up to the identity; then the identity and level follow.
Bytes SamHead(uint16_t opnum, uint16_t level, uint16_t switchValue) {
  // The client's authenticator is 8 bytes and the stamp 9; the 12 zero bytes are room for the
  // return authenticator. The switch value comes last and chooses the form of identity that
  // follows, so SamHead with 2 goes before NetworkIdentity.
  return Cat({Le16(opnum), Le32({0x20000}), Str("\\\\SRV", true, true), Le32({0x20004}), Str("WS1", true, true),
              Le32({0x20008}), Bytes(8, 0x11), Le32({9}), Le32({0x2000C}), Bytes(12, 0), Le16(level),
              Le16(switchValue)});
}

// offset, maxCount and count are what the stub claims about the NT response, while body is how
// many bytes really follow, so a case can claim 500 and send 24. With lm set, a second response of
// 24 bytes follows.
Bytes NetworkIdentity(uint32_t offset, uint32_t maxCount, uint32_t count, uint32_t body, bool lm) {
  // Each string header holds its length in bytes twice: "DOMA" and "carl" take 8 bytes, hence
  // 0x00080008, and "WS1" takes 6. The strings themselves come later, in the order of their
  // headers.
  const Bytes identity =
      Cat({Le32({0x20010, 0x00080008, 0x20014, 0, 0, 0}), Le32({0x00080008, 0x20018}), Le32({0x00060006, 0x2001C}),
           Bytes(8, 0x22), Le32({0x00180018, 0x20020}), Le32({lm ? 0x00180018u : 0u, lm ? 0x20024u : 0u}),
           Str("DOMA", false, true), Str("carl", false, true), Str("WS1", false, true)});
  Bytes out = Cat({identity, Le32({maxCount, offset, count}), Bytes(body, 0x33)});
  // The LM response starts on a four-byte boundary: a body of 23 gets (4 - 3) % 4 = 1 pad byte,
  // and one of 24 gets 4 % 4 = 0.
  if (lm) out = Cat({out, Bytes((4 - body % 4) % 4, 0), Le32({24, 0, 24}), Bytes(24, 0x44)});
  return out;
}

TEST(NetlogonRequestRecords, SamLogonReadsIdentityAndValidationLevel) {
  struct Case {
    const char* what;
    Bytes identity;
    bool valid;
    uint16_t level;
    uint32_t body;
  };
  const Case cases[] = {
      {"NT and LM responses", NetworkIdentity(0, 24, 24, 24, true), true, 3, 24},
      {"NT response only", NetworkIdentity(0, 24, 24, 24, false), true, 2, 24},
      {"odd response body, LM follows aligned", NetworkIdentity(0, 23, 23, 23, true), true, 3, 23},
      {"response offset 1", NetworkIdentity(1, 24, 24, 24, false), false, 0, 0},
      {"actual count above the maximum", NetworkIdentity(0, 8, 24, 24, false), false, 0, 0},
      {"response count beyond the stub", NetworkIdentity(0, 500, 500, 24, false), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes stub = Cat({SamHead(2, 2, 2), c.identity, Le16(c.level)});
    NetrRequest request = ReadStub(stub);
    EXPECT_EQ(request.IsValid(), c.valid);
    // For a refused stub the level and body of the case are placeholders and are not compared.
    if (!c.valid) continue;
    const SamInfo& sam = request.sam_id();
    EXPECT_EQ(sam.validation_level, c.level);
    EXPECT_EQ(sam.id_info2().user().string(), ZnUniString("carl"));
    EXPECT_EQ(sam.id_info2().password().Length(), c.body);
    EXPECT_EQ(sam.client_info().creds().timestamp, 9u);
    EXPECT_EQ(sam.client_info().client_server().client().string(), ZnUniString("WS1"));
  }
  // A logon level the union does not know ends the record: valid, no
  // identity.
  NetrRequest other = ReadStub(SamHead(2, 3, 3));
  ASSERT_TRUE(other.IsValid());
  EXPECT_EQ(other.sam_id().switch_value, 3);
  EXPECT_EQ(other.sam_id().id_info2().user().string().Length(), 0u);
}

TEST(NetlogonReplyRecords, RefusedLogonIsShortAndAcceptedOneCarriesTheInfo) {
  NRSAMLogon none;
  none.ret_creds_ptr = 2;
  none.status = 0xC0000064;
  // With no validation level set, the reply is one word shorter than the refused one below, 28
  // bytes against 32.
  EXPECT_EQ(none.HowBig(), 28u);

  NRSAMLogon refused;
  refused.validation_level = 3;
  EXPECT_EQ(refused.HowBig(), 32u);  // the level and a null pointer

  UserInfo info;
  info.level(3);
  NTTime never;
  never.time = 0x7FFFFFFFFFFFFFFFull;
  info.logon(never);
  Domsid2 sid;
  sid.sid_format(1);
  // The count is set apart from the list of sub-authorities, and so is sid_max_count; they must
  // agree with the list for the record to read back.
  sid.subauth_count(1);
  sid.authority_tail(0x0500);
  sid.sid_subauths({SIDSubAuth(21)});
  info.dom_sid(sid);
  info.sid_max_count = 1;
  info.user_session_key(ZnByteBuffer(Bytes(16, 0).data(), 16));
  info.unk3(ZnByteBuffer(Bytes(40, 0).data(), 40));
  info.group_info({Gid(1050, 7), Gid(513, 7)});
  info.group_max_count = info.num_groups = 2;
  const uint32_t level3 = info.HowBig();
  ASSERT_GT(level3, 0u);
  // The logon time comes first, low byte first, so the largest positive 64-bit value ends in 0x7F.
  EXPECT_EQ(Bytes(info.Where(), info.Where() + 8), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  const unsigned char* cursor = info.Where();
  uint32_t remaining = level3;
  UserInfo back(cursor, remaining);
  ASSERT_TRUE(back.IsValid());
  EXPECT_EQ(remaining, 0u);
  EXPECT_TRUE(back == info);
  EXPECT_EQ(back.group_info().size(), 2u);
  info.level(2);
  // Level 2 leaves out two words that level 3 has at its end of the format, hence 8 bytes.
  EXPECT_EQ(info.HowBig(), level3 - 8);

  // Cut anywhere: invalid, never read past the end.
  UserInfo whole = back;
  const Bytes image(whole.Where(), whole.Where() + whole.HowBig());
  // Steps of 3 reach different places within a word: 0, 3, 6 and 9 are 0, 3, 2 and 1 modulo 4. The
  // loop stops before the full size, which would be valid.
  for (uint32_t cut = 0; cut < image.size(); cut += 3) {
    const unsigned char* c = image.data();
    uint32_t r = cut;
    UserInfo part(c, r);
    EXPECT_FALSE(part.IsValid()) << cut;
  }
}

}  // namespace
}  // namespace netlogon_records_test
