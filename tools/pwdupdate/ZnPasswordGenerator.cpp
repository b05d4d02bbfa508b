#include "tools/pwdupdate/ZnPasswordGenerator.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr unsigned kChoices = 93;  // "!" to "~", less ":"

unsigned char RandomByte() {
  unsigned char b = 0;
  for (;;) {
    ssize_t got = ::getrandom(&b, 1, 0);
    if (got == 1) return b;
    if (got < 0 && errno != EINTR) std::abort();  // no random source: never a weak password
  }
}

}  // namespace

std::string RandomPasswordGenerator::GetPassword() {
  std::string password;
  while (password.size() < kLength) {
    // Bytes from 186 up would favour the first characters.
    unsigned char b = RandomByte();
    if (b >= 2 * kChoices) continue;
    unsigned char c = static_cast<unsigned char>('!' + b % kChoices);
    if (c >= ':') ++c;
    password.push_back(static_cast<char>(c));
  }
  return password;
}
