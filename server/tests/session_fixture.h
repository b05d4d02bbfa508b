#pragma once
// What the session tests share: a circuit that records what the session
// sends, a session on it under a loaded profile, and SMB messages built and
// read back byte by byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnEndian.h"
#include "server/ZnAuthentication.h"
#include "server/ZnNetBIOSCircuit.h"
#include "server/ZnSession.h"
#include "server/tests/nbt_fixture.h"
#include "shares/ZnLockManager.h"
#include "system/ZnEncrypt.h"

namespace sessiontest {

using nbt::U;

constexpr uint8_t kNegotiate = 0x72;
constexpr uint8_t kSessionSetup = 0x73;
constexpr uint8_t kLogoff = 0x74;
constexpr uint8_t kTreeConnectAndX = 0x75;
constexpr uint8_t kEcho = 0x2B;
constexpr uint8_t kClose = 0x04;
constexpr uint8_t kNoAndX = 0xFF;
constexpr uint16_t kFlags2Unicode = 0x8000;
constexpr uint32_t kCapUnicode = 0x0004;
constexpr uint32_t kCapStatus32 = 0x0040;

inline void Put16(std::string& s, size_t at, uint16_t v) { ZnStore(reinterpret_cast<unsigned char*>(&s.at(at)), v); }
inline void Put32(std::string& s, size_t at, uint32_t v) { ZnStore(reinterpret_cast<unsigned char*>(&s.at(at)), v); }
// A read past the reply throws, failing the test rather than reading on.
inline uint16_t Get16(const std::string& s, size_t at) { return ZnLEReader(s).At<uint16_t>(at).value(); }
inline uint32_t Get32(const std::string& s, size_t at) { return ZnLEReader(s).At<uint32_t>(at).value(); }

inline std::string Le16(uint16_t v) {
  std::string s;
  ZnAppend(s, v);
  return s;
}
inline std::string Le32(uint32_t v) {
  std::string s;
  ZnAppend(s, v);
  return s;
}
inline std::string Wide(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string(1, c) + '\0';
  return out + std::string(2, '\0');
}

// One SMB message: header fields, then blocks of words and bytes.
struct Message {
  uint8_t command = kNegotiate;
  uint16_t flags2 = 0x0001;
  uint16_t tid = 0xFFFF;
  uint16_t uid = 0;
  uint16_t mid = 1;
  std::string blocks;

