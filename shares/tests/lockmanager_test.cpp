// The session processes' lock manager against a scripted daemon and against
// the real one (run in a child process): answers, deferred notices and pings,
// local record locks, and failing fast while a stopped daemon backs it off.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/ZnLog.h"
#include "lockd/ZnLockdServer.h"
#include "shares/ZnLockManager.h"
#include "system/ZnEventLoop.h"

// Shows texts in failure messages.
void PrintTo(const ZnUniString& text, std::ostream* out) {
  ZnByteBuffer bytes = text.AsEncoding(46, 0);
  *out << '"' << std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length()) << '"';
}

namespace lockmanager_test {

std::string Utf8(const ZnUniString& text) {
  std::ostringstream out;
  PrintTo(text, &out);
  return out.str();
}

const unsigned int kAll = ZnLockManager::LocalLocks | ZnLockManager::UseDaemon | ZnLockManager::Oplocks;
const SMB_LOCKING_TYPE kExclusive(0, 0);
const SMB_LOCKING_TYPE kShared(1, 0);

class Host : public ZnLockManagerHost {
 public:
  ZnEventLoopBase& LockEventLoop() override { return loop; }
  void LockBreakOplock(uint32_t session, uint32_t device, uint32_t inode, uint32_t descriptor) override {
    breaks.push_back({session, device, inode, descriptor});
  }
  void LockWakeup(uint32_t session, uint32_t key) override { wakeups.push_back({session, key}); }
  void LockAddFilter(uint32_t session, uint32_t filter, uint16_t tid, uint32_t descriptor) override {
    filters.push_back({session, filter, tid, descriptor});
  }
  void LockDaemonLost() override { ++lost; }

  // Runs the loop for a while, so that watches and timers get their turn.
  void Turn(int ms) {
    ZnTimeVal due;
    due.now();
    due = due + ZnTimeVal(0, static_cast<uint32_t>(ms) * 1000);
    ZnSimpleCallback<ZnEvent::cbdispatch, Host> stop(this, &Host::Stop);
    loop.AddTimeoutEvent(due, &stop);
    loop.EnterEventLoop();
  }

  ZnEventLoop loop{nullptr};
  std::vector<std::vector<uint32_t>> breaks, wakeups, filters;
  int lost = 0;

 private:
  void Stop(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) { loop.ExitEventLoop(0); }
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/lockmgr-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string path;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Error reports of this process go to a file the test reads.
class LockManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZnLog* log = ZnLog::InitLogs(ZnUniString(dir_.path.c_str()));
    log->AddLogFile(ZnUniString("errors"), 46, false, false);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGCONT);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    delete ZnLog::the_logger;
  }
  std::string Errors() { return ReadFile(dir_.path + "/errors.log"); }

  // The real daemon in a child process; its port.
  uint16_t StartDaemon(uint16_t port = 0) {
    std::string portFile = dir_.path + "/lockd.port";
    unlink(portFile.c_str());
    pid_t pid = fork();
    if (pid == 0) {
      ZnLockdServer::Options options;
      options.port = port;
      options.portFile = portFile;
      options.errorLog = dir_.path + "/lockd-errors";
      ZnLockdServer server(options);
      _exit(server.Run());
    }
    children_.push_back(pid);
    daemonPid_ = pid;
    for (int i = 0; i < 500; ++i) {
      std::string text = ReadFile(portFile);
      if (!text.empty()) return static_cast<uint16_t>(std::stoi(text));
      usleep(10000);
    }
    ADD_FAILURE() << "the daemon did not start";
    return 0;
  }

  // A scripted daemon: script runs in a child on a socket bound here.
  template <class Script>
  uint16_t StartScript(Script script) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    pid_t pid = fork();
    if (pid == 0) _exit(script(sock));
    close(sock);
    children_.push_back(pid);
    scriptPid_ = pid;
    return ntohs(address.sin_port);
  }
  int ScriptStatus() {
    int status = 0;
    waitpid(scriptPid_, &status, 0);
    children_.erase(std::find(children_.begin(), children_.end(), scriptPid_));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

  int OpenFile(const char* name, int flags) {
    std::string path = dir_.path + "/" + name;
    return open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
  }

  TempDir dir_;
  std::vector<pid_t> children_;
  pid_t daemonPid_ = 0;
  pid_t scriptPid_ = 0;
};

// The scripted daemon's side: one datagram with its sender.
struct Datagram {
  std::vector<unsigned char> bytes;
  sockaddr_in from;
};

bool Recv(int sock, Datagram& d, int timeoutMs = 3000) {
  pollfd fd{sock, POLLIN, 0};
  if (poll(&fd, 1, timeoutMs) != 1) return false;
  d.bytes.resize(65536);
  socklen_t length = sizeof(d.from);
  ssize_t n = recvfrom(sock, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &length);
  if (n < 0) return false;
  d.bytes.resize(static_cast<size_t>(n));
  return true;
}

