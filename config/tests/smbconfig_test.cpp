/*
 * Loads small profiles into ZnSMBConfig and checks what lookups, reloads and helpers give back.
 * Tests on the fixture mostly start with Load, which takes the profile text and optional command
 * line text, then read keys with Str or List and the cause of a failure with Reason. Reload tests
 * rewrite the profile, set its time stamp and call Serial, which picks up the change and gives a
 * number that rises with each new configuration. The configuration and the ZnConfigHooks pointers
 * are shared by the whole process, so a test that sets a hook puts it back to null.
 */
#include "config/ZnSMBConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/ZnConfigHooks.h"
#include "config/tests/config_fixture.h"
#include "system/ZnSysInfo.h"

namespace smbconfig_test {

const std::string kDisk = "smbserver/server/shares/unix/disk/";
const std::string kPrinter = "smbserver/server/shares/unix/printer/";
// What List gives for a failed lookup, which keeps it apart from an empty list, the valid answer
// for a key without values.
const std::vector<std::string> kFail = {"<fail>"};

using ConfigLoading = ConfigFixture;

// Three sources are layered: built-in defaults, the profile, then the command line. maxmultiplex
// is 10 in the file and 20 on the command line, so 20 wins; maxbuffer appears in neither and keeps
// its default of 65535.
TEST_F(ConfigLoading, LaterSourcesReplaceEarlierOnes) {
  Load("[smbserver/lock/timeout={(61)}]\n[smbserver/session/maxmultiplex={(10)}]\n[x/only/file={(f)}]\n",
       "[smbserver/session/maxmultiplex={(20)}]");
  EXPECT_EQ(Str("smbserver/lock/timeout"), "61");
  EXPECT_EQ(Str("smbserver/session/maxmultiplex"), "20");
  EXPECT_EQ(Str("smbserver/session/maxbuffer"), "65535");
  EXPECT_EQ(Str("x/only/file"), "f");
}

TEST_F(ConfigLoading, FailuresNameTheirCause) {
  const std::string missing = dir_ + "/missing.prf";
  EXPECT_EQ(ZnSMBConfig::Initialise(U(missing), U("")), 0);
  EXPECT_EQ(Reason(), "Failed to stat the configuration file: " + missing);

  EXPECT_EQ(ZnSMBConfig::Initialise(U(dir_), U("")), 0);
  EXPECT_EQ(Reason(), "The configuration file must be a regular file: " + dir_);

  // The bytes 0xFF and 0xFE never occur in UTF-8, so the file is rejected before it is parsed. The
  // message runs straight into the path with no separator.
  WriteProfile("[a={(\xff\xfe)}]\n");
  EXPECT_EQ(ZnSMBConfig::Initialise(U(profile_), U("")), 0);
  EXPECT_EQ(Reason(), "The profile is corrupt" + profile_);

  // Lines and characters are counted from 1: in the second line, "[b=x", the x is character 4,
  // where a brace has to open the value.
  WriteProfile("[a={(1)}]\n[b=x");
  EXPECT_EQ(ZnSMBConfig::Initialise(U(profile_), U("")), 0);
  EXPECT_EQ(Reason(), "Failed whilst parsing configuration file: " + profile_ +
                          "\nError: found \"x\" at character 4 in line 2 whilst looking for \"{\"");

  // The profile is now valid and empty, so the failure can only come from the command line text.
  WriteProfile("");
  EXPECT_EQ(ZnSMBConfig::Initialise(U(profile_), U("[c={)")), 0);
  EXPECT_EQ(Reason(),
            "Failed whilst parsing command line arguments: [c={)\n"
            "Error: found \")\" at character 5 in line 1 whilst looking for \"(\" or \"}\"");

  ASSERT_EQ(chmod(profile_.c_str(), 0), 0);
  // Root can open the file whatever its mode, so this case is checked only for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(ZnSMBConfig::Initialise(U(profile_), U("")), 0);
    EXPECT_EQ(Reason(), "Failed to open configuration file: " + profile_);
  }
}

