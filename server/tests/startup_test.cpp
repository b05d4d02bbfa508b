// qlnd's command line, help, profile directory checks and encoding settings.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/ZnSMBConfig.h"
#include "foundation/ZnSmbEncoding.h"
#include "foundation/ZnSysEncoding.h"
#include "server/ZnServerStartup.h"
#include "server/tests/nbt_fixture.h"

namespace startup_test {

// Runs command lines through ZnServerStartup and checks the status, the text written and the
// configuration that results. Each test gets its own temporary profile directory; Parse builds a
// fresh startup object, whose ProfilePath and ConfigText are then handed to
// ZnSMBConfig::Initialise before any value is read. The configuration, the environment and the
// encoding settings belong to the whole process, so they have to be reset between tests. The tests
// need to run as root, since a profile owned by another user is refused and some cases change
// owners.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // ConfigurationTextOrder sets both variables and leaves them set, and they feed the lock
    // settings of the configuration. Removing them here keeps the result independent of test order
    // and of the caller's environment.
    unsetenv("_qlnlockd_port");
    unsetenv("_qlnlockd_pid");
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. The directory it makes has mode 0700.
    char pattern[] = "/tmp/qln-startup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    nbt::WriteFile(dir + "/current.prf", "");
    // Sets the mode explicitly because the umask decides what a new file gets, and a profile
    // readable by others would add a warning to the text that some cases expect to be empty.
    chmod((dir + "/current.prf").c_str(), 0600);
  }
  void TearDown() override {
    ZnSMBConfig::Uninitialise();
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE();
  }

  // Parses the arguments; the status, with what was written in text.
  int Parse(std::vector<std::string> args) {
    FILE* out = std::tmpfile();
    // Diagnostics and normal output share one stream, so text holds both in the order written. The
    // object outlives the stream, which is closed below; after Parse it may only be asked for
    // things that write nothing, such as ProfilePath and ConfigText.
    startup = std::make_unique<ZnServerStartup>(out, out);
    args.insert(args.begin(), "qlnd");
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must not grow or change from here
    // until parsing is done.
    for (std::string& a : args) argv.push_back(a.data());
    // Ends the array with a null pointer as main's argv does, without counting it: for "--help"
    // the count passed is 2 and the array has three elements.
    argv.push_back(nullptr);
    const int status = startup->ParseCommandLine(int(args.size()), argv.data());
    // A stream that was written to must be flushed or repositioned before it is read.
    std::fflush(out);
    std::rewind(out);
    text.clear();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
    std::fclose(out);
    return status;
  }

  std::string dir;
  std::string text;
  // Null until the first Parse; each further call replaces it, so a path or configuration text
  // taken from it belongs to the latest command line.
  std::unique_ptr<ZnServerStartup> startup;
};

