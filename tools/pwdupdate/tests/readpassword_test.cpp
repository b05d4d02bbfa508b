// The password of "-": refused unless a non-empty one came, and on a
// terminal unless it came twice the same.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "system/tests/pty_fixture.h"

#include "tools/pwdupdate/ZnPwdUpdate.h"

namespace readpassword_test {

// The password starts as "old" in each case, so a refusal must be seen to empty it and not just
// leave it alone.
TEST(ReadPassword, FromAPipeOneNonEmptyLine) {
  const struct {
    std::string input;
    bool ok;
    std::string password;
    std::string error;
  } cases[] = {
      {"", false, "", "No password given\n"},
      {"\n", false, "", "Empty password refused\n"},
      {"\r\n", false, "", "Empty password refused\n"},
      {"s3cret\n", true, "s3cret", ""},
      {"s3cret", true, "s3cret", ""},
      {"s3cret\nignored\n", true, "s3cret", ""},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The inputs are a few bytes and fit in the pipe, so this write does not wait for a reader.
    // The write end is then closed, which lets "s3cret" without a newline end at end of input.
    ASSERT_EQ(::write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(p[1]);
    std::string password = "old";
    testing::internal::CaptureStderr();
    // The prompt descriptor is -1 because a pipe is not a terminal and gets no prompts.
    const bool ok = ZnPwdUpdate::ReadPassword(p[0], -1, password);
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(password, c.password) << c.input;
    EXPECT_EQ(error, c.error) << c.input;
    ::close(p[0]);
  }
  // A directory can be opened for reading, but read() on it fails with EISDIR. That gives a read
  // error, which must be told apart from the end of input tested above.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string password = "old";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ZnPwdUpdate::ReadPassword(dir, -1, password));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading password: Is a directory\n");
  EXPECT_EQ(password, "");
  ::close(dir);
}

// Reads the prompts from fd until the shown text has count of prompt, for
// at most a few seconds.
bool WaitFor(int fd, std::string& shown, const std::string& prompt, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int seen = 0;
    // The whole text is searched again each time, as a prompt may arrive split over two reads. The
    // match is case-sensitive, so "Password: " is not found inside "Retype password: ".
    for (size_t at = shown.find(prompt); at != std::string::npos; at = shown.find(prompt, at + 1)) ++seen;
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct pollfd p = {fd, POLLIN, 0};
    // Waits in slices of 50 ms, so the deadline is checked again even when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    shown.append(buffer, static_cast<size_t>(n));
  }
}

// The calling thread plays the person at the keyboard on the master side, while ReadPassword runs
// on the slave side in a second thread.
TEST(ReadPassword, OnATerminalTwiceTheSame) {
  // Each answer is typed once its prompt is shown.
  const struct {
    const char* why;
    std::string first;
    std::string second;  // empty: no second prompt expected
    bool ok;
    std::string error;
  } cases[] = {
      {"two equal lines", "s3cret\n", "s3cret\n", true, ""},
      {"two different lines", "s3cret\n", "s3creT\n", false, "Passwords do not match\n"},
      {"an empty second line", "s3cret\n", "\n", false, "Passwords do not match\n"},
      {"end of input at the second prompt", "s3cret\n", "\x04", false, "No password given\n"},
      {"an empty line, asked once", "\n", "", false, "Empty password refused\n"},
      {"end of input at once", "\x04", "", false, "No password given\n"},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    int prompt[2];
    ASSERT_EQ(::pipe2(prompt, O_CLOEXEC), 0);
    std::string password = "old";
    // Starts as the opposite of the expected result, so the check below passes only on what the
    // reader thread stored.
    bool ok = !c.ok;
    testing::internal::CaptureStderr();
    // ReadPassword blocks until a line is typed, hence the thread. It writes ok and password by
    // reference, so both are looked at only after join().
    std::thread reader([&] { ok = ZnPwdUpdate::ReadPassword(pty.slave, prompt[1], password); });
    std::string shown;
    EXPECT_TRUE(WaitFor(prompt[0], shown, "Password: ", 1)) << c.why;
    ASSERT_EQ(::write(pty.master, c.first.data(), c.first.size()), static_cast<ssize_t>(c.first.size()));
    if (!c.second.empty()) {
      EXPECT_TRUE(WaitFor(prompt[0], shown, "Retype password: ", 1)) << c.why;
      ASSERT_EQ(::write(pty.master, c.second.data(), c.second.size()), static_cast<ssize_t>(c.second.size()));
    }
    reader.join();
    const std::string error = testing::internal::GetCapturedStderr();
    ::close(prompt[1]);
    char rest[256];
    // Ends because both the reader and the prompt pipe's write end are done: read() returns 0 once
    // the buffered prompts are drained.
    for (ssize_t n; (n = ::read(prompt[0], rest, sizeof rest)) > 0;) shown.append(rest, static_cast<size_t>(n));
    ::close(prompt[0]);
    EXPECT_EQ(ok, c.ok) << c.why;
    EXPECT_EQ(password, c.ok ? "s3cret" : "") << c.why;
    EXPECT_EQ(error, c.error) << c.why;
    // Each prompt is followed by a newline from ReadPassword, since the typed one is not echoed.
    EXPECT_EQ(shown, c.second.empty() ? "Password: \n" : "Password: \nRetype password: \n") << c.why;
    EXPECT_TRUE(pty.Echo()) << c.why;
    // Nothing typed came back to the terminal's screen.
    ::fcntl(pty.master, F_SETFL, O_NONBLOCK);
    char echoed[256];
    const ssize_t n = ::read(pty.master, echoed, sizeof echoed);
    // The master is non-blocking here, so with nothing echoed the read fails at once and counts as
    // empty text. "s3cre" is the part that "s3cret" and "s3creT" share.
    EXPECT_EQ(std::string(echoed, n > 0 ? size_t(n) : 0).find("s3cre"), std::string::npos) << c.why;
  }
}

}  // namespace readpassword_test