// Methods 0 and 1 turn encryption off, 2 and 3 turn it on. With no entry it is on.
TEST_F(ConfigLoading, EncryptionFollowsTheAuthenticationMethod) {
  for (auto [method, encrypted] :
       std::vector<std::pair<std::string, uint32_t>>{{"", 1}, {"0", 0}, {"1", 0}, {"2", 1}, {"3", 1}}) {
    SCOPED_TRACE(method);
    Load(method.empty() ? "" : "[smbserver/server/authentication/method={(" + method + ")}]");
    EXPECT_EQ(ZnSMBConfig::isencrypted, encrypted);
  }
}

// Uses up the descriptors and checks that reading the profile calls expireDirs, which frees one,
// and then succeeds. One call to the hook has to be enough.
TEST_F(ConfigLoading, ContentsAreReadAfterRunningOutOfDescriptors) {
  Load("[k={(v)}]");
  // Static because the hook below is a lambda without captures and could not reach a local
  // variable.
  static std::vector<int> spare;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // Lowers only the soft limit, so the loop fills up after few files and the old value can be set
  // again afterwards.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    spare.push_back(fd);
  }
  static int expired = 0;
  ZnConfigHooks::expireDirs = [] {
    ++expired;
    close(spare.back());
    spare.pop_back();
  };
  ZnUniString text;
  int result = ZnSMBConfig::GetFileContents(text);
  ZnConfigHooks::expireDirs = nullptr;
  // The descriptors and the limit belong to the whole process, so they are restored before the
  // results are checked.
  for (int fd : spare) close(fd);
  spare.clear();
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(result, 1) << Reason();
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(S(text), "[k={(v)}]");
}

using ConfigLookup = ConfigFixture;

// {} has no items, while {()} has one empty item. Str needs exactly one, so the first fails and
// the second gives an empty string.
TEST_F(ConfigLookup, ItemCounts) {
  Load("[empty={}]\n[one={()}]\n[two={(a)(b)}]\n");
  EXPECT_EQ(Str("empty"), "<fail>");
  EXPECT_EQ(Reason(), "Config value has less items than minimum (0 < 1) for config key: empty");
  EXPECT_EQ(Str("one"), "");
  EXPECT_EQ(Str("two"), "<fail>");
  EXPECT_EQ(Reason(), "Config value has more items than maximum (2 > 1) for config key: two");
  EXPECT_EQ(List("two", 3, 5), kFail);
  EXPECT_EQ(Reason(), "Config value has less items than minimum (2 < 3) for config key: two");

  // With a minimum of 0 an absent key is a success with no values. As soon as one item is required
  // it fails, and the reason names the missing key, not the item count.
  EXPECT_TRUE(List("absent").empty());
  EXPECT_EQ(List("absent", 1), kFail);
  EXPECT_EQ(Reason(), "No such configuration key: absent");
  EXPECT_EQ(Str("absent"), "<fail>");
  EXPECT_EQ(Reason(), "No such configuration key: absent");
}

