// NEGOTIATE: the dialect chosen, the three response forms, and the values
// the responses carry.

#include <unistd.h>

#include <functional>

#include "server/tests/session_fixture.h"

namespace sessiontest {
namespace {

constexpr uint32_t kCapRawMode = 0x0001;
constexpr uint32_t kCapLargeFiles = 0x0008;
constexpr uint32_t kCapUnix = 0x80000000;

// The order here is the server's preference and outweighs the client's: offered LANMAN1.0 then NT
// LM 0.12, the server answers with index 1.
const char kAllDialects[] =
    "[smbserver/session/dialects={(NT LM 0.12)(Windows for Workgroups 3.1a)(DOS LANMAN2.1)(LANMAN2.1)"
    "(DOS LM1.2X002)(LM1.2X002)(LANMAN1.0)(MICROSOFT NETWORKS 3.0)(MICROSOFT NETWORKS 1.03)(XENIX CORE)"
    "(PC NETWORK PROGRAM 1.0)}]\n";

using NegotiateTest = SessionTest;

TEST_F(NegotiateTest, TheDialectIsTheServersFirstChoiceAmongTheClients) {
  struct Case {
    // More than a trace label: the test compares it with "core" to find the case expected to be
    // established without a session setup, so renaming that row changes what is checked.
    const char* what;
    bool allDialects;
    std::vector<std::string> offered;
    // Position in the client's list counted from 0, with 0xFFFF for no dialect. With LM1.2X002
    // offered at 0 and 2, the answer is 2.
    uint16_t index;
    // Tells the response form: 17 words for NT, 13 for LAN Manager, 1 both for the core dialect
    // and for no dialect, which the index then tells apart.
    uint8_t wordCount;
  };
  const Case cases[] = {
      {"NT only", false, {"NT LM 0.12"}, 0, 17},
      {"preference over order", true, {"LANMAN1.0", "NT LM 0.12"}, 1, 17},
      {"default profile lacks LANMAN1.0", false, {"LANMAN1.0"}, 0xFFFF, 1},
      {"last occurrence", false, {"LM1.2X002", "PC LAN", "LM1.2X002"}, 2, 13},
      {"Windows for Workgroups", false, {"Windows for Workgroups 3.1a", "DOS LANMAN2.1"}, 0, 13},
      {"never chosen though listed", true, {"XENIX CORE", "MICROSOFT NETWORKS 1.03"}, 0xFFFF, 1},
      {"case matters", false, {"nt lm 0.12"}, 0xFFFF, 1},
      {"core", true, {"PC NETWORK PROGRAM 1.0"}, 0, 1},
      {"empty list", false, {}, 0xFFFF, 1},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart(c.allDialects ? kAllDialects : "");
    std::string bytes;
    // A dialect is sent as a 0x02 byte, the name and a NUL, so NT LM 0.12 takes 12 bytes. The NUL
    // is added as a char because a string literal would stop short of it.
    for (const std::string& d : c.offered) bytes += '\x02' + d + '\0';
    Message m(kNegotiate);
    m.Block("", bytes);
    const Reply r = Exchange(m.Bytes());
    EXPECT_EQ(r.Error(), 0u);
    EXPECT_EQ(r.Word(0), c.index);
    EXPECT_EQ(r.WordCount(), c.wordCount);
    EXPECT_EQ(session->Negotiated(), c.index != 0xFFFF);
    // The core dialect needs no session setup.
    EXPECT_EQ(session->Established(), std::string(c.what) == "core");
  }
}

TEST_F(NegotiateTest, TheNTResponseCarriesChallengeLimitsAndCapabilities) {
  Start();
  const Reply r = NegotiateNT();
  // Word and Long take byte offsets into the parameters, while raw also counts the 32-byte header
  // and the word count byte, hence the 33 added below. The offsets reach up to 33, so all 34 bytes
  // must be there before going on.
  ASSERT_EQ(r.WordCount(), 17);
  EXPECT_EQ(r.raw[33 + 2], 3) << "user-level security, encrypted passwords";
  EXPECT_EQ(r.Word(3), 64);
  EXPECT_EQ(r.Word(5), 1);
  EXPECT_EQ(r.Long(7), 65535u);
  EXPECT_EQ(r.Long(11), 65535u);
  EXPECT_EQ(r.Long(15), session->GetValues().sessionKey);
  const uint32_t caps = r.Long(19);
  EXPECT_EQ(caps, 0x0100u | 0x0200u | kCapRawMode | kCapUnicode | 0x0010u | kCapLargeFiles);
  EXPECT_EQ(caps & kCapUnix, 0u) << "read as extended security by standard clients";
  // Two 32-bit halves, low one first, count 100 ns units since 1601; the constant on the next line
  // moves Unix time to that epoch.
  const uint64_t systemTime = uint64_t(r.Long(23)) | uint64_t(r.Long(27)) << 32;
  const uint64_t now = uint64_t(time(nullptr)) * 10000000ULL + 116444736000000000ULL;
  // Subtracts the smaller from the larger because the values are unsigned and a negative
  // difference would wrap. The tolerance is 5 seconds.
  EXPECT_LT(systemTime > now ? systemTime - now : now - systemTime, 50000000ULL);
  EXPECT_EQ(r.Word(31), 0) << "the NT dialect works in UTC";
  EXPECT_EQ(session->TimeZone().Minutes(), 0);
  EXPECT_EQ(r.raw[33 + 33], 8);
  EXPECT_EQ(r.ByteCount(), 8);
  const ZnByteBuffer& challenge = session->GetValues().challenge;
  EXPECT_EQ(r.Bytes(), std::string(reinterpret_cast<const char*>(challenge.Data()), challenge.Length()));
}

TEST_F(NegotiateTest, SettingsShapeTheResponses) {
  struct Case {
    const char* what;
    std::string profile;
    // Also picks the layout: false offers LM1.2X002, whose 13 words put the same values at other
    // offsets, such as the challenge length at 22 instead of 33.
    bool nt;
    // Checks on the reply.
    std::function<void(const Reply&)> check;
  };
  // With block-mode write off, the NT reply loses its raw mode bit, but the LAN Manager field at
  // 10 still reads 1. A time zone of -60 is sent in 16-bit two's complement: 65536 - 60 = 65476 =
  // 0xFFC4. The domain starts at byte 8, after the challenge, in two-byte characters without a
  // terminator; its literal needs the explicit length 4 because of the NULs inside.
  const Case cases[] = {
      {"no block-mode write", "[smbserver/session/blockmodewrite={(0)}]\n", true,
       [](const Reply& r) { EXPECT_EQ(r.Long(19) & kCapRawMode, 0u); }},
      {"no block-mode write, LAN Manager", "[smbserver/session/blockmodewrite={(0)}]\n", false,
       [](const Reply& r) { EXPECT_EQ(r.Word(10), 1); }},
      {"Unix extensions offered", "[smbserver/server/cifsextunix/supported={(1)}]\n", true,
       [](const Reply& r) { EXPECT_EQ(r.Long(19) & kCapUnix, kCapUnix); }},
      {"Unix passwords: no challenge", "[smbserver/server/authentication/method={(0)}]\n", true,
       [](const Reply& r) {
         EXPECT_EQ(r.raw[33 + 2], 1);
         EXPECT_EQ(r.raw[33 + 33], 0);
         EXPECT_EQ(r.ByteCount(), 0);
       }},
      {"Unix passwords, LAN Manager", "[smbserver/server/authentication/method={(0)}]\n", false,
       [](const Reply& r) {
         EXPECT_EQ(r.Word(2), 1);
         EXPECT_EQ(r.Word(22), 0);
         EXPECT_EQ(r.ByteCount(), 0);
       }},
      {"LAN Manager with a challenge", "", false,
       [](const Reply& r) {
         EXPECT_EQ(r.Word(2), 3);
         EXPECT_EQ(r.Word(4), 65535);
         EXPECT_EQ(r.Word(22), 8);
         EXPECT_EQ(r.ByteCount(), 8);
       }},
      {"time zone", "[smbserver/session/timezone={(-60)}]\n", false,
       [](const Reply& r) { EXPECT_EQ(r.Word(20), 0xFFC4); }},
      {"transmit size out of bounds", "[smbserver/session/maxtransmit={(100)}]\n", false,
       [](const Reply& r) { EXPECT_EQ(r.Word(4), 65535) << "the bounded lookup keeps the value"; }},
      {"domain from the netlogon names", "[smbserver/netbios/ip/naming/names={(srv:wg:*:1::x)}]\n", true,
       [](const Reply& r) { EXPECT_EQ(r.Bytes().substr(8), std::string("W\0G\0", 4)); }},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart(c.profile);
    c.check(Exchange(NegotiateBytes({c.nt ? "NT LM 0.12" : "LM1.2X002"})));
  }
  EXPECT_GE(Count("server/config/setupcfgfailed"), 1u);
}

TEST_F(NegotiateTest, ARepeatedNegotiateKeepsTheSessionKeyAndDrawsANewChallenge) {
  Start();
  const uint32_t key = NegotiateNT().Long(15);
  const ZnByteBuffer first = session->GetValues().challenge;
  // The key is the process ID plus the session counter times 65536.
  EXPECT_EQ(key - uint32_t(getpid()), session->GetValues().sessionCounter << 16);
  const Reply again = NegotiateNT();
  EXPECT_EQ(again.Long(15), key);
  EXPECT_FALSE(session->GetValues().challenge == first);

  // Another session of the process draws the next key.
  NewSession();
  // The counter is expected two further on, not one, so the key rises by 131072.
  EXPECT_EQ(NegotiateNT().Long(15), key + 2 * 65536);
}

// A client may repeat its negotiate without end: the values come from the
// profile read again only once it has changed.
TEST_F(NegotiateTest, ARepeatedNegotiateReadsTheProfileAgainOnlyOnceItHasChanged) {
  // Two native OS names are refused, with a report, each time they are read.
  const std::string profile = Common() + "[smbserver/session/nativeos={(a)(b)}]\n";
  // A reading of this profile adds reports to the events, which makes their count a measure of
  // whether it was read again.
  Start("[smbserver/session/nativeos={(a)(b)}]\n[smbserver/session/maxmultiplex={(7)}]\n");
  EXPECT_EQ(NegotiateNT().Word(3), 7);
  const size_t reads = Count("server/config/setupcfgfailed");
  // Without a report to begin with, the unchanged count below would prove nothing.
  ASSERT_GE(reads, 1u);
  EXPECT_EQ(NegotiateNT().Word(3), 7);
  EXPECT_EQ(Count("server/config/setupcfgfailed"), reads) << "the unchanged profile was read again";

  // Changes the multiplex limit from 7 to 9 and keeps the refused OS names, so that a new reading
  // shows both in the reply and in the count.
  nbt::WriteFile(root + "/current.prf", "[smbserver/server/diagnostics/dir={(" + diag + ")}]\n" + profile +
                                            "[smbserver/session/maxmultiplex={(9)}]\n"
                                            "[smbserver/server/diagnostics/eventrate={(0)}]\n");
  unsigned int serial = 0;
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  const Reply again = NegotiateNT();
  EXPECT_EQ(again.Word(3), 9);
  EXPECT_GT(Count("server/config/setupcfgfailed"), reads);
  EXPECT_EQ(again.Word(0), 0) << "NT LM 0.12 chosen as before";
}

// Start-up refuses method 3; should it be in force all the same, no
// authentication server can be reached.
TEST_F(NegotiateTest, WithoutAReachableAuthenticationServerTheNegotiateFails) {
  Start("[smbserver/server/authentication/server={(pdc)}]\n");
  ZnAuthentication::authmethod = ZnAuthentication::kAuthServer;
  const Reply r = NegotiateNT();
  // Put back before the checks: the method is static and would carry over into later tests of the
  // process.
  ZnAuthentication::authmethod = ZnAuthentication::kPasswordFile;
  EXPECT_EQ(r.Word(0), 0xFFFF);
  EXPECT_FALSE(session->Negotiated());
  EXPECT_EQ(Count("authentication/passthrough/failure"), 1u);
}

}  // namespace
}  // namespace sessiontest
