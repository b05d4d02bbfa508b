#pragma once
// What the NetBIOS session tests share: a private profile and diagnostic
// directory, the process object and log streams, a controller whose turns
// the test drives, and a raw TCP client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/ZnLog.h"
#include "config/ZnLogStreams.h"
#include "config/ZnSMBConfig.h"
#include "server/ZnNetBIOSCircuit.h"
#include "server/ZnNetBIOSControllerTCPIP.h"
#include "server/ZnServerProcess.h"
#include "server/ZnStatistics.h"

namespace nbt {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline ZnUniString U(const std::string& text) { return ZnUniString(text.c_str()); }

// A controller whose waits never last longer than a few milliseconds, so
// that a test can run it turn by turn towards a condition.
class TestController : public ZnNetBIOSControllerTCPIP {
 public:
  using ZnNetBIOSController::Turn;

  // Runs turns until done() holds; false when the bound passed first.
  bool RunUntil(const std::function<bool()>& done, int millis = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (the_smbserver_process && the_smbserver_process->ProcessSignals()) continue;
      Turn();
      Bury();
    }
    return true;
  }
  void RunFor(int millis) {
    RunUntil([] { return false; }, millis);
  }

 protected:
  int Wait(struct pollfd* fds, nfds_t count, const struct timespec* wait) override {
    struct timespec cap = {0, 5 * 1000 * 1000};
    if (wait && (wait->tv_sec < cap.tv_sec || (wait->tv_sec == 0 && wait->tv_nsec < cap.tv_nsec))) cap = *wait;
    return ZnNetBIOSController::Wait(fds, count, &cap);
  }
};

// A profile directory, a diagnostic directory, the loaded configuration and
// the log streams of an engine, and the process object.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/qln-nbt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    chmod(root.c_str(), 0700);
    diag = root + "/diag";
    ASSERT_EQ(mkdir(diag.c_str(), 0700), 0);
    sessionFile = root + "/session";
    ZnNetBIOSControllerTCPIP::shutdownState = 0;
    server_stats = ZnSMBServerStats();
    process = new ZnSMBServerProcess;
    the_smbserver_process = process;
    the_current_process = process;
  }

  void TearDown() override {
    delete ZnLog::the_logger;
    ZnLog::the_logger = nullptr;
    CloseLogStreams();
    ZnSMBConfig::Uninitialise();
    delete process;
    the_current_process = nullptr;
    std::string command = "rm -rf '" + root + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root;
  }

  // Loads a profile of the given entries after the ones every test needs.
  void Load(const std::string& entries = "") {
    const std::string profile = root + "/current.prf";
    WriteFile(profile, "[smbserver/server/diagnostics/dir={(" + diag + ")}]\n" +
                           "[smbserver/netbios/ip/sharedinfo/sessaddressfile={(" + sessionFile + ")}]\n" +
                           "[smbserver/lock/behavioursupported={(1)}]\n" + entries +
                           // The case tables read back every report, however many come in a second.
                           "[smbserver/server/diagnostics/eventrate={(0)}]\n");
    ASSERT_EQ(ZnSMBConfig::Initialise(U(profile), U("")), 1);
    SetLogStreamType(U("se"));
    ASSERT_EQ(OpenLogStreams(), 1);
  }

  std::string ErrorLog() {
    if (ZnLog::the_logger) ZnLog::the_logger->Flush();
    return ReadFile(diag + "/error.log");
  }
  size_t Count(const std::string& text) {
    const std::string log = ErrorLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::string root;
  std::string diag;
  std::string sessionFile;
  ZnSMBServerProcess* process = nullptr;
};

// A TCP client of the controller under test; never blocks.
class Client {
 public:
  // A receiveBuffer above 0 fixes the socket's receive buffer before the
  // connect, so the kernel's autotuning cannot absorb what a test means to
  // keep queued in the server.
  explicit Client(unsigned int port, int receiveBuffer = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Ends the connection with a reset instead of a close.
  void Reset() {
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

  // Sends all bytes, letting the controller run while the socket is full.
  bool Send(TestController& controller, const std::string& bytes) {
    size_t done = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) done += size_t(n);
      else if (n < 0 && errno != EAGAIN) return false;
      if (std::chrono::steady_clock::now() > end) return false;
      controller.RunFor(1);
    }
    return true;
  }

  // Reads what has arrived; eof is set once the server has closed.
  std::string Receive() {
    std::string got;
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        got.append(buffer, size_t(n));
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) eof = true;
      return got;
    }
  }

  // Runs the controller until n bytes or the close arrived.
  std::string Await(TestController& controller, size_t n, int millis = 3000) {
    std::string got;
    controller.RunUntil(
        [&] {
          got += Receive();
          return got.size() >= n || eof;
        },
        millis);
    return got;
  }

  int fd = -1;
  bool connected = false;
  bool eof = false;
};

// RFC 1001 first-level encoding of a name with its type, as the session
// request carries it.
inline std::string EncodeName(const std::string& name, unsigned char type) {
  std::string padded = name;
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

inline std::string Packet(unsigned char type, const std::string& body, unsigned char flags = 0) {
  std::string out(4, '\0');
  out[0] = char(type);
  out[1] = char(flags | (body.size() > 65535 ? 1 : 0));
  out[2] = char((body.size() >> 8) & 0xFF);
  out[3] = char(body.size() & 0xFF);
  return out + body;
}

inline std::string SessionRequest(const std::string& called = "SERVER", const std::string& calling = "CLIENT") {
  return Packet(0x81, EncodeName(called, 0x20) + EncodeName(calling, 0x00));
}

// An SMB NEGOTIATE offering "NT LM 0.12".
inline std::string Negotiate() {
  std::string body(32, '\0');
  body.replace(0, 5, "\xFFSMBr", 5);
  const std::string dialect = std::string("\x02NT LM 0.12", 11) + '\0';
  return body + '\0' + char(dialect.size()) + '\0' + dialect;
}

// An SMB ECHO of the data, once.
inline std::string Echo(const std::string& data) {
  std::string body(32, '\0');
  body.replace(0, 5, "\xFFSMB\x2B", 5);
  body[24] = body[25] = '\xFF';  // no tree
  return body + std::string("\x01\x01\x00", 3) + char(data.size() & 0xFF) + char(data.size() >> 8) + data;
}

}  // namespace nbt
