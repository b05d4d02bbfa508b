#include "system/ZnEventLoop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QLN_ASAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define QLN_ASAN 1
#endif
#ifdef QLN_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "foundation/ZnOStream.h"
#include "system/ZnUnixProcess.h"

// The loop's select() goes through here, so a test can see the width passed,
// make one call fail, or raise a signal in the gap just before the wait.
namespace probe {
int lastWidth = 0;
int failWith = 0;
int raiseFirst = 0;
}  // namespace probe

extern "C" int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t) {
  using Select = int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
  static Select real = reinterpret_cast<Select>(dlsym(RTLD_NEXT, "select"));
  probe::lastWidth = n;
#ifdef QLN_ASAN
  // The kernel reads and writes the sets in whole longs.
  const size_t touched = (size_t(n) + 63) / 64 * 8;
  for (fd_set* set : {r, w, e}) {
    if (set && __asan_region_is_poisoned(set, touched))
      ADD_FAILURE() << "select(" << n << ") reaches past a descriptor set";
  }
#endif
  if (probe::failWith) {
    errno = probe::failWith;
    probe::failWith = 0;
    return -1;
  }
  if (probe::raiseFirst) {
    const int signal = probe::raiseFirst;
    probe::raiseFirst = 0;
    kill(getpid(), signal);
  }
  return real(n, r, w, e, t);
}

namespace eventloop_test {

using Callback = ZnCallback<ZnEvent::cbdispatch>;

// Calls a function for every dispatch and keeps the values it was given.
class Handler {
 public:
  explicit Handler(std::function<void(ZnEvent::cbdispatch)> work = {})
      : body(std::move(work)), callback(this, &Handler::Fire) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Callback* cb() { return &callback; }
  std::vector<int> seen;

 private:
  void Fire(Callback*, ZnEvent::cbdispatch event) {
    seen.push_back(event);
    if (body) body(event);
  }

  std::function<void(ZnEvent::cbdispatch)> body;
  ZnSimpleCallback<ZnEvent::cbdispatch, Handler> callback;
};

ZnTimeVal FromNow(long micros) {
  ZnTimeVal now;
  now.now();
  if (micros < 0) return now - ZnTimeVal(uint32_t(-micros / 1000000), uint32_t(-micros % 1000000));
  return now + ZnTimeVal(uint32_t(micros / 1000000), uint32_t(micros % 1000000));
}

// Redirects standard error into a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/eventloop-stderr-XXXXXX";
    file = mkstemp(name);
    unlink(name);
    std::fflush(stderr);
    saved = dup(2);
    dup2(file, 2);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
  }
  std::string Text() {
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(file, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, size_t(n));
    return text;
  }

 private:
  int file;
  int saved;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(20);  // a hung loop fails the test instead of blocking the run
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    the_current_process = &process;
  }
  void TearDown() override {
    alarm(0);
    close(pair[0]);
    close(pair[1]);
  }

  // pair[0] readable (data waiting) and writable.
  void MakeReadable() { ASSERT_EQ(write(pair[1], "x", 1), 1); }

  ZnUnixProcess process;
  ZnEventLoop loop{&process};
  int pair[2] = {-1, -1};
};

TEST(EventTimeout, SortFunctionComparesSecondsThenMicroseconds) {
  struct Case {
    uint32_t s1, u1, s2, u2;
    int expected;
  } cases[] = {
      {5, 0, 4, 999999, 1}, {4, 999999, 5, 0, -1}, {5, 10, 5, 9, 1}, {5, 9, 5, 10, -1}, {5, 7, 5, 7, 0},
  };
  for (const Case& c : cases) {
    ZnEventTimeout a(nullptr, ZnTimeVal(c.s1, c.u1));
    ZnEventTimeout b(nullptr, ZnTimeVal(c.s2, c.u2));
    EXPECT_EQ(a.SortFunction(b), c.expected) << c.s1 << "." << c.u1 << " vs " << c.s2 << "." << c.u2;
  }
}

TEST(FDSet, PrintsMembersAscending) {
  ZnFDSet set;
  ZnUniString text;
  {
    ZnOSStream out(&text);
    out << set;
    set.Set(70, 1);
    set.Set(3, 1);
    set.Set(0, 1);
    out << set;
  }
  ZnByteBuffer bytes = text.AsEncoding(46, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length()), "[][0,3,70]");
}

TEST_F(EventLoopTest, RemoveTimeoutNeedsExactDueTimeAndCallback) {
  Handler a, b;
  const ZnTimeVal due = FromNow(60 * 1000000L);
  loop.AddTimeoutEvent(due, a.cb());
  EXPECT_EQ(loop.RemoveTimeoutEvent(due + ZnTimeVal(0, 1), a.cb()), 0);
  EXPECT_EQ(loop.RemoveTimeoutEvent(due, b.cb()), 0);
  EXPECT_TRUE(a.seen.empty());
  EXPECT_EQ(loop.RemoveTimeoutEvent(due, a.cb()), 1);
  EXPECT_EQ(a.seen, std::vector<int>{ZnEvent::Removed});
  EXPECT_EQ(loop.RemoveTimeoutEvent(due, a.cb()), 0);

  // Dropped with the loop, never dispatched.
  {
    ZnEventLoop other(&process);
    other.AddTimeoutEvent(due, b.cb());
    other.AddFileEvent(unsigned(pair[0]), true, true, b.cb());
  }
  EXPECT_TRUE(b.seen.empty());
}

