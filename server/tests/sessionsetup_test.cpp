// SESSION SETUP ANDX: the password checks, the user each logon acts as, the
// refusals and the replies.

#include <pwd.h>
#include <unistd.h>

#include "server/ZnServerProcess.h"
#include "server/tests/session_fixture.h"
#include "system/ZnScopedIdentity.h"

namespace sessiontest {
namespace {

// Sends session setups to a negotiated session and checks the reply, the user registered and the
// event logged. AccountId gives the number a logon should act as, or 0xFFFFFFFF when the system
// has no such account. The order within a test matters: start or restart, add the passwords,
// negotiate, then build the response, because a restart empties the password file and a response
// is made from the challenge the negotiate left in the session. The table tests restart for each
// case, so the first user of a case has UID 1, while events of earlier cases can still stand in
// the log.
uint32_t AccountId(const char* name) {
  const struct passwd* entry = getpwnam(name);
  return entry != nullptr ? entry->pw_uid : 0xFFFFFFFF;
}

class SetupTest : public SessionTest {
 protected:
  // Every filtered event is written.
  void StartLogging(const std::string& entries = "") {
    Start("[smbserver/server/diagnostics/filter={(*)}]\n" + entries);
  }
  std::string Events() {
    // Flushed first, so that events logged just before are in the file when it is read. The file
    // is named after the pid of the test process.
    if (ZnLog::the_logger) ZnLog::the_logger->Flush();
    return nbt::ReadFile(diag + "/se" + std::to_string(getpid()) + ".log");
  }
  // The older form of SESSION SETUP ANDX (the LANMAN dialects): one password
  // field and 4096-byte buffers.
  static std::string OldFormSetup(const std::string& password, const std::string& account) {
    Message m(kSessionSetup);
    std::string words(20, '\0');
    words[0] = char(kNoAndX);
    Put16(words, 4, 4096);
    Put16(words, 14, uint16_t(password.size()));
    m.Block(words, password + account + '\0' + "WG" + '\0' + "DOS" + '\0' + "LM" + '\0');
    return m.Bytes();
  }
  static size_t Occurrences(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  // The string the reply's byte area holds at the position, as ASCII.
  static std::string Text(const std::string& bytes, size_t& at, bool wide) {
    // Moves the position past the terminator, so that calls in a row read the strings in turn. It
    // moves even when none was found, which leaves the position beyond the end after an
    // unterminated last string; comparing it with the size therefore proves both that the
    // terminator is there and that nothing follows it.
    std::string out;
    if (wide) {
      while (at + 1 < bytes.size() && (bytes[at] != 0 || bytes[at + 1] != 0)) {
        out += bytes[at];
        at += 2;
      }
      at += 2;
      return out;
    }
    while (at < bytes.size() && bytes[at] != 0) out += bytes[at++];
    ++at;
    return out;
  }
};

TEST_F(SetupTest, APasswordFileUserLogsOnAsItsUnixAccount) {
  StartLogging();
  AddPassword("daemon", "secret");
  NegotiateNT();
  // The record says daemon, so the name is matched without regard to case. The user carries the
  // name daemon, while the log keeps DAEMON as the client sent it.
  const Reply r = Exchange(NTSetup("DAEMON", Response("secret")).Bytes());
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.WordCount(), 3);
  EXPECT_EQ(r.Word(0), 0x00FF) << "no further command";
  EXPECT_EQ(r.Word(4), 0) << "not a guest";
  EXPECT_EQ(r.Uid(), 1);
  const ZnSMBUser* user = session->User(1);
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->IsAuthenticated());
  EXPECT_EQ(user->UserId(), AccountId("daemon"));
  EXPECT_TRUE(user->AccountName() == U("daemon"));
  EXPECT_EQ(r.Flags2() & kFlags2Unicode, 0);
  size_t at = 0;
  const std::string bytes = r.Bytes();
  EXPECT_FALSE(Text(bytes, at, false).empty()) << "native OS";
  EXPECT_EQ(Text(bytes, at, false).substr(0, 4), "QLN ");
  EXPECT_EQ(Text(bytes, at, false), "") << "no domain";
  EXPECT_EQ(at, bytes.size());
  EXPECT_NE(Events().find("session/authentication/success\tDAEMON\tuser\t127.0.0.7"), std::string::npos);
}

TEST_F(SetupTest, TheOutcomeOfALogonFollowsTheCheck) {
  struct Case {
    const char* what;
    std::string profile;
    std::string account;
    std::string password;
    uint32_t error;
    uint16_t action;
    const char* actsAs;
    const char* event;
  };
  // A null actsAs marks a refusal. 0x0402 is class 2, code 4, and action 1 tells the client that
  // it is a guest.
  const Case cases[] = {
      {"wrong password", "", "daemon", "wrong", 0x0402, 0, nullptr, "failure\tdaemon\tinvalid password"},
      {"wrong password, fail to guest", "[smbserver/server/authentication/failtoguest={(1)}]\n", "daemon", "wrong", 0,
       1, "nobody", "success\tdaemon\tguest"},
      {"name not in the password file", "", "root", "whatever", 0, 1, "nobody", "success\troot\tguest"},
      {"mapped to no Unix account", "", "ghost", "boo", 0, 1, "nobody", "success\tghost\tguest"},
      {"configured guest account", "[smbserver/server/authentication/guestaccount={(daemon)}]\n", "root", "x", 0, 1,
       "daemon", "success\troot\tguest"},
  };
  StartLogging();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart("[smbserver/server/diagnostics/filter={(*)}]\n" + c.profile);
    AddPassword("daemon", "secret");
    // This record has the right password but no Unix account behind it, so the logon ends as a
    // guest and raises badunixuser, the one count checked after the loop.
    AddPassword("ghost", "boo");
    NegotiateNT();
    const Reply r = Exchange(NTSetup(c.account, Response(c.password)).Bytes());
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_NE(Events().find(std::string("session/authentication/") + c.event), std::string::npos);
    if (c.actsAs == nullptr) {
      EXPECT_FALSE(session->IsUser(1));
      continue;
    }
    EXPECT_EQ(r.Word(4), c.action);
    ASSERT_NE(session->User(1), nullptr);
    EXPECT_FALSE(session->User(1)->IsAuthenticated());
    EXPECT_EQ(session->User(1)->UserId(), AccountId(c.actsAs));
  }
  EXPECT_EQ(Count("session/authentication/badunixuser"), 1u);
}