// Number lookups take the bounds of the value and, for lists, also the least and greatest number
// of items. The result says whether the lookup worked; on failure the caller's single value stays
// as it was.
TEST_F(ConfigLookup, Numbers) {
  Load(
      "[n/trail={(12abc)}]\n[n/none={(abc)}]\n[n/neg={(-5)}]\n[n/big={(7)}]\n[n/list={(1)(7)(2)}]\n"
      "[n/ok={(1)(3)}]\n");
  int value = 99;
  // Reading stops at the first character that is no digit: 12abc gives 12. Text without leading
  // digits gives 0, which is accepted here because 0 lies within the bounds.
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/trail"), value, 0, 100), 1);
  EXPECT_EQ(value, 12);
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/none"), value, 0, 100), 1);
  EXPECT_EQ(value, 0);

  // Outside the bounds: reported, and the caller's value stays.
  value = 99;
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/neg"), value, 0, 3), 0);
  EXPECT_EQ(value, 99);
  EXPECT_EQ(Reason(), "Config value (-5) less than minimum (0) for config key: n/neg");
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/big"), value, 0, 5), 0);
  EXPECT_EQ(value, 99);
  EXPECT_EQ(Reason(), "Config value (7) more than maximum (5) for config key: n/big");

  unsigned int unsignedValue = 42;
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/absent"), unsignedValue, 0, 100), 0);
  EXPECT_EQ(unsignedValue, 42u);
  // A negative number is refused for an unsigned value too, and the 42 stays.
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/neg"), unsignedValue, 0, 100), 0);
  EXPECT_EQ(unsignedValue, 42u);
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/big"), unsignedValue, 0, 100), 1);
  EXPECT_EQ(unsignedValue, 7u);

  ZnDList<int> numbers(10);
  // Values are added one at a time: 1 fits, 7 exceeds 5 and ends the lookup, 2 is not reached.
  // After a failure the list can therefore hold part of the values.
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/list"), numbers, 0, 5, 0, 10), 0);
  EXPECT_EQ(V(numbers), std::vector<int>{1});
  EXPECT_EQ(Reason(), "Config value (7) more than maximum (5) for config key: n/list");
  numbers.Flush();
  // The item count is checked before any value is added. The list is not flushed again, so exactly
  // 1 and 3 below show that this call left it empty.
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/ok"), numbers, 0, 5, 1, 1), 0);
  EXPECT_EQ(Reason(), "Config value has more items than maximum (2 > 1) for config key: n/ok");
  EXPECT_EQ(ZnSMBConfig::GetValue(U("n/ok"), numbers, 0, 5, 0, 10), 1);
  EXPECT_EQ(V(numbers), (std::vector<int>{1, 3}));
}

using ConfigShares = ConfigFixture;

// Type 0 takes items the share lacks from the folder defaults, with the share's name put in for
// the token. The 493 is the decimal form of the octal mode 755: 7*64 + 5*8 + 5.
TEST_F(ConfigShares, FolderSharesFallBackToTheFolderDefaults) {
  Load("[" + kDisk + "docs/type={(0)}]\n[" + kDisk +
       "docs/path={(/srv/docs)}]\n"
       "[smbserver/server/shares/unix/defaults/folder/comment={(Folder of %%SHARENAME%%)}]\n");
  EXPECT_EQ(Str(kDisk + "docs/path"), "/srv/docs");
  EXPECT_EQ(Str(kDisk + "docs/comment"), "Folder of docs");
  EXPECT_EQ(Str(kDisk + "docs/files/permissions/fordir"), "493");
  // A default that does not exist counts as found: too few items.
  EXPECT_EQ(Str(kDisk + "docs/nosuchitem"), "<fail>");
  EXPECT_EQ(Reason(), "Config value has less items than minimum (0 < 1) for config key: " + kDisk + "docs/nosuchitem");
}

// Type 1 makes a user share, whose path and privileges are built from the share name. A type of 2
// or one with two items selects no defaults, so missing items do not exist, while an item written
// out in the profile is still served.
TEST_F(ConfigShares, ShareTypeDecidesTheDefaults) {
  Load("[" + kDisk + "home1/type={(1)}]\n[" + kDisk + "bad/type={(2)}]\n[" + kDisk + "two/type={(0)(1)}]\n[" + kDisk +
       "bad/path={(/explicit)}]\n");
  EXPECT_EQ(Str(kDisk + "home1/path"), "~home1");
  EXPECT_EQ(Str(kDisk + "home1/privileges"), "home1:*:1:*:*:rw");
  // Not a Unix user: the comment token stays.
  EXPECT_EQ(Str(kDisk + "home1/comment"), "User share for %%USERCOMMENT%%");
  for (const std::string share : {"bad", "two"}) {
    EXPECT_EQ(Str(kDisk + share + "/comment"), "<fail>");
    EXPECT_EQ(Reason(), "No such configuration key: " + kDisk + share + "/comment");
  }
  EXPECT_EQ(Str(kDisk + "bad/path"), "/explicit");
}

