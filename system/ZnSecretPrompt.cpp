#include "system/ZnSecretPrompt.h"

#include <termios.h>
#include <unistd.h>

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

}  // namespace

bool ZnSecretPrompt::Read(int terminal, int promptFd, const std::string& prompt, std::string& out) {
  struct termios saved {};
  const bool isTty = ::tcgetattr(terminal, &saved) == 0;
  static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
  struct sigaction previous[std::size(kSignals)];
  if (isTty) {
    gTtySaved = saved;
    gTtyFd = terminal;
    struct sigaction sa {};
    sa.sa_handler = RestoreTtyAndDie;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &previous[i]);
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    ::tcsetattr(terminal, TCSAFLUSH, &quiet);
  }
  [[maybe_unused]] ssize_t w = ::write(promptFd, prompt.data(), prompt.size());
  out.clear();
  bool got = false;
  char c = 0;
  while (::read(terminal, &c, 1) == 1) {
    got = true;
    if (c == '\n' || c == '\r') break;
    out += c;
  }
  if (isTty) {
    ::tcsetattr(terminal, TCSANOW, &saved);
    gTtyFd = -1;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  }
  w = ::write(promptFd, "\n", 1);
  return got;
}
