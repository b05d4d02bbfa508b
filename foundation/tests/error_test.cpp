/*
 * Checks the text that the error classes build for a reader of logs. A ZnUnixError takes errno
 * when it is constructed or Set, so each test assigns errno immediately before that call. The
 * other classes work from the strings they are given, and all of them can be streamed.
 */
#include "foundation/ZnError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/ZnOStream.h"

namespace error_test {

std::string A(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out.push_back(s.CharAt(i) < 0x80 ? static_cast<char>(s.CharAt(i)) : '?');
  return out;
}

TEST(UnixError, ReasonTexts) {
  struct Row {
    int err;
    const char* call;
    const char* args;
    std::string reason;
  };
  // The rows cover each mix of call and arguments: an empty argument list keeps its parentheses,
  // and with both empty only the number and message remain.
  const Row rows[] = {
      {2, "open", "/etc/x", "open(/etc/x): (2) No such file or directory"},
      {9, "close", "", "close(): (9) Bad file descriptor"},
      {13, "", "", std::string("(13) ") + std::strerror(13)},
      {111, "", "127.0.0.1:139", std::string("(127.0.0.1:139): (111) ") + std::strerror(111)},
  };
  for (const Row& r : rows) {
    // Set again before each object, since calls in between may change errno.
    errno = r.err;
    ZnUnixError made(r.call, r.args);
    EXPECT_EQ(A(made.Reason()), r.reason);
    ZnUnixError set;
    errno = r.err;
    set.Set(r.call, r.args);
    EXPECT_EQ(A(set.Reason()), r.reason);
  }
}

TEST(UnixError, DefaultCapturesErrnoAndKeepsIt) {
  errno = 13;
  ZnUnixError e;
  // Clearing errno proves that the object kept its own copy.
  errno = 0;
  EXPECT_EQ(e.Errno(), 13);
  EXPECT_EQ(A(e.Reason()), std::string("(13) ") + std::strerror(13));
  errno = 4;
  e.Set("read", "fd 3");
  errno = 0;
  EXPECT_EQ(e.Errno(), 4);
  EXPECT_EQ(A(e.Reason()), std::string("read(fd 3): (4) ") + std::strerror(4));
}

TEST(PlainAndConfigurationErrors, ReasonTexts) {
  ZnError plain;
  EXPECT_EQ(plain.Reason().Length(), 0u);
  plain.Set("disk full");
  EXPECT_EQ(A(plain.Reason()), "disk full");

  ZnConfigurationError config;
  config.Set("smbserver/x", "a b", "no such key", nullptr);
  EXPECT_EQ(A(config.Reason()), "Key smbserver/x gave list a b: Failure: no such key");

  ZnOSStream s;
  // Streaming through the base reference must still print the derived class's reason.
  const ZnError& base = config;
  s << base << "; " << plain;
  EXPECT_EQ(A(s), "Key smbserver/x gave list a b: Failure: no such key; disk full");
}

}  // namespace error_test