// Which password field the NT form checks. With encrypted passwords a
// 24-byte case-sensitive (NT) response alone decides, whatever the
// case-insensitive (LM) field holds; the LM response counts only when the NT
// field is empty. The account's password is Secret99: SECRET99 has its LM
// response but not its NT one.
TEST_F(SetupTest, WhichResponseDecidesALogon) {
  const std::string clearText24 = "abcdefghijklmnopqrstuvwx";
  const std::string random24 =
      "\x8f\x13\xa7\x52\x0c\xe9\x44\x7d\x31\xb8\x66\x02"
      "\xdd\x95\x2a\xf1\x70\x4e\x1b\xc3\x88\x59\xe6\x07";
  enum Field { kEmpty, kZeros, kRandom, kLM, kNT };
  struct Case {
    const char* what;
    std::string profile;
    bool unicode;
    Field ci;                // what the case-insensitive field holds
    const char* ciPassword;  // for kLM and kNT
    Field cs;                // what the case-sensitive field holds
    const char* csPassword;  // for kLM and kNT; without a challenge, the text itself
    size_t csLength;         // the field cut or padded to this length
    uint32_t error;
    bool lmOnly = false;  // the password set from its LM hash alone
  };
  // A row gives the LM field, the NT field with its length, and the expected error. In "password
  // in the wrong case" both responses come from SECRET99: the LM one would match, yet the NT one
  // fails and the result is 0x0402. With the LM hash alone on record, the same two fields log on.
  const Case cases[] = {
      {"NT alone, Unicode strings", "", true, kEmpty, nullptr, kNT, "Secret99", 24, 0},
      {"NT alone, 8-bit strings", "", false, kEmpty, nullptr, kNT, "Secret99", 24, 0},
      {"NT alone, wrong password", "", true, kEmpty, nullptr, kNT, "wrong", 24, 0x0402},
      {"NT right, LM zeros", "", true, kZeros, nullptr, kNT, "Secret99", 24, 0},
      {"NT right, LM random", "", false, kRandom, nullptr, kNT, "Secret99", 24, 0},
      {"NT right, LM wrong", "", true, kLM, "wrong", kNT, "Secret99", 24, 0},
      {"both right", "", true, kLM, "Secret99", kNT, "Secret99", 24, 0},
      {"password in the wrong case", "", true, kLM, "SECRET99", kNT, "SECRET99", 24, 0x0402},
      {"NT wrong, LM right", "", false, kLM, "Secret99", kNT, "wrong", 24, 0x0402},
      {"NT zeros, LM right", "", true, kLM, "Secret99", kZeros, nullptr, 24, 0x0402},
      {"an LM response in the NT field", "", true, kEmpty, nullptr, kLM, "SECRET99", 24, 0x0402},
      {"LM alone", "", false, kLM, "Secret99", kEmpty, nullptr, 0, 0},
      {"LM alone, wrong password", "", false, kLM, "wrong", kEmpty, nullptr, 0, 0x0402},
      {"a longer NT field is no response", "", true, kEmpty, nullptr, kNT, "Secret99", 25, 0x0402},
      {"a shorter one neither", "", true, kEmpty, nullptr, kNT, "Secret99", 16, 0x0402},
      {"nor does the LM response beside one", "", true, kLM, "Secret99", kNT, "Secret99", 25, 0x0402},
      {"no challenge: 24 bytes of 8-bit clear text stay unread", "[smbserver/server/authentication/method={(1)}]\n",
       false, kEmpty, nullptr, kNT, clearText24.c_str(), 24, 0x0402},
      // Without an NT hash of the password the LM response decides.
      {"LM hash alone, both sent", "", true, kLM, "SECRET99", kNT, "SECRET99", 24, 0, true},
      {"LM hash alone, LM wrong", "", true, kLM, "wrong", kNT, "Secret99", 24, 0x0402, true},
  };
  StartLogging();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart("[smbserver/server/diagnostics/filter={(*)}]\n" + c.profile);
    AddPassword("daemon", "Secret99");
    AddPassword("clear", clearText24);
    if (c.lmOnly) {
      // As a password change that sends LM hashes alone: from another
      // password to this one, so the NT hash no longer stands.
      for (const char* password : {"Other123", "Secret99"}) {
        const ZnByteBuffer lm =
            ZnEncrypt::MSHash(ZnByteBuffer(reinterpret_cast<const unsigned char*>(password), 8), true);
        ASSERT_EQ(ZnAuthentication::AuthfileAmmend(U("daemon"), lm, false), 1);
      }
    }
    NegotiateNT();
    const bool encrypted = session->GetValues().challenge.Length() != 0;
    // Without a challenge the field holds the text itself, so an account is needed whose password
    // has 24 characters. That single row expects a refusal, so it does not reach the checks for
    // daemon further down.
    const std::string account = encrypted ? "DAEMON" : "CLEAR";
    // Must run after the negotiate, since both response builders use the session's current
    // challenge.
    auto field = [&](Field f, const char* password) -> std::string {
      switch (f) {
        case kEmpty: return "";
        case kZeros: return std::string(24, '\0');
        case kRandom: return random24;
        case kLM: return Response(password);
        case kNT: return encrypted ? NTResponse(password) : password;
      }
      return "";
    };
    const std::string ci = field(c.ci, c.ciPassword);
    std::string cs = field(c.cs, c.csPassword);
    // Length 25 adds one byte to a 24-byte response, 16 cuts it short, and 0 leaves an empty field
    // empty.
    cs.resize(c.csLength, '\x5A');
    Message m(kSessionSetup);
    std::string bytes = ci + cs;
    if (c.unicode) {
      m.flags2 |= kFlags2Unicode;
      // Strings start at an even offset from the header.
      if ((32 + 1 + 26 + 2 + bytes.size()) % 2 != 0) bytes += '\0';
      // Header, word count, words and byte count take 61 bytes. With one 24-byte response the
      // strings would start at 85, so a pad byte moves them to 86; a 25-byte field ends at 86 and
      // needs none.
      bytes += Wide(account) + Wide("WG") + Wide("Unix") + Wide("pysmb");
    } else {
      bytes += account + '\0' + "WG" + '\0' + "Unix" + '\0' + "pysmb" + '\0';
    }
    // The lengths come from the two fields and not from bytes, which may hold the pad byte as
    // well.
    m.Block(SetupWords(kNoAndX, 0, uint16_t(ci.size()), uint16_t(cs.size()), c.unicode ? kCapUnicode : 0), bytes);
    const std::string failure = "session/authentication/failure\t" + account + "\tinvalid password";
    // The same line may stand in the log from earlier cases, so only the difference across this
    // one exchange tells: one more after a refusal, none after a logon.
    const size_t before = Occurrences(Events(), failure);
    const Reply r = Exchange(m.Bytes());
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_EQ(Occurrences(Events(), failure), before + (c.error != 0 ? 1 : 0)) << "each refusal logged once";
    if (r.Error() != 0) {
      EXPECT_FALSE(session->IsUser(1));
      continue;
    }
    EXPECT_EQ(r.Word(4), 0) << "a user, not a guest";
    ASSERT_NE(session->User(1), nullptr);
    EXPECT_TRUE(session->User(1)->IsAuthenticated());
    EXPECT_EQ(session->User(1)->UserId(), AccountId("daemon"));
  }
}

