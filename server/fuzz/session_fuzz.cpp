// Arbitrary SMB messages from a client, after a NEGOTIATE or without one:
// the session must answer, refuse or end the connection, never read past
// what arrived, and keep its users and queue consistent.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/ZnSMBConfig.h"
#include "server/ZnAuthentication.h"
#include "server/ZnNetBIOSCircuit.h"
#include "server/ZnNetBIOSControllerTCPIP.h"
#include "server/ZnServerProcess.h"
#include "server/ZnSession.h"
#include "shares/ZnLockManager.h"

namespace {

// A circuit without a socket. It enters itself in the controller's list when made and leaves it
// when destroyed, and passes a shutdown on to the session while there is one. The message loop
// stops once the session pointer is null.
class FuzzCircuit : public ZnNetBIOSCircuit {
 public:
  explicit FuzzCircuit(ZnNetBIOSController& controller) : ZnNetBIOSCircuit(controller) {
    controller.Circuits().Insert(this);
  }
  ~FuzzCircuit() override { controller.Circuits().Remove(this); }
  // The message belongs to the circuit once sent. As there is no client to write to, it is freed
  // at once, or replies would pile up over the run.
  void Send(ZnNetBIOSMessage* message) override { delete message; }
  void Shutdown(ZnNetBIOSController::shutdownMethod method) override {
    if (session != nullptr) session->Shutdown(method);
  }
  void Attach(ZnSession* s) { session = s; }
  bool Ended() const { return session == nullptr; }
};

struct Harness {
  Harness() {
    char pattern[] = "/tmp/qln-session-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    directory = pattern;
    const std::string authfile = directory + "/authfile";
    FILE* f = std::fopen(authfile.c_str(), "wb");
    std::fclose(f);
    // fopen creates the file with a mode that depends on the umask, so owner-only access is set
    // explicitly.
    chmod(authfile.c_str(), 0600);
    const std::string profile = directory + "/current.prf";
    f = std::fopen(profile.c_str(), "w");
    std::fprintf(f,
                 "[smbserver/server/authentication/authfile={(%s)}]\n"
                 "[smbserver/server/authentication/names={(*:0::0:)}]\n"
                 "[smbserver/lock/behavioursupported={(1)}]\n"
                 "[smbserver/session/dialects={(NT LM 0.12)(LM1.2X002)(PC NETWORK PROGRAM 1.0)}]\n",
                 authfile.c_str());
    std::fclose(f);
    if (!ZnSMBConfig::Initialise(ZnUniString(profile.c_str()), ZnUniString(""))) std::abort();
    if (!ZnAuthentication::Initialise()) std::abort();
    // Both pointers are set before the controller is made. The process object is a member of the
    // static harness, so they stay valid from one input to the next.
    the_smbserver_process = &process;
    the_current_process = &process;
    controller = std::make_unique<ZnNetBIOSControllerTCPIP>();
  }
  ~Harness() {
    std::string command = "rm -rf '" + directory + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", directory.c_str());
  }

  ZnSMBServerProcess process;
  std::string directory;
  std::unique_ptr<ZnNetBIOSControllerTCPIP> controller;
};

Harness& TheHarness() {
  // Built on the first input and then kept, so configuration and controller are shared by the
  // inputs that follow.
  static Harness harness;
  return harness;
}

void Deliver(ZnSession& session, const uint8_t* data, size_t size) {
  auto* message = new ZnNetBIOSMessage;
  // A nonzero result from Request means the session has taken the message. It is freed here when
  // Assign fails, in which case Request is not called, or when Request returns 0.
  if (!message->Assign(data, static_cast<uint32_t>(size)) || session.Request(message, nullptr) == 0) delete message;
}

// A 32-byte SMB header with command 0x72, no parameter words, and a byte count of 12: the 0x02
// marker, the ten characters of the dialect name and its NUL.
const uint8_t kNegotiate[] = {0xFF, 'S',  'M',  'B',  0x72, 0,   0,   0,   0,    0x08, 0x01, 0x00, 0,   0,   0, 0,
                              0,    0,    0,    0,    0,    0,   0,   0,   0xFF, 0xFF, 0,    0,    0,   0,   1, 0,
                              0,    0x0C, 0x00, 0x02, 'N',  'T', ' ', 'L', 'M',  ' ',  '0',  '.',  '1', '2', 0};

}  // namespace

// The first byte picks whether a NEGOTIATE goes first; the rest is split into
// messages, each preceded by a two-byte length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& harness = TheHarness();
  if (size == 0) return 0;
  auto circuit = std::make_unique<FuzzCircuit>(*harness.controller);
  ZnMachine client(ZnUniString("CLIENT"), ZnMachine::nameType(0));
  auto* session =
      new ZnSession(new ZnMachine(client), new ZnMachine(ZnUniString("SERVER"), ZnMachine::nameType(0x20)), *circuit);
  circuit->Attach(session);
  if ((data[0] & 1) != 0) Deliver(*session, kNegotiate, sizeof kNegotiate);
  size_t at = 1;
  while (at < size && !circuit->Ended()) {
    // The length has its high byte first: 01 02 asks for 258 bytes. If a single byte is left, it
    // is the whole length and an empty message is delivered.
    size_t length = data[at++];
    if (at < size) length = length << 8 | data[at++];
    // A length beyond the end of the input is cut to what remains, so the copy stays within the
    // data.
    const size_t take = length < size - at ? length : size - at;
    Deliver(*session, data + at, take);
    at += take;
  }
  // The controller outlives this input, so the circuit must leave its list before the next one
  // starts.
  circuit.reset();
  return 0;
}