TEST_F(ConfigShares, UnknownSharesAndMalformedKeys) {
  Load("");
  // A share that is unknown altogether is answered as an empty default, hence "less items than
  // minimum". A key that stops at the share name, like the two below, is reported as no such key.
  EXPECT_EQ(Str(kDisk + "nosuchshare_qln/path"), "<fail>");
  EXPECT_EQ(Reason(),
            "Config value has less items than minimum (0 < 1) for config key: " + kDisk + "nosuchshare_qln/path");
  EXPECT_EQ(Str(kDisk + "config$"), "<fail>");
  EXPECT_EQ(Reason(), "No such configuration key: " + kDisk + "config$");
  EXPECT_EQ(Str(kPrinter + "lp1"), "<fail>");
  EXPECT_EQ(Reason(), "No such configuration key: " + kPrinter + "lp1");
}

// A Unix user gets a share without any entry in the profile. Unlike home1 above, root is a real
// account, so the comment token is replaced and no %% is left.
TEST_F(ConfigShares, UnixUsersHaveHomeShares) {
  Load("");
  EXPECT_EQ(Str(kDisk + "root/path"), "~root");
  EXPECT_EQ(Str(kDisk + "root/autoroot"), "0");
  std::string comment = Str(kDisk + "root/comment");
  // Looking backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(comment.rfind("User share for ", 0), 0u);
  EXPECT_EQ(comment.find("%%"), std::string::npos);
}

// A printer exists if it is in the list or if some key is written for it, as with laser. Names are
// case-sensitive, so LP1 is not lp1, and lpname falls back to the printer's own name.
TEST_F(ConfigShares, PrintersFromTheListOrFromTheirKeys) {
  Load("[smbserver/server/printers={(lp1)(root)}]\n[" + kPrinter + "laser/comment={(Laser)}]\n");
  EXPECT_EQ(Str(kPrinter + "lp1/lpname"), "lp1");
  EXPECT_EQ(Str(kPrinter + "lp1/comment"), "Shared printer");
  EXPECT_EQ(Str(kPrinter + "LP1/lpname"), "<fail>");
  EXPECT_EQ(Reason(), "No such configuration key: " + kPrinter + "LP1/lpname");
  EXPECT_EQ(Str(kPrinter + "laser/comment"), "Laser");
  EXPECT_EQ(Str(kPrinter + "laser/lpname"), "laser");

  static std::vector<std::string> clashes;
  // The list also names root, which is a Unix user. Such a clash is passed to this hook and the
  // printer is refused; with the check switched off the printer is served and nothing is reported,
  // so the count stays at 1.
  ZnConfigHooks::log5005 = [](const ZnUniString& share) { clashes.push_back(S(share)); };
  EXPECT_EQ(Str(kPrinter + "root/lpname"), "<fail>");
  EXPECT_EQ(Reason(), "No such configuration key: " + kPrinter + "root/lpname");
  EXPECT_EQ(clashes, std::vector<std::string>{"root"});
  ZnSMBConfig::checkuserprinterclash = 0;
  EXPECT_EQ(Str(kPrinter + "root/lpname"), "root");
  ZnConfigHooks::log5005 = nullptr;
  EXPECT_EQ(clashes.size(), 1u);
}

