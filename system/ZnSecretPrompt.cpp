#include "system/ZnSecretPrompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

// The terminal state to put back if a signal ends the program while echo
// is off.
int gTtyFd = -1;
struct termios gTtySaved;

void RestoreTtyAndDie(int sig) {
  if (gTtyFd >= 0) ::tcsetattr(gTtyFd, TCSAFLUSH, &gTtySaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off on a terminal for the guard's life; its end, or a signal that
// ends the program first, puts the terminal back as it was.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) {
      fd_ = -1;
      return;
    }
    gTtySaved = saved_;
    gTtyFd = fd;
    struct sigaction sa {};
    sa.sa_handler = RestoreTtyAndDie;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ~QuietTerminal() {
    if (fd_ < 0) return;
    const int error = errno;  // the read's, for the caller's message
    ::tcsetattr(fd_, TCSANOW, &saved_);
    gTtyFd = -1;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    errno = error;
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
  int fd_;
  struct termios saved_ {};
  struct sigaction previous_[std::size(kSignals)]{};
};

// A line of fd read a byte at a time; it ends at '\n', or also at '\r'
// when crEnds (a terminal whose return key sends it). Otherwise a '\r'
// before the '\n' is dropped, as text from another system ends its lines.
ZnSecretPrompt::Got ReadUntil(int fd, std::string& out, bool crEnds) {
  using ZnSecretPrompt::Got;
  out.clear();
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return Got::kError;
    }
    if (n == 0 && !any) return Got::kNothing;
    if (n == 0) break;
    any = true;
    if (c == '\n' || (crEnds && c == '\r')) break;
    out += c;
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return Got::kLine;
}

}  // namespace

ZnSecretPrompt::Got ZnSecretPrompt::ReadLine(int fd, std::string& out) { return ReadUntil(fd, out, false); }

ZnSecretPrompt::Got ZnSecretPrompt::Prompt(int terminal, int promptFd, const std::string& prompt, std::string& out) {
  Got got;
  {
    QuietTerminal quiet(terminal);
    [[maybe_unused]] ssize_t w = ::write(promptFd, prompt.data(), prompt.size());
    got = ReadUntil(terminal, out, true);
  }
  const int error = errno;
  [[maybe_unused]] ssize_t w = ::write(promptFd, "\n", 1);
  errno = error;
  return got;
}

bool ZnSecretPrompt::Read(int terminal, int promptFd, const std::string& prompt, std::string& out) {
  return Prompt(terminal, promptFd, prompt, out) == Got::kLine;
}