TEST_F(SetupTest, TheSessionKeyIsComparedUntilTheFirstLogon) {
  Start();
  const uint32_t key = NegotiateNT().Long(15);
  // The wrong key has to be tried before a logon succeeds, as the same key + 1 is accepted
  // afterwards. 0x0102 is class 2, code 1.
  EXPECT_EQ(Exchange(NTSetup("a", "", 0, key + 1).Bytes()).Error(), 0x0102u);
  EXPECT_FALSE(session->Established());
  EXPECT_EQ(Exchange(NTSetup("a", "", 0, key).Bytes()).Error(), 0u);
  EXPECT_EQ(Exchange(NTSetup("b", "", 0, key + 1).Bytes()).Error(), 0u);
  EXPECT_EQ(Exchange(NTSetup("c", "", 0, 0).Bytes()).Error(), 0u);
}

TEST_F(SetupTest, AMachineAccountWithNTStatusIsToldToUseItsTrust) {
  struct Case {
    const char* what;
    std::string profile;
    uint32_t caps;
    bool trustStatus;
  };
  // The client must both read NT status codes and be permitted by the access list. In the third
  // row ws1$ is set to 0 and other names to 1, and the entry matches although the name is sent in
  // capitals.
  const Case cases[] = {
      {"permitted", "", kCapStatus32, true},
      {"without NT status", "", 0, false},
      {"refused by the access list", "[smbserver/server/netlogon/machineaccess={(ws1$:0)(*:1)}]\n", kCapStatus32,
       false},
  };
  Start("[smbserver/server/diagnostics/filter={(*)}]\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart("[smbserver/server/diagnostics/filter={(*)}]\n" + c.profile);
    NegotiateNT();
    const Reply r = Exchange(NTSetup("WS1$", "", c.caps).Bytes());
    // 0xC0000199 is the NT status for a logon attempted with a workstation trust account. The
    // 0x4000 flag tells the client that the error field holds an NT status rather than a class and
    // code.
    EXPECT_EQ(r.NTStatus() == 0xC0000199u, c.trustStatus);
    EXPECT_EQ((r.Flags2() & 0x4000) != 0, c.trustStatus);
    if (!c.trustStatus) {
      EXPECT_EQ(r.WordCount(), 3);
    }
    EXPECT_TRUE(session->IsUser(1)) << "the user stays registered";
  }
  EXPECT_NE(Events().find("session/netlogon/failure/machinerefused\tWS1$"), std::string::npos);
}