TEST_F(ConfigShares, Substitutions) {
  setenv("QUORLE_DIR", "/opt/qln", 1);
  setenv("QUORLEARCH", "x86_64", 1);
  // A token is replaced at each place it occurs, as in the second item. t/all is not a share key,
  // so %%SHARENAME%% stays as it is there, and so do the other tokens of that item and a lone
  // percent sign.
  Load(
      "[t/all={(%%SERVERNAME%% %%VERSION%%)(%%QUORLE_DIR%%/a:%%QUORLE_DIR%%)(%%QUORLEARCH%%)(%%CONFIGHOME%%)"
      "(%%HOSTNAME%%)(%%UNAME%%)(%%USERNAME%%%%ADMIN%%%%ENDOFLINE%%%%SHARENAME%%)(100%)}]\n"
      "[" +
      kDisk + "docs/type={(0)}]\n[" + kDisk + "docs/note={(%%SHARENAME%%-SHARENAME)}]\n[" + kDisk +
      "docs/notes={(plain)(%%SHARENAME%%)}]\n");
  // %%UNAME%% is five system values joined by single spaces, in this order.
  std::string uname = S(ZnSysInfoProcessor()) + " " + S(ZnSysInfoHostName()) + " " + S(ZnSysInfoOSRelease()) + " " +
                      S(ZnSysInfoOSVersion()) + " " + S(ZnSysInfoHardware());
  EXPECT_EQ(List("t/all"), (std::vector<std::string>{"Ryk Quillfen 3.00.925", "/opt/qln/a:/opt/qln", "x86_64", dir_,
                                                     S(ZnSysInfoHostName()), uname,
                                                     "%%USERNAME%%%%ADMIN%%%%ENDOFLINE%%%%SHARENAME%%", "100%"}));
  EXPECT_EQ(Str(kDisk + "docs/note"), "docs-SHARENAME");
  // Appended after what the caller's list holds, which stays as it was.
  ZnDList<ZnUniString> held(10);
  // The caller's own item looks like a token on purpose: substitution must touch only the values
  // that this lookup adds.
  held.Insert(U("%%SHARENAME%%"));
  ASSERT_EQ(ZnSMBConfig::GetValue(U(kDisk + "docs/notes"), held, 0, 10), 1);
  EXPECT_EQ(V(held), (std::vector<std::string>{"%%SHARENAME%%", "plain", "docs"}));

  unsetenv("QUORLE_DIR");
  setenv("QUORLEARCH", "", 1);
  Load("[t={(%%QUORLE_DIR%%|%%QUORLEARCH%%)}]");
  // An unset directory variable leaves a visible marker in the value. An empty QUORLEARCH counts
  // as not given, and the hardware name takes its place.
  EXPECT_EQ(Str("t"), "<$QUORLE_DIR not set>|" + S(ZnSysInfoHardware()));
}

using ConfigReload = ConfigFixture;

// Sets the profile's modification time to the second and nanosecond given.
void SetModTime(const std::string& path, time_t seconds, long nanoseconds) {
  // Access and modification time both get the same value. Callers set it after writing the file,
  // since a write would change it again.
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Changes one property of the file at a time, so that each is shown to trigger a reload by itself:
// nanoseconds, size, and then the identity of the file. The number rises by exactly one each time.
TEST_F(ConfigReload, SerialRisesOnlyWhenTheFileChanges) {
  const time_t second = 1700000000;
  Load("[k={(one)}]");
  SetModTime(profile_, second, 100);
  unsigned int serial = 0;
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);  // the stamp changed since the load
  // Taken after the first call, because setting the time stamp had already changed the file since
  // Load; later numbers are counted from here.
  unsigned int base = serial;
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  EXPECT_EQ(serial, base);

  // Same second and size, other nanoseconds.
  WriteProfile("[k={(two)}]");
  SetModTime(profile_, second, 200);
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  EXPECT_EQ(serial, base + 1);
  EXPECT_EQ(Str("k"), "two");

  // Same time stamp, other size.
  WriteProfile("[k={(three)}]");
  SetModTime(profile_, second, 200);
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  EXPECT_EQ(serial, base + 2);
  EXPECT_EQ(Str("k"), "three");

  // Same time stamp and size, another file renamed over it.
  const std::string replacement = dir_ + "/next.prf";
  {
    // The inner block closes the file, so all its text is written before the time stamp is set.
    // "four!" is as long as "three", which keeps the size at 13 bytes.
    std::ofstream out(replacement);
    out << "[k={(four!)}]";
  }
  SetModTime(replacement, second, 200);
  ASSERT_EQ(rename(replacement.c_str(), profile_.c_str()), 0);
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  EXPECT_EQ(serial, base + 3);
  EXPECT_EQ(Str("k"), "four!");
}