void SendTo(int sock, const sockaddr_in& to, const unsigned char* data, uint32_t length) {
  sendto(sock, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void SendResponse(int sock, const sockaddr_in& to, ZnLockResponse r, uint32_t cut = 0) {
  SendTo(sock, to, r.Where(), cut != 0 ? cut : r.HowBig());
}

ZnLockResponse Answer(const ZnLockRequest& request, uint32_t result) {
  ZnLockResponse r;
  r.Edit().type = request->type;
  r.Edit().sequence = request->sequence;
  r.Edit().result = result;
  return r;
}

TEST_F(LockManagerTest, NoticesAndPingsDuringAWaitAreServed) {
  uint16_t port = StartScript([](int sock) {
    Datagram d;
    if (!Recv(sock, d)) return 1;
    ZnLockRequest status(ZnByteBuffer(d.bytes.data(), static_cast<uint32_t>(d.bytes.size())));
    if (status->type != ZnLockPacket::Status || status->answer != 1) return 2;
    SendResponse(sock, d.from, Answer(status, 0));

    if (!Recv(sock, d)) return 3;
    ZnLockRequest open(ZnByteBuffer(d.bytes.data(), static_cast<uint32_t>(d.bytes.size())));
    if (open->type != ZnLockPacket::Open || open->oplock != 1 || !(open->filename.Value() == ZnUniString("/x/y")))
      return 4;
    for (uint32_t seq : {500u, 501u}) {
      ZnLockRequest ping;
      ping.Edit().type = ZnLockPacket::Status;
      ping.Edit().sequence = seq;
      ping.Edit().answer = 1;
      SendTo(sock, d.from, ping.Where(), ping.HowBig());
    }
    ZnLockResponse wake;
    wake.Edit().type = ZnLockPacket::Wakeup;
    wake.Edit().session = 7;
    wake.Edit().value = 0x42;
    SendResponse(sock, d.from, wake);
    ZnLockResponse stale = Answer(open, 0);
    stale.Edit().sequence = open->sequence - 1;
    SendResponse(sock, d.from, stale);
    // The right answer, but from another port: not the daemon's.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    SendResponse(other, d.from, Answer(open, 1));
    close(other);
    ZnLockResponse answer = Answer(open, 0);
    answer.Edit().value = 0x99;
    answer.Edit().oplock = 1;
    SendResponse(sock, d.from, answer);
    for (uint32_t seq : {500u, 501u}) {
      if (!Recv(sock, d)) return 5;
      ZnLockRequest pong(ZnByteBuffer(d.bytes.data(), static_cast<uint32_t>(d.bytes.size())));
      if (pong->type != ZnLockPacket::Status || pong->sequence != seq || pong->answer != 0 || pong.HowBig() != 36)
        return 6;
    }
    return 0;
  });
  Host host;
  ZnLockManager manager(host);
  ASSERT_TRUE(manager.Initialise(port, kAll, 5)) << Utf8(manager.Error().Reason());
  unsigned int device = 1, inode = 2, granted = 0, value = 0;
  EXPECT_EQ(manager.OpenLock(7, 0x802, device, inode, kAll, 9, ZnUniString("/x/y"), 3, 0x42, ZnUniString("PC1"),
                             granted, value),
            0u);
  EXPECT_EQ(granted, 1u);  // batch was not asked of a manager without bit 64
  EXPECT_EQ(value, 0x99u);
  EXPECT_TRUE(host.wakeups.empty());  // notices wait for the loop
  host.Turn(50);
  ASSERT_EQ(host.wakeups.size(), 1u);
  EXPECT_EQ(host.wakeups[0], (std::vector<uint32_t>{7, 0x42}));
  EXPECT_EQ(ScriptStatus(), 0);
  std::string errors = Errors();
  EXPECT_NE(errors.find("locking/comms/unexpectedpacket"), std::string::npos) << errors;
  EXPECT_NE(errors.find("unknown asynchronous command: 1."), std::string::npos) << errors;
}

// What counts as state the daemon holds for the process: opens it admitted
// or parked, until closed or their session ends; a refused open is none. A
// status answer from another daemon process means that state is lost.
TEST_F(LockManagerTest, StateHeldIsLostToADaemonAnsweringAsAnotherProcess) {
  struct Step {
    uint32_t type;
    uint32_t result;  // the scripted answer; for a status, 1 to answer as another process
    bool held;        // HoldsState afterwards
  };
  static const Step kSteps[] = {
      {ZnLockPacket::Status, 0, false},
      {ZnLockPacket::Open, ZnLockResultCode::SharingViolation, false},
      {ZnLockPacket::Open, ZnLockResultCode::Granted, true},
      {ZnLockPacket::Close, ZnLockResultCode::Granted, false},
      {ZnLockPacket::Open, ZnLockResultCode::Wait, true},
      {ZnLockPacket::EndSession, ZnLockResultCode::Granted, false},
      {ZnLockPacket::Open, ZnLockResultCode::Granted, true},
      {ZnLockPacket::Status, 0, true},   // the same daemon
      {ZnLockPacket::Status, 1, false},  // another one: lost
  };
  uint16_t port = StartScript([](int sock) {
    for (const Step& step : kSteps) {
      Datagram d;
      if (!Recv(sock, d)) return 1;
      ZnLockRequest r(ZnByteBuffer(d.bytes.data(), static_cast<uint32_t>(d.bytes.size())));
      if (r->type != step.type) return 2;
      ZnLockResponse answer = Answer(r, step.type == ZnLockPacket::Status ? 0 : step.result);
      answer.Edit().daemonpid =
          static_cast<uint32_t>(step.type == ZnLockPacket::Status && step.result != 0 ? getppid() : getpid());
      SendResponse(sock, d.from, answer);
    }
    return 0;
  });
  Host host;
  ZnLockManager manager(host);
  ASSERT_TRUE(manager.Initialise(port, ZnLockManager::UseDaemon, 5));
  for (size_t i = 1; i < std::size(kSteps); ++i) {
    unsigned int device = 1, inode = 2, granted = 0, value = 0;
    switch (kSteps[i].type) {
      case ZnLockPacket::Open:
        manager.OpenLock(1, 1, device, inode, ZnLockManager::UseDaemon, 3, ZnUniString("/f"), 0, 0x40,
                         ZnUniString("PC1"), granted, value);
        break;
      case ZnLockPacket::Close: manager.FileClose(1, 3, 1, 2, ZnLockManager::UseDaemon); break;
      case ZnLockPacket::EndSession: manager.EndSession(1, ZnLockManager::UseDaemon); break;
      default: EXPECT_EQ(manager.RemoteStatus(), 0); break;
    }
    EXPECT_EQ(manager.HoldsState(), kSteps[i].held) << "step " << i;
  }
  EXPECT_EQ(host.lost, 1);
  EXPECT_EQ(ScriptStatus(), 0);
}

// The scripted daemon's next datagram, read as a request of the type and
// descriptor expected.
bool Next(int sock, Datagram& d, ZnLockRequest& r, uint32_t type, uint32_t descriptor, int timeoutMs = 3000) {
  if (!Recv(sock, d, timeoutMs)) return false;
  r = ZnLockRequest(ZnByteBuffer(d.bytes.data(), static_cast<uint32_t>(d.bytes.size())));
  return r.IsValid() && r->type == type && r->descriptor == descriptor;
}

// The same, granted.
bool Grant(int sock, Datagram& d, ZnLockRequest& r, uint32_t type, uint32_t descriptor) {
  if (!Next(sock, d, r, type, descriptor)) return false;
  SendResponse(sock, d.from, Answer(r, 0));
  return true;
}

// An open of the name under descriptor fd, as session 1 of client PC1.
ZnLockManager::Result OpenAs(ZnLockManager& manager, unsigned int fd, const char* name) {
  unsigned int device = 1, inode = 2, granted = 0, value = 0;
  return manager.OpenLock(1, 1, device, inode, ZnLockManager::UseDaemon, fd, ZnUniString(name), 0, 0x40,
                          ZnUniString("PC1"), granted, value);
}

// A close does not wait for its answer. A late answer, even a refusal, is
// taken quietly while another request waits; one that never comes has the
// close sent again: before the next request once a later answer shows it
// lost, after the answer time-out when the process is idle, and never once
// the descriptor was opened again (the daemon took that open as the close,
// and a close sent now would end the new open).
TEST_F(LockManagerTest, ClosesDoNotWaitAndAMissedOneIsSentAgain) {
  uint16_t port = StartScript([](int sock) {
    Datagram d;
    ZnLockRequest r, close3;
    if (!Grant(sock, d, r, ZnLockPacket::Status, 0)) return 1;
    if (!Next(sock, d, close3, ZnLockPacket::Close, 3)) return 2;
    if (!Next(sock, d, r, ZnLockPacket::Open, 4)) return 3;
    SendResponse(sock, d.from, Answer(close3, ZnLockResultCode::NotHeld));
    SendResponse(sock, d.from, Answer(r, 0));
    if (!Next(sock, d, r, ZnLockPacket::Close, 4)) return 4;  // no answer
    if (!Next(sock, d, r, ZnLockPacket::Close, 5)) return 5;  // no answer
    if (!Grant(sock, d, r, ZnLockPacket::Open, 5)) return 6;
    if (!Grant(sock, d, r, ZnLockPacket::Close, 4)) return 7;
    if (!Grant(sock, d, r, ZnLockPacket::IsOpen, 9)) return 8;
    if (!Next(sock, d, r, ZnLockPacket::Close, 6)) return 9;  // no answer
    if (!Grant(sock, d, r, ZnLockPacket::Close, 6)) return 10;
    return Recv(sock, d, 300) ? 11 : 0;
  });
  Host host;
  ZnLockManager manager(host);
  const unsigned int m = ZnLockManager::UseDaemon;
  ASSERT_TRUE(manager.Initialise(port, m, 1));
  EXPECT_EQ(manager.FileClose(1, 3, 1, 2, m), 0u);
  EXPECT_EQ(OpenAs(manager, 4, "/f"), 0u);
  EXPECT_EQ(manager.FileClose(1, 4, 1, 2, m), 0u);
  EXPECT_EQ(manager.FileClose(1, 5, 1, 2, m), 0u);
  EXPECT_EQ(OpenAs(manager, 5, "/f"), 0u);
  EXPECT_EQ(manager.IsOpen(1, 1, 2, 9, 0, 0, 0, 0), 0u);
  EXPECT_EQ(manager.FileClose(1, 6, 1, 2, m), 0u);
  host.Turn(1500);  // idle past the answer time-out
  EXPECT_EQ(ScriptStatus(), 0);
  EXPECT_TRUE(host.wakeups.empty() && host.breaks.empty());
  std::string errors = Errors();
  EXPECT_EQ(errors.find("unknown asynchronous command"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("locking/comms/failure"), std::string::npos) << errors;
}

// A close left unanswered by a daemon that has since ended is moot: a new
// daemon never held the open. Nothing is sent again, and the process keeps
// its connections, since it held nothing else.
TEST_F(LockManagerTest, AnUnansweredCloseIsMootOnceTheDaemonEnded) {
  uint16_t port = StartScript([](int sock) {
    // The process the manager watches as the daemon.
    pid_t first = fork();
    if (first == 0) {
      pause();
      _exit(0);
    }
    Datagram d;
    ZnLockRequest r;
    if (!Next(sock, d, r, ZnLockPacket::Status, 0)) return 1;
    ZnLockResponse status = Answer(r, 0);
    status.Edit().daemonpid = static_cast<uint32_t>(first);
    SendResponse(sock, d.from, status);
    if (!Grant(sock, d, r, ZnLockPacket::Open, 3)) return 2;
    bool closed = Next(sock, d, r, ZnLockPacket::Close, 3);
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    if (!closed) return 3;
    // A new daemon answers the status request that ends the back-off.
    if (!Next(sock, d, r, ZnLockPacket::Status, 0)) return 4;
    status = Answer(r, 0);
    status.Edit().daemonpid = static_cast<uint32_t>(getpid());
    SendResponse(sock, d.from, status);
    if (!Grant(sock, d, r, ZnLockPacket::Open, 7)) return 5;
    return Recv(sock, d, 1500) ? 6 : 0;
  });
  Host host;
  ZnLockManager manager(host);
  const unsigned int m = ZnLockManager::UseDaemon;
  ASSERT_TRUE(manager.Initialise(port, m, 1));
  EXPECT_EQ(OpenAs(manager, 3, "/f"), 0u);
  EXPECT_EQ(manager.FileClose(1, 3, 1, 2, m), 0u);
  EXPECT_FALSE(manager.HoldsState());
  host.Turn(200);  // the daemon's end is seen
  EXPECT_TRUE(manager.InBackOff());
  std::this_thread::sleep_for(std::chrono::milliseconds(ZnLockManager::kRefusedBackOffMs + 100));
  EXPECT_EQ(OpenAs(manager, 7, "/g"), 0u);
  host.Turn(1300);  // past the close's answer time-out
  EXPECT_EQ(ScriptStatus(), 0);
  EXPECT_EQ(host.lost, 0);
}

// Datagrams queued while the daemon was busy are all answered, each
// sender's in the order sent, a large one among them read whole and an
// empty one skipped.
TEST_F(LockManagerTest, DaemonAnswersAQueuedBurstInOrder) {
  uint16_t port = StartDaemon();
  ASSERT_NE(port, 0);
  sockaddr_in daemon{};
  daemon.sin_family = AF_INET;
  daemon.sin_port = htons(port);
  daemon.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int senders[2];
  for (int& sock : senders) {
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = daemon;
    local.sin_port = 0;
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  }
  const uint32_t kEach = 24;
  const uint32_t kLarge = 10;
  ASSERT_EQ(kill(daemonPid_, SIGSTOP), 0);
  for (uint32_t i = 1; i <= kEach; ++i) {
    for (int k = 0; k < 2; ++k) {
      ZnLockRequest r;
      r.Edit().type = ZnLockPacket::Status;
      r.Edit().answer = 1;
      if (k == 0 && i == kLarge) {
        // An open whose name is far beyond what the daemon keeps: refused.
        r.Edit().type = ZnLockPacket::Open;
        r.Edit().clientname = ZnLockString(ZnUniString("PC1"));
        r.Edit().filename = ZnLockString(ZnUniString(std::string(kLockMaxNameBytes / 2 + 200, 'a').c_str()));
      }
      r.Edit().sequence = i + 1000 * static_cast<uint32_t>(k);
      SendTo(senders[k], daemon, r.Where(), r.HowBig());
      if (i == 5) SendTo(senders[k], daemon, r.Where(), 0);
    }
  }
  ASSERT_EQ(kill(daemonPid_, SIGCONT), 0);
  for (int k = 0; k < 2; ++k) {
    for (uint32_t i = 1; i <= kEach; ++i) {
      Datagram d;
      ASSERT_TRUE(Recv(senders[k], d)) << "sender " << k << " answer " << i;
      ZnLockResponse answer(ZnByteBuffer(d.bytes.data(), static_cast<uint32_t>(d.bytes.size())));
      ASSERT_TRUE(answer.IsValid());
      EXPECT_EQ(answer->sequence, i + 1000 * static_cast<uint32_t>(k));
      bool large = k == 0 && i == kLarge;
      EXPECT_EQ(answer->type, large ? uint32_t{ZnLockPacket::Open} : uint32_t{ZnLockPacket::Status});
      EXPECT_EQ(answer->result, large ? uint32_t{ZnLockResultCode::SharingViolation} : 0u);
    }
    close(senders[k]);
  }
}

// A request whose datagram the daemon's full socket dropped is sent again
// and answered, well inside the answer time-out and without a report.
TEST_F(LockManagerTest, ARequestLostOnTheWayIsSentAgain) {
  uint16_t port = StartScript([](int sock) {
    Datagram status, first, again;
    if (!Recv(sock, status)) return 1;
    ZnLockRequest asked(ZnByteBuffer(status.bytes.data(), static_cast<uint32_t>(status.bytes.size())));
    SendResponse(sock, status.from, Answer(asked, 0));
    // The lock request is "lost"; its second sending is answered.
    if (!Recv(sock, first) || !Recv(sock, again, 2000)) return 2;
    if (first.bytes != again.bytes) return 3;
    ZnLockRequest lock(ZnByteBuffer(again.bytes.data(), static_cast<uint32_t>(again.bytes.size())));
    SendResponse(sock, again.from, Answer(lock, 0));
    return 0;
  });
  Host host;
  ZnLockManager manager(host);
  ASSERT_TRUE(manager.Initialise(port, ZnLockManager::UseDaemon, 30));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.RecordLock(1, 5, 6, ZnLockManager::UseDaemon, 7, 1, 0, 10, kExclusive), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ScriptStatus(), 0);
  EXPECT_EQ(Errors().find("locking/comms/failure"), std::string::npos) << Errors();
}

// A slow daemon answers the request and its copy sent again: whatever the
// request's type, the second answer is dropped quietly, as is the answer
// to a close not waited for, while it waits or in its loop; an answer of a
// type no request had is still reported.
TEST_F(LockManagerTest, AnswersToCopiesSentAgainAreDroppedQuietly) {
  uint16_t port = StartScript([](int sock) {
    Datagram d, copy;
    ZnLockRequest r;
    if (!Grant(sock, d, r, ZnLockPacket::Status, 0)) return 1;
    // The status request's copy answered too, after its first answer.
    SendResponse(sock, d.from, Answer(r, 0));
    for (uint32_t type : {uint32_t{ZnLockPacket::Open}, uint32_t{ZnLockPacket::AttemptAccess}}) {
      // Stalled past the first resend: both copies are answered.
      if (!Next(sock, d, r, type, 3) || !Recv(sock, copy, 2000) || copy.bytes != d.bytes) return 2;
      SendResponse(sock, d.from, Answer(r, 0));
      SendResponse(sock, d.from, Answer(r, 0));
    }
    if (!Next(sock, d, r, ZnLockPacket::Close, 3)) return 3;
    SendResponse(sock, d.from, Answer(r, 0));
    SendResponse(sock, d.from, Answer(r, 0));
    if (!Next(sock, d, r, ZnLockPacket::IsOpen, 3)) return 4;
    SendResponse(sock, d.from, Answer(r, 0));
    SendResponse(sock, d.from, Answer(r, 0));
    ZnLockResponse unknown = Answer(r, 0);
    unknown.Edit().type = 77;
    SendResponse(sock, d.from, unknown);
    return 0;
  });
  Host host;
  ZnLockManager manager(host);
  ASSERT_TRUE(manager.Initialise(port, ZnLockManager::UseDaemon, 30));
  EXPECT_EQ(OpenAs(manager, 3, "/f"), 0u);
  EXPECT_EQ(manager.AttemptAccess(1, 1, 2, 3, 1, 0, 10, 1), 0u);
  EXPECT_EQ(manager.FileClose(1, 3, 1, 2, ZnLockManager::UseDaemon), 0u);
  EXPECT_EQ(manager.IsOpen(1, 1, 2, 3, 0, 0, 0, 0), 0u);
  host.Turn(300);
  EXPECT_EQ(ScriptStatus(), 0);
  std::string errors = Errors();
  EXPECT_NE(errors.find("unknown asynchronous command: 77."), std::string::npos) << errors;
  for (const char* type : {": 1.", ": 6.", ": 10.", ": 11."}) {
    EXPECT_EQ(errors.find(std::string("unknown asynchronous command") + type), std::string::npos) << errors;
  }
  EXPECT_EQ(errors.find("locking/comms/failure"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("null packet"), std::string::npos) << errors;
}

// A waiting request through the real daemon: queued whole, granted by the
// daemon's notice once its holders let go (the session is told under the
// wait's key), taken with its local locks; a later one is granted in its
// answer once the range is free.
TEST_F(LockManagerTest, AWaitIsGrantedByTheDaemonsNotice) {
  uint16_t port = StartDaemon();
  Host host1, host2;
  ZnLockManager m1(host1), m2(host2);
  ASSERT_TRUE(m1.Initialise(port, kAll, 5));
  ASSERT_TRUE(m2.Initialise(port, kAll, 5));
  int fd1 = OpenFile("waited", O_RDWR);
  int fd2 = OpenFile("waited", O_RDWR);
  std::string path = dir_.path + "/waited";
  unsigned int dev1 = 0, ino1 = 0, dev2 = 0, ino2 = 0, granted = 0, key = 0;
  ASSERT_EQ(m1.OpenLock(1, 1, dev1, ino1, kAll, fd1, ZnUniString(path.c_str()), 0, 0x42, ZnUniString("PC1"), granted,
                        key),
            0u);
  ASSERT_EQ(m2.OpenLock(2, 1, dev2, ino2, kAll, fd2, ZnUniString(path.c_str()), 0, 0x42, ZnUniString("PC2"), granted,
                        key),
            0u);
  ASSERT_EQ(m1.RecordLock(1, dev1, ino1, kAll, fd1, 1, 100, 10, kExclusive), 0u);
  ZnLockManager::LockWait shape;
  shape.session = 2;
  shape.descriptor = static_cast<uint32_t>(fd2);
  shape.device = dev2;
  shape.inode = ino2;
  shape.mask = kAll;
  shape.ranges = {{2, 100, 10}, {2, 200, 10}};
  const uint32_t waiting = m2.BeginWait(shape, 0xFFFFFFFFu);
  ZnLockManager::LockWait* wait = m2.FindWait(2, waiting);
  ASSERT_EQ(m2.AskWait(*wait), ZnLockResultCode::Conflict);
  EXPECT_TRUE(m2.LastConflict());
  m2.WaitOn(*wait);
  // Nothing of the queued request is held yet, not even its free range,
  // which another is granted meanwhile: the waiter has to wait for it too.
  EXPECT_EQ(m1.RecordLock(1, dev1, ino1, kAll, fd1, 1, 200, 1, kExclusive), 0u);
  EXPECT_EQ(m1.RecordUnlock(1, dev1, ino1, kAll, fd1, 1, 100, 10), 0u);
  host2.Turn(50);
  EXPECT_TRUE(host2.wakeups.empty());
  EXPECT_EQ(m1.RecordUnlock(1, dev1, ino1, kAll, fd1, 1, 200, 1), 0u);
  host2.Turn(50);
  ASSERT_EQ(host2.wakeups.size(), 1u);
  EXPECT_EQ(host2.wakeups[0], (std::vector<uint32_t>{2, waiting}));
  EXPECT_EQ(wait->state, ZnLockManager::WaitState::Granted);
  EXPECT_EQ(m2.TakeGrant(*wait), 0u);
  m2.FinishWait(2, waiting, true);
  EXPECT_EQ(m1.RecordLock(1, dev1, ino1, kAll, fd1, 1, 205, 1, kExclusive), 2u);
  EXPECT_EQ(m2.RecordUnlock(2, dev2, ino2, kAll, fd2, 2, 100, 10), 0u);
  EXPECT_EQ(m2.RecordUnlock(2, dev2, ino2, kAll, fd2, 2, 200, 10), 0u);
  shape.session = 1;
  shape.descriptor = static_cast<uint32_t>(fd1);
  shape.device = dev1;
  shape.inode = ino1;
  shape.ranges = {{1, 200, 10}};
  const uint32_t later = m1.BeginWait(shape, 1000);
  EXPECT_EQ(m1.AskWait(*m1.FindWait(1, later)), 0u);
  m1.FinishWait(1, later, true);
  EXPECT_EQ(m2.RecordLock(2, dev2, ino2, kAll, fd2, 2, 205, 1, kExclusive), 2u);
  EXPECT_EQ(m1.WaitCount() + m2.WaitCount(), 0u);
  close(fd1);
  close(fd2);
}

TEST_F(LockManagerTest, TruncatedAnswersAreRefused) {
  uint16_t port = StartScript([](int sock) {
    Datagram d;
    for (int i = 0; i < 3; ++i) {
      if (!Recv(sock, d)) return 1;
      ZnLockRequest r(ZnByteBuffer(d.bytes.data(), static_cast<uint32_t>(d.bytes.size())));
      ZnLockResponse answer = Answer(r, 0);
      // The status is answered whole; the lock and the open only in part.
      SendResponse(sock, d.from, answer, r->type == ZnLockPacket::Status ? 0 : answer.HowBig() - 1);
      if (r->type == ZnLockPacket::Lock) SendTo(sock, d.from, d.bytes.data(), 0);
    }
    return 0;
  });
  Host host;
  ZnLockManager manager(host);
  ASSERT_TRUE(manager.Initialise(port, ZnLockManager::UseDaemon, 5));
  EXPECT_EQ(manager.RecordLock(1, 1, 2, ZnLockManager::UseDaemon, 3, 1, 0, 1, kExclusive), 4u);
  EXPECT_NE(manager.Error().Reason().AsEncoding(46, 0).Length(), 0u);
  unsigned int device = 1, inode = 2, granted = 0, value = 0;
  EXPECT_EQ(manager.OpenLock(1, 1, device, inode, ZnLockManager::UseDaemon, 3, ZnUniString("/f"), 0, 0x40,
                             ZnUniString("PC1"), granted, value),
            1u);
  host.Turn(30);  // the empty datagram is taken off the socket
  EXPECT_EQ(ScriptStatus(), 0);
  EXPECT_EQ(ZnLockManager::IntToResult(9), 55u);
  EXPECT_EQ(ZnLockManager::IntToResult(5), 5u);
}

TEST_F(LockManagerTest, WithoutAPortOnlyLocalLocksWork) {
  Host host;
  ZnLockManager manager(host);
  EXPECT_FALSE(manager.Initialise(0, ZnLockManager::LocalLocks | ZnLockManager::UseDaemon, 1));
  EXPECT_EQ(manager.Error().Reason(), ZnUniString("No port configured"));
  EXPECT_EQ(manager.Flags(), unsigned(ZnLockManager::LocalLocks));
  EXPECT_EQ(manager.AttemptAccess(1, 1, 2, 3, 1, 0, 1, 1), 4u);
  EXPECT_EQ(manager.Error().Reason(), ZnUniString("Not connected to lock daemon"));
  EXPECT_EQ(manager.IsOpen(1, 1, 2, 3, 0, 0, 0, 0), 1u);
  unsigned int device = 0, inode = 0, granted = 5, value = 0;
  int fd = OpenFile("f", O_RDWR);
  std::string path = dir_.path + "/f";
  EXPECT_EQ(manager.OpenLock(1, 1, device, inode, kAll, static_cast<unsigned>(fd), ZnUniString(path.c_str()), 1, 0x42,
                             ZnUniString("PC1"), granted, value),
            0u);
  EXPECT_NE(inode, 0u);  // taken from the file's status
  EXPECT_EQ(granted, 5u);
  close(fd);
}

// Waiting lock requests without the daemon: retried on a short timer, ended
// by their time-out, by a cancel naming their range in its form or their
// request, by the close of their file and by the end of their session; the
// session hears of each under the wait's key, a retry or an end alike. This
// host answers none of them, as a session whose tree or user is gone, so
// an ended wait is finished once it was handed on.
TEST_F(LockManagerTest, WaitsRetryAndEndByTimeCancelCloseAndSession) {
  Host host;
  ZnLockManager manager(host);
  manager.Initialise(0, ZnLockManager::LocalLocks, 1);
  ZnLockManager::LockWait shape;
  shape.session = 1;
  shape.tid = 2;
  shape.uid = 3;
  shape.pid = 4;
  shape.mid = 5;
  shape.descriptor = 9;
  shape.mask = ZnLockManager::LocalLocks;
  shape.ranges = {{4, 100, 10}};
  auto woken = [&](uint32_t key) {
    return !host.wakeups.empty() && host.wakeups.back() == std::vector<uint32_t>{1, key};
  };

  const uint32_t timed = manager.BeginWait(shape, 150);
  EXPECT_NE(timed & ZnLockManager::kWaitKeyBit, 0u);
  manager.WaitOn(*manager.FindWait(1, timed));
  host.Turn(60);
  EXPECT_TRUE(woken(timed)) << "no retry";
  EXPECT_EQ(manager.FindWokenWait(1, 2, 3, 4, 5), manager.FindWait(1, timed));
  manager.WaitOn(*manager.FindWait(1, timed));
  host.wakeups.clear();
  host.Turn(250);
  EXPECT_TRUE(woken(timed)) << "the time-out was not handed on";
  EXPECT_EQ(manager.WaitCount(), 0u);

  const uint32_t forever = manager.BeginWait(shape, 0xFFFFFFFFu);
  EXPECT_NE(forever, timed);
  EXPECT_FALSE(manager.CancelWaitByRange(1, 9, true, 4, 100, 10));  // the other form
  EXPECT_FALSE(manager.CancelWaitByRange(1, 9, false, 4, 0, 10));
  EXPECT_FALSE(manager.CancelWaitByRequest(1, 2, 4, 6));
  EXPECT_TRUE(manager.CancelWaitByRange(1, 9, false, 4, 100, 10));
  EXPECT_EQ(manager.FindWait(1, forever)->state, ZnLockManager::WaitState::Ended);
  host.Turn(20);
  EXPECT_TRUE(woken(forever));
  EXPECT_EQ(manager.WaitCount(), 0u);

  const uint32_t byRequest = manager.BeginWait(shape, 0xFFFFFFFFu);
  EXPECT_TRUE(manager.CancelWaitByRequest(1, 2, 4, 5));
  host.Turn(20);
  EXPECT_TRUE(woken(byRequest));
  EXPECT_EQ(manager.WaitCount(), 0u);

  const uint32_t closed = manager.BeginWait(shape, 0xFFFFFFFFu);
  manager.FileClose(1, 9, 0, 0, ZnLockManager::LocalLocks);
  host.Turn(20);
  EXPECT_TRUE(woken(closed));
  EXPECT_EQ(manager.WaitCount(), 0u);

  manager.BeginWait(shape, 0xFFFFFFFFu);
  host.wakeups.clear();
  manager.EndSession(1, ZnLockManager::LocalLocks);
  EXPECT_EQ(manager.WaitCount(), 0u);
  host.Turn(40);
  EXPECT_TRUE(host.wakeups.empty()) << "a dropped wait was handed on";
}

TEST_F(LockManagerTest, LocalLocksAreOpenFileDescriptionLocks) {
  Host host;
  ZnLockManager manager(host);
  ASSERT_TRUE(manager.Initialise(0, ZnLockManager::LocalLocks, 1));
  const unsigned int local = ZnLockManager::LocalLocks;
  int a = OpenFile("f", O_RDWR);
  int b = OpenFile("f", O_RDWR);
  int r = OpenFile("f", O_RDONLY);
  auto lockedBy = [&](int fd, off_t start, off_t len, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0);
    return fl.l_type != F_UNLCK;
  };
  const uint64_t high = (uint64_t{1} << 40) + 5;
  EXPECT_EQ(manager.RecordLock(1, 1, 2, local, a, 1, high, 10, kExclusive), 0u);
  EXPECT_TRUE(lockedBy(b, static_cast<off_t>(high), 1, F_RDLCK));  // full 64-bit offsets
  EXPECT_FALSE(lockedBy(b, static_cast<off_t>(high) + 10, 1, F_WRLCK));
  EXPECT_EQ(manager.RecordLock(1, 1, 2, local, b, 1, high + 9, 1, kShared), 4u);  // a refusal is a refusal
  EXPECT_EQ(manager.RecordLock(1, 1, 2, local, b, 1, 0, 10, kShared), 0u);
  EXPECT_TRUE(lockedBy(a, 5, 1, F_WRLCK));
  EXPECT_FALSE(lockedBy(a, 5, 1, F_RDLCK));  // shared means a read lock
  // An exclusive lock on a read-only descriptor is the read lock it can hold.
  EXPECT_EQ(manager.RecordLock(1, 1, 2, local, r, 1, 100, 10, kExclusive), 0u);
  EXPECT_TRUE(lockedBy(a, 100, 1, F_WRLCK));
  // Zero length, and ranges beyond what off_t reaches, place nothing locally.
  EXPECT_EQ(manager.RecordLock(1, 1, 2, local, a, 1, 200, 0, kExclusive), 0u);
  EXPECT_FALSE(lockedBy(b, 200, 1, F_WRLCK));
  EXPECT_EQ(manager.RecordLock(1, 1, 2, local, a, 1, (uint64_t{1} << 63) + 5, 10, kExclusive), 0u);
  EXPECT_EQ(manager.RecordLock(1, 1, 2, local, a, 1, (uint64_t{1} << 62), ~uint64_t{0}, kExclusive), 0u);
  EXPECT_TRUE(lockedBy(b, INT64_MAX - 1, 1, F_RDLCK));
  EXPECT_EQ(manager.RecordUnlock(1, 1, 2, local, a, 1, high, 10), 0u);
  EXPECT_FALSE(lockedBy(b, static_cast<off_t>(high), 1, F_WRLCK));
  close(a);
  close(b);
  close(r);
}

TEST_F(LockManagerTest, TwoProcessesThroughTheRealDaemon) {
  uint16_t port = StartDaemon();
  Host host1, host2;
  ZnLockManager m1(host1), m2(host2);
  ASSERT_TRUE(m1.Initialise(port, kAll, 5)) << Utf8(m1.Error().Reason());
  ASSERT_TRUE(m2.Initialise(port, kAll, 5)) << Utf8(m2.Error().Reason());
  int fd1 = OpenFile("shared", O_RDWR);
  int fd2 = OpenFile("shared", O_RDWR);
  std::string path = dir_.path + "/shared";
  unsigned int dev1 = 0, ino1 = 0, granted = 0, key1 = 0;
  ASSERT_EQ(
      m1.OpenLock(1, 1, dev1, ino1, kAll, fd1, ZnUniString(path.c_str()), 1, 0x22, ZnUniString("PC1"), granted, key1),
      0u);
  EXPECT_EQ(granted, 1u);
  unsigned int dev2 = 0, ino2 = 0, granted2 = 0, key2 = 0;
  EXPECT_EQ(
      m2.OpenLock(2, 1, dev2, ino2, kAll, fd2, ZnUniString(path.c_str()), 0, 0x40, ZnUniString("PC2"), granted2, key2),
      5u);
  EXPECT_NE(key2, 0u);
  host1.Turn(30);
  ASSERT_EQ(host1.breaks.size(), 1u);
  EXPECT_EQ(host1.breaks[0], (std::vector<uint32_t>{1, dev1, ino1, static_cast<uint32_t>(fd1)}));
  EXPECT_EQ(m1.ReleaseOpLock(1, fd1, dev1, ino1, kAll), 0u);
  host2.Turn(30);
  ASSERT_EQ(host2.wakeups.size(), 1u);
  EXPECT_EQ(host2.wakeups[0], (std::vector<uint32_t>{2, key2}));
  EXPECT_EQ(
      m2.OpenLock(2, 1, dev2, ino2, kAll, fd2, ZnUniString(path.c_str()), 0, 0x40, ZnUniString("PC2"), granted2, key2),
      0u);
  // The first open denies writers.
  int fd3 = OpenFile("shared", O_RDWR);
  unsigned int dev3 = dev1, ino3 = ino1;
  EXPECT_EQ(
      m2.OpenLock(2, 1, dev3, ino3, kAll, fd3, ZnUniString(path.c_str()), 0, 0x42, ZnUniString("PC2"), granted2, key2),
      1u);

  EXPECT_EQ(m1.RecordLock(1, dev1, ino1, kAll, fd1, 1, 0, 10, kExclusive), 0u);
  EXPECT_EQ(m2.RecordLock(2, dev2, ino2, kAll, fd2, 1, 9, 1, kShared), 2u);
  EXPECT_EQ(m2.AttemptAccess(2, dev2, ino2, fd2, 1, 0, 4, 1), 2u);
  EXPECT_EQ(m2.IsOpen(2, dev2, ino2, fd2, 0, 0, 0, 0), 1u);
  // Before a delete or rename: the other process's open holds the file and
  // the directory above it; without the daemon nothing is known.
  const ZnUniString dir(dir_.path.c_str());
  EXPECT_EQ(m2.InUse(2, dev2, ino2, kAll, fd2, ZnUniString(path.c_str()), kLockScopeFile), 1u);
  EXPECT_EQ(m2.InUse(2, 0, 0, kAll, kLockNoDescriptor, dir, kLockScopeBelow), 2u);
  EXPECT_EQ(
      m2.InUse(2, dev2, ino2, ZnLockManager::LocalLocks, kLockNoDescriptor, ZnUniString(path.c_str()), kLockScopeFile),
      0u);
  EXPECT_EQ(m1.RecordUnlock(1, dev1, ino1, kAll, fd1, 1, 0, 10), 0u);
  EXPECT_EQ(m2.AttemptAccess(2, dev2, ino2, fd2, 1, 0, 4, 0), 0u);
  EXPECT_EQ(m1.FileClose(1, fd1, dev1, ino1, kAll), 0u);
  EXPECT_EQ(m2.IsOpen(2, dev2, ino2, fd2, 0, 0, 0, 0), 0u);
  EXPECT_EQ(m2.InUse(2, dev2, ino2, kAll, fd2, ZnUniString(path.c_str()), kLockScopeFile), 0u);
  EXPECT_EQ(m1.InUse(1, dev1, ino1, kAll, kLockNoDescriptor, ZnUniString(path.c_str()), kLockScopeFile), 1u);
  EXPECT_EQ(m2.EndSession(2, kAll), 0u);
  EXPECT_EQ(m1.InUse(1, 0, 0, kAll, kLockNoDescriptor, dir, kLockScopeBelow), 0u);
  EXPECT_EQ(m1.RemoteStatus(), 0);
  close(fd1);
  close(fd2);
  close(fd3);
}

// A killed daemon is known at once, not after the answer time-out: opens
// fail at once without claiming a sharing conflict, the outage is reported
// once, and only a process whose opens the daemon held is told to end its
// connections. A daemon started again on the port is used a second later.
TEST_F(LockManagerTest, KilledDaemonIsKnownAtOnceAndARestartedOneIsUsed) {
  uint16_t port = StartDaemon();
  Host holder, idle;
  ZnLockManager manager(holder), quiet(idle);
  ASSERT_TRUE(manager.Initialise(port, kAll, 30));
  ASSERT_TRUE(quiet.Initialise(port, kAll, 30));
  std::string path = dir_.path + "/f";
  int fd = OpenFile("f", O_RDWR);
  unsigned int device = 0, inode = 0, granted = 0, value = 0;
  ASSERT_EQ(manager.OpenLock(1, 1, device, inode, kAll, fd, ZnUniString(path.c_str()), 0, 0x22, ZnUniString("PC1"),
                             granted, value),
            0u);
  EXPECT_TRUE(manager.HoldsState());

  ASSERT_EQ(kill(daemonPid_, SIGKILL), 0);
  waitpid(daemonPid_, nullptr, 0);
  holder.Turn(50);
  idle.Turn(50);
  EXPECT_EQ(holder.lost, 1);
  EXPECT_EQ(idle.lost, 0);
  EXPECT_FALSE(manager.HoldsState());

  auto start = std::chrono::steady_clock::now();
  for (ZnLockManager* m : {&manager, &quiet}) {
    unsigned int d = 0, i = 0;
    EXPECT_EQ(m->OpenLock(2, 1, d, i, kAll, fd, ZnUniString(path.c_str()), 0, 0x40, ZnUniString("PC1"), granted, value),
              ZnLockManager::Unavailable);
  }
  EXPECT_LT(Seconds(start), 5.0);  // not the 30 s answer time-out
  // One report each.
  std::string errors = Errors();
  size_t reports = 0;
  for (size_t at = errors.find("locking/comms/failure"); at != std::string::npos;
       at = errors.find("locking/comms/failure", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u) << errors;

  ASSERT_EQ(StartDaemon(port), port);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (ZnLockManager* m : {&manager, &quiet}) {
    unsigned int d = 0, i = 0;
    EXPECT_EQ(m->OpenLock(3, 1, d, i, kAll, fd, ZnUniString(path.c_str()), 0, 0x40, ZnUniString("PC1"), granted, value),
              0u);
  }
  EXPECT_EQ(holder.lost, 1);
  close(fd);
}

TEST_F(LockManagerTest, StoppedDaemonFailsOnceSlowlyThenFastUntilItAnswers) {
  uint16_t port = StartDaemon();
  Host host;
  ZnLockManager manager(host);
  manager.SetBackOff(2);
  ASSERT_TRUE(manager.Initialise(port, kAll, 1));
  std::string path = dir_.path + "/f";
  int fd1 = OpenFile("f", O_RDWR);
  unsigned int device = 0, inode = 0, granted = 0, value = 0;
  ASSERT_EQ(manager.OpenLock(1, 1, device, inode, kAll, fd1, ZnUniString(path.c_str()), 0, 0x12, ZnUniString("PC1"),
                             granted, value),
            0u);

  ASSERT_EQ(kill(daemonPid_, SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  int fd2 = OpenFile("g", O_RDWR);
  unsigned int d2 = 7, i2 = 8;
  EXPECT_EQ(manager.OpenLock(1, 1, d2, i2, kAll, fd2, ZnUniString("/g"), 0, 0x40, ZnUniString("PC1"), granted, value),
            ZnLockManager::Unavailable);  // refused, not admitted without coordination
  double slow = Seconds(start);
  EXPECT_GE(slow, 0.9);
  EXPECT_LT(slow, 1.8);
  EXPECT_NE(Errors().find("locking/comms/failure"), std::string::npos);
  EXPECT_TRUE(manager.InBackOff());

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.RecordLock(1, device, inode, kAll, fd1, 1, 0, 1, kExclusive), 4u);
  EXPECT_EQ(manager.FileClose(1, fd1, device, inode, kAll), 4u);  // remembered for later
  EXPECT_EQ(manager.IsOpen(1, device, inode, fd1, 0, 0, 0, 0), 1u);
  // A daemon that cannot say whether the file is free keeps it in place.
  EXPECT_EQ(manager.InUse(1, device, inode, kAll, kLockNoDescriptor, ZnUniString(path.c_str()), kLockScopeFile), 4u);
  EXPECT_LT(Seconds(start), 0.2);
  close(fd1);

  // After the back-off a short status request finds it still stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.AttemptAccess(1, device, inode, 3, 1, 0, 1, 1), 4u);
  EXPECT_LT(Seconds(start), 1.5);
  EXPECT_TRUE(manager.InBackOff());

  ASSERT_EQ(kill(daemonPid_, SIGCONT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(manager.RemoteStatus(), 0);
  EXPECT_FALSE(manager.InBackOff());
  // The close that was missed reached the daemon first: a deny-all open of
  // the file by another process is admitted.
  Host other;
  ZnLockManager second(other);
  ASSERT_TRUE(second.Initialise(port, kAll, 2));
  int fd3 = OpenFile("f", O_RDWR);
  unsigned int d3 = device, i3 = inode;
  EXPECT_EQ(
      second.OpenLock(2, 1, d3, i3, kAll, fd3, ZnUniString(path.c_str()), 0, 0x12, ZnUniString("PC2"), granted, value),
      0u);
  // So did the close for the open that timed out.
  unsigned int dg = 7, ig = 8;
  EXPECT_EQ(
      second.OpenLock(2, 1, dg, ig, kAll, fd3 + 1, ZnUniString("/g"), 0, 0x12, ZnUniString("PC2"), granted, value), 0u);
  close(fd2);
  close(fd3);
}

}  // namespace lockmanager_test
