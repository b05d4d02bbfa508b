/*
 * Plays a netlogon client against the pipe service: stubs built by hand go through ProcessRequest,
 * and the replies are checked against credentials the client side computes for itself.
 * NetlogonSession is the host behind the service and holds the accounts, the channel and the
 * script state. Channel has to run before a logon or password set, because it leaves the session
 * key and the stored credential that Authenticator works from. After a call whose authenticator
 * the service took, Chain must be called with the same time stamp, or client and service fall out
 * of step and the next authenticator is refused.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ipc/tests/ipc_fixture.h"
#include "msrpc/ZnDomainInfo.h"
#include "msrpc/ZnMsrpcPDU.h"
#include "msrpc/ZnNetlogon.h"
#include "msrpc/ZnNetlogonCredentials.h"
#include "msrpc/ZnNetlogonHost.h"
#include "msrpc/tests/ndr_bytes.h"
#include "system/ZnEncrypt.h"

namespace netlogon_service_test {
namespace {

using namespace ipc_fixture;
using ndr_bytes::Cat;
using ndr_bytes::Le16;
using ndr_bytes::Le32;
using ndr_bytes::Str;
namespace crypto = ZnNetlogonCrypto;

ZnByteBuffer Buf(const Bytes& bytes) { return ZnByteBuffer(bytes.data(), uint32_t(bytes.size())); }
Bytes Of(const ZnByteBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Length()); }
// Reads a little-endian word without a bounds check; the caller makes sure that at + 3 lies inside
// the vector.
uint32_t WordAt(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The NT hash is MD4 over the password in UTF-16LE without a terminator. Each char is widened with
// a zero byte, which is right for ASCII passwords.
ZnByteBuffer NTHash(const char* password) {
  ZnByteBuffer utf16;
  for (const char* p = password; *p != 0; ++p) {
    utf16.Append(static_cast<unsigned char>(*p));
    utf16.Append(static_cast<unsigned char>(0));
  }
  return ZnEncrypt::MD4_Encode(utf16);
}

// A session with a password file of machine accounts and users, and a
// pre-logon script that parks the first pass.
class NetlogonSession : public PipeSession, public ZnNetlogonHost, public ZnDomainHost {
 public:
  std::map<std::string, ZnByteBuffer> records;  // by lower-case name
  bool scriptConfigured = false;
  // Set when LogonPrescript parks a logon and cleared by the service through
  // ClearPrescriptPending; it is how the rerun is told from a first pass.
  bool scriptPending = false;
  int scriptRuns = 0;

  // Builds the map key from the low byte of each UTF-16 unit, in lower case. Names that differ
  // only in a high byte would share a key, so the tests keep to ASCII names.
  static std::string Key(const ZnUniString& name) {
    const ZnByteBuffer bytes = name.AsEncoding(kUTF16LE, 0);
    std::string out;
    for (uint32_t i = 0; i < bytes.Length(); i += 2) out += char(std::tolower(bytes.Data()[i]));
    return out;
  }

  // Handed out by reference, so the challenges and key of one call are there for the next.
  Channel channel;
  Channel& NetlogonChannel() override { return channel; }
  bool MachineSecret(const ZnUniString& account, ZnByteBuffer& hash) override {
    const auto found = records.find(Key(account));
    // An unknown account leaves hash untouched; the caller has to go by the return value.
    if (found == records.end()) return false;
    hash = found->second;
    return true;
  }
  bool StoreMachineSecret(const ZnUniString& account, const ZnByteBuffer& hash) override {
    // Creates the record or overwrites it; the name need not exist before.
    records[Key(account)] = hash;
    return true;
  }
  // The users' responses are checked as the server does: the NT response
  // to the challenge.
  int AuthenticateUser(const ZnUniString& user, ZnUniString& unixName, ZnUniString& authName,
                       const ZnByteBuffer& response, const ZnByteBuffer& challenge) override {
    const auto found = records.find(Key(user));
    // 1 means no record for the user; below, a matching response gives 5 and a wrong one 0.
    if (found == records.end()) return 1;
    // The user information is looked up by this Unix name, so it must be an account that exists on
    // the machine running the tests.
    unixName = ZnUniString("root");
    // The name is handed back in key form, and UserNTHash looks it up in the same map as the
    // machine accounts.
    authName = ZnUniString(Key(user).c_str());
    ZnByteBuffer expected;
    ZnEncrypt::Encrypt_hash(found->second, challenge, expected);
    return crypto::SameSecret(expected, response) ? 5 : 0;
  }
  bool UserNTHash(const ZnUniString& authName, ZnByteBuffer& hash) override { return MachineSecret(authName, hash); }
  unsigned int LogonPrescript(ZnSMBRequest&, const ZnUniString&, const ZnUniString&) override {
    // With no script configured the logon goes straight on. Otherwise the run is counted and
    // Pending tells the service to stop here and wait for the request to be run again.
    if (!scriptConfigured) return 0;
    ++scriptRuns;
    scriptPending = true;
    return ZnSMBErr::Pending;
  }
  bool PrescriptPending() const override { return scriptPending; }
  void ClearPrescriptPending() override { scriptPending = false; }
  bool DomainNames(ZnUniString& server, ZnUniString& domain) override {
    server = ZnUniString("SERVER");
    domain = ZnUniString("DOMA");
    return true;
  }
  ZnByteBuffer DomainPolicyHandle() override { return ZnByteBuffer(); }
  ZnUniString LogonPath(const ZnUniString& user) override { return ZnUniString("\\\\SERVER\\netlogon\\") + user; }
  ZnUniString LogonScript(const ZnUniString& user) override { return user + ZnUniString(".bat"); }
};

class Netlogon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadProfile(std::string(kRPCEnabled) + "[smbserver/server/netlogon/sid={(123-456-789)}]\n"
                                                       "[smbserver/server/netlogon/ntadminprivs={(admin*:1)}]\n"));
    // The keys must be in the lower-case form that Key produces, or the lookups would miss them.
    session.records["ws1$"] = NTHash("ws1");
    session.records["carl"] = NTHash("secret");
    session.current = request.get();
    // The service gets its accounts and channel from the host, so this comes before the first
    // Call.
    service.SetHost(&session);
  }

  Bytes Call(uint16_t opnum, const Bytes& args, unsigned int* result = nullptr) {
    return ndr_bytes::CallPipe(service, *request, opnum, args, result);
  }

  // ReqChallenge and Authenticate2 for a computer; the Authenticate2 reply.
  Bytes Channel(const std::string& computer, const char* password, uint32_t flags = 0x612FFFFF,
                bool rightCredential = true) {
    // A fixed client challenge keeps the client's side the same from call to call; what varies
    // between channels is the server's challenge.
    clientChallenge = Buf({1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes challenge = Call(4, Cat({Le32({0}), Str(computer, true, false), Of(clientChallenge)}));
    // Eight bytes of server challenge and the status word.
    EXPECT_EQ(challenge.size(), 12u);
    const ZnByteBuffer serverChallenge = Buf(Bytes(challenge.begin(), challenge.begin() + 8));
    // The client derives the key from the password it believes in. If the service holds another
    // hash for the account, the keys differ and the credential sent below does not match.
    key = crypto::CalcSessionKey(NTHash(password), clientChallenge, serverChallenge);
    // The credential over the client challenge proves the key and is also the starting value of
    // the authenticator chain.
    stored = crypto::CalcCred(key, clientChallenge, 0);
    const Bytes sent = rightCredential ? Of(stored) : Bytes(8, 0x5A);
    // Both counts include the terminator, and the account has a "$" more. "WS1" gives 5 and 4, so
    // neither pad is needed; "WS12" gives 6 and 5, so two bytes go after the channel type and two
    // after the credential.
    const uint32_t account = uint32_t(computer.size() + 2);
    const uint32_t machine = uint32_t(computer.size() + 1);
    const Bytes reply =
        Call(15, Cat({Le32({0}), Str(computer + "$", true, false), Le16(2), Bytes((account & 1) ? 0 : 2, 0),
                      Str(computer, true, false), sent, Bytes((machine & 1) ? 2 : 0, 0), Le32({flags})}));
    // The server proves itself with its own challenge under the same key. This is set even when
    // the call was refused, so a test can go on with key and clientChallenge.
    expectedServer = crypto::CalcCred(key, serverChallenge, 0);
    return reply;
  }

  // The authenticator for time stamp t, and the chain moved on as a client
  // moves it.
  Bytes Authenticator(uint32_t t) {
    // Leaves stored alone, so the same stamp gives the same bytes until Chain is called; the
    // replay tests depend on that.
    const Bytes credential = Of(crypto::CalcCred(key, stored, t));
    return Cat({credential, Le32({t})});
  }
  void Chain(uint32_t t) {
    ZnMSRPCByteBuffer c;
    c.data = stored;
    // The first word moves by the stamp and by one more for the return authenticator, modulo 2^32;
    // the second stays. After a call with stamp 100 it has grown by 101.
    c.CreateFrom(c.AsUint32(0) + t + 1, c.AsUint32(4));
    stored = c.data;
  }

  Bytes SamHead(const Bytes& authenticator, uint16_t level) {
    // The level goes in twice, as the logon level and as the switch of the union behind it. The 12
    // zero bytes are the return authenticator the client leaves blank.
    return Cat({Le32({0x20000}), Str("\\\\SERVER", true, true), Le32({0x20004}), Str("WS1", true, true),
                Le32({0x20008}), authenticator, Le32({0x2000C}), Bytes(12, 0), Le16(level), Le16(level)});
  }

  Bytes NetworkLogon(const Bytes& authenticator, const char* user, const char* password, uint16_t validation = 3) {
    const Bytes lmChallenge = {9, 8, 7, 6, 5, 4, 3, 2};
    ZnByteBuffer response;
    // The response is computed from the password hash and the challenge that travels in the same
    // stub, so the service can check it without seeing the password.
    ZnEncrypt::Encrypt_hash(NTHash(password), Buf(lmChallenge), response);
    const std::string name(user);
    const uint16_t nameBytes = uint16_t(2 * name.size());
    // The name's byte length fills both halves of its header word: "carl" has 8 bytes, so
    // 0x00080008. The LM response is absent, with length 0 and a null pointer. The last string is
    // padded because 32-bit counts follow it.
    return Cat({SamHead(authenticator, 2), Le32({0x20010, 0x00080008, 0x20014, 0, 0, 0}),
                Le32({uint32_t(nameBytes) | uint32_t(nameBytes) << 16, 0x20018}), Le32({0x00060006, 0x2001C}),
                lmChallenge, Le32({0x00180018, 0x20020}), Le32({0, 0}), Str("DOMA", false, true),
                Str(name, false, true), Str("WS1", false, true), Le32({24, 0, 24}), Of(response), Le16(validation)});
  }

  Bytes InteractiveLogon(const Bytes& authenticator, const char* user, const ZnByteBuffer& ntOwf) {
    const std::string name(user);
    const uint16_t nameBytes = uint16_t(2 * name.size());
    // The LM hash is sent as 16 zero bytes and the NT hash already protected. The last string has
    // no pad: its 6 bytes are followed by the 16-bit validation level, which needs only two-byte
    // alignment.
    return Cat({SamHead(authenticator, 1), Le32({0x20010, 0x00080008, 0x20014, 0, 0, 0}),
                Le32({uint32_t(nameBytes) | uint32_t(nameBytes) << 16, 0x20018}), Le32({0x00060006, 0x2001C}),
                Bytes(16, 0), Of(ntOwf), Str("DOMA", false, true), Str(name, false, true), Str("WS1", false, false),
                Le16(3)});
  }

  // The status word that ends a reply.
  static uint32_t Status(const Bytes& reply) { return WordAt(reply, reply.size() - 4); }

  NetlogonSession session;
  // MakeRequest uses the session, so session must stay declared above: members are built in order
  // of declaration and destroyed in reverse.
  std::unique_ptr<ZnSMBRequest> request = MakeRequest(session, 1);
  ZnRPCNetrPipe service;
  ZnByteBuffer clientChallenge;
  ZnByteBuffer key;
  ZnByteBuffer stored;
  ZnByteBuffer expectedServer;
};

TEST_F(Netlogon, ChannelIsBuiltFromTheMachineAccount) {
  const Bytes reply = Channel("WS1", "ws1");
  // Eight bytes of server credential, the granted flags and the status.
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(Status(reply), 0u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), Of(expectedServer));
  EXPECT_EQ(WordAt(reply, 8), 0xFFu);  // the client's flags AND 0xFF
}

TEST_F(Netlogon, ChannelIsRefusedWithoutAccountOrWithAWrongCredential) {
  // No record for the computer: no key.
  Bytes reply = Channel("WS9", "ws9");
  EXPECT_EQ(Status(reply), ZnRPCNetrPipe::STATUS_ACCESS_DENIED);
  // The computer's name as its password (the guessable secret) opens nothing.
  session.records["ws1$"] = NTHash("anotherSecret");
  // The client still derives its key from "ws1", while the record now holds the hash of another
  // password.
  EXPECT_EQ(Status(Channel("WS1", "ws1")), ZnRPCNetrPipe::STATUS_ACCESS_DENIED);
  // A wrong credential is refused; the channel stays, and the right one
  // still succeeds.
  EXPECT_EQ(Status(Channel("WS1", "anotherSecret", 0x3, false)), ZnRPCNetrPipe::STATUS_ACCESS_DENIED);
  // No new challenge is sent: key and clientChallenge are those the refused attempt left behind.
  // The names have 5 and 4 units, so the stub needs no pad.
  const Bytes right = Call(15, Cat({Le32({0}), Str("WS1$", true, false), Le16(2), Str("WS1", true, false),
                                    Of(crypto::CalcCred(key, clientChallenge, 0)), Le32({0x3})}));
  EXPECT_EQ(Status(right), 0u);
  EXPECT_EQ(WordAt(right, 8), 0x3u);
}

TEST_F(Netlogon, ASecondChallengeReplacesTheFirst) {
  ASSERT_EQ(Status(Channel("WS1", "ws1")), 0u);
  // Both values are taken before the second challenge, so they belong to the channel that is about
  // to be replaced.
  const ZnByteBuffer firstKey = key;
  const ZnByteBuffer firstCredential = crypto::CalcCred(key, clientChallenge, 0);
  // Account and client challenge are the same as before, so a new key can come only from a new
  // server challenge.
  const Bytes challenge = Call(4, Cat({Le32({0}), Str("WS1", true, false), Of(clientChallenge)}));
  ASSERT_EQ(challenge.size(), 12u);
  const Bytes reply = Call(15, Cat({Le32({0}), Str("WS1$", true, false), Le16(2), Str("WS1", true, false),
                                    Of(firstCredential), Le32({0xFF})}));
  EXPECT_EQ(Status(reply), ZnRPCNetrPipe::STATUS_ACCESS_DENIED);
  EXPECT_NE(session.channel.session_key, firstKey);
}

TEST_F(Netlogon, NetworkLogonsChainAndReplaysFail) {
  ASSERT_EQ(Status(Channel("WS1", "ws1")), 0u);
  // First logon: accepted, with the return authenticator for T + 1.
  Bytes reply = Call(2, NetworkLogon(Authenticator(100), "carl", "secret"));
  // Guards the fixed offsets read below.
  ASSERT_GT(reply.size(), 40u);
  EXPECT_EQ(Status(reply), 0u);
  // Checked before Chain, because the return credential is computed over the value stored at the
  // time of the call, with stamp 100 + 1.
  EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 12), Of(crypto::CalcCred(key, stored, 101)));
  // The validation level is the low half of the word; the upper half is masked off.
  EXPECT_EQ(WordAt(reply, 16) & 0xFFFF, 3u);
  EXPECT_EQ(WordAt(reply, reply.size() - 8), 1u);  // authoritative
  // Must be taken before Chain, so that it equals the authenticator the first logon sent.
  const Bytes replayed = Authenticator(100);
  Chain(100);
  // A second logon on the chain, a wrong password: refused with a valid
  // return authenticator; the chain still moves.
  reply = Call(2, NetworkLogon(Authenticator(5), "carl", "wrong"));
  EXPECT_EQ(Status(reply), ZnRPCNetrPipe::STATUS_NO_SUCH_USER);
  EXPECT_EQ(reply.size(), 32u);  // the level and a null pointer
  EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 12), Of(crypto::CalcCred(key, stored, 6)));
  Chain(5);
  // The first authenticator again: refused, and no credential comes back.
  reply = Call(2, NetworkLogon(replayed, "carl", "secret"));
  // A refused authenticator does not move the chain, so no Chain call follows this one.
  EXPECT_EQ(Status(reply), ZnRPCNetrPipe::STATUS_BAD_AUTHENTICATOR);
  EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 12), Bytes(8, 0));
  // Validation level 2: no extra-SID words; an unknown level refused.
  Bytes level2 = Call(2, NetworkLogon(Authenticator(1), "carl", "secret", 2));
  EXPECT_EQ(Status(level2), 0u);
  Chain(1);
  reply = Call(2, NetworkLogon(Authenticator(1), "carl", "secret", 6));
  // The level is refused only after the authenticator has passed, so the chain moves here as well.
  EXPECT_EQ(Status(reply), ZnRPCNetrPipe::STATUS_INVALID_INFO_CLASS);
  Chain(1);
  Bytes level3 = Call(2, NetworkLogon(Authenticator(1), "carl", "secret", 3));
  EXPECT_EQ(level3.size(), level2.size() + 8);
  Chain(1);
  // The machine account itself logs no user on.
  EXPECT_EQ(Status(Call(2, NetworkLogon(Authenticator(1), "ws1$", "ws1"))), ZnRPCNetrPipe::STATUS_NO_SUCH_USER);
  Chain(1);
  // Logoff checks its authenticator too.
  const Bytes logoff = Call(3, Cat({SamHead(Authenticator(4), 3)}));
  // A pointer word, the return authenticator of 12 bytes and the status.
  ASSERT_EQ(logoff.size(), 20u);
  EXPECT_EQ(Status(logoff), 0u);
  EXPECT_EQ(Bytes(logoff.begin() + 4, logoff.begin() + 12), Of(crypto::CalcCred(key, stored, 5)));
  // Chain was not called, so this is the same authenticator again, while the service has already
  // moved on.
  EXPECT_EQ(Status(Call(3, Cat({SamHead(Authenticator(4), 3)}))), ZnRPCNetrPipe::STATUS_BAD_AUTHENTICATOR);
}

TEST_F(Netlogon, LogonWithoutChannelIsRefused) {
  // No challenge has been exchanged, so the authenticator has nothing to be checked against,
  // whatever its bytes.
  const Bytes reply = Call(2, NetworkLogon(Bytes(12, 0), "carl", "secret"));
  EXPECT_EQ(Status(reply), ZnRPCNetrPipe::STATUS_BAD_AUTHENTICATOR);
  EXPECT_EQ(Status(Call(3, SamHead(Bytes(12, 0), 3))), ZnRPCNetrPipe::STATUS_BAD_AUTHENTICATOR);
}

TEST_F(Netlogon, InteractiveLogonDecryptsTheOwfByTheGrantedFlags) {
  // Bit 4 of the granted flags selects the protection: 0xFF has it and uses RC4, 0x03 lacks it and
  // uses DES.
  for (const uint32_t flags : {0xFFu, 0x03u}) {
    SCOPED_TRACE(flags);
    // A new channel for each round gives a new key and restarts the chain. protect reads key when
    // it is called, so it has to be used after this.
    ASSERT_EQ(Status(Channel("WS1", "ws1", flags)), 0u);
    const auto protect = [&](const char* password) {
      return (flags & 4) != 0 ? crypto::Rc4(key, NTHash(password)) : [&] {
        // The DES form: block i under key bytes 7i..7i+6.
        const ZnByteBuffer hash = NTHash(password);
        // The session key has 8 bytes but two DES keys take 14, so zeros fill the rest: the second
        // key is session key byte 7 followed by six zeros.
        unsigned char padded[16] = {};
        for (uint32_t i = 0; i < 8; ++i) padded[i] = key.Data()[i];
        ZnByteBuffer out = ZnEncrypt::DES_Encrypt(ZnByteBuffer(hash.Data(), 8), ZnByteBuffer(padded, 7));
        out.Append(ZnEncrypt::DES_Encrypt(ZnByteBuffer(hash.Data() + 8, 8), ZnByteBuffer(padded + 7, 7)));
        return out;
      }();
    };
    Bytes reply = Call(2, InteractiveLogon(Authenticator(1), "carl", protect("secret")));
    EXPECT_EQ(Status(reply), 0u);
    EXPECT_EQ(WordAt(reply, reply.size() - 8), 0u);  // not authoritative
    Chain(1);
    reply = Call(2, InteractiveLogon(Authenticator(1), "carl", protect("wrong")));
    EXPECT_EQ(Status(reply), ZnRPCNetrPipe::STATUS_NO_SUCH_USER);
    Chain(1);
  }
}

TEST_F(Netlogon, PrescriptParksTheLogonOnce) {
  ASSERT_EQ(Status(Channel("WS1", "ws1")), 0u);
  session.scriptConfigured = true;
  // Built once, so both passes send the same authenticator. The first pass must therefore not move
  // the chain, or the rerun would be refused.
  const Bytes stub = InteractiveLogon(Authenticator(1), "carl", crypto::Rc4(key, NTHash("secret")));
  unsigned int result = 0;
  // A parked call gives no reply bytes; the status alone says that it is pending.
  EXPECT_TRUE(Call(2, stub, &result).empty());
  EXPECT_EQ(result, ZnSMBErr::Pending);
  // The rerun brings the same stub: the authenticator still passes.
  const Bytes reply = Call(2, stub, &result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Status(reply), 0u);
  // The script is still configured on the second pass, so the count stays at 1 only because the
  // service asks PrescriptPending first.
  EXPECT_EQ(session.scriptRuns, 1);
  EXPECT_FALSE(session.scriptPending);
}

TEST_F(Netlogon, PasswordSetStoresTheNewHashForTheNextChannel) {
  // The two names take opposite pads: none for "WS1", and two bytes in both places for "WS12".
  for (const std::string computer : {"WS1", "WS12"}) {
    SCOPED_TRACE(computer);
    session.records["ws1$"] = NTHash("ws1");
    session.records["ws12$"] = NTHash("ws1");
    ASSERT_EQ(Status(Channel(computer, "ws1")), 0u);
    const ZnByteBuffer fresh = NTHash("fresh");
    // The new hash is sealed in two blocks of 8 bytes, the first under key bytes 0 to 6, the
    // second under key byte 7 and six zeros.
    ZnByteBuffer sealed = ZnEncrypt::DES_Encrypt(ZnByteBuffer(fresh.Data(), 8), ZnByteBuffer(key.Data(), 7));
    unsigned char tail[7] = {key.Data()[7]};
    sealed.Append(ZnEncrypt::DES_Encrypt(ZnByteBuffer(fresh.Data() + 8, 8), ZnByteBuffer(tail, 7)));
    const uint32_t machine = uint32_t(computer.size() + 1);
    // Here the pad for an odd machine count comes before the authenticator, not after the
    // credential as in operation 15. The sealed hash takes up the rest of the stub.
    const Bytes stub =
        Cat({Le32({0}), Str(computer + "$", true, false), Le16(2), Bytes(((computer.size() + 2) & 1) ? 0 : 2, 0),
             Str(computer, true, false), Bytes((machine & 1) ? 2 : 0, 0), Authenticator(3), Of(sealed)});
    const Bytes reply = Call(6, stub);
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(Status(reply), 0u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), Of(crypto::CalcCred(key, stored, 4)));
    // The record must hold the plain hash, so the service has to undo both DES blocks before it
    // stores it.
    EXPECT_EQ(Of(session.records[NetlogonSession::Key(ZnUniString((computer + "$").c_str()))]), Of(fresh));
    // Replayed: refused, nothing stored.
    session.records["ws1$"] = NTHash("ws1");
    session.records["ws12$"] = NTHash("ws1");
    // This operation reports a stale authenticator as a wrong password, unlike the logon and
    // logoff calls.
    EXPECT_EQ(Status(Call(6, stub)), ZnRPCNetrPipe::STATUS_WRONG_PASSWORD);
    EXPECT_EQ(Of(session.records["ws1$"]), Of(NTHash("ws1")));
  }
}

TEST_F(Netlogon, BadStubsAndUnknownOperationsFault) {
  unsigned int result = 0;
  // Three bytes do not even hold the server pointer, so the stub is refused before an operation
  // runs.
  EXPECT_TRUE(Call(4, Bytes(3, 0), &result).empty());
  EXPECT_EQ(result, ZnMsrpc::rpc_x_bad_stub_data);
  // Operation 14 gets its full word and so parses; the fault comes from the operation number, not
  // from the stub.
  EXPECT_TRUE(Call(14, Le32({0}), &result).empty());
  EXPECT_EQ(result, ZnMsrpc::nca_s_op_rng_error);
}

// The validation information of a user: ids from the Unix account, the
// second group by ntadminprivs, the configured SID.
TEST_F(Netlogon, UserInfoFollowsTheAccountAndSettings) {
  struct Case {
    const char* profile;
    const char* unixName;
    uint32_t secondGroup;
    std::vector<uint32_t> sid;
  };
  // The SID starts with 21 and takes the configured numbers after it. An empty part counts as 0,
  // so "5--6" gives 5, 0, 6; "12a-x" gives 12 and 0; seventeen numbers are cut to fourteen, which
  // makes 15 with the 21. The second group is 512 where the name is listed with ":1", whatever its
  // case, and 513 for ":0" or no number.
  const Case cases[] = {
      {"[smbserver/server/netlogon/sid={(123-456-789)}]\n", "root", 513, {21, 123, 456, 789}},
      {"[smbserver/server/netlogon/ntadminprivs={(ROOT:1)}]\n[smbserver/server/netlogon/sid={(5--6)}]\n",
       "root",
       512,
       {21, 5, 0, 6}},
      {"[smbserver/server/netlogon/ntadminprivs={(root:0)}]\n[smbserver/server/netlogon/sid={(12a-x)}]\n",
       "root",
       513,
       {21, 12, 0}},
      {"[smbserver/server/netlogon/ntadminprivs={(root)}]\n[smbserver/server/netlogon/sid={()}]\n", "root", 513, {21}},
      {"[smbserver/server/netlogon/sid={(1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16-17)}]\n",
       "root",
       513,
       {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    ASSERT_TRUE(LoadProfile(std::string(kRPCEnabled) + c.profile));
    UserInfo info;
    // The display name and the Unix name go in separately: "Root" comes back as typed, while the
    // ids come from the account "root".
    ASSERT_TRUE(ZnRPCNetrPipe::DoUserInfo(&session, info, ZnUniString("Root"), ZnUniString(c.unixName), false));
    // The root account has id 0, and the value reported for it is 1000, for user and group alike.
    EXPECT_EQ(info.user_rid, 1000u);
    EXPECT_EQ(info.group_rid, 1000u);
    ASSERT_EQ(info.group_info().size(), 2u);
    EXPECT_EQ(info.group_info()[0].rid, 1000u);
    EXPECT_EQ(info.group_info()[1].rid, c.secondGroup);
    EXPECT_EQ(info.group_info()[1].attr, 7u);
    EXPECT_EQ(info.num_groups, 2u);
    EXPECT_EQ(info.username().string(), ZnUniString("Root"));
    EXPECT_EQ(info.domain().string(), ZnUniString("DOMA"));
    EXPECT_EQ(info.home_dirdrive().string(), ZnUniString("z:"));
    std::vector<uint32_t> sid;
    for (const SIDSubAuth& s : info.dom_sid().sid_subauths()) sid.push_back(s.subauth());
    EXPECT_EQ(sid, c.sid);
    // The SID's length is held in two counts besides the list, and both have to follow it.
    EXPECT_EQ(info.sid_max_count, c.sid.size());
    EXPECT_EQ(info.dom_sid().subauth_count(), c.sid.size());
  }
  UserInfo missing;
  // With no Unix account of that name there are no ids to report, so the call fails.
  EXPECT_FALSE(ZnRPCNetrPipe::DoUserInfo(&session, missing, ZnUniString("x"), ZnUniString("nosuchaccount-qln"), false));
}

}  // namespace
}  // namespace netlogon_service_test
