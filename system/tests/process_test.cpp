/*
 * Runs ZnUnixProcess against real children, signals, pipes and programs, and checks what each side
 * observes. The fixture makes one process object current and starts signal recording before each
 * test. Signals are then held until ProcessSignals or an event loop runs the registered callbacks,
 * which note child ends by pid or append names to a log. A child cannot hand a gtest failure to
 * its parent, so it answers with exit codes or bytes in a pipe, and the parent does the checking.
 * Pipe ends a side does not use must be closed before waiting for end of file.
 */
#include "system/ZnUnixProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/ZnEventLoop.h"

namespace process_test {

using child_info = ZnUnixProcess::child_info;

// Keeps child ends by pid. With loop set, it leaves that loop once stopAfter ends are in; with
// loop null it just collects, for tests that call ProcessSignals themselves.
class ExitCollector {
 public:
  ZnCallback<child_info>* cb() { return &callback; }
  std::map<long, child_info> ended;
  ZnEventLoop* loop = nullptr;
  size_t stopAfter = 0;

 private:
  // A second report for a pid fails the test and overwrites the first, so ended.size() counts
  // distinct children. That count becomes the event loop's result.
  void Ended(ZnCallback<child_info>*, child_info info) {
    EXPECT_EQ(ended.count(info.pid), 0u) << "reported twice: " << info.pid;
    ended[info.pid] = info;
    if (loop && ended.size() == stopAfter) loop->ExitEventLoop(int(ended.size()));
  }
  // Bound to this object's address, so the collector must stay in place while children registered
  // with it can still be reported.
  ZnSimpleCallback<child_info, ExitCollector> callback{this, &ExitCollector::Ended};
};

// Several counters share one log, which they do not own, so the log shows the order of calls
// across signals as well as their number.
class SignalCounter {
 public:
  explicit SignalCounter(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  ZnCallback<ZnEvent::cbdispatch>* cb() { return &callback; }

 private:
  void Fire(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) { log->push_back(name); }
  std::vector<std::string>* log;
  std::string name;
  ZnSimpleCallback<ZnEvent::cbdispatch, SignalCounter> callback{this, &SignalCounter::Fire};
};

// Stops at end of file or at an error. End of file comes once every copy of the write end is
// closed, the caller's own included.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  return text;
}

// Returns the raw wait status, not the exit code; 0 still means a normal exit with 0. SIGCHLD can
// interrupt the wait, hence the retry. If waitpid fails otherwise, -1 remains, which counts
// neither as exited nor as signaled.
int WaitStatus(long pid) {
  int status = -1;
  while (waitpid(pid_t(pid), &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A forked child does not inherit the alarm, so this limit covers the test process itself.
    alarm(30);  // a hang fails the test instead of blocking the run
    // Output still buffered here would be copied into each forked child and could be printed
    // twice.
    std::fflush(nullptr);
    // Signals reach the current process object, so this has to name the fixture's own before
    // recording starts.
    the_current_process = &process;
    ZnUnixProcess::StartSignals();
  }
  void TearDown() override { alarm(0); }

  // In a child of a test: leave at once, past every exit handler.
  [[noreturn]] static void Leave(int status) { _exit(status); }

  // gtest builds a new fixture for each test, so no children or signal callbacks carry over from
  // the previous one.
  ZnUnixProcess process;
};

TEST_F(ProcessTest, ChildEndReportedThroughTheLoop) {
  ZnEventLoop loop(&process);
  ExitCollector collector;
  collector.loop = &loop;
  collector.stopAfter = 2;

  ZnUnixProcess::ForkParams exits;
  exits.exitCallback = collector.cb();
  // Fork returns 1 on both sides; a childPid of 0 tells the child that it is the child.
  ASSERT_EQ(process.Fork(exits), 1);
  if (exits.childPid == 0) Leave(42);

  ZnUnixProcess::ForkParams killed;
  killed.exitCallback = collector.cb();
  ASSERT_EQ(process.Fork(killed), 1);
  if (killed.childPid == 0) {
    for (;;) pause();
  }
  // The first child may already have ended, but it stays in the count until its end is processed.
  EXPECT_EQ(process.NumberOfChildren(), 2u);
  kill(pid_t(killed.childPid), SIGKILL);

  // The 2 is the collector's count, passed through ExitEventLoop when the second end arrives.
  EXPECT_EQ(loop.EnterEventLoop(), 2);
  ASSERT_EQ(collector.ended.size(), 2u);
  const child_info& a = collector.ended[exits.childPid];
  EXPECT_EQ(a.pid, exits.childPid);
  // The wait status arrives already split: a normal exit fills exitStatus and leaves signal 0, a
  // kill does the reverse.
  EXPECT_EQ(a.exitStatus, 42);
  EXPECT_EQ(a.signal, 0);
  const child_info& b = collector.ended[killed.childPid];
  EXPECT_EQ(b.pid, killed.childPid);
  EXPECT_EQ(b.exitStatus, 0);
  EXPECT_EQ(b.signal, SIGKILL);
  EXPECT_EQ(process.NumberOfChildren(), 0u);
}

// Children that ended before one SIGCHLD was processed are all collected by
// it; one without a registration leaves the list silently.
TEST_F(ProcessTest, SeveralEndedChildrenCollectedInOneProcessing) {
  ExitCollector collector;
  std::vector<long> pids;
  for (int i = 0; i < 4; ++i) {
    ZnUnixProcess::ForkParams params;
    // The fourth child gets no callback, yet it must be reaped like the others.
    if (i < 3) params.exitCallback = collector.cb();
    ASSERT_EQ(process.Fork(params), 1);
    if (params.childPid == 0) Leave(10 + i);
    pids.push_back(params.childPid);
  }
  // WNOWAIT waits for each end but leaves the zombie in place. All four are therefore dead and
  // unreaped when ProcessSignals runs, and as pending SIGCHLDs merge, one run has to collect them
  // all.
  for (long pid : pids) {
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
  }
  EXPECT_TRUE(process.ProcessSignals());
  ASSERT_EQ(collector.ended.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(collector.ended[pids[size_t(i)]].exitStatus, 10 + i);
  EXPECT_EQ(process.NumberOfChildren(), 0u);
  // -1 shows that the unregistered child was already reaped; a zombie would return its pid here.
  EXPECT_EQ(waitpid(pid_t(pids[3]), nullptr, WNOHANG), -1);
  EXPECT_FALSE(process.ProcessSignals());
}

TEST_F(ProcessTest, SignalsRunLaterOnceEachInAscendingOrder) {
  std::vector<std::string> log;
  SignalCounter term(&log, "TERM"), term2(&log, "TERM2"), intr(&log, "INT"), usr(&log, "USR2");
  process.CatchSignal(SIGTERM, term.cb());
  process.CatchSignal(SIGINT, intr.cb());
  // Registered after SIGINT on purpose: the order between signals comes from their numbers, and
  // registration order counts only within one signal.
  process.CatchSignal(SIGTERM, term2.cb());
  process.CatchSignal(SIGUSR2, usr.cb());

  kill(getpid(), SIGTERM);
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGINT);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(process.ProcessSignals());
  // SIGINT is 2 and SIGTERM is 15, so INT comes first although it was sent last. The two SIGTERMs
  // lead to one call of each SIGTERM callback.
  EXPECT_EQ(log, (std::vector<std::string>{"INT", "TERM", "TERM2"}));
  EXPECT_FALSE(process.ProcessSignals());

  // Not recorded while recording is off.
  ZnUnixProcess::StopSignals();
  // The default action of SIGUSR2 would end the test program, so stopping must discard the signal
  // rather than restore that action.
  kill(getpid(), SIGUSR2);
  ZnUnixProcess::StartSignals();
  EXPECT_FALSE(process.ProcessSignals());

  // A process object that is not current never sees signals.
  ZnUnixProcess other;
  other.CatchSignal(SIGUSR2, usr.cb());
  kill(getpid(), SIGUSR2);
  // This call must also leave the signal pending, since the current process still has to receive
  // it on the next line.
  EXPECT_FALSE(other.ProcessSignals());
  EXPECT_TRUE(process.ProcessSignals());
  EXPECT_EQ(log.back(), "USR2");
}

TEST_F(ProcessTest, PipeCarriesDataBothWays) {
  int ends[2];
  ASSERT_EQ(process.Pipe(ends), 1);
  for (int fd : ends) EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(ends[0]);
  close(ends[1]);

  ZnUnixProcess::ForkParams params;
  params.wantPipe = true;
  ASSERT_EQ(process.Fork(params), 1);
  ASSERT_GE(params.pipeEnd, 0);
  if (params.childPid == 0) {
    char reply[4] = {};
    // The steps run in order and stop at the first failure. The last read expects 0, the end of
    // file after the parent closes its end.
    const bool ok = write(params.pipeEnd, "ping", 4) == 4 && read(params.pipeEnd, reply, 4) == 4 &&
                    std::memcmp(reply, "pong", 4) == 0 && read(params.pipeEnd, reply, 1) == 0;
    Leave(ok ? 0 : 1);
  }
  EXPECT_EQ(fcntl(params.pipeEnd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char got[4] = {};
  ASSERT_EQ(read(params.pipeEnd, got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_EQ(write(params.pipeEnd, "pong", 4), 4);
  close(params.pipeEnd);  // the child sees the end: each side closed the other's end
  EXPECT_EQ(WaitStatus(params.childPid), 0);
}

// The program is found on a fixed PATH, not the inherited one, and talks
// over the pipe as its standard input and output.
TEST_F(ProcessTest, ExecRunsProgramOnFixedPathOverThePipe) {
  const char* oldPath = getenv("PATH");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = oldPath ? oldPath : "";
  setenv("PATH", "/nonexistent", 1);
  const char* argv[] = {"sh", "-c", "cat; echo \"$PATH\"", nullptr};
  ZnUnixProcess::ForkParams params;
  params.argv = argv;
  params.wantPipe = true;
  const int forked = process.Fork(params);
  // Reached in the child only if the program could not be started; without it the child would go
  // on running the test.
  if (params.childPid == 0) Leave(127);
  // Restored before the assertion, which would leave the test early and keep the broken PATH for
  // later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(forked, 1);
  ASSERT_EQ(write(params.pipeEnd, "hello\n", 6), 6);
  // Ends cat's input while the other direction stays open for its output. This works because the
  // pipe is a socket; closing it would lose the reply.
  shutdown(params.pipeEnd, SHUT_WR);
  EXPECT_EQ(ReadAll(params.pipeEnd), "hello\n/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
  close(params.pipeEnd);
  EXPECT_EQ(WaitStatus(params.childPid), 0);
}

TEST_F(ProcessTest, ExecFailureIsRecordedInTheChild) {
  // The expected text stops after the errno number: 2 is ENOENT, 13 is EACCES. A relative path
  // containing a slash is expected to be refused with 13.
  struct Case {
    std::vector<const char*> argv;
    std::string reason;
  } cases[] = {
      {{"no-such-program-here", "a b", nullptr},
       "execvp(\"no-such-program-here\", const char[]={\"no-such-program-here\", \"a b\"}): (2) "},
      {{"./relative/prog", nullptr}, "execvp(\"./relative/prog\", const char[]={\"./relative/prog\"}): (13) "},
      {{"/no/such/dir/prog", nullptr}, "execvp(\"/no/such/dir/prog\", const char[]={\"/no/such/dir/prog\"}): (2) "},
  };
  for (Case& c : cases) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ZnUnixProcess::ForkParams params;
    params.argv = c.argv.data();
    const int forked = process.Fork(params);
    if (params.childPid == 0) {
      const ZnByteBuffer text = process.Error().Reason().AsEncoding(46, 0);
      const bool told = write(report[1], text.Data(), text.Length()) == ssize_t(text.Length());
      // In the child, a failed exec makes Fork return 0 with execFailed set. Status 3 means that
      // all of this held and the reason was written in full, 4 that something did not.
      Leave(forked == 0 && params.execFailed && told ? 3 : 4);
    }
    close(report[1]);
    // The parent's Fork succeeds even so: the fork itself worked, and the exec failure is known
    // only in the child.
    ASSERT_EQ(forked, 1);
    EXPECT_FALSE(params.execFailed);
    const std::string reason = ReadAll(report[0]);
    close(report[0]);
    // Finding the text at position 0 is a prefix test, so the system's wording after the number is
    // left open.
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    const int status = WaitStatus(params.childPid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  }
}

// Whatever ids are asked for, the program runs wholly as that one user:
// real, effective and saved ids, and no root group left.
TEST_F(ProcessTest, ExecDropsIdentityCompletely) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const long uid = long(nobody->pw_uid);
  const long gid = long(nobody->pw_gid);
  // Asking for just the real or just the effective ids must end in the same full change as asking
  // for both.
  struct Case {
    bool real;
    bool effective;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const char* argv[] = {"/bin/sh", "-c", "grep -E '^(Uid|Gid|Groups):' /proc/self/status", nullptr};
    ZnUnixProcess::ForkParams params;
    params.argv = argv;
    params.stdOut = out[1];
    params.setRealUser = params.setRealGroup = c.real;
    params.realUserId = uid;
    params.realGroupId = gid;
    params.setEffectiveUser = params.setEffectiveGroup = c.effective;
    params.effectiveUserId = uid;
    params.effectiveGroupId = gid;
    const int forked = process.Fork(params);
    if (params.childPid == 0) Leave(127);
    close(out[1]);
    ASSERT_EQ(forked, 1);
    const std::string text = ReadAll(out[0]);
    close(out[0]);
    EXPECT_EQ(WaitStatus(params.childPid), 0);
    const std::string u = std::to_string(uid), g = std::to_string(gid);
    // The four columns are the real, effective, saved and filesystem ids; a leftover 0 in one of
    // them could let the program regain root.
    EXPECT_NE(text.find("Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n"), std::string::npos) << text;
    const size_t groups = text.find("Groups:");
    ASSERT_NE(groups, std::string::npos);
    // Takes the text after "Groups:" and pads it with blanks, so that group 0 matches as a whole
    // number. "\t0 " is found at the start of the list and " 0 " further on, while 20 or 100
    // matches neither.
    const std::string list = " " + text.substr(groups + 7, text.find('\n', groups) - groups - 7) + " ";
    EXPECT_EQ(list.find("\t0 "), std::string::npos) << text;
    EXPECT_EQ(list.find(" 0 "), std::string::npos) << text;
  }
}

TEST_F(ProcessTest, InfanticideWaitsBoundedThenKills) {
  EXPECT_EQ(process.Infanticide(true), 0);

  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  std::vector<long> pids;
  for (bool stubborn : {false, true}) {
    ZnUnixProcess::ForkParams params;
    ASSERT_EQ(process.Fork(params), 1);
    if (params.childPid == 0) {
      // The disposition is set before the ready byte is written. Otherwise SIGTERM could arrive
      // too early and end the stubborn child, and the kill after the wait would go untested.
      signal(SIGTERM, stubborn ? SIG_IGN : SIG_DFL);
      if (write(ready[1], "r", 1) != 1) Leave(1);
      for (;;) pause();
    }
    pids.push_back(params.childPid);
  }
  char byte;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(process.Infanticide(true), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_EQ(process.NumberOfChildren(), 0u);
  // Signal 0 still succeeds on a zombie, so -1 proves more than that the child has died.
  for (long pid : pids) EXPECT_EQ(kill(pid_t(pid), 0), -1) << pid;  // gone and reaped
}

// Exit signals the parent that forked us, never one that adopted us since.
TEST_F(ProcessTest, ExitSignalsOnlyTheParentThatForkedUs) {
  // Makes this process adopt the orphaned grandchild. Its new parent is then one whose log would
  // show a wrongly sent SIGTERM.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<std::string> log;
  SignalCounter term(&log, "TERM");
  process.CatchSignal(SIGTERM, term.cb());
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);

  ZnUnixProcess::ForkParams child;
  ASSERT_EQ(process.Fork(child), 1);
  if (child.childPid == 0) {
    ZnUnixProcess::ForkParams grandchild;
    if (process.Fork(grandchild) != 1) Leave(1);
    if (grandchild.childPid == 0) {
      // The grandchild's own copy of the write end would keep its read from ever ending.
      close(go[1]);
      char byte;
      [[maybe_unused]] ssize_t n = read(go[0], &byte, 1);  // until the test lets go
      std::fflush(nullptr);
      process.Exit(3, false, true);
    }
    std::fflush(nullptr);
    process.Exit(7, false, true);
  }
  close(go[0]);
  const int status = WaitStatus(child.childPid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  process.ProcessSignals();
  // This one entry comes from the child's Exit. The log must be unchanged after the grandchild's
  // Exit, by which time its forking parent is gone.
  EXPECT_EQ(log, std::vector<std::string>{"TERM"});

  close(go[1]);  // the adopted grandchild exits now
  int grandStatus = -1;
  pid_t grand;
  while ((grand = waitpid(-1, &grandStatus, 0)) < 0 && errno == EINTR) {
  }
  EXPECT_GT(grand, 0);
  EXPECT_TRUE(WIFEXITED(grandStatus) && WEXITSTATUS(grandStatus) == 3) << grandStatus;
  process.ProcessSignals();
  EXPECT_EQ(log, std::vector<std::string>{"TERM"});
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProcessTest, AbortEndsWithSigabrtOr134) {
  for (bool caught : {false, true}) {
    ZnUnixProcess::ForkParams params;
    ASSERT_EQ(process.Fork(params), 1);
    if (params.childPid == 0) {
      struct rlimit none = {0, 0};
      // Keeps the deliberate abort from leaving a core file.
      setrlimit(RLIMIT_CORE, &none);
      signal(SIGABRT, SIG_DFL);
      ZnStaticCallback<ZnEvent::cbdispatch> ignore([](ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {});
      if (caught) process.CatchSignal(SIGABRT, &ignore);
      std::fflush(nullptr);
      process.Abort(false, false);
    }
    const int status = WaitStatus(params.childPid);
    // With a callback registered for SIGABRT the process exits with 128 + 6 = 134; without one it
    // dies of the signal itself.
    if (caught) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 134) << status;
    else EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  }
}

// Signal callbacks learn who sent the signal: each sender once, in the order
// they came; past the slots the answer says that some are missing.
TEST_F(ProcessTest, SignalSendersAreNamedOnceEach) {
  std::vector<long> seen;
  bool complete = false;
  struct Note : ZnCallback<ZnEvent::cbdispatch> {
    ZnUnixProcess* process;
    std::vector<long>* seen;
    bool* complete;
    void Dispatch(ZnEvent::cbdispatch) override {
      ZnDVector<long> senders;
      *complete = process->SignalSenders(SIGUSR2, senders);
      // Copied out because senders is gone when Dispatch returns.
      seen->assign(senders.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing(),
                   senders.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing() + senders.Size());
    }
  } callback;
  callback.process = &process;
  callback.seen = &seen;
  callback.complete = &complete;
  process.CatchSignal(SIGUSR2, &callback);

  // Forks a child that sends SIGUSR2 to us the given number of times.
  auto sender = [&](int times) {
    ZnUnixProcess::ForkParams params;
    if (process.Fork(params) != 1) return 0L;
    if (params.childPid == 0) {
      for (int i = 0; i < times; ++i) kill(getppid(), SIGUSR2);
      Leave(0);
    }
    // Waiting for each child before the next one starts fixes the order in which the senders
    // arrive.
    WaitStatus(params.childPid);
    return params.childPid;
  };
  const long twice = sender(2);
  kill(getpid(), SIGUSR2);
  const long once = sender(1);
  ASSERT_TRUE(twice > 0 && once > 0);
  EXPECT_TRUE(process.ProcessSignals());
  EXPECT_TRUE(complete);
  // The child that sent two signals appears once, at the place of its first.
  EXPECT_EQ(seen, (std::vector<long>{twice, long(getpid()), once}));

  // The next processing starts afresh; a signal without senders has none.
  raise(SIGUSR2);
  EXPECT_TRUE(process.ProcessSignals());
  EXPECT_TRUE(complete);
  EXPECT_EQ(seen, (std::vector<long>{long(getpid())}));
  ZnDVector<long> none;
  EXPECT_TRUE(process.SignalSenders(SIGUSR1, none));
  EXPECT_EQ(none.Size(), 0u);

  std::vector<long> many;
  for (int i = 0; i < 262; ++i) many.push_back(sender(1));
  EXPECT_TRUE(process.ProcessSignals());
  EXPECT_FALSE(complete);
  // Of 262 senders the first 256 are kept in order and the last 6 are dropped, which is why
  // complete is false.
  EXPECT_EQ(seen, std::vector<long>(many.begin(), many.begin() + 256));
}

// A process watches the parent that forked it and learns of its end; once
// adopted, it is told the parent has ended without a descriptor.
TEST_F(ProcessTest, WatchParentSeesTheForkingParentEnd) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2], go[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ZnUnixProcess::ForkParams middle;
  ASSERT_EQ(process.Fork(middle), 1);
  if (middle.childPid == 0) {
    // Closed before the next fork, so neither this process nor the grandchild holds a write end
    // that would block the read on go.
    close(go[1]);
    ZnUnixProcess::ForkParams grandchild;
    if (process.Fork(grandchild) != 1) Leave(1);
    if (grandchild.childPid == 0) {
      close(go[0]);
      // Starts as true so that the check below proves WatchParent set it to false.
      bool ended = true;
      const int fd = process.WatchParent(ended);
      pollfd watch{fd, POLLIN, 0};
      // A poll with timeout 0 must find nothing: the descriptor turns readable when the parent
      // ends, and the parent is still held by go.
      const bool watching = fd >= 0 && !ended && !process.ParentEnded() && poll(&watch, 1, 0) == 0;
      [[maybe_unused]] ssize_t n = write(report[1], watching ? "w" : "-", 1);
      const bool told = poll(&watch, 1, 5000) == 1 && process.ParentEnded();
      const int again = process.WatchParent(ended);
      n = write(report[1], told && again == -1 && ended ? "e" : "-", 1);
      Leave(0);
    }
    char byte;
    [[maybe_unused]] ssize_t n = read(go[0], &byte, 1);  // until the test lets go
    Leave(0);
  }
  close(go[0]);
  // With this copy closed, a grandchild that dies early gives a read of 0 instead of a hang.
  close(report[1]);
  char first = 0, second = 0;
  // Waits for the first letter before letting the middle process go, so the watch is known to
  // begin while the parent lives.
  ASSERT_EQ(read(report[0], &first, 1), 1);
  EXPECT_EQ(first, 'w');
  close(go[1]);
  WaitStatus(middle.childPid);
  ASSERT_EQ(read(report[0], &second, 1), 1);
  EXPECT_EQ(second, 'e');
  close(report[0]);
  int status;
  // Reaps until waitpid fails with something other than EINTR, which collects the adopted
  // grandchild too.
  while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
  // The setting belongs to the whole test program and would otherwise last into later tests.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace process_test