TEST_F(SetupTest, UnicodeReplyStringsStartAtEvenOffsets) {
  Start("[smbserver/netbios/ip/naming/names={(srv:wg:*:1::x)}]\n");
  NegotiateNT();
  const Reply r = Exchange(NTSetup("x", "", kCapUnicode).Bytes());
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_NE(r.Flags2() & kFlags2Unicode, 0);
  // With three words the byte area starts at 32 + 1 + 6 + 2 = 41, so the first string begins at
  // 42. Text is given the whole message here, as evenness counts from the header and not from the
  // byte area.
  size_t at = r.BytesAt();
  if (at % 2 != 0) ++at;
  const std::string os = Text(r.raw, at, true);
  EXPECT_FALSE(os.empty());
  EXPECT_EQ(Text(r.raw, at, true).substr(0, 4), "QLN ");
  EXPECT_EQ(Text(r.raw, at, true), "WG");
  EXPECT_EQ(at, r.raw.size());
}

TEST_F(SetupTest, TheLanManagerFormLogsOnWithEightBitStrings) {
  Start();
  AddPassword("daemon", "secret");
  Exchange(NegotiateBytes({"LM1.2X002"}));
  const Reply r = Exchange(OldFormSetup(Response("secret"), "daemon"));
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(4), 0);
  EXPECT_EQ(r.Flags2() & kFlags2Unicode, 0);
  EXPECT_EQ(session->ClientMaxBuffer(), 4096);
  EXPECT_TRUE(session->User(1)->IsAuthenticated());
}