TEST_F(Startup, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // expected in the diagnostics; "" for none at all
  };
  const std::string bad = "/nonexistent/profile/dir";
  // Some rows pin down precedence. Help wins over a profile directory that doesn't exist. A single
  // dash starts a value, so "-x" makes two values for --profile. Option names are case-sensitive.
  // When --profile is repeated, the first directory is the one checked, so "/elsewhere" fails
  // although the second one exists.
  const std::vector<Case> cases = {
      {{},
       2,
       "\nRyk Quillfen\n  You have not specified a profile.\n  Use --profile to specify one, or\n      --help "
       "to see the list of options.\n"},
      {{"--help", "--profile", bad}, 0, "Command line options are listed below."},
      {{"--profile"},
       2,
       "  --profile takes exactly one argument.\n  NB options start with two dashes.\n  Values "
       "were (0):\n"},
      {{"--profile", "a", "b"}, 2, "Values were (2): a ,b \n"},
      {{"value", "--profile", dir}, 2, "  Bad argument \"value\"\n  Use --help to see the list of valid options.\n"},
      {{"--profile", dir, "--sane", "x"}, 2, "Bad argument \"x\""},
      {{"--PROFILE", dir},
       2,
       "\nRyk Quillfen\n  Bad option \"--PROFILE\"\n  Use --help to see the list of valid "
       "options.\n"},
      {{"--profile", bad},
       6,
       "\nRyk Quillfen\n  The directory containing the specified profile\n  (" + bad + ") doesn't exist.\n"},
      {{"--profile", dir, "-x"}, 2, "Values were (2): " + dir + " ,-x \n"},
      {{"--profile", dir}, ZnServerStartup::kGoOn, ""},
      {{"--profile", "/elsewhere", "--profile", dir}, 6, "(/elsewhere) doesn't exist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(Parse(c.args), c.status);
    // An empty expectation means that nothing at all may be written; otherwise the expected text
    // only has to occur somewhere in the output.
    if (c.text.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    // Help asked for and a wrong command line both show the options.
    if (c.status == 0 || c.status == 2) {
      EXPECT_NE(text.find("Option               Type       Description\n"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(Parse({"--admin", "root", "--profile", dir}), ZnServerStartup::kGoOn);
  // The command line names a directory; the profile itself is the current.prf inside it.
  EXPECT_TRUE(startup->ProfilePath() == nbt::U(dir + "/current.prf"));
}

TEST_F(Startup, HelpIsTheWrappedOptionTable) {
  EXPECT_EQ(Parse({"--help"}), 0);
  const std::string expected =
      "Ryk Quillfen\nCommand line options are listed below.\nAll arguments following an option are treated as\na "
      "list of arguments for that option. For example,\n--nbtworkgroup wg1 wg2 wg3\nputs the server in three "
      "workgroups.\n"
      "Option               Type       Description\n"
      "--profile            directory  (Required) Specifies the directory\n"
      "                                containing the server profile.\n"
      "--help                          Displays this help.\n"
      "--sane                          Runs the server using a safe\n"
      "                                configuration, where factory settings take\n"
      "                                precedence over customization.\n";
  // Compares only the start of the help, so options listed after --sane can change without
  // breaking this check. Wrapped descriptions continue at column 32, under the first word of the
  // description.
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_NE(text.find("--nbtnames           strings    Specifies the NetBIOS (over TCP/IP) names\n"
                      "                                used for the server:-\n"
                      "                                name:workgroup:*:::comment\n"),
            std::string::npos)
      << text;
}

// Later entries win: options override the profile, "--sane" overrides what
// came before it, options after it override the defaults.
TEST_F(Startup, ConfigurationTextOrder) {
  setenv("_qlnlockd_port", "4711", 1);
  setenv("_qlnlockd_pid", "12345", 1);
  nbt::WriteFile(dir + "/current.prf",
                 "[smbserver/server/admin={(fromprofile)}]\n"
                 "[smbserver/netbios/ip/sessionmanager/port={(1139)}]\n");
  struct Case {
    std::vector<std::string> args;
    std::string admin;
    int port;
    bool sane;
  };
  // The profile sets port 1139. With "--nbtsessionport 2139 --sane" the defaults come later and
  // the port is 139; with the two swapped, 2139 comes last and wins. The admin from the profile
  // survives "--sane" in both rows.
  const std::vector<Case> cases = {
      {{"--profile", dir}, "fromprofile", 1139, false},
      {{"--profile", dir, "--admin", "alice", "--nbtsessionport", "2139"}, "alice", 2139, false},
      {{"--profile", dir, "--nbtsessionport", "2139", "--sane"}, "fromprofile", 139, true},
      {{"--profile", dir, "--sane", "--nbtsessionport", "2139"}, "fromprofile", 2139, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(Parse(c.args), ZnServerStartup::kGoOn) << text;
    // Each round initialises again without uninitialising first, and has to see only its own row's
    // values.
    ASSERT_EQ(ZnSMBConfig::Initialise(startup->ProfilePath(), startup->ConfigText()), 1);
    ZnUniString admin;
    ZnSMBConfig::GetValue(nbt::U("smbserver/server/admin"), admin);
    EXPECT_TRUE(admin == nbt::U(c.admin));
    int port = 0;
    ZnSMBConfig::GetValue(nbt::U("smbserver/netbios/ip/sessionmanager/port"), port, 0, 65535);
    EXPECT_EQ(port, c.port);
    // The environment comes first, so "--sane" overrides it too.
    int lock = 0;
    ZnSMBConfig::GetValue(nbt::U("smbserver/lock/pid"), lock, 0, 9999999);
    EXPECT_EQ(lock, c.sane ? 0 : 12345);
    // lock still holds the pid read above, so in the rows without "--sane" 4711 can only appear if
    // this call really stores the port.
    ZnSMBConfig::GetValue(nbt::U("smbserver/lock/port"), lock, 0, 99999999);
    EXPECT_EQ(lock, c.sane ? 0 : 4711);
  }
  // An option without values is an entry without values.
  ASSERT_EQ(Parse({"--profile", dir, "--diag"}), ZnServerStartup::kGoOn);
  ASSERT_EQ(ZnSMBConfig::Initialise(startup->ProfilePath(), startup->ConfigText()), 1);
  ZnDList<ZnUniString> values(4);
  // The result 1 with an empty list tells an entry without values from a failed lookup.
  EXPECT_EQ(ZnSMBConfig::GetValue(nbt::U("smbserver/server/diagnostics/dir"), values, 0, 10), 1);
  EXPECT_EQ(values.Length(), 0u);
}

// Whoever may change the profile runs the server as root: such a profile
// is refused; one others may only read is started with a warning.
TEST_F(Startup, ProfileDirectoryMustBeRootsAlone) {
  struct Case {
    const char* name;
    mode_t dirMode;
    uid_t dirOwner;
    mode_t fileMode;
    uid_t fileOwner;
    int status;
    std::string text;
  };
  // Write access or a foreign owner is refused with status 1, while read access only draws the
  // warning. In 0703 the group has no rights and others may write, yet the message is the one for
  // the group. 65534 serves simply as an owner that isn't root.
  const std::vector<Case> cases = {
      {"private", 0700, 0, 0600, 0, ZnServerStartup::kGoOn, ""},
      {"readable by others", 0755, 0, 0644, 0, ZnServerStartup::kGoOn,
       "Ryk Quillfen WARNING\n  The directory containing the specified profile\n  (" + dir +
           ") must not be accessable by \"other\"."},
      {"directory writable by group", 0770, 0, 0600, 0, 1, "must not be writable by group"},
      {"directory writable by others", 0703, 0, 0600, 0, 1, "must not be writable by group"},
      {"directory owned by another user", 0700, 65534, 0600, 0, 1, ") must be owned by\n  root."},
      {"profile writable by others", 0700, 0, 0606, 0, 1, "/current.prf) must be owned by root"},
      {"profile owned by another user", 0700, 0, 0600, 65534, 1, "/current.prf) must be owned by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All four attributes are set in each round, so nothing carries over: the row after the
    // foreign directory owner gives the directory back to root.
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(chown(dir.c_str(), c.dirOwner, 0), 0);
    ASSERT_EQ(chmod((dir + "/current.prf").c_str(), c.fileMode), 0);
    ASSERT_EQ(chown((dir + "/current.prf").c_str(), c.fileOwner, 0), 0);
    EXPECT_EQ(Parse({"--profile", dir}), c.status);
    if (c.text.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
  }
}

TEST_F(Startup, EncodingSettings) {
  // Covers an unknown encoding name, a known one, and an option list that mixes a known with an
  // unknown name.
  nbt::WriteFile(dir + "/current.prf",
                 "[smbserver/server/encoding/default={(nonsense)}]\n"
                 "[smbserver/server/encoding/shell={(UTF-8)}]\n"
                 "[smbserver/server/encoding/netbiosnameopt={(Recoverable)(bogus)}]\n");
  ASSERT_EQ(Parse({"--profile", dir}), ZnServerStartup::kGoOn);
  ASSERT_EQ(ZnSMBConfig::Initialise(startup->ProfilePath(), startup->ConfigText()), 1);
  // Both start at 0, so the 47 and 2 expected below must have been stored by the call.
  unsigned int encoding = 0;
  unsigned int options = 0;
  FILE* out = std::tmpfile();
  ZnServerStartup reporting(out);
  reporting.ReadEncodingSetting(nbt::U("smbserver/server/encoding/netbiosname"),
                                nbt::U("smbserver/server/encoding/netbiosnameopt"), encoding, options);
  EXPECT_EQ(encoding, 47u) << "no such key";
  // The unknown option is reported, but it doesn't spoil the known one beside it.
  EXPECT_EQ(options, 2u);
  reporting.ApplyEncodings();
  // shell has a valid setting of its own, which holds although the default encoding is invalid.
  // filesystem and windowsenc end at 47, the same value as for the absent key above.
  EXPECT_EQ(ZnSysEncoding::shell, 46u);
  EXPECT_EQ(ZnSysEncoding::filesystem, 47u);
  EXPECT_EQ(ZnSmbEncoding::windowsenc, 47u);
  EXPECT_EQ(ZnSmbEncoding::netbiosnameopt, 2u);
  EXPECT_EQ(ZnSysEncoding::filesystemopt, 2u) << "the default profile's";
  EXPECT_EQ(ZnSysEncoding::userdbopt, 0u);
  std::fflush(out);
  std::rewind(out);
  std::string reports;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) reports.append(buffer, n);
  std::fclose(out);
  // A report names both the rejected value and its configuration key, so the faulty entry can be
  // found in the profile.
  EXPECT_NE(reports.find("\tconfig/readencoding/failure\tRyk Quillfen(3.0)\nInvalid encoding option: bogus\nin "
                         "config key: smbserver/server/encoding/netbiosnameopt\n"),
            std::string::npos)
      << reports;
  EXPECT_NE(reports.find("Invalid encoding: nonsense\nin config key: smbserver/server/encoding/default\n"),
            std::string::npos)
      << reports;
  // These are static and outlive the test, and TearDown doesn't touch them, so they are set to one
  // common value here to keep 46 and 47 from reaching later tests in the same process.
  for (unsigned int* e :
       {&ZnSysEncoding::filesystem, &ZnSysEncoding::userdb, &ZnSysEncoding::dnsname, &ZnSysEncoding::interfacename,
        &ZnSysEncoding::passwordcrypt, &ZnSysEncoding::sysinfo, &ZnSysEncoding::inetaddr, &ZnSysEncoding::shell,
        &ZnSmbEncoding::netbiosname, &ZnSmbEncoding::windowsenc})
    *e = 30;
}

}  // namespace startup_test
