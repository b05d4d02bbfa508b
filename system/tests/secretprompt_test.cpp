// The password prompt on a pseudo-terminal: echo is off while it reads and
// comes back after a line, and after a signal that ends the program.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "system/tests/pty_fixture.h"

#include "system/ZnSecretPrompt.h"

namespace {

TEST(SecretPrompt, ReadsALineWithoutEchoAndPutsEchoBack) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  ASSERT_TRUE(pty.Echo());
  int prompt[2];
  ASSERT_EQ(::pipe(prompt), 0);
  std::string line;
  bool got = false;
  std::thread reader([&] { got = ZnSecretPrompt::Read(pty.slave, prompt[1], "Password: ", line); });
  ASSERT_TRUE(pty.WaitQuiet());
  ASSERT_EQ(::write(pty.master, "s3cret\n", 7), 7);
  reader.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(line, "s3cret");
  EXPECT_TRUE(pty.Echo());
  char shown[32] = {};
  ::close(prompt[1]);
  EXPECT_EQ(std::string(shown, ::read(prompt[0], shown, sizeof shown)), "Password: \n");
  ::close(prompt[0]);
  // Nothing of the password came back to the terminal's screen.
  ::fcntl(pty.master, F_SETFL, O_NONBLOCK);
  char echoed[32];
  const ssize_t n = ::read(pty.master, echoed, sizeof echoed);
  EXPECT_EQ(std::string(echoed, n > 0 ? size_t(n) : 0).find("s3cret"), std::string::npos);
}

TEST(SecretPrompt, SignalWhileReadingRestoresEcho) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string line;
      ZnSecretPrompt::Read(pty.slave, pty.slave, "Password: ", line);
      ::_exit(0);
    }
    ASSERT_TRUE(pty.WaitQuiet()) << sig;
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_TRUE(pty.Echo()) << sig;
  }
}

// What ReadLine makes of a pipe's bytes, and what it leaves unread.
TEST(SecretPrompt, ReadLineTellsALineFromNoInput) {
  using ZnSecretPrompt::Got;
  const struct {
    std::string bytes;
    Got got;
    std::string line;
    std::string rest;
  } cases[] = {
      {"", Got::kNothing, "", ""},
      {"\n", Got::kLine, "", ""},
      {"\r\n", Got::kLine, "", ""},
      {"pw\n", Got::kLine, "pw", ""},
      {"pw", Got::kLine, "pw", ""},
      {"pw\r\nnext\n", Got::kLine, "pw", "next\n"},
      {"p:w\rx\n", Got::kLine, "p:w\rx", ""},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(p[1]);
    std::string line = "old";
    EXPECT_EQ(ZnSecretPrompt::ReadLine(p[0], line), c.got) << c.bytes;
    EXPECT_EQ(line, c.line) << c.bytes;
    char rest[32];
    const ssize_t n = ::read(p[0], rest, sizeof rest);
    EXPECT_EQ(std::string(rest, n > 0 ? size_t(n) : 0), c.rest) << c.bytes;
    ::close(p[0]);
  }
  // A descriptor that cannot be read is an error, not the end of the input.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string line = "old";
  EXPECT_EQ(ZnSecretPrompt::ReadLine(dir, line), Got::kError);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(line, "");
  ::close(dir);
}

// The end of the input typed at the prompt (^D) is no line, and echo comes
// back all the same.
TEST(SecretPrompt, EndOfInputAtThePromptPutsEchoBack) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  int prompt[2];
  ASSERT_EQ(::pipe(prompt), 0);
  std::string line = "old";
  ZnSecretPrompt::Got got = ZnSecretPrompt::Got::kLine;
  std::thread reader([&] { got = ZnSecretPrompt::Prompt(pty.slave, prompt[1], "Password: ", line); });
  ASSERT_TRUE(pty.WaitQuiet());
  ASSERT_EQ(::write(pty.master, "\x04", 1), 1);
  reader.join();
  EXPECT_EQ(got, ZnSecretPrompt::Got::kNothing);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(pty.Echo());
  for (const int fd : prompt) ::close(fd);
}

TEST(SecretPrompt, NoLineIsNoPassword) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(in[1]);
  std::string line = "old";
  EXPECT_FALSE(ZnSecretPrompt::Read(in[0], out[1], "Password: ", line));
  EXPECT_EQ(line, "");
  for (const int fd : {in[0], out[0], out[1]}) ::close(fd);
}

}  // namespace