  Message(uint8_t cmd, uint16_t mid = 1) : command(cmd), mid(mid) {}
  // Appends a block; returns its offset from the header.
  size_t Block(const std::string& words, const std::string& bytes) {
    const size_t at = 32 + blocks.size();
    blocks += char(words.size() / 2);
    blocks += words;
    blocks += Le16(uint16_t(bytes.size()));
    blocks += bytes;
    return at;
  }
  std::string Bytes() const {
    std::string h(32, '\0');
    h[0] = char(0xFF);
    h[1] = 'S';
    h[2] = 'M';
    h[3] = 'B';
    h[4] = char(command);
    h[9] = 0x08;
    Put16(h, 10, flags2);
    Put16(h, 24, tid);
    Put16(h, 26, 0x1234);
    Put16(h, 28, uid);
    Put16(h, 30, mid);
    return h + blocks;
  }
};

inline std::string NegotiateBytes(std::initializer_list<std::string> dialects) {
  std::string bytes;
  for (const std::string& d : dialects) bytes += '\x02' + d + '\0';
  Message m(kNegotiate);
  m.Block("", bytes);
  return m.Bytes();
}

// The words of an NT-form session setup (13 words) for the given passwords.
inline std::string SetupWords(uint8_t andx, uint32_t key, uint16_t ciLength, uint16_t csLength, uint32_t caps) {
  std::string w(26, '\0');
  w[0] = char(andx);
  Put16(w, 4, 16644);
  Put16(w, 6, 2);
  Put16(w, 8, 0);
  Put32(w, 10, key);
  Put16(w, 14, ciLength);
  Put16(w, 16, csLength);
  Put32(w, 22, caps);
  return w;
}

// An NT-form setup with 8-bit strings and a case-insensitive password.
inline Message NTSetup(const std::string& account, const std::string& password, uint32_t caps = 0, uint32_t key = 0,
                       uint8_t andx = kNoAndX) {
  Message m(kSessionSetup);
  m.Block(SetupWords(andx, key, uint16_t(password.size()), 0, caps),
          password + account + '\0' + "WG" + '\0' + "Unix" + '\0' + "Test" + '\0');
  return m;
}

// A reply as the client reads it.
struct Reply {
  std::string raw;
  explicit Reply(std::string bytes) : raw(std::move(bytes)) {}
  uint8_t Command() const { return uint8_t(raw.at(4)); }
  // Class in the low byte, code above it.
  uint32_t Error() const { return uint8_t(raw.at(5)) | uint32_t(Get16(raw, 7)) << 8; }
  uint32_t NTStatus() const { return Get32(raw, 5); }
  uint16_t Flags2() const { return Get16(raw, 10); }
  uint16_t Uid() const { return Get16(raw, 28); }
  uint16_t Mid() const { return Get16(raw, 30); }
  uint8_t WordCount(size_t at = 32) const { return uint8_t(raw.at(at)); }
  uint16_t Word(unsigned byte, size_t at = 32) const { return Get16(raw, at + 1 + byte); }
  uint32_t Long(unsigned byte, size_t at = 32) const { return Get32(raw, at + 1 + byte); }
  size_t BytesAt(size_t at = 32) const { return at + 1 + 2 * WordCount(at) + 2; }
  uint16_t ByteCount(size_t at = 32) const { return Get16(raw, at + 1 + 2 * WordCount(at)); }
  std::string Bytes(size_t at = 32) const { return raw.substr(BytesAt(at), ByteCount(at)); }
};

// A circuit that keeps what is sent on it.
class RecordingCircuit : public ZnNetBIOSCircuit {
 public:
  explicit RecordingCircuit(ZnNetBIOSController& controller) : ZnNetBIOSCircuit(controller) {
    controller.Circuits().Insert(this);
  }
  ~RecordingCircuit() override { controller.Circuits().Remove(this); }

  void Send(ZnNetBIOSMessage* message) override {
    sent.emplace_back(std::string(reinterpret_cast<const char*>(message->Data()), message->Size()));
    delete message;
  }
  void Shutdown(ZnNetBIOSController::shutdownMethod method) override {
    ++shutdowns;
    if (session != nullptr) session->Shutdown(method);
  }
  void Attach(ZnSession* s) { session = s; }
  bool Ended() const { return session == nullptr; }

  std::vector<std::string> sent;
  int shutdowns = 0;
};

// A session whose ECHO can be told to wait once, standing in for a handler
// that waits for asynchronous work.
class TestSession : public ZnSession {
 public:
  using ZnSession::ZnSession;
  unsigned int smbecho(ZnSMBRequest& request, SMB_UINT16 count) override {
    ++echoRuns;
    if (waitOnce) {
      waitOnce = false;
      return 2;
    }
    return ZnSession::smbecho(request, count);
  }
  bool waitOnce = false;
  int echoRuns = 0;
};

class SessionTest : public nbt::Environment {
 protected:
  void SetUp() override {
    nbt::Environment::SetUp();
    authfile = root + "/authfile";
    nbt::WriteFile(authfile, "");
    chmod(authfile.c_str(), 0600);
  }

  void TearDown() override {
    End();
    ZnUnixProcess::StopSignals();
    nbt::Environment::TearDown();
  }

  // Ends the session and the process's lock manager and controller.
  void End() {
    circuit.reset();
    delete the_lock_manager;
    the_lock_manager = nullptr;
    controller.reset();
  }

  // Loads the profile (names map to themselves, the password file in the
  // scratch directory) and makes the session.
  void Start(const std::string& entries = "") {
    Load(Common() + entries);
    ASSERT_EQ(ZnAuthentication::Initialise(), 1);
    ZnUnixProcess::StartSignals();
    NewSession();
  }