// The list of shares must follow the reload: two disappears, three appears, and the built-in
// config$, netlogon and quorletools stay.
TEST_F(ConfigReload, ReloadedSharesShowOnTheNextListing) {
  const time_t second = 1700000000;
  Load("[" + kDisk + "one/type={(0)}]\n[" + kDisk + "two/type={(0)}]\n");
  SetModTime(profile_, second, 100);
  unsigned int serial = 0;
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  auto nodes = [] {
    ZnDList<ZnUniString> shares(10);
    EXPECT_EQ(ZnSMBConfig::GetNodes(U("smbserver/server/shares/unix/disk"), shares), 1);
    std::vector<std::string> names = V(shares);
    // Sorted so that the test does not depend on the order in which the shares are listed.
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(nodes(), (std::vector<std::string>{"config$", "netlogon", "one", "quorletools", "two"}));
  EXPECT_EQ(Str(kDisk + "two/type"), "0");

  WriteProfile("[" + kDisk + "one/type={(0)}]\n[" + kDisk + "three/type={(1)}]\n");
  SetModTime(profile_, second, 200);
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  EXPECT_EQ(nodes(), (std::vector<std::string>{"config$", "netlogon", "one", "quorletools", "three"}));
  EXPECT_EQ(Str(kDisk + "three/type"), "1");
  // The old entry is gone, not merely hidden from the list: looking up its type fails as for any
  // unknown share.
  EXPECT_EQ(Str(kDisk + "two/type"), "<fail>");
}

// A reload that fails returns 0 and leaves both the number and the served values alone. The causes
// tried are a syntax error, bytes that are not UTF-8, and a missing file.
TEST_F(ConfigReload, BrokenProfileKeepsTheOldConfiguration) {
  Load("[k={(good)}]", "[c={(cmd)}]");
  unsigned int serial = 0;
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  const unsigned int base = serial;

  WriteProfile("[k={(bad)}]\n[broken");
  SetModTime(profile_, 1700000001, 0);
  EXPECT_EQ(ZnSMBConfig::Serial(serial), 0);
  EXPECT_EQ(serial, base);
  EXPECT_EQ(Reason(), "Failed whilst reloading configuration file: " + profile_ +
                          "\nError: found \"(EOF)\" at character 8 in line 2 whilst looking for \"=\"");
  EXPECT_EQ(Str("k"), "good");
  // The file is still broken, but this state was already reported, so the call succeeds with the
  // old number.
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  EXPECT_EQ(serial, base);

  WriteProfile("[k={(\xc0)}]");
  SetModTime(profile_, 1700000002, 0);
  EXPECT_EQ(ZnSMBConfig::Serial(serial), 0);
  EXPECT_EQ(Reason(), "The profile is corrupt" + profile_);

  ASSERT_EQ(unlink(profile_.c_str()), 0);
  EXPECT_EQ(ZnSMBConfig::Serial(serial), 0);
  EXPECT_EQ(Reason(), "Failed to stat the configuration file: " + profile_);

  // Fixed again: the command line still comes last.
  WriteProfile("[k={(fixed)}][c={(file)}]");
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  // Only one higher than at the start: the three failed attempts did not use up numbers.
  EXPECT_EQ(serial, base + 1);
  EXPECT_EQ(Str("k"), "fixed");
  // The file now sets c as well, but the command line is applied after it on a reload just as on
  // the first load.
  EXPECT_EQ(Str("c"), "cmd");
}

// Runs the reload in a forked process, as an engine of the same server
// would; its exit status says whether the reload succeeded.
bool SerialInAnotherProcess() {
  const pid_t pid = fork();
  if (pid == 0) {
    unsigned int serial = 0;
    // _exit leaves without running exit handlers or flushing buffers copied from the parent, so
    // the child cannot repeat the test program's output or clean-up.
    _exit(ZnSMBConfig::Serial(serial) == 1 ? 0 : 1);
  }
  int status = 0;
  // A failed fork gives -1 and therefore false, as does a child that was ended by a signal.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// When the file breaks, a process must fall back to the newest good profile that any sharing
// process loaded, even one it never read itself.
TEST_F(ConfigReload, FailedReloadNeverServesLessThanTheNewestGoodProfile) {
  Load("[k={(start)}]");
  // Called before the first fork, so that parent and child work with the same store of loaded
  // profiles.
  ASSERT_TRUE(ZnSMBConfig::ShareLoads());
  unsigned int serial = 0;
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  const unsigned int base = serial;

  // Loaded by another process only; this one has not looked since.
  WriteProfile("[k={(narrowed)}]");
  SetModTime(profile_, 1700000010, 0);
  ASSERT_TRUE(SerialInAnotherProcess());
  // Another process's load is not pushed into this one; it keeps serving its own copy until it
  // calls Serial.
  EXPECT_EQ(Str("k"), "start");

  // Each failing state of the file: reported once, and what is served is
  // the other process's load, never the copy from start.
  struct Case {
    const char* what;
    std::string text;  // empty: the file is removed
    std::string reason;
  };
  const Case cases[] = {
      {"syntax error", "[k={(broken)}]\n[oops", "Failed whilst reloading configuration file: "},
      {"not UTF-8", "[k={(\xc0)}]", "The profile is corrupt"},
      {"removed", "", "Failed to stat the configuration file: "},
  };
  time_t second = 1700000011;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text.empty()) {
      ASSERT_EQ(unlink(profile_.c_str()), 0);
    } else {
      WriteProfile(c.text);
      // Moving the second forward gives each written state its own stamp, so it counts as a change
      // and is reported anew.
      SetModTime(profile_, second++, 0);
    }
    EXPECT_EQ(ZnSMBConfig::Serial(serial), 0);
    EXPECT_EQ(Reason().rfind(c.reason, 0), 0u) << Reason();
    EXPECT_EQ(Str("k"), "narrowed");
    // The first case takes the shared copy up and raises the number to base + 1. The later cases
    // find it already in use and add nothing, so the same value holds in all three.
    EXPECT_EQ(serial, base + 1) << "taken up once, and the callers re-read their settings";
    EXPECT_EQ(ZnSMBConfig::Serial(serial), 1) << "the same failing state is not reported again";
    EXPECT_EQ(serial, base + 1);
  }

  // A process whose own copy is the newest keeps it when the file breaks.
  WriteProfile("[k={(mine)}]");
  SetModTime(profile_, second++, 0);
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1);
  EXPECT_EQ(serial, base + 2);
  WriteProfile("[k={(broken)}]\n[oops");
  SetModTime(profile_, second++, 0);
  EXPECT_EQ(ZnSMBConfig::Serial(serial), 0);
  EXPECT_EQ(Str("k"), "mine");
  // The newest good copy is the one already served, so the failed reload has nothing to take up
  // and the number stays.
  EXPECT_EQ(serial, base + 2);

  // A process forked now inherits the failing state with the good copy: it
  // reports nothing more.
  EXPECT_TRUE(SerialInAnotherProcess());
}

