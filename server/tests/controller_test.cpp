// The controller: its event loop (timeouts, descriptors, bad descriptors),
// the engine that fills up, the shutdown steps, and the session address file.

#include <dirent.h>

#include <memory>

#include "server/tests/nbt_fixture.h"

namespace controller_test {

using nbt::Client;
using nbt::TestController;

// Records its dispatches and may act on them.
class Probe : public ZnCallback<ZnEvent::cbdispatch> {
 public:
  Probe(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
  void Dispatch(ZnEvent::cbdispatch event) override {
    log.push_back(event == ZnEvent::Removed ? name + ":removed" : name);
    if (action) action();
  }

  std::string name;
  std::vector<std::string>& log;
  std::function<void()> action;
};

// The loop on a clock of its own, with the kernel wait recorded and faked.
class ClockController : public TestController {
 public:
  ZnTimeVal Now() const override { return now; }

  ZnTimeVal now{1000, 0};
  int waits = 0;
  bool limited = false;
  struct timespec lastWait = {-1, -1};

 protected:
  int Wait(struct pollfd*, nfds_t, const struct timespec* wait) override {
    ++waits;
    limited = wait != nullptr;
    if (wait) lastWait = *wait;
    return 0;
  }
};

class Controller : public nbt::Environment {
 protected:
  void SetUp() override {
    Environment::SetUp();
    Load();
  }
  std::vector<std::string> log;
};

TEST_F(Controller, TimeoutsFollowTheLoopsClock) {
  ClockController loop;
  Probe past("past", log), past2("past2", log), due("due", log), removed("removed", log);
  loop.now = ZnTimeVal(1000, 0);

  loop.Turn();
  EXPECT_EQ(loop.waits, 1);
  EXPECT_FALSE(loop.limited) << "no timeout: the wait is unlimited";

  // Already past: dispatched without a wait, one per turn.
  loop.AddTimeoutEvent(ZnTimeVal(999, 0), &past);
  loop.AddTimeoutEvent(ZnTimeVal(999, 500), &past2);
  loop.Turn();
  EXPECT_EQ(log, std::vector<std::string>({"past"}));
  loop.Turn();
  EXPECT_EQ(log, std::vector<std::string>({"past", "past2"}));
  EXPECT_EQ(loop.waits, 1);

  // Due exactly now: still one wait, of zero length.
  loop.AddTimeoutEvent(ZnTimeVal(1000, 0), &due);
  loop.Turn();
  EXPECT_EQ(loop.waits, 2);
  EXPECT_TRUE(loop.limited);
  EXPECT_EQ(loop.lastWait.tv_sec, 0);
  EXPECT_EQ(loop.lastWait.tv_nsec, 0);
  EXPECT_EQ(log.back(), "due");

  // Not yet due: the wait lasts until it is.
  Probe later("later", log);
  loop.AddTimeoutEvent(ZnTimeVal(1005, 250000), &later);
  loop.Turn();
  EXPECT_EQ(loop.lastWait.tv_sec, 5);
  EXPECT_EQ(loop.lastWait.tv_nsec, 250000000);
  EXPECT_EQ(log.back(), "due");
  loop.now = ZnTimeVal(1005, 250000);
  loop.Turn();
  EXPECT_EQ(log.back(), "later");

  // Removed: told once, never dispatched.
  loop.AddTimeoutEvent(ZnTimeVal(1010, 0), &removed);
  EXPECT_EQ(loop.RemoveTimeoutEvent(ZnTimeVal(1010, 0), &removed), 1);
  EXPECT_EQ(loop.RemoveTimeoutEvent(ZnTimeVal(1010, 0), &removed), 0);
  loop.now = ZnTimeVal(2000, 0);
  loop.Turn();
  EXPECT_EQ(log, std::vector<std::string>({"past", "past2", "due", "later", "removed:removed"}));
  EXPECT_EQ(loop.TimeoutCount(), 0u);
}

TEST_F(Controller, DescriptorThatStaysReadyDoesNotStarveTimeouts) {
  TestController loop;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  int reads = 0;
  ZnStaticCallback<ZnEvent::cbdispatch> never([](ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {});
  Probe busy("busy", log);
  busy.action = [&] { ++reads; };
  Probe timer("timer", log);
  loop.AddFileEvent(unsigned(ends[0]), true, false, &busy);
  loop.AddTimeoutEvent(loop.Now() + ZnTimeVal(0, 30000), &timer);
  EXPECT_TRUE(loop.RunUntil([&] { return !log.empty() && log.back() == "timer"; }, 2000));
  EXPECT_GT(reads, 1);
  loop.RemoveFileEvent(unsigned(ends[0]), true, false, nullptr);
  close(ends[0]);
  close(ends[1]);
}

// A callback that drops another registration in the same turn keeps that
// one from being dispatched, for reading and for writing alike.
TEST_F(Controller, RegistrationRemovedInTheTurnIsSkipped) {
  TestController loop;
  int low[2], high[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, low), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, high), 0);
  ASSERT_LT(low[0], high[0]);
  ASSERT_EQ(write(low[1], "x", 1), 1);
  ASSERT_EQ(write(high[1], "x", 1), 1);
  Probe first("low", log), readHigh("high-read", log), writeHigh("high-write", log);
  first.action = [&] { loop.RemoveFileEvent(unsigned(high[0]), true, true, nullptr); };
  loop.AddFileEvent(unsigned(low[0]), true, false, &first);
  loop.AddFileEvent(unsigned(high[0]), true, false, &readHigh);
  loop.AddFileEvent(unsigned(high[0]), false, true, &writeHigh);
  loop.Turn();
  EXPECT_EQ(log, std::vector<std::string>({"low"}));
  loop.RemoveFileEvent(unsigned(low[0]), true, false, nullptr);
  for (int fd : {low[0], low[1], high[0], high[1]}) close(fd);
}

TEST_F(Controller, ClosedDescriptorIsReportedOnceAndDropped) {
  TestController loop;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Far above the numbers that the descriptors opened below will take.
  const int closed = dup2(ends[0], 200);
  ASSERT_EQ(closed, 200);
  Probe reader("reader", log);
  loop.AddFileEvent(unsigned(closed), true, false, &reader);
  close(closed);
  close(ends[0]);
  close(ends[1]);

  const std::string path = root + "/stderr";
  fflush(stderr);
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  loop.Turn();
  loop.Turn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);

