#pragma once
// A scripted SMB server for the client's unit tests. It listens on a loopback
// port and runs its script on a thread of its own: each step reads what the
// client sends and writes canned answers, including the ones real peers never
// send (retargets, replies with a wrong MID, late replies, silence). Every
// wait is bounded, so a client that stops talking ends the script, never the
// test.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/ZnMachine.h"

namespace fakeserver {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v);
void Put32(Bytes& b, uint32_t v);
Bytes Ascii(const char* text, bool terminated = true);
Bytes Utf16(const char* text, bool terminated = true);

// RFC 1002 session packet types.
enum : uint8_t {
  kMessage = 0x00,
  kRequest = 0x81,
  kPositive = 0x82,
  kNegative = 0x83,
  kRetarget = 0x84,
  kKeepalive = 0x85,
};

// One SMB message as the client sent it (no session header).
struct Message {
  Bytes bytes;

  bool IsSMB() const;
  uint8_t Command() const { return bytes.size() > 4 ? bytes[4] : 0; }
  uint16_t Field16(size_t at) const;
  uint16_t Flags2() const { return Field16(10); }
  uint16_t Tid() const { return Field16(24); }
  uint16_t Pid() const { return Field16(26); }
  uint16_t Uid() const { return Field16(28); }
  uint16_t Mid() const { return Field16(30); }
  uint8_t WordCount() const { return bytes.size() > 32 ? bytes[32] : 0; }
  uint16_t Word(size_t i) const { return Field16(33 + 2 * i); }
  // The byte area; empty when the message is too short to have one.
  Bytes Data() const;
};

// An SMB reply built from the request it answers: command, tid, pid, uid and
// mid are echoed unless changed.
class Reply {
 public:
  explicit Reply(const Message& request);
  Reply& Command(uint8_t command);
  Reply& Mid(uint16_t mid);
  Reply& Tid(uint16_t tid);
  Reply& Uid(uint16_t uid);
  Reply& Flags2(uint16_t flags2);
  Reply& Error(uint8_t errclass, uint16_t code);
  Reply& Words(std::initializer_list<uint16_t> words);
  // Raw parameter bytes (their count must be even).
  Reply& WordBytes(const Bytes& bytes);
  Reply& Data(const Bytes& data);
  Bytes Build() const;

 private:
  Bytes header_;
  Bytes words_;
  Bytes data_;
};

// The connection to the client, as the script's steps see it.
class Peer {
 public:
  explicit Peer(int listener, int timeoutMs) : listener_(listener), timeoutMs_(timeoutMs) {}
  ~Peer();

  bool Accept();
  // One session packet; false on time-out, end of file or a bad header.
  bool Read(uint8_t& type, Bytes& body);
  // The next SMB message, keepalives skipped.
  bool ReadRequest(Message& message);
  bool Send(uint8_t type, const Bytes& body);
  bool SendRaw(const Bytes& bytes);
  // True when nothing arrives for ms milliseconds or the client closes.
  bool Quiet(int ms);
  // True when the client closes the connection within the time-out.
  bool WaitClosed();
  void Close();

  std::string failure;
  std::vector<Message> requests;
  std::vector<Bytes> sessionRequests;

 private:
  bool Wait(int ms);

  int listener_;
  int fd_ = -1;
  int timeoutMs_;
};

struct NegotiateReply {
  uint16_t dialect = 2;
  uint8_t securityMode = 0x03;  // user level, encrypted passwords
  uint32_t maxBuffer = 16644;
  uint32_t maxRaw = 65536;
  uint32_t capabilities = 0x0004 | 0x0010;  // Unicode, NT SMBs
  Bytes challenge = Bytes(8, 0x5A);
  const char* domain = "WORKGROUP";
  bool unicode = true;
  int16_t timeZone = 0;
};

Bytes Negotiate(const Message& request, const NegotiateReply& reply);
Bytes SessionSetup(const Message& request, uint16_t uid, bool guest);
Bytes TreeConnectX(const Message& request, uint16_t tid, const char* service);
// A TRANSACTION reply in one piece.
Bytes Transaction(const Message& request, const Bytes& params, const Bytes& data);

class FakeServer {
 public:
  using Step = std::function<bool(Peer&)>;
  using Answer = std::function<std::vector<Bytes>(const Message&)>;

  // timeoutMs bounds every single wait of the script.
  explicit FakeServer(int timeoutMs = 5000);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t Port() const { return port_; }
  // A server machine naming this peer: name and 127.0.0.1:port.
  ZnMachine Machine(const char* name = "FAKESRV") const;

  // A step returns false to stop the script (after setting a failure, or
  // not when stopping is the plan).
  FakeServer& Then(Step step);
  // Accepts a connection and answers its session request positively.
  FakeServer& Session();
  // Reads a request that must carry command and writes the answers.
  FakeServer& On(uint8_t command, Answer answer);
  // The usual log-on: session, NEGOTIATE, SESSION_SETUP_ANDX, TREE_CONNECT_ANDX
  // to IPC$ (tid 1, uid 100).
  FakeServer& Logon(const NegotiateReply& negotiate = NegotiateReply());
  // Waits for the client to close the connection.
  FakeServer& ExpectClose();

  void Start();
  // Waits for the script to end; false when it is still running after ms.
  bool Finish(int ms = 10000);
  // Empty when every step passed.
  std::string Failure();
  std::vector<Message> Requests();
  std::vector<Bytes> SessionRequests();

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  int timeoutMs_;
  std::vector<Step> steps_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::string failure_;
  std::vector<Message> requests_;
  std::vector<Bytes> sessionRequests_;
};

}  // namespace fakeserver