// Starts as user 500 and checks that a reload switches to 0 before reading and back to 500
// afterwards, whether it succeeds or fails.
TEST_F(ConfigReload, ProfileIsReadAsRoot) {
  Load("[k={(v)}]");
  static std::vector<long> switches;
  static long effective = 500;
  ZnConfigHooks::switchEffectiveUser = [](long& uid) {
    // Records the user asked for before the swap. The swap then hands the previous one back
    // through uid, which is how the caller knows what to restore: 0 goes in and 500 comes out,
    // then 500 goes in.
    switches.push_back(uid);
    std::swap(effective, uid);
    return true;
  };
  SetModTime(profile_, 1700000003, 0);
  unsigned int serial = 0;
  EXPECT_EQ(ZnSMBConfig::Serial(serial), 1);
  EXPECT_EQ(switches, (std::vector<long>{0, 500}));
  EXPECT_EQ(effective, 500);

  switches.clear();
  ASSERT_EQ(unlink(profile_.c_str()), 0);
  EXPECT_EQ(ZnSMBConfig::Serial(serial), 0);
  // The missing file makes the reload fail, yet the second switch still happens; without it the
  // process would go on as root.
  EXPECT_EQ(switches, (std::vector<long>{0, 500}));
  ZnConfigHooks::switchEffectiveUser = nullptr;
}

using ConfigHelpers = ConfigFixture;