  // Loads another profile into the running test and makes a new session.
  void Restart(const std::string& entries) {
    passwords.clear();
    nbt::WriteFile(authfile, "");
    nbt::WriteFile(root + "/current.prf", "[smbserver/server/diagnostics/dir={(" + diag + ")}]\n" + Common() + entries);
    ASSERT_EQ(ZnSMBConfig::Initialise(U(root + "/current.prf"), U("")), 1);
    ASSERT_EQ(ZnAuthentication::Initialise(), 1);
    NewSession();
  }

  // Names map to themselves, the password file is the scratch one, and the
  // lock daemon is not used.
  std::string Common() const {
    return "[smbserver/server/authentication/authfile={(" + authfile + ")}]\n" +
           "[smbserver/server/authentication/names={(*:0::0:)}]\n" + "[smbserver/lock/behavioursupported={(1)}]\n";
  }

  // A fresh session on a fresh circuit and controller.
  void NewSession() {
    End();
    controller = std::make_unique<nbt::TestController>();
    circuit = std::make_unique<RecordingCircuit>(*controller);
    ZnMachine caller(U("CLIENT"), ZnMachine::nameType(0));
    ZnInetAddr address;
    address.FromString(U("127.0.0.7"), false);
    caller.Name(address);
    session = new TestSession(new ZnMachine(caller), new ZnMachine(U("SERVER"), ZnMachine::nameType(0x20)), *circuit);
    circuit->Attach(session);
  }

  // Hands a message to the session; the session's result.
  int Deliver(const std::string& bytes) {
    auto* message = new ZnNetBIOSMessage;
    message->Assign(bytes.data(), uint32_t(bytes.size()));
    const int taken = session->Request(message, nullptr);
    if (taken == 0) delete message;
    return taken;
  }
  // Delivers and returns the one reply it produced.
  Reply Exchange(const std::string& bytes) {
    const size_t before = circuit->sent.size();
    Deliver(bytes);
    EXPECT_EQ(circuit->sent.size(), before + 1);
    return Reply(circuit->sent.size() > before ? circuit->sent.back() : std::string(40, '\0'));
  }
  Reply NegotiateNT() { return Exchange(NegotiateBytes({"NT LM 0.12"})); }

  // Writes a password-file record for name with the password's hashes.
  void AddPassword(const std::string& name, const std::string& password) {
    std::string record(128, '\0');
    std::string padded = name;
    padded.resize(24, ' ');
    record.replace(2, 24, padded);
    ZnByteBuffer lm = ZnEncrypt::MSHash(ZnByteBuffer(password.data(), uint32_t(password.size())), true);
    record.replace(26, 16, reinterpret_cast<const char*>(lm.Data()), 16);
    const std::string wide = Wide(password).substr(0, 2 * password.size());
    ZnByteBuffer nt = ZnEncrypt::MD4_Encode(ZnByteBuffer(wide.data(), uint32_t(wide.size())));
    record.replace(42, 16, reinterpret_cast<const char*>(nt.Data()), 16);
    passwords += record;
    nbt::WriteFile(authfile, passwords);
    chmod(authfile.c_str(), 0600);
  }
  // The 24-byte LAN Manager response of a password to the session's challenge.
  std::string Response(const std::string& password) const {
    ZnByteBuffer lm = ZnEncrypt::MSHash(ZnByteBuffer(password.data(), uint32_t(password.size())), true);
    ZnByteBuffer response;
    ZnEncrypt::Encrypt_hash(lm, session->GetValues().challenge, response);
    return std::string(reinterpret_cast<const char*>(response.Data()), response.Length());
  }

  // The response made with the NT hash (MD4 of the UTF-16 password).
  std::string NTResponse(const std::string& password) const {
    const std::string wide = Wide(password).substr(0, 2 * password.size());
    ZnByteBuffer nt = ZnEncrypt::MD4_Encode(ZnByteBuffer(wide.data(), uint32_t(wide.size())));
    ZnByteBuffer response;
    ZnEncrypt::Encrypt_hash(nt, session->GetValues().challenge, response);
    return std::string(reinterpret_cast<const char*>(response.Data()), response.Length());
  }

  std::unique_ptr<nbt::TestController> controller;
  std::unique_ptr<RecordingCircuit> circuit;
  TestSession* session = nullptr;  // owned by the circuit
  std::string authfile;
  std::string passwords;
};

}  // namespace sessiontest