TEST_F(EventLoopTest, PeriodicTimeoutReregistersItself) {
  int fired = 0;
  Handler tick([&](ZnEvent::cbdispatch) {
    if (++fired == 5) {
      loop.ExitEventLoop(fired);
      return;
    }
    loop.AddTimeoutEvent(FromNow(2000), tick.cb());
  });
  loop.AddTimeoutEvent(FromNow(2000), tick.cb());
  EXPECT_EQ(loop.EnterEventLoop(), 5);
  EXPECT_EQ(tick.seen, std::vector<int>(5, ZnEvent::Happened));
}

// A descriptor that stays readable gets one dispatch per turn; due timeouts
// still fire, one per turn, equal ones in successive turns.
TEST_F(EventLoopTest, BusyDescriptorDoesNotStarveTimeoutsOnePerTurn) {
  MakeReadable();
  int turn = 0;
  Handler busy([&](ZnEvent::cbdispatch) { ++turn; });
  std::vector<int> firedAt;
  Handler first([&](ZnEvent::cbdispatch) { firedAt.push_back(turn); });
  Handler second([&](ZnEvent::cbdispatch) {
    firedAt.push_back(turn);
    loop.ExitEventLoop(9);
  });
  loop.AddFileEvent(unsigned(pair[0]), true, false, busy.cb());
  const ZnTimeVal due = FromNow(-1000);
  loop.AddTimeoutEvent(due, first.cb());
  loop.AddTimeoutEvent(due, second.cb());

  EXPECT_EQ(loop.EnterEventLoop(), 9);
  ASSERT_EQ(firedAt.size(), 2u);
  EXPECT_NE(firedAt[0], firedAt[1]);
  EXPECT_LE(turn, 3);
}

TEST_F(EventLoopTest, ReadBeforeWriteAndExitAfterTheTurn) {
  MakeReadable();
  std::vector<std::string> order;
  Handler reader([&](ZnEvent::cbdispatch) {
    order.push_back("read");
    loop.ExitEventLoop(42);
  });
  Handler writer([&](ZnEvent::cbdispatch) { order.push_back("write"); });
  loop.AddFileEvent(unsigned(pair[0]), true, false, reader.cb());
  loop.AddFileEvent(unsigned(pair[0]), false, true, writer.cb());
  EXPECT_EQ(loop.EnterEventLoop(), 42);
  EXPECT_EQ(order, (std::vector<std::string>{"read", "write"}));

  // A loop can be entered again; a registration replaced or removed is
  // never called again.
  order.clear();
  Handler replacement([&](ZnEvent::cbdispatch) {
    order.push_back("replacement");
    loop.ExitEventLoop(1);
  });
  loop.AddFileEvent(unsigned(pair[0]), true, false, replacement.cb());
  loop.RemoveFileEvent(unsigned(pair[0]), false, true, nullptr);
  EXPECT_EQ(loop.EnterEventLoop(), 1);
  EXPECT_EQ(order, std::vector<std::string>{"replacement"});
}

TEST_F(EventLoopTest, CallbackRemovingALaterDescriptorSkipsIt) {
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  ASSERT_EQ(dup2(other[0], 90), 90);
  ASSERT_EQ(write(other[1], "y", 1), 1);
  MakeReadable();
  Handler late;
  Handler early([&](ZnEvent::cbdispatch) {
    loop.RemoveFileEvent(90, true, false, nullptr);
    loop.ExitEventLoop(3);
  });
  loop.AddFileEvent(unsigned(pair[0]), true, false, early.cb());
  loop.AddFileEvent(90, true, false, late.cb());
  EXPECT_EQ(loop.EnterEventLoop(), 3);
  EXPECT_TRUE(late.seen.empty());
  close(90);
  close(other[0]);
  close(other[1]);
}

// The sets handed to select() grow with the descriptor; the kernel reads and
// writes whole longs of them, also for an odd word count and past 1024.
TEST_F(EventLoopTest, HighDescriptorsAreWatched) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const unsigned int fds[] = {70, 97, 100, 1100, 4099};
  for (unsigned int fd : fds) {
    if (fd >= limit.rlim_cur) {
      ADD_FAILURE() << "descriptor limit " << limit.rlim_cur << " below " << fd;
      continue;
    }
    ASSERT_EQ(dup2(pair[0], int(fd)), int(fd));
    MakeReadable();
    ZnEventLoop high(&process);
    Handler ready([&](ZnEvent::cbdispatch) {
      char c;
      EXPECT_EQ(read(int(fd), &c, 1), 1);
      high.ExitEventLoop(int(fd));
    });
    high.AddFileEvent(fd, true, false, ready.cb());
    EXPECT_EQ(high.EnterEventLoop(), int(fd));
    EXPECT_EQ(probe::lastWidth, int(32 * (fd / 32 + 4))) << fd;
    close(int(fd));
  }
  // Not a descriptor at all (a -1 passed as unsigned): refused, no growth.
  Handler never;
  EXPECT_EQ(loop.AddFileEvent(unsigned(-1), true, true, never.cb()), 0);
}