  const std::string text = nbt::ReadFile(path);
  const std::string line = "The eventloop has bad read file descriptor " + std::to_string(closed) + " - ";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "reported once";
  EXPECT_NE(text.find("SEVERE INTERNAL ERROR"), std::string::npos);
  EXPECT_FALSE(loop.IsRegistered(unsigned(closed), false));
  EXPECT_TRUE(log.empty());
}

// With one connection per engine, the next connection finds the engine full:
// it stops accepting, closes its copy of the listening socket and leaves the
// connection queued for the next engine; when its last circuit goes, it
// shuts down.
TEST_F(Controller, FullEngineStopsAcceptingAndEndsWithItsLastCircuit) {
  TestController engine;
  ASSERT_EQ(engine.Serve(ZnNetBIOSControllerTCPIP::sessionEngine, ZnInetAddr(127, 0, 0, 1), 0), 1);
  engine.SetMaxConnects(1);
  const unsigned int port = engine.ListeningAddress().GetPort();
  // The session manager's copy.
  const int managers = dup(engine.ListenerDescriptor());
  ASSERT_GE(managers, 0);
  Client first(port);
  EXPECT_TRUE(engine.RunUntil([&] { return engine.Circuits().Length() == 1; }));
  Client second(port);
  const int listener = engine.ListenerDescriptor();
  EXPECT_TRUE(engine.RunUntil([&] { return !engine.Accepting(); }));
  EXPECT_FALSE(engine.IsRegistered(unsigned(listener), false));
  EXPECT_EQ(engine.ListenerDescriptor(), -1);
  EXPECT_EQ(engine.Circuits().Length(), 1u);
  EXPECT_EQ(ZnNetBIOSControllerTCPIP::shutdownState, 0);

  first.Close();
  EXPECT_TRUE(engine.RunUntil([&] { return engine.Circuits().Empty(); }));
  EXPECT_EQ(ZnNetBIOSControllerTCPIP::shutdownState, 1);
  EXPECT_EQ(engine.AcceptingEnginePid(), -1);
  // The queued connection was never taken by this engine.
  second.Await(engine, 1, 200);
  EXPECT_FALSE(second.eof);
  close(managers);
}

