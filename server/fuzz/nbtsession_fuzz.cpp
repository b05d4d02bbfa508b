// Arbitrary bytes from a client on a NetBIOS session connection, in accept
// mode (an engine) and redirect mode (the connection manager): the circuit
// must frame them without reading past what arrived, answer or refuse, and
// always end once the client has closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/ZnSMBConfig.h"
#include "server/ZnNetBIOSControllerTCPIP.h"
#include "server/ZnServerProcess.h"

namespace {

// A controller whose waits are short, run turn by turn.
class FuzzController : public ZnNetBIOSControllerTCPIP {
 public:
  void Step() {
    Turn();
    Bury();
  }

 protected:
  int Wait(struct pollfd* fds, nfds_t count, const struct timespec*) override {
    const struct timespec brief = {0, 1000 * 1000};
    return ZnNetBIOSController::Wait(fds, count, &brief);
  }
};

struct Harness {
  Harness() {
    char pattern[] = "/tmp/qln-nbt-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    directory = pattern;
    const std::string session = directory + "/session";
    FILE* f = std::fopen(session.c_str(), "wb");
    std::fwrite("*:139", 1, 6, f);
    std::fclose(f);
    profile = directory + "/current.prf";
    f = std::fopen(profile.c_str(), "w");
    std::fprintf(f,
                 "[smbserver/netbios/ip/sharedinfo/sessaddressfile={(%s)}]\n"
                 "[smbserver/netbios/ip/connectionmanager/redirectpatterns={(SERV*:*:*:0)(*:X?:10.0.0.1:445)"
                 "(bad)(*:*:*:70000)}]\n",
                 session.c_str());
    std::fclose(f);
    if (!ZnSMBConfig::Initialise(ZnUniString(profile.c_str()), ZnUniString(""))) std::abort();
    the_smbserver_process = &process;
    the_current_process = &process;
    // The controllers read the configuration as they are made.
    engine = std::make_unique<FuzzController>();
    manager = std::make_unique<FuzzController>();
    ZnInetAddr loopback(127, 0, 0, 1);
    engine->SetMaxConnects(1000000);
    if (engine->Serve(ZnNetBIOSControllerTCPIP::sessionEngine, loopback, 0) != 1) std::abort();
    if (!manager->LoadRedirectPatterns() ||
        manager->Serve(ZnNetBIOSControllerTCPIP::connectionManager, loopback, 0) != 1)
      std::abort();
  }
  ~Harness() {
    std::string command = "rm -rf '" + directory + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", directory.c_str());
  }

  std::string directory;
  std::string profile;
  ZnSMBServerProcess process;
  std::unique_ptr<FuzzController> engine;
  std::unique_ptr<FuzzController> manager;
};

int Connect(unsigned int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// RFC 1001 first-level encoding of a name and its type.
std::string Encoded(const char* name, unsigned char type) {
  std::string padded(name);
  padded.resize(15, ' ');
  padded.push_back(char(type));
  std::string out(1, char(32));
  for (unsigned char c : padded) {
    out.push_back(char('A' + (c >> 4)));
    out.push_back(char('A' + (c & 15)));
  }
  out.push_back('\0');
  return out;
}

std::string SessionRequest() {
  const std::string body = Encoded("SERVER", 0x20) + Encoded("CLIENT", 0x00);
  return std::string{char(0x81), 0, 0, char(body.size())} + body;
}

void Drain(int fd) {
  char sink[65536];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size == 0) return 0;
  FuzzController& controller = (data[0] & 1) ? *harness.manager : *harness.engine;
  // Bit 1 opens the session first, so that what follows is read as
  // session messages.
  const bool opened = (data[0] & 2) != 0;
  ++data;
  --size;
  const int client = Connect(controller.ListeningAddress().GetPort());
  for (int i = 0; i < 100 && controller.Circuits().Empty(); ++i) controller.Step();
  if (controller.Circuits().Empty()) std::abort();

  if (opened) {
    const std::string request = SessionRequest();
    if (send(client, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) std::abort();
  }
  // In uneven pieces, so that headers and bodies arrive split.
  size_t done = 0;
  size_t piece = 1;
  while (done < size) {
    const size_t n = std::min(piece, size - done);
    const ssize_t sent = send(client, data + done, n, MSG_NOSIGNAL);
    if (sent > 0) done += size_t(sent);
    else if (sent < 0 && errno != EAGAIN) break;
    piece = piece * 3 + 1;
    controller.Step();
    Drain(client);
  }
  shutdown(client, SHUT_WR);
  // Whatever it was sent, the circuit ends once the client has closed.
  for (int i = 0; i < 2000 && !controller.Circuits().Empty(); ++i) {
    controller.Step();
    Drain(client);
  }
  if (!controller.Circuits().Empty()) std::abort();
  close(client);
  ZnNetBIOSControllerTCPIP::shutdownState = 0;
  return 0;
}