TEST_F(EventLoopTest, ClosedDescriptorIsReportedOnceAndDropped) {
  StderrCapture capture;  // first, so that it does not take the closed number
  const int doomed = dup(pair[0]);
  ASSERT_GE(doomed, 0);
  Handler never;
  Handler done([&](ZnEvent::cbdispatch) { loop.ExitEventLoop(5); });
  loop.AddFileEvent(unsigned(doomed), true, true, never.cb());
  loop.AddTimeoutEvent(FromNow(50000), done.cb());
  close(doomed);

  EXPECT_EQ(loop.EnterEventLoop(), 5);
  const std::string text = capture.Text();
  const std::string banner = "\nRyk Quillfen 3.00.925\nPID=" + std::to_string(getpid()) + " SEVERE INTERNAL ERROR\n";
  const std::string fd = std::to_string(doomed);
  EXPECT_EQ(Count(text, banner + "The eventloop has bad read file descriptor " + fd +
                            " - this software will not function correctly.\n"),
            1u)
      << text;
  EXPECT_EQ(Count(text, banner + "The eventloop has bad write file descriptor " + fd +
                            " - this software will not function correctly.\n"),
            1u)
      << text;
  EXPECT_EQ(Count(text, "SEVERE INTERNAL ERROR"), 2u) << text;
  EXPECT_TRUE(never.seen.empty());
}

TEST_F(EventLoopTest, UnexpectedSelectFailureEndsWith127) {
  ASSERT_EQ(dup2(pair[0], 70), 70);
  Handler never;
  loop.AddFileEvent(70, true, false, never.cb());
  struct Case {
    bool timeout;
    std::string wait;
  } cases[] = {{false, "(struct timeval *)NULL"}, {true, "struct timeval {secs="}};
  for (const Case& c : cases) {
    if (c.timeout) loop.AddTimeoutEvent(FromNow(100 * 1000000L), never.cb());
    StderrCapture capture;
    probe::failWith = EINVAL;
    EXPECT_EQ(loop.EnterEventLoop(), 127);
    const std::string text = capture.Text();
    EXPECT_EQ(text.find("\nRyk Quillfen 3.00.925\nPID=" + std::to_string(getpid()) +
                        " FATAL ERROR:EventLoop has unexpected error: select(192,[70],[],NULL," + c.wait),
              0u)
        << text;
    EXPECT_NE(text.find("): (22) "), std::string::npos) << text;
  }
  EXPECT_TRUE(never.seen.empty());
  close(70);
}

// SIGTERM reaches its callback through the loop, also when it arrives in the
// gap between the signal check and the wait, with nothing else to wake it.
TEST_F(EventLoopTest, SignalJustBeforeTheWaitIsNotLost) {
  int terms = 0;
  Handler term([&](ZnEvent::cbdispatch) {
    ++terms;
    loop.ExitEventLoop(15);
  });
  process.CatchSignal(SIGTERM, term.cb());
  probe::raiseFirst = SIGTERM;
  EXPECT_EQ(loop.EnterEventLoop(), 15);
  EXPECT_EQ(terms, 1);

  // Deliveries while no loop runs are lost; none is pending afterwards.
  kill(getpid(), SIGTERM);
  EXPECT_FALSE(process.ProcessSignals());
  ZnUnixProcess::StartSignals();
}

// A private loop run from inside a callback (a wait for a network answer)
// must leave the outer loop hearing signals: SIGTERM still ends it.
TEST_F(EventLoopTest, NestedLoopLeavesSignalsRecorded) {
  Handler term([&](ZnEvent::cbdispatch) { loop.ExitEventLoop(15); });
  process.CatchSignal(SIGTERM, term.cb());
  ZnEventLoop inner(nullptr);
  Handler innerDone([&](ZnEvent::cbdispatch) { inner.ExitEventLoop(0); });
  Handler giveUp([&](ZnEvent::cbdispatch) { loop.ExitEventLoop(1); });
  Handler outer([&](ZnEvent::cbdispatch) {
    inner.AddTimeoutEvent(FromNow(-1), innerDone.cb());
    EXPECT_EQ(inner.EnterEventLoop(), 0);
    kill(getpid(), SIGTERM);
    loop.AddTimeoutEvent(FromNow(2000000), giveUp.cb());
  });
  loop.AddTimeoutEvent(FromNow(-1), outer.cb());
  EXPECT_EQ(loop.EnterEventLoop(), 15);
  EXPECT_EQ(term.seen.size(), 1u);

  // The outermost loop's end still turns recording off.
  kill(getpid(), SIGTERM);
  EXPECT_FALSE(process.ProcessSignals());
  ZnUnixProcess::StartSignals();
}

}  // namespace eventloop_test
