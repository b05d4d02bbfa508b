/*
 * These tests check ZnUnixPasswordMatch against real crypt hashes, the crypt type switch, and the
 * password prompt. The first group makes its hashes in the process with Hash and compares through
 * Match, so it needs no accounts. The prompt test runs the prompt in a child on a pseudo-terminal
 * and gets the answer back through a pipe. The UnixAccounts fixture makes two accounts with the
 * system's own tools once for the suite, and its tests read their shadow entries and pass them to
 * the same Match.
 */
#include <gtest/gtest.h>

#include <crypt.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <shadow.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "system/ZnUnixPassword.h"

namespace unixpassword_test {

// Latin-1 text, as the password-crypt encoding is by default.
ZnUniString Latin1(const std::string& s) {
  ZnUniString out;
  // The loop variable is unsigned, so byte 0xE9 is appended as 0xE9 and not as a negative char
  // widened to a large code.
  for (unsigned char c : s) out.Append(c);
  return out;
}

// A fast SHA-512 hash (the fewest rounds) for the tables of case variants.
std::string Hash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt itself, so two calls for one
  // password give different hashes. A failure here or in crypt_rn returns an empty string, which
  // callers must check for.
  if (crypt_gensalt_rn("$6$", 1000, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  // The result of crypt_rn points into work, so it has to be copied into the returned string
  // before work goes out of scope.
  crypt_data work{};
  const char* h = crypt_rn(password.c_str(), setting, &work, sizeof work);
  return h != nullptr ? h : "";
}

// A std::string cannot stand for a null hash, so the null case calls ZnUnixPasswordMatch directly.
bool Match(const std::string& typed, const std::string& hash, unsigned int level) {
  return ZnUnixPasswordMatch(Latin1(typed), hash.c_str(), level);
}

// Each row sets a typed text against the password the account was made with. The level bounds how
// many letters may change case: at level 3 "SECRET" reaches "SECRet", two letters lowered, but not
// "SECret", which is three letters away from the all-capital and the all-small form alike.
TEST(UnixPassword, CaseVariantsAllowedByTheLevel) {
  struct Case {
    const char* what;
    std::string typed, account;
    unsigned int level;
    bool match;
  } cases[] = {
      {"unchanged", "Secret", "Secret", 0, true},
      {"level 0 tries nothing else", "SECRET", "secret", 0, false},
      {"level 1 tries the lower-case form", "SECRET", "secret", 1, true},
      {"an all-small password against its capitals", "secret", "SECRET", 1, true},
      {"mixed case is tried only as typed", "SeCRET", "secret", 8, false},
      {"mixed case as typed", "SeCRET", "SeCRET", 8, true},
      {"digits only", "123456", "123456", 8, true},
      {"digits only, wrong", "123456", "123457", 8, false},
      {"letters and digits", "PASS123", "pass123", 1, true},
      {"two letters, level 1: only W and U", "AB", "aB", 1, false},
      {"two letters, level 1: U", "AB", "AB", 1, true},
      {"two letters, level 2: one raised", "AB", "aB", 2, true},
      {"two letters, level 2: first raised", "AB", "Ab", 2, true},
      {"level 2 raises but never lowers", "SECRET", "SECREt", 2, false},
      {"level 2 raising one", "SECRET", "sEcret", 2, true},
      {"level 3 lowers one", "SECRET", "SECREt", 3, true},
      {"level 3 lowers two", "SECRET", "SECRet", 3, true},
      {"level 3 raises two", "SECRET", "seCreT", 3, true},
      {"level 3 reaches no three", "SECRET", "SECret", 3, false},
      {"level 8, four raised", "ABCDEFGH", "aBcDeFgH", 8, true},
      {"level 8, four lowered", "ABCDEFGH", "AbCdEfGh", 8, true},
      {"level 8, one raised", "abcdefgh", "abcdefgH", 8, true},
      {"level 8, five and five are out of reach", "ABCDEFGHIJ", "abcdeFGHIJ", 8, false},
      {"level 8, the last pattern of a 14-letter password", "ABCDEFGHIJKLMN", "ABCDEFGHIJklmn", 8, true},
      {"Latin-1 letters", "\xc9T\xc9", "\xe9t\xe9", 1, true},
      {"a wrong password", "WRONG", "secret", 8, false},
  };
  for (const Case& c : cases) {
    std::string hash = Hash(c.account);
    // An empty hash would let every row that expects no match pass for the wrong reason, so the
    // test stops here instead.
    ASSERT_FALSE(hash.empty());
    EXPECT_EQ(Match(c.typed, hash, c.level), c.match) << c.what;
  }
}

TEST(UnixPassword, RefusesWhatCannotMatch) {
  EXPECT_FALSE(ZnUnixPasswordMatch(Latin1("x"), nullptr, 8));
  // Locked and password-less accounts: crypt fails, and its failure text
  // must not be taken for a hash.
  for (const char* locked : {"", "!", "*", "!$6$abc$def", "*0", "*1"}) {
    // crypt reports failure with "*0", or with "*1" when the setting was itself "*0", so both
    // texts are tried as the stored hash and as the typed password.
    for (const char* typed : {"", "x", "*0", "*1"}) {
      EXPECT_FALSE(ZnUnixPasswordMatch(Latin1(typed), locked, 8)) << locked;
    }
  }
}

TEST(UnixPassword, LongPasswordsEndInBoundedTime) {
  // Without a bound this would be millions of hashes.
  std::string hash = Hash("the real one");
  // Choosing four letters out of 120 already gives 8,214,570 patterns.
  EXPECT_FALSE(Match(std::string(120, 'A'), hash, 8));
}

// Type 0 clears the flag and type 1 sets it. Types 2 and 99 must succeed and leave it alone, which
// is why type 2 is run from both starting values.
TEST(UnixPassword, CryptType) {
  struct Case {
    unsigned int type;
    bool before, after;
  } cases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {2, false, false}, {99, true, true}};
  for (const Case& c : cases) {
    ZnPassword::use_bigcrypt = c.before;
    EXPECT_TRUE(ZnPassword::InitialiseCryptType(c.type));
    EXPECT_EQ(ZnPassword::use_bigcrypt, c.after) << c.type;
  }
  // The flag is static and outlives this test, so it is put back for those that follow.
  ZnPassword::use_bigcrypt = false;
}

TEST(UnixPassword, PromptReadsFromTheTerminal) {
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  int master = -1;
  // forkpty gives the child the new terminal as its controlling terminal and standard streams. The
  // result needs a pipe of its own because the terminal carries the prompt.
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(results[0]);
    ZnUniString password("unchanged");
    bool ok = ZnPassword::PromptForPassword(Latin1("Password for \xe9t\xe9: "), password);
    std::string out = (ok ? "ok:" : "failed:");
    for (uint32_t i = 0; i < password.Length(); ++i) out += static_cast<char>(password.CharAt(i));
    ssize_t written = write(results[1], out.data(), out.size());
    // _exit keeps the child from running the exit handlers and flushing the buffers it inherited
    // from the test program.
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // While the parent holds this write end, the read loop below would never see the end of the
  // pipe.
  close(results[1]);

  std::string seen;
  // Up to 100 polls of 100 ms, about ten seconds. Nothing is typed until the prompt has shown,
  // since input sent earlier could be lost when the child changes the terminal's mode.
  for (int i = 0; i < 100 && seen.find(": ") == std::string::npos; ++i) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char buffer[256];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find("Password for \xe9t\xe9: "), std::string::npos) << seen;
  const char typed[] = "S3cret \xe4\n";
  // The count leaves out the string's closing zero, so nine bytes are sent, the newline last. That
  // newline ends the input and must not appear in the result.
  ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));

  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(results[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(results[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The terminal stays open until the child has ended, because closing this side hangs it up.
  close(master);
  EXPECT_EQ(out, "ok:S3cret \xe4");
}

// Accounts made with useradd and chpasswd in a private copy of /etc, mounted
// over /etc in a mount namespace of this test program.
class UnixAccounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    char dir[] = "/tmp/qln-accounts-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    // Recorded as soon as the directory exists, so that teardown removes it even when a later step
    // returns early with ready_ still false.
    directory_ = dir;
    if (unshare(CLONE_NEWNS) != 0) return;
    // Where the root mount is shared, the bind over /etc would otherwise spread back to the host's
    // namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    std::string etc = directory_ + "/etc";
    if (std::system(("cp -a /etc " + etc).c_str()) != 0) return;
    if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return;
    // -l keeps the host's lastlog and faillog out of it, -M makes no home.
    ready_ = std::system(
                 "useradd -M -l -s /usr/sbin/nologin qlnyescrypt &&"
                 " useradd -M -l -s /usr/sbin/nologin qlnsha512 &&"
                 " echo 'qlnyescrypt:open sesame' | chpasswd -c YESCRYPT &&"
                 " echo 'qlnsha512:Tr0ub4dor' | chpasswd -c SHA512") == 0;
  }

  static void TearDownTestSuite() {
    if (directory_.empty()) return;
    umount("/etc");
    std::system(("rm -rf " + directory_).c_str());
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root to make accounts in a private namespace";
  }

  static std::string Shadow(const char* user) {
    // getspnam answers from static storage that the next call overwrites, so the text is returned
    // as a copy. An unknown user gives "", which then fails the prefix check in the tests.
    const spwd* entry = getspnam(user);
    return entry != nullptr && entry->sp_pwdp != nullptr ? entry->sp_pwdp : "";
  }

  static std::string directory_;
  static bool ready_;
};

std::string UnixAccounts::directory_;
bool UnixAccounts::ready_ = false;

TEST_F(UnixAccounts, YescryptAccount) {
  std::string encrypted = Shadow("qlnyescrypt");
  ASSERT_EQ(encrypted.rfind("$y$", 0), 0u) << encrypted;
  EXPECT_TRUE(Match("open sesame", encrypted, 0));
  EXPECT_FALSE(Match("open sesame!", encrypted, 0));
  EXPECT_FALSE(Match("OPEN SESAME", encrypted, 0));
  EXPECT_TRUE(Match("OPEN SESAME", encrypted, 1));
  // Mixed case is tried only as typed, so even level 8 does not lower the one capital.
  EXPECT_FALSE(Match("Open sesame", encrypted, 8));
}

TEST_F(UnixAccounts, Sha512Account) {
  std::string encrypted = Shadow("qlnsha512");
  ASSERT_EQ(encrypted.rfind("$6$", 0), 0u) << encrypted;
  EXPECT_TRUE(Match("Tr0ub4dor", encrypted, 0));
  // The all-small form "tr0ub4dor" differs from the password by its capital T. Level 1 stops at
  // that form, and level 2 raises one letter and finds it.
  EXPECT_FALSE(Match("TR0UB4DOR", encrypted, 1));
  EXPECT_TRUE(Match("TR0UB4DOR", encrypted, 2));
  EXPECT_TRUE(Match("tr0ub4dor", encrypted, 8));
  EXPECT_FALSE(Match("tr0ub4dor", encrypted, 0));
}

}  // namespace unixpassword_test