// No one is an administrator by default, not even root. Names are compared without regard to case
// but as a whole, so "admins" does not match "admin", and an empty name matches nothing.
TEST_F(ConfigHelpers, Administrators) {
  Load("");
  EXPECT_FALSE(ZnSMBConfig::IsAdministrator(U("root")));
  Load("[smbserver/server/admin={(admin)(Boss)}]");
  EXPECT_TRUE(ZnSMBConfig::IsAdministrator(U("Admin")));
  EXPECT_TRUE(ZnSMBConfig::IsAdministrator(U("boss")));
  EXPECT_FALSE(ZnSMBConfig::IsAdministrator(U("admins")));
  EXPECT_FALSE(ZnSMBConfig::IsAdministrator(U("")));
}

TEST_F(ConfigHelpers, NodesAndConfigStrings) {
  Load("[" + kDisk + "docs/type={(0)}]");
  ZnDList<ZnUniString> shares(10);
  EXPECT_EQ(ZnSMBConfig::GetNodes(U("smbserver/server/shares/unix/disk"), shares), 1);
  std::vector<std::string> names = V(shares);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config$", "docs", "netlogon", "quorletools"}));

  ZnDList<ZnUniString> values = L({"a)b", "", "x=y"});
  // The closing bracket and the equals sign have meaning in the profile syntax, so they come out
  // with a backslash. Loading the text again as command line input must give the same three
  // values, the empty one included.
  ZnUniString text = ZnSMBConfig::ToConfigString(U("smbserver/k"), values);
  EXPECT_EQ(S(text), "[smbserver/k={(a\\)b)()(x\\=y)}]\n");
  Load("", S(text));
  EXPECT_EQ(List("smbserver/k"), (std::vector<std::string>{"a)b", "", "x=y"}));
}

// Each value is split at the separator. Its first fields are patterns, one for each subject, and
// the rest are the result: against two subjects "10.*:*:1" has the patterns 10.* and * and the
// result 1. The first value whose patterns all match decides.
TEST(ConfigMatch, FirstMatchingValueGivesTheResultFields) {
  ZnDList<ZnUniString> values = L({"10.*:*:1", "*:*:0"});
  ZnDList<ZnUniString> subjects = L({"10.1.2.3", "host1"});
  ZnDList<int> numbers(10);
  ASSERT_EQ(ZnSMBConfig::Match(values, subjects, numbers, ':', false), 1);
  EXPECT_EQ(V(numbers), std::vector<int>{1});
  ZnDList<ZnUniString> other = L({"192.168.0.1", "host1"});
  ASSERT_EQ(ZnSMBConfig::Match(values, other, numbers, ':', false), 1);
  // The 1 from the first call is gone: a match replaces what the result list held.
  EXPECT_EQ(V(numbers), std::vector<int>{0});

  // A value with no result field never matches; the next is split afresh.
  ZnDList<ZnUniString> short_first = L({"*:*", "A?C:h*:x:y:"});
  ZnDList<ZnUniString> strings = L({"keep"});
  ZnDList<ZnUniString> subjects2 = L({"abc", "HOST"});
  ASSERT_EQ(ZnSMBConfig::Match(short_first, subjects2, strings, ':', false), 1);
  EXPECT_EQ(V(strings), (std::vector<std::string>{"x", "y", ""}));

  // Empty fields match only empty subjects; no match leaves the result.
  ZnDList<ZnUniString> empty_field = L({":*:7", "", "a::9"});
  ZnDList<ZnUniString> subjects3 = L({"a", "b"});
  ZnDList<int> untouched(10);
  untouched.Insert(5);
  EXPECT_EQ(ZnSMBConfig::Match(empty_field, subjects3, untouched, ':', false), 0);
  EXPECT_EQ(V(untouched), std::vector<int>{5});
  ZnDList<ZnUniString> subjects4 = L({"a", ""});
  EXPECT_EQ(ZnSMBConfig::Match(empty_field, subjects4, untouched, ':', false), 1);
  EXPECT_EQ(V(untouched), std::vector<int>{9});

  ZnDList<ZnUniString> exact = L({"Host:1"});
  ZnDList<ZnUniString> lower = L({"host"});
  // The last argument makes the comparison case-sensitive: Host does not match host here, whereas
  // with false A?C matched abc above.
  EXPECT_EQ(ZnSMBConfig::Match(exact, lower, untouched, ':', true), 0);
}

}  // namespace smbconfig_test