// A logon refused in any dialect is logged as one refused in NT LM 0.12 is.
TEST_F(SetupTest, ARefusedLogonIsLoggedInEveryDialect) {
  const char* const dialects[] = {"LANMAN2.1", "DOS LM1.2X002",          "LM1.2X002",
                                  "LANMAN1.0", "MICROSOFT NETWORKS 3.0", "PC NETWORK PROGRAM 1.0"};
  StartLogging();
  for (const char* dialect : dialects) {
    SCOPED_TRACE(dialect);
    Restart("[smbserver/server/diagnostics/filter={(*)}]\n[smbserver/session/dialects={(" + std::string(dialect) +
            ")}]\n");
    AddPassword("daemon", "secret");
    ASSERT_EQ(Exchange(NegotiateBytes({dialect})).Word(0), 0);
    // The same line is logged for each dialect; searching from the old end of the log finds only
    // the new one.
    const size_t before = Events().size();
    EXPECT_EQ(Exchange(OldFormSetup(Response("wrong"), "Daemon")).Error(), 0x0402u);
    EXPECT_FALSE(session->IsUser(1));
    EXPECT_NE(Events().find("session/authentication/failure\tDaemon\tinvalid password\t127.0.0.7", before),
              std::string::npos);
  }
}

// Clear-text passwords checked against the password file (learning mode
// finds the record and compares its hash).
TEST_F(SetupTest, ClearTextPasswordsInEitherFieldAreRead) {
  Start("[smbserver/server/authentication/method={(1)}]\n");
  AddPassword("daemon", "secret");
  NegotiateNT();

  // A client that sends its clear-text password as UTF-16 in the
  // case-sensitive field, strings in Unicode after it. The field starts at
  // an odd offset: it counts its pad byte and one byte of its terminator.
  const std::string password = '\0' + Wide("secret").substr(0, 13);
  std::string bytes = password + '\0';
  ASSERT_EQ((32 + 1 + 26 + 2 + bytes.size()) % 2, 0u);
  bytes += Wide("daemon") + Wide("WG") + Wide("Unix") + Wide("Samba");
  Message unicode(kSessionSetup);
  unicode.flags2 |= kFlags2Unicode;
  unicode.Block(SetupWords(kNoAndX, 0, 0, uint16_t(password.size()), kCapUnicode), bytes);
  Reply r = Exchange(unicode.Bytes());
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(4), 0);
  ASSERT_NE(session->User(1), nullptr);
  EXPECT_TRUE(session->User(1)->AccountName() == U("daemon"));

  // Windows 95 sends the password with a zero byte and garbage after it.
  Message win95(kSessionSetup, 2);
  // The explicit 14 keeps what follows the zero byte: 6 + 1 + 7 characters. All of it is counted
  // as password, so the logon succeeds only if reading stops at the zero.
  const std::string cut = std::string("secret\0garbage", 14);
  win95.Block(SetupWords(kNoAndX, 0, uint16_t(cut.size()), 0, 0),
              cut + "daemon" + '\0' + "WG" + '\0' + "Windows 4.0" + '\0' + "x" + '\0');
  r = Exchange(win95.Bytes());
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(4), 0);

  // The extra character makes this wrong whatever is made of the capital letter, since LAN Manager
  // hashes ignore case.
  const std::string wrong = "secreT!";
  Message refused(kSessionSetup, 3);
  refused.Block(SetupWords(kNoAndX, 0, uint16_t(wrong.size()), 0, 0), wrong + "daemon" + '\0' + "WG" + '\0');
  EXPECT_EQ(Exchange(refused.Bytes()).Error(), 0x0402u);
}

