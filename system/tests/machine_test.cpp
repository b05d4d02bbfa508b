/*
 * Checks the NetBIOS machine name type: normalising to 15 upper-case characters plus a type byte,
 * the RFC 883 wire form in both directions, and printing. Small helpers turn byte strings into
 * names, names into wire bytes and wire bytes back into machines, so the cases can be written as
 * plain strings. Beyond hand-made cases, the encoding is compared with impacket and the decoder is
 * fed real queries from nmblookup; those tests are skipped where the tool is missing. Capturing
 * queries also needs root, for a network namespace in which port 137 is free.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/ZnOStream.h"
#include "system/ZnMachine.h"
#include "system/tests/test_util.h"

namespace machine_test {

using qlntest::ShellOutput;
using qlntest::Text;

// Name characters are byte values, so the test texts are byte strings.
ZnUniString Bytes(const std::string& s) {
  ZnUniString out;
  // Going through unsigned char keeps 0xE9 as 233; a signed char would turn it into a negative
  // value.
  for (unsigned char c : s) out.Append(c);
  return out;
}

std::string Printed(const ZnMachine& m) {
  ZnUniString out;
  ZnOSStream stream(&out);
  stream << m;
  return Text(out);
}

bool Decode(const std::string& wire, ZnMachine& m, unsigned int* left = nullptr) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(wire.data());
  // The size comes from the string, not from a terminator, so zero bytes inside the wire data are
  // kept. left receives what the decoder did not consume, on failure as well.
  unsigned int remaining = static_cast<unsigned int>(wire.size());
  bool ok = m.DecodeRFC883(p, remaining);
  if (left != nullptr) *left = remaining;
  return ok;
}

std::string Encoded(const std::string& name, unsigned type) {
  return Text(ZnMachine(Bytes(name), static_cast<ZnMachine::nameType>(type)).EncodeRFC883());
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Each two digits make one byte, so "2045" becomes a blank and an E; an odd last digit is
  // dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(MachineName, NormalisesToFifteenUpperCaseCharacters) {
  struct Case {
    // Trimming removes trailing blanks only, so " a b " keeps its leading one. A name of nothing
    // but blanks is not trimmed to empty: it stays 15 blanks.
    std::string text, padded, trimmed;
  } cases[] = {
      {"server1", "SERVER1        ", "SERVER1"},
      {"abcdefghijklmnopqrst", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
      {"", "               ", "               "},
      {" a b ", " A B           ", " A B"},
      {"\xe9t\xe9", "\xc9T\xc9            ", "\xc9T\xc9"},
      // Bytes whose capital is no byte stay as they are.
      {"\xff\xb5", "\xff\xb5             ", "\xff\xb5"},
  };
  for (const Case& c : cases) {
    ZnMachine m(Bytes(c.text), ZnMachine::kServer);
    EXPECT_EQ(Text(m.PaddedName()), c.padded) << c.text;
    EXPECT_EQ(Text(m.TrimmedName()), c.trimmed) << c.text;
    EXPECT_EQ(m.Type(), ZnMachine::kServer);
    EXPECT_TRUE(m.IsNameKnown());
    EXPECT_FALSE(m.IsAddressKnown());
  }

  ZnMachine unnamed;
  EXPECT_EQ(unnamed.Known(), 0u);
  // Setting just a type makes the name known as well, filled with 15 blanks.
  unnamed.NameType(ZnMachine::kMasterBrowser);
  EXPECT_EQ(Text(unnamed.PaddedName()), std::string(15, ' '));
  EXPECT_TRUE(unnamed.IsNameKnown());
  EXPECT_EQ(unnamed.Type(), ZnMachine::kMasterBrowser);

  ZnMachine renamed(Bytes("sales"), ZnMachine::kWorkstation);
  renamed.NameType(ZnMachine::kServer);
  EXPECT_EQ(Text(renamed.TrimmedName()), "SALES");
  EXPECT_EQ(renamed.Type(), ZnMachine::kServer);
}

TEST(MachineName, EncodesAsRfc1001FirstLevel) {
  // The leading blank is the length byte, 32. Each name byte becomes two letters, one per half,
  // counted from A: "A" is 0x41, so 4 gives E and 1 gives B. The 14 padding blanks, 0x20, give CA
  // each, and type 0 gives AA.
  std::string expected = " EB";
  for (int i = 0; i < 14; ++i) expected += "CA";
  expected += "AA";
  expected += '\0';
  EXPECT_EQ(Encoded("A", 0), expected);
  EXPECT_EQ(Encoded("\xff", 0xff).substr(1, 2), "PP");
  // Offset 31 is the type: one length byte, then 15 name characters of two letters each.
  EXPECT_EQ(Encoded("\xff", 0xff).substr(31, 2), "PP");
  EXPECT_EQ(Encoded("", 0).size(), 34u);
}

TEST(MachineName, EncodingAgreesWithImpacket) {
  if (system("/usr/bin/python3 -c 'import impacket.nmb' 2>/dev/null") != 0) GTEST_SKIP() << "no impacket";
  struct Case {
    std::string name;
    unsigned type;
  } cases[] = {{"A", 0},        {"SERVER1", 32}, {"WORKGROUP", 0x1d}, {"ABCDEFGHIJKLMNO", 0x1b}, {"__MSBROWSE__", 1},
               {"X-Y.Z", 0xff}, {"", 3}};
  // The names are pasted into a Python literal inside a double-quoted shell argument, so they must
  // not contain quotes, backslashes or dollar signs.
  std::string script = "from impacket import nmb\nfor n, t in [";
  for (const Case& c : cases) script += "('" + c.name + "', " + std::to_string(c.type) + "),";
  script += "]:\n print(nmb.encode_name(n, t, None).hex())\n";
  std::string out = ShellOutput("/usr/bin/python3 -c \"" + script + "\"");
  size_t at = 0;
  for (const Case& c : cases) {
    // The script prints one hex line per case in the same order, and at moves from line to line.
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_EQ(Encoded(c.name, c.type), Unhex(out.substr(at, end - at))) << c.name;
    at = end + 1;
  }

  // A name with one scope label, as impacket writes it, decodes to the name.
  std::string scoped =
      Unhex(ShellOutput("/usr/bin/python3 -c \"from impacket import nmb; "
                        "print(nmb.encode_name('FILESRV', 32, 'CORP').hex())\""));
  ZnMachine m;
  unsigned int left = 99;
  // The four bytes of "tail" must remain, which shows that decoding stops right after the scope's
  // closing zero.
  ASSERT_TRUE(Decode(scoped + "tail", m, &left));
  EXPECT_EQ(Text(m.TrimmedName()), "FILESRV");
  EXPECT_EQ(m.Type(), ZnMachine::kServer);
  EXPECT_EQ(left, 4u);
}

TEST(MachineName, DecodesWhatItEncodes) {
  for (unsigned type : {0u, 3u, 0x1fu, 0x20u, 0xffu}) {
    // The last name holds a control character, 0x7F and a byte above ASCII that is already a
    // capital, so normalising leaves it alone and the wire form must carry it unchanged.
    for (std::string name : {"A", "SERVER1", "ABCDEFGHIJKLMNO", "", "\x01\x7f\xc9"}) {
      ZnMachine original(Bytes(name), static_cast<ZnMachine::nameType>(type));
      std::string wire = Text(original.EncodeRFC883());
      ZnMachine m;
      unsigned int left = 99;
      ASSERT_TRUE(Decode(wire, m, &left)) << name;
      EXPECT_EQ(left, 0u);
      EXPECT_EQ(Text(m.PaddedName()), Text(original.PaddedName()));
      EXPECT_EQ(Text(m.TrimmedName()), Text(original.TrimmedName()));
      EXPECT_EQ(m.Type(), original.Type());
      EXPECT_TRUE(m.IsNameKnown());
      EXPECT_EQ(Text(m.EncodeRFC883()), wire) << "re-encoding changed the name";
    }
  }
}

// Adds only the length byte; the closing zero is left to each case so that its absence can be
// tested too.
std::string Label(const std::string& letters) { return std::string(1, static_cast<char>(letters.size())) + letters; }

TEST(MachineName, DecodeCasesAndRefusals) {
  // 0x61 splits into 6 and 1, hence G and B. The case appends CA, since the last pair is always
  // the type, here 0x20.
  std::string abc = "GBGCGD";  // the pairs of "abc"
  std::string full = "EBCACACACACACACACACACACACACACAAA";
  // The 34-letter label holds 17 pairs: the first 15 spell A to O, P is dropped, and the last, FB,
  // gives type 0x51. With only BN there is no name, just type 0x1d. A scope shows only after a
  // short label: EBAA with X gives A.X, while a full label already fills the 15 characters.
  struct Case {
    const char* what;
    std::string wire;
    bool ok;
    std::string trimmed;
    unsigned type;
  } cases[] = {
      {"lower-case bytes are upper-cased", Label(abc + "CA") + '\0', true, "ABC", 0x20},
      {"two letters give only a type", Label("BN") + '\0', true, std::string(15, ' '), 0x1d},
      {"34 letters are cut to 15", Label("EBECEDEEEFEGEHEIEJEKELEMENEOEPFAFB") + '\0', true, "ABCDEFGHIJKLMNO", 0x51},
      {"one scope label", Label(full) + Label("CORP") + '\0', true, "A", 0},
      {"a short label keeps the scope text", Label("EBAA") + Label("X") + '\0', true, "A.X", 0},
      {"empty", "", false, "", 0},
      {"length 0", std::string(1, '\0'), false, "", 0},
      {"odd length", Label("EBA") + '\0', false, "", 0},
      {"length beyond the data", std::string(1, 32) + "EBCA", false, "", 0},
      {"letter Q", Label("EQAA") + '\0', false, "", 0},
      {"letter a", Label("EaAA") + '\0', false, "", 0},
      {"below A", Label("E@AA") + '\0', false, "", 0},
      {"no byte after the label", Label(full), false, "", 0},
      {"two scope labels", Label(full) + Label("CORP") + Label("COM") + '\0', false, "", 0},
      {"scope longer than the data", Label(full) + std::string(1, 9) + "CORP", false, "", 0},
      {"scope without its end", Label(full) + Label("CORP"), false, "", 0},
      {"compression pointer taken as a length", std::string("\xc0\x0c", 2), false, "", 0},
  };
  for (const Case& c : cases) {
    ZnMachine m;
    EXPECT_EQ(Decode(c.wire, m), c.ok) << c.what;
    // For refused data only the result is checked; nothing is said about what the machine then
    // holds.
    if (!c.ok) continue;
    EXPECT_EQ(Text(m.TrimmedName()), c.trimmed) << c.what;
    EXPECT_EQ(Text(m.PaddedName()).size(), 15u) << c.what;
    EXPECT_EQ(m.Type(), c.type) << c.what;
  }
}

TEST(MachineName, PrintsNameTypeAndAddress) {
  ZnMachine browser(Bytes("sales"), ZnMachine::kMasterBrowser);
  ZnInetAddr address(10, 1, 2, 3);
  address.Port(138);
  // Giving an address keeps the name and type, so both parts print; a machine with just an address
  // prints that alone.
  browser.Name(address);
  EXPECT_EQ(Printed(browser), "[SALES<MasterBrowser>,10.1.2.3:138]");

  ZnMachine bare;
  EXPECT_EQ(Printed(bare), "[]");
  ZnInetAddr plain(10, 1, 2, 3);
  bare.Name(plain);
  EXPECT_EQ(Printed(bare), "[10.1.2.3:0]");

  struct Case {
    unsigned type;
    const char* label;
  } cases[] = {{0, "<Workstation>"},
               {3, "<Client>"},
               {27, "<DomainController>"},
               {28, "<InternetGroup>"},
               {29, "<MasterBrowser>"},
               {30, "<BrowserServer>"},
               {32, "<Server>"},
               {64, "<WorkgroupImport>"},
               {65, "<WorkgroupExport>"},
               {66, "<WINSReplication>"},
               {0x1f, "<1F>"},
               {0xab, "<AB>"}};
  for (const Case& c : cases) {
    // Types without a word of their own print as two upper-case hex digits, such as 0x1f as <1F>.
    ZnMachine m(Bytes("pc"), static_cast<ZnMachine::nameType>(c.type));
    EXPECT_EQ(Printed(m), std::string("[PC") + c.label + "]");
  }

  EXPECT_EQ(&NoMachine(), &NoMachine());
  EXPECT_EQ(Printed(NoMachine()), "[]");
}

// Captures the name query that nmblookup sends to 127.0.0.1:137, inside a
// network namespace of this test program. Empty when nothing came.
std::string CaptureNmblookup(const std::vector<std::string>& arguments) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(137);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound before the fork, so the query cannot arrive while no one is listening.
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(s);
    return "";
  }
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    std::string program = "/usr/bin/nmblookup";
    std::string unicast = "-U";
    std::string target = "127.0.0.1";
    argv.push_back(program.data());
    argv.push_back(unicast.data());
    argv.push_back(target.data());
    // execv takes pointers to writable strings, so the const arguments are copied; the copies must
    // live until the call.
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    quiet = freopen("/dev/null", "w", stderr);
    (void)quiet;
    execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit keeps the child from running the test program's exit
    // handlers and from flushing its copied output buffers.
    _exit(127);
  }
  std::string datagram;
  pollfd p{s, POLLIN, 0};
  // Waits ten seconds at most; a failed fork or a timeout leaves the datagram empty.
  if (child > 0 && poll(&p, 1, 10000) == 1) {
    char buffer[1500];
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n > 0) datagram.assign(buffer, static_cast<size_t>(n));
  }
  if (child > 0) {
    // The query is never answered, so the child may still be waiting; it is stopped and then
    // reaped to leave no zombie.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  close(s);
  return datagram;
}

TEST(MachineName, DecodesNmblookupQueries) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (access("/usr/bin/nmblookup", X_OK) != 0) GTEST_SKIP() << "nmblookup is not installed";
  // The whole test process changes namespace and stays there, and loopback has to be brought up
  // before a query can reach the socket.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(system("ip link set lo up"), 0);

  struct Case {
    // The digits after # are the type in hex, so "print-srv#20" asks for 0x20; without them the
    // type is 0.
    std::vector<std::string> arguments;
    std::string trimmed;
    unsigned type;
  } cases[] = {
      {{"fileserver"}, "FILESERVER", 0},
      {{"print-srv#20"}, "PRINT-SRV", 0x20},
      {{"wg#1d"}, "WG", 0x1d},
      {{"ABCDEFGHIJKLMNO#00"}, "ABCDEFGHIJKLMNO", 0},
      {{"--netbios-scope=corp", "pc7#03"}, "PC7", 3},
  };
  for (const Case& c : cases) {
    std::string datagram = CaptureNmblookup(c.arguments);
    ASSERT_GT(datagram.size(), 12u) << c.trimmed << ": no query captured";
    ZnMachine m;
    unsigned int left = 0;
    // The name starts after the 12-byte packet header.
    ASSERT_TRUE(Decode(datagram.substr(12), m, &left)) << c.trimmed;
    EXPECT_EQ(Text(m.TrimmedName()), c.trimmed);
    EXPECT_EQ(m.Type(), c.type) << c.trimmed;
    EXPECT_EQ(left, 4u) << "question type and class follow the name";
    // Encoding writes no scope, so only queries without a scope argument can be compared byte for
    // byte: 1 length byte, 32 letters and the closing zero make 34.
    if (c.arguments.size() == 1) {
      EXPECT_EQ(Text(m.EncodeRFC883()), datagram.substr(12, 34));
    }
  }

  // Two scope labels are more than the decoder accepts.
  std::string datagram = CaptureNmblookup({"--netbios-scope=corp.example", "pc7"});
  // Stops here if nothing was captured, since substr(12) on an empty string would throw.
  ASSERT_GT(datagram.size(), 12u);
  ZnMachine m;
  EXPECT_FALSE(Decode(datagram.substr(12), m));
}

}  // namespace machine_test