// An engine forked ahead for waiting connections: full after its one
// connection, it stops accepting at once instead of at the next one.
TEST_F(Controller, ExtraEngineStopsAsSoonAsItIsFull) {
  TestController engine;
  ASSERT_EQ(engine.Serve(ZnNetBIOSControllerTCPIP::sessionEngine, ZnInetAddr(127, 0, 0, 1), 0), 1);
  engine.SetMaxConnects(1);
  engine.SetExtraEngine(true);
  Client client(engine.ListeningAddress().GetPort());
  EXPECT_TRUE(engine.RunUntil([&] { return engine.Circuits().Length() == 1; }));
  EXPECT_FALSE(engine.Accepting());
  EXPECT_EQ(engine.ListenerDescriptor(), -1);
  EXPECT_EQ(ZnNetBIOSControllerTCPIP::shutdownState, 0);
  client.Close();
  EXPECT_TRUE(engine.RunUntil([&] { return engine.Circuits().Empty(); }));
  EXPECT_EQ(ZnNetBIOSControllerTCPIP::shutdownState, 1);
}

// One that finds nothing to accept gives up and ends, so that a quiet
// server is left with its one accepting engine; that one waits on.
TEST_F(Controller, IdleExtraEngineGivesUpAndTheAcceptingOneWaits) {
  const int idle = int(ZnNetBIOSControllerTCPIP::kExtraIdleMillis);
  TestController primary;
  ASSERT_EQ(primary.Serve(ZnNetBIOSControllerTCPIP::sessionEngine, ZnInetAddr(127, 0, 0, 1), 0), 1);
  primary.RunFor(idle + 300);
  EXPECT_TRUE(primary.Accepting());
  EXPECT_EQ(ZnNetBIOSControllerTCPIP::shutdownState, 0);

  TestController extra;
  ASSERT_EQ(extra.Serve(ZnNetBIOSControllerTCPIP::sessionEngine, ZnInetAddr(127, 0, 0, 1), 0), 1);
  extra.SetMaxConnects(2);
  extra.SetExtraEngine(true);
  // A connection taken restarts the wait.
  extra.RunFor(idle / 2);
  Client client(extra.ListeningAddress().GetPort());
  EXPECT_TRUE(extra.RunUntil([&] { return extra.Circuits().Length() == 1; }));
  extra.RunFor(idle * 3 / 4);
  EXPECT_TRUE(extra.Accepting());
  EXPECT_TRUE(extra.RunUntil([&] { return !extra.Accepting(); }, idle * 3));
  EXPECT_EQ(extra.ListenerDescriptor(), -1);
  EXPECT_EQ(ZnNetBIOSControllerTCPIP::shutdownState, 0);
  client.Close();
  EXPECT_TRUE(extra.RunUntil([&] { return extra.Circuits().Empty(); }));
  EXPECT_EQ(ZnNetBIOSControllerTCPIP::shutdownState, 1);
}

TEST_F(Controller, AcceptQueueLengthCountsWaitingConnections) {
  TestController manager;
  ASSERT_EQ(manager.Serve(ZnNetBIOSControllerTCPIP::sessionManager, ZnInetAddr(127, 0, 0, 1), 0), 1);
  EXPECT_EQ(manager.AcceptQueueLength(), 0u);
  const unsigned int port = manager.ListeningAddress().GetPort();
  Client first(port);
  Client second(port);
  Client third(port);
  EXPECT_EQ(manager.AcceptQueueLength(), 3u);
}

TEST(ForkAhead, OneAcceptingEngineForEachWaitingConnectionWithinBounds) {
  constexpr unsigned int most = ZnNetBIOSControllerTCPIP::kMaxExtraEngines;
  struct Case {
    unsigned int waiting, accepting, extras, engines, maxEngines, fork;
  } cases[] = {
      {0, 1, 0, 1, 1024, 0},               // a quiet server
      {1, 1, 0, 3, 1024, 0},               // the new accepting engine takes it
      {3, 1, 0, 3, 1024, 2},               // the rest get one each
      {3, 0, 0, 3, 1024, 3},               // no accepting engine (limit, failed fork)
      {5, 4, 3, 10, 1024, 1},              // some accept already
      {1000, 1, 0, 1, 1024, most},         // bounded
      {1000, 3, most - 2, 9, 1024, 2},     // up to the bound
      {1000, most + 1, most, 9, 1024, 0},  // at the bound
      {1000, 1, 0, 1020, 1024, 3},         // the last place left to the accepting engine
      {1000, 0, 0, 1023, 1024, 0},
      {1000, 0, 0, 1024, 1024, 0},
      {1000, 0, 0, 2000, 1024, 0},  // the limit lowered under running engines
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZnNetBIOSControllerTCPIP::EnginesToForkAhead(c.waiting, c.accepting, c.extras, c.engines, c.maxEngines),
              c.fork)
        << c.waiting << " waiting, " << c.accepting << " accepting, " << c.extras << " extras, " << c.engines << " of "
        << c.maxEngines << " engines";
  }
}

