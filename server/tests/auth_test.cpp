/*
 * Checks logons against values that impacket computes independently. Python scripts write password
 * records to a scratch file, the static settings of ZnAuthentication are pointed at it, and the
 * returned codes and names are compared. Those settings are shared by the tests, so the fixture
 * sets them again before each one. The Unix account test also creates real accounts and gathers
 * its results in one string, which is judged at the end. Without root or impacket the tests are
 * skipped.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "server/ZnPasswordIterator.h"
#include "server/tests/auth_testutil.h"
#include "system/tests/free_ids.h"
#include "foundation/ZnSysEncoding.h"
#include "system/ZnEncrypt.h"

using namespace authtest;

namespace auth_test {

// Size of one record in the password file, so the second record starts at offset 128.
constexpr long kRecord = 128;
// Must stay the same eight bytes as the challenge in the script of Impacket, or the expected
// responses would belong to another challenge.
const char kChallenge[] = "\x01\x23\x45\x67\x89\xab\xcd\xef";

// Hex of what impacket computes for a password: LM hash (zeros when the
// password has no LAN Manager form), NT hash, and the LM and NT responses to
// kChallenge, one per line.
std::vector<std::string> Impacket(const std::string& password) {
  std::string out;
  // The password goes unescaped into a quoted Python string, so it must hold no single quote or
  // backslash.
  std::string script = "p = '" + password +
                       "'\nc = bytes.fromhex('0123456789abcdef')\n"
                       "try:\n  lm = ntlm.compute_lmhash(p)\nexcept UnicodeError:\n  lm = bytes(16)\n"
                       "nt = ntlm.compute_nthash(p)\n"
                       "for x in (lm, nt, ntlm.get_ntlmv1_response(lm, c), ntlm.get_ntlmv1_response(nt, c)):\n"
                       "  print(binascii.hexlify(x).decode())\n";
  std::vector<std::string> lines;
  // A failed script gives an empty list. Callers check for four lines before they index into it.
  if (!Python(script, out)) return lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An entry that matches any name and sets nothing else. With it a user keeps the lower-cased logon
// name as both Unix and authentication name.
ZnAuthentication::ConfigEntry Identity() {
  ZnAuthentication::ConfigEntry entry;
  entry.pattern = ZnUniString("*");
  return entry;
}

// A clear-text password as a Unicode client sends it: a pad byte, the
// UTF-16LE text, and its terminator's last byte.
ZnByteBuffer UnicodePassword(const std::string& text) {
  ZnByteBuffer b;
  b.Append(static_cast<unsigned char>(0));
  ZnByteBuffer utf16 = Uni(text).AsEncoding(44, 0);
  b.Append(utf16.Data(), utf16.Length());
  b.Append(static_cast<unsigned char>(0));
  return b;
}

class Auth : public ::testing::Test {
 protected:
  // The settings are static and outlive a test, so the method, the entries and the Unicode flag
  // are put back here. A skip in this function also keeps the test body from running.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files owned by root, private accounts";
    if (!HavePython()) GTEST_SKIP() << "needs python3-impacket";
    ZnAuthentication::authfile = Uni(file_);
    ZnAuthentication::entries.Flush();
    ZnAuthentication::entries.Insert(Identity());
    ZnAuthentication::authmethod = ZnAuthentication::kPasswordFile;
    ZnAuthentication::nummangles = 0;
    ZnAuthentication::using_unicode = 0;
  }
  void Records(const std::string& script) {
    std::string bytes;
    ASSERT_TRUE(Python(script, bytes));
    WriteFile(file_, bytes, 0600);
  }
  // Field 0 is the LM hash at byte 26 of the record, any other value the NT hash at byte 42, 16
  // bytes each. RecordHex(128, 1) reads bytes 170 to 185. A file too short for the whole record
  // gives an empty string, which no expected hash equals.
  std::string RecordHex(long offset, int field) const {
    std::string bytes = ReadFile(file_);
    if (bytes.size() < static_cast<size_t>(offset + kRecord)) return "";
    return crypto_python::Hex(Buf(bytes.substr(static_cast<size_t>(offset) + (field == 0 ? 26 : 42), 16)));
  }

  // Declared before file_, whose initialiser uses it: members are initialised in order of
  // declaration.
  Scratch scratch_;
  std::string file_ = scratch_.Path("authfile");
  ZnByteBuffer challenge_ = ZnByteBuffer(kChallenge, 8);
};

// The codes expected here are 5 for a match, 0 for a wrong response and 1 for a user without a
// live record. Bob's response is right for his hashes, yet he gets 1 because his record is marked
// as removed.
TEST_F(Auth, ChallengeResponseAgainstThePasswordFile) {
  Records(PyRecord("qlnalice", "Secret12") + PyRecord("bob", "Secret12", 1));
  std::vector<std::string> right = Impacket("Secret12");
  std::vector<std::string> wrong = Impacket("Secret13");
  ASSERT_EQ(right.size(), 4u);
  ASSERT_EQ(wrong.size(), 4u);
  struct Case {
    const char* user;
    std::string response;
    int code;
  } cases[] = {
      {"qlnalice", right[2], 5},  // LAN Manager response
      {"qlnalice", right[3], 5},  // NT response in both fields
      {"qlnalice", wrong[2], 0}, {"qlnalice", wrong[3], 0}, {"qlnalice", right[2].substr(0, 46), 0},  // one byte short
      {"bob", right[2], 1},                                                                           // removed
      {"carol", right[2], 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZnAuthentication::Authenticate(Uni(c.user), FromHex(c.response), challenge_, 2), c.code)
        << c.user << " " << c.response;
  }

  // Through the name entries: the name is lower-cased first; qlnalice has no
  // Unix account here, which is reported but does not refuse her.
  ZnUniString unixname;
  ZnUniString authname;
  EXPECT_EQ(ZnAuthentication::AuthenticateKnownUser(Uni("QLNALICE"), unixname, authname, FromHex(right[2]), challenge_,
                                                    false, false),
            5);
  EXPECT_EQ(Text(unixname), "qlnalice");
  EXPECT_EQ(Text(authname), "qlnalice");
  // Counted before the further logons of the same user below, which could add lines of their own.
  EXPECT_EQ(Count(scratch_.Events(), "\tqlnalice\t : Mapped to non-existent unix user \tqlnalice"), 1);
  EXPECT_EQ(Count(scratch_.Errors(), "qlnalice has a password entry but is mapped to non-existent unix user qlnalice"),
            1);
  EXPECT_EQ(ZnAuthentication::AuthenticateKnownUser(Uni("QlnAlice"), unixname, authname, FromHex(wrong[2]), challenge_,
                                                    false, false),
            0);
  EXPECT_EQ(
      ZnAuthentication::AuthenticateKnownUser(Uni(""), unixname, authname, FromHex(right[2]), challenge_, false, false),
      1);
  // The first logon left qlnalice in unixname, so an empty string shows that it was cleared and
  // not merely left alone.
  EXPECT_EQ(Text(unixname), "");

  // A share password without a user name finds its account; removed
  // records, whose hashes are public, never match.
  ZnUniString found;
  EXPECT_EQ(ZnAuthentication::AuthenticateUnknownUser(found, FromHex(right[3]), challenge_), 5);
  EXPECT_EQ(Text(found), "qlnalice");
  // The file now holds just the removed record, whose password is the one behind the response, so
  // a match could come from nowhere else.
  Records(PyRecord("bob", "Secret12", 1));
  EXPECT_EQ(ZnAuthentication::AuthenticateUnknownUser(found, FromHex(right[3]), challenge_), 1);
}

TEST_F(Auth, ClearTextAgainstThePasswordFile) {
  Records(PyRecord("qlnalice", "Secret12"));
  std::vector<std::string> hashes = Impacket("Secret12");
  ASSERT_EQ(hashes.size(), 4u);
  struct Case {
    ZnByteBuffer password;
    int unicode;
    int code;
  } cases[] = {
      {Buf("Secret12"), 0, 5},
      {Buf("SECRET12"), 0, 5},  // LAN Manager passwords ignore case
      {Buf("Secret1"), 0, 0},
      {FromHex(hashes[0]), 0, 0},  // the stored hash itself is no password
      {UnicodePassword("Secret12"), 1, 5},
      {UnicodePassword("Secret13"), 1, 0},
  };
  for (const Case& c : cases) {
    // The Unicode flag is a static setting, not an argument, so it must be set before each call.
    // The last case leaves it at 1 for the calls after the loop.
    ZnAuthentication::using_unicode = c.unicode;
    EXPECT_EQ(ZnAuthentication::Authenticate(Uni("qlnalice"), c.password, challenge_, 4), c.code) << Str(c.password);
  }
  EXPECT_EQ(ZnAuthentication::Authenticate(Uni("carol"), Buf("Secret12"), challenge_, 4), 1);
  EXPECT_EQ(ZnAuthentication::Authenticate(Uni("qlnalice"), Buf("Secret12"), challenge_, 5), 0);
  EXPECT_EQ(ZnAuthentication::Authenticate(Uni("qlnalice"), Buf("Secret12"), challenge_, 3), 3);

  // The file still holds qlnalice with a different password, yet 3 is expected and not 0: with
  // this method the password file does not decide.
  ZnAuthentication::authmethod = ZnAuthentication::kAuthServer;
  ZnUniString unixname;
  ZnUniString authname;
  EXPECT_EQ(ZnAuthentication::AuthenticateKnownUser(Uni("qlnalice"), unixname, authname, Buf("anything"), challenge_,
                                                    false, false),
            3);
}

// Each step appends its code and name to one string, with bars between the groups. A step added,
// removed or moved in the callback needs the same change at the same place in the expected text.
TEST_F(Auth, UnixAccounts) {
  std::vector<std::string> first = Impacket("Secret12");
  std::vector<std::string> second = Impacket("Zweites9");
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(second.size(), 4u);
  std::vector<std::string> cyr = Impacket("пароль");
  ASSERT_EQ(cyr.size(), 4u);
  // The four accounts take the uids base to base + 3, so the whole block has to be free.
  const long base = qlntest::FreeIdBlock(47301, 4);
  const std::string uid = std::to_string(base);
  std::string setup = "useradd -M -N -l -u " + uid + " qlnalice && echo qlnalice:Secret12 | chpasswd";
  // The password is set before the account is locked, so it is the right one and the lock alone
  // causes the refusal.
  setup += " && useradd -M -N -l -u " + std::to_string(base + 1) +
           " qlnlocked && echo qlnlocked:Secret12 | chpasswd && usermod -L qlnlocked";
  setup += " && useradd -M -N -l -u " + std::to_string(base + 2) + " qlnbob && echo qlnbob:Zweites9 | chpasswd";
  setup += " && useradd -M -N -l -u " + std::to_string(base + 3) + " qlncyr && echo qlncyr:пароль | chpasswd";
  std::string result;
  bool ok = WithAccounts(
      setup,
      [&]() {
        std::string out;
        auto code = [&](int c) { out += std::to_string(c) + " "; };
        ZnUniString unixname;
        ZnUniString authname;
        // Appends the code and the resulting Unix name, as in "5 qlnalice; ". The name variable is
        // shared by the calls, so a name left over from an earlier call would show up in the text.
        auto known = [&](const char* user, const ZnByteBuffer& pw, bool unicode, bool allowuid) {
          code(ZnAuthentication::AuthenticateKnownUser(Uni(user), unixname, authname, pw, challenge_, unicode,
                                                       allowuid));
          out += Text(unixname) + "; ";
        };
        // Method 0.
        ZnAuthentication::authmethod = ZnAuthentication::kUnixPassword;
        // These four give "5 0 1 2": right password, wrong password, no such account, locked
        // account.
        code(ZnAuthentication::Authenticate(Uni("qlnalice"), Buf("Secret12"), challenge_, 0));
        code(ZnAuthentication::Authenticate(Uni("qlnalice"), Buf("Secret13"), challenge_, 0));
        code(ZnAuthentication::Authenticate(Uni("nosuchzn"), Buf("Secret12"), challenge_, 0));
        code(ZnAuthentication::Authenticate(Uni("qlnlocked"), Buf("Secret12"), challenge_, 0));
        out += "| ";
        known("QlnAlice", Buf("Secret12"), false, false);
        // For a locked account the name comes back as LOCKED, not as the account's own name.
        known("qlnlocked", Buf("Secret12"), false, false);
        const std::string number = "#" + uid;
        // A logon by number gives 4 instead of 5 when the password is right, and the name is that
        // of the account with this uid. A wrong password gives 0 with the same name.
        known(number.c_str(), Buf("Secret12"), false, true);
        known(number.c_str(), Buf("Secret13"), false, true);
        // The same number and password as above, but without leave to use uids: the result is 1
        // and an empty name.
        known(number.c_str(), Buf("Secret12"), false, false);
        // Uid 0 is refused even where uids are allowed. The two after it check that a lone # and a
        // number with trailing text are not taken as uids.
        known("#0", Buf("Secret12"), false, true);
        known("#", Buf("Secret12"), false, true);
        known((number + "a").c_str(), Buf("Secret12"), false, true);
        // Cut to 32 bits, this number would be the uid of qlnalice and the right password would
        // let it in. The expected 1 shows that it is refused instead.
        known(("#" + std::to_string(base + (1LL << 32))).c_str(), Buf("Secret12"), false, true);  // uid + 2^32
        out += "| ";
        // Method 1: the first right logon stores the hashes; later logons
        // check the file, not the Unix password.
        ZnAuthentication::authmethod = ZnAuthentication::kLearning;
        known("qlnalice", Buf("Secret12"), false, false);
        out += RecordHex(0, 0) + " " + RecordHex(0, 1) + " ";
        (void)!std::system("echo qlnalice:Changed7 | chpasswd");
        // The Unix password is now Changed7, but the stored hashes are those of Secret12, so this
        // logon gives 0.
        known("qlnalice", Buf("Changed7"), false, false);
        // Lower case still gives 5, since the LM hash ignores case.
        known("qlnalice", Buf("secret12"), false, false);
        // A wrong password must not be learned: the file size that follows stays at 128, one
        // record.
        known("qlnbob", Buf("Wrong"), false, false);
        out += std::to_string(ReadFile(file_).size()) + " | ";
        // A Unicode client's password, stored over the removed place.
        code(ZnAuthentication::AuthfileRemove(Uni("qlnalice")));
        // The new record takes the place of the removed one: its hashes are read at offset 0 and
        // the file is still 128 bytes long.
        known("qlnbob", UnicodePassword("Zweites9"), true, false);
        out += RecordHex(0, 0) + " " + RecordHex(0, 1) + " " + std::to_string(ReadFile(file_).size());
        struct stat st;
        if (stat(file_.c_str(), &st) == 0) out += " " + std::to_string(st.st_mode & 0777);  // 384 = 0600
        out += " | ";
        // A password without a LAN Manager form: only its NT hash can match,
        // never the empty password whose hash a dropped text would have.
        ZnSysEncoding::passwordcrypt = 46;  // crypt(3) sees UTF-8, as chpasswd gave it
        known("qlncyr", UnicodePassword("пароль"), true, false);
        // Writes "lm " when the stored LM field differs from the hash of an empty password. The
        // expected text contains it, so the field was not filled with that hash.
        out += (RecordHex(kRecord, 0) != crypto_python::Hex(ZnEncrypt::MSHash(ZnByteBuffer(), true)) ? "lm " : "");
        // Bob holds the first place, so this user's record was added behind it, at offset 128.
        out += RecordHex(kRecord, 1) + " ";
        // An empty password is tried both as a Unicode client sends it and as no bytes at all;
        // both must give 0.
        known("qlncyr", UnicodePassword(""), true, false);
        known("qlncyr", ZnByteBuffer(), false, false);
        known("qlncyr", UnicodePassword("пароль"), true, false);
        // Upper case gives 0 here, unlike secret12 above: without an LM form the NT hash decides,
        // and it depends on case.
        known("qlncyr", UnicodePassword("ПАРОЛЬ"), true, false);
        return out;
      },
      result);
  // The callback's checks are all in the string, so it is printed when the accounts could not be
  // set up or run.
  ASSERT_TRUE(ok) << result;
  EXPECT_EQ(result, "5 0 1 2 | 5 qlnalice; 2 LOCKED; 4 qlnalice; 0 qlnalice; 1 ; 1 ; 1 ; 1 ; 1 ; | 5 qlnalice; " +
                        first[0] + " " + first[1] + " 0 qlnalice; 5 qlnalice; 0 qlnbob; 128 | 1 5 qlnbob; " +
                        second[0] + " " + second[1] + " 128 384 | 5 qlncyr; lm " + cyr[1] +
                        " 0 qlncyr; 0 qlncyr; 5 qlncyr; 0 qlncyr; ");
  // Comes from the logon as #0 in the callback.
  EXPECT_EQ(Count(scratch_.Events(), "\t0\t is a disallowed userid"), 1);
}

}  // namespace auth_test