// Windows 95 ends a clear-text password with a zero byte; its encrypted
// response is checked whole, zero bytes and all.
TEST_F(SetupTest, AWindows95ResponseIsNotCutAtAZeroByte) {
  Start();
  AddPassword("daemon", "secret");
  std::string response;
  // Each pass negotiates again to get another challenge. About 9 in 100 responses of 24 evenly
  // spread bytes hold a zero, so 500 passes are ample. The loop stops on a response to the
  // session's current challenge, and that is the one sent.
  for (int i = 0; i < 500 && response.find('\0') == std::string::npos; ++i) {
    NegotiateNT();
    response = Response("secret");
  }
  ASSERT_NE(response.find('\0'), std::string::npos) << "no challenge gave a response with a zero byte";
  Message win95(kSessionSetup);
  win95.Block(SetupWords(kNoAndX, 0, uint16_t(response.size()), 0, 0),
              response + "daemon" + '\0' + "WG" + '\0' + "Windows 4.0" + '\0' + "x" + '\0');
  const Reply r = Exchange(win95.Bytes());
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(4), 0) << "a user, not a guest";
}

TEST_F(SetupTest, TheRootIdentityOfThePasswordCheckIsGivenBack) {
  Start();
  // The record is written before the identity changes, since the password file is open to its
  // owner alone.
  AddPassword("daemon", "secret");
  NegotiateNT();
  ZnUnixUser nobody(U("nobody"), false);
  ASSERT_TRUE(nobody.IsValid());
  // While this object lives the process acts as nobody. The password check takes another identity
  // for a time and must put back the one it found, not the one the process started with.
  ZnScopedIdentity acting(*process, nobody);
  ASSERT_TRUE(acting.IsHeld());
  EXPECT_EQ(Exchange(NTSetup("daemon", Response("secret")).Bytes()).Error(), 0u);
  EXPECT_EQ(geteuid(), nobody.UserId());
}

}  // namespace
}  // namespace sessiontest