// SIGTERM steps the shutdown: graceful, then immediate, then exit 10.
TEST_F(Controller, ShutdownStepsOnTermination) {
  TestController engine;
  ASSERT_EQ(engine.Serve(ZnNetBIOSControllerTCPIP::sessionEngine, ZnInetAddr(127, 0, 0, 1), 0), 1);
  engine.SetMaxConnects(10);
  Client client(engine.ListeningAddress().GetPort(), 4096);
  ASSERT_TRUE(client.Send(engine, nbt::SessionRequest()));
  EXPECT_EQ(client.Await(engine, 4), std::string("\x82\0\0\0", 4));
  // Output the client does not read keeps the circuit through a graceful
  // shutdown. Queue until the kernel's buffers are full and output stays
  // queued in the circuit, however large the host's buffers are.
  auto* circuit = static_cast<ZnNetBIOSCircuitTCPIP*>(*Member(0, engine.Circuits()));
  for (int i = 0; i < 256 && circuit->QueuedPackets() < 4; ++i) {
    auto* message = new ZnNetBIOSMessage;
    ASSERT_TRUE(message->Allocate(ZnNetBIOSMessage::kMaxSize));
    circuit->Send(message);
    engine.RunFor(1);
  }
  ASSERT_GE(circuit->QueuedPackets(), 4u);

  kill(getpid(), SIGTERM);
  engine.RunFor(50);
  EXPECT_EQ(ZnNetBIOSControllerTCPIP::shutdownState, 1);
  EXPECT_EQ(engine.Circuits().Length(), 1u);

  kill(getpid(), SIGTERM);
  EXPECT_TRUE(engine.RunUntil([&] { return engine.Circuits().Empty(); }));
  EXPECT_EQ(ZnNetBIOSControllerTCPIP::shutdownState, 2);

  EXPECT_EXIT(
      {
        kill(getpid(), SIGTERM);
        engine.RunFor(1000);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(10), "Doing immediate exit due to receipt of three shutdown signals");
}

TEST_F(Controller, LoopEndsOnShutdownOrRestart) {
  {
    TestController engine;
    ASSERT_EQ(engine.Serve(ZnNetBIOSControllerTCPIP::sessionEngine, ZnInetAddr(127, 0, 0, 1), 0), 1);
    kill(getpid(), SIGTERM);
    EXPECT_EQ(engine.EventLoop(), 0);
  }
  ZnNetBIOSControllerTCPIP::shutdownState = 0;
  ZnSMBServerStats::running = true;
  {
    TestController engine;
    ASSERT_EQ(engine.Serve(ZnNetBIOSControllerTCPIP::sessionEngine, ZnInetAddr(127, 0, 0, 1), 0), 1);
    engine.RestartServer(engine.Now());
    EXPECT_EQ(engine.EventLoop(), 42);
    EXPECT_TRUE(engine.Restarting());
  }
  ZnSMBServerStats::running = true;
}

TEST_F(Controller, SessionAddressFile) {
  TestController manager;
  ZnInetAddr any;
  any.Port(139);
  manager.SetSessionAddress(any);
  EXPECT_EQ(nbt::ReadFile(sessionFile), std::string("*:139\0", 6));
  struct stat st;
  ASSERT_EQ(stat(sessionFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the profile, the file and the diagnostics is left behind.
  DIR* dir = opendir(root.c_str());
  int entries = 0;
  while (struct dirent* entry = readdir(dir)) entries += entry->d_name[0] != '.';
  closedir(dir);
  EXPECT_EQ(entries, 3);

  EXPECT_EQ(manager.SessionAddress().GetPort(), 139u);
  EXPECT_EQ(manager.SessionAddress().AsUint32(), 0u);
  ZnInetAddr specific(10, 0, 0, 7);
  specific.Port(4139);
  manager.SetSessionAddress(specific);
  EXPECT_EQ(nbt::ReadFile(sessionFile), std::string("10.0.0.7:4139\0", 14));
  EXPECT_EQ(manager.SessionAddress().GetPort(), 4139u);

  manager.ForgetSessionAddress();
  EXPECT_EQ(nbt::ReadFile(sessionFile), "");
  EXPECT_EQ(manager.SessionAddress().GetPort(), 0u);
  for (const std::string& bad : {std::string("*:"), std::string("no zero byte"), std::string("*139\0", 5)}) {
    nbt::WriteFile(sessionFile, bad);
    EXPECT_EQ(manager.SessionAddress().GetPort(), 0u) << bad;
  }
}

}  // namespace controller_test
