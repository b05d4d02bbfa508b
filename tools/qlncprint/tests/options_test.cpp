/*
 * Checks how Parse turns argument lists into options, which job numbers JobId accepts and which
 * NetBIOS name FallbackName derives from a host. The parsing tests go through Argv, which owns
 * writable words because Parse overwrites a password in place. No test needs a server or a
 * ZnCPrint object, as FallbackName is static.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/qlncprint/ZnCPrint.h"
#include "tools/qlncprint/ZnCPrintOptions.h"

namespace {

using A = ZnCPrintOptions::Action;

// argv as the program gets it: writable strings.
struct Argv {
  // The program name goes in first and the pointers are taken last, because inserting moves the
  // strings and would leave earlier pointers dangling. A copy of an Argv would still point into
  // the original's strings.
  explicit Argv(std::vector<std::string> words) : store(std::move(words)) {
    store.insert(store.begin(), "qlncprint");
    for (auto& w : store) ptrs.push_back(w.data());
  }
  int Parse(ZnCPrintOptions& o, const std::string& login = "alice", std::string* complaint = nullptr) {
    return ZnCPrintArgs::Parse(static_cast<int>(ptrs.size()), ptrs.data(), login, o, complaint);
  }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

TEST(CPrintJobId, DecimalSixteenBitsOnly) {
  EXPECT_EQ(ZnCPrintArgs::JobId("0"), 0);
  EXPECT_EQ(ZnCPrintArgs::JobId("65535"), 65535);
  EXPECT_EQ(ZnCPrintArgs::JobId("00042"), 42);
  // "70000" has five digits and fails on its value, "123456" fails on its length, and signs,
  // spaces and letters fail as non-digits.
  for (const char* bad : {"", "65536", "70000", "12x", "-1", "+1", " 1", "0x10", "123456"})
    EXPECT_FALSE(ZnCPrintArgs::JobId(bad).has_value()) << bad;
}

TEST(CPrintArgs, ExitStatusTable) {
  const struct {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{}, 2},
      {{"//s/lp"}, 2},  // no action
      {{"//s/lp", "--list"}, 0},
      {{"//s", "--list", "--all"}, 0},
      {{"//s", "--all", "--list"}, 2},  // --all before --list
      {{"//s/lp", "--print"}, 2},       // value missing
      {{"//s/lp", "--print", "f", "--title"}, 2},
      {{"//s/lp", "--print", "f", "--bogus"}, 2},
      {{"//s", "--delete", "70000"}, 2},
      {{"//s", "--pause", "1x"}, 2},
      {{"//s", "--resume", "3"}, 0},
      {{"//s/lp", "--list", "--password"}, 0},    // trailing --password
      {{"//s/lp", "--print", "f", "--list"}, 0},  // a later action wins
  };
  for (const auto& c : cases) {
    // Options and argv are new for each case, since Parse resets only some fields and a leftover
    // action would hide a missing one.
    ZnCPrintOptions o;
    Argv a(c.words);
    std::string complaint;
    EXPECT_EQ(a.Parse(o, "alice", &complaint), c.status) << (c.words.empty() ? "" : c.words.back());
    // Every refusal says what was wrong.
    EXPECT_EQ(complaint.empty(), c.status == 0) << complaint;
  }
}

TEST(CPrintArgs, ValuesAndPrompting) {
  {
    ZnCPrintOptions o;
    Argv a({"//s/lp", "--print", "-", "--title", "T", "--user", "bob", "--netbiosname", "SRV"});
    ASSERT_EQ(a.Parse(o), 0);
    EXPECT_EQ(o.action, A::Print);
    EXPECT_EQ(o.file, "-");
    EXPECT_EQ(o.title, "T");
    EXPECT_EQ(o.user, "bob");
    EXPECT_EQ(o.netbiosname, "SRV");
    EXPECT_TRUE(o.prompt);  // a login name was found
  }
  {
    ZnCPrintOptions o;
    // With no value after it, --password means an empty password and no prompt, yet the user stays
    // the login name.
    Argv a({"//s/lp", "--list", "--password"});
    ASSERT_EQ(a.Parse(o), 0);
    EXPECT_FALSE(o.prompt);
    EXPECT_EQ(o.password, "");
    EXPECT_EQ(o.user, "alice");
  }
  {
    ZnCPrintOptions o;
    Argv a({"//s/lp", "--list", "--guest"});
    ASSERT_EQ(a.Parse(o), 0);
    EXPECT_TRUE(o.guest);
    EXPECT_FALSE(o.prompt);
    EXPECT_EQ(o.user, "");
  }
  {
    ZnCPrintOptions o;
    // Both job options write the same two fields, so pause and 13 replace delete and 12 together.
    Argv a({"//s", "--delete", "12", "--pause", "13"});
    ASSERT_EQ(a.Parse(o, ""), 0);
    EXPECT_EQ(o.action, A::Pause);
    EXPECT_EQ(o.jobid, 13);
    EXPECT_FALSE(o.prompt);  // no login name, nobody to ask
  }
}

TEST(CPrintArgs, PasswordLeavesArgv) {
  ZnCPrintOptions o;
  Argv a({"//s/lp", "--list", "--password", "s3cret"});
  ASSERT_EQ(a.Parse(o), 0);
  EXPECT_EQ(o.password, "s3cret");
  EXPECT_FALSE(o.readPassword);
  // Index 4 is the password: the program name, "//s/lp", "--list" and "--password" come before it.
  EXPECT_EQ(std::strlen(a.ptrs[4]), 0u);

  ZnCPrintOptions d;
  Argv b({"//s/lp", "--list", "--password", "-"});
  ASSERT_EQ(b.Parse(d), 0);
  EXPECT_TRUE(d.readPassword);
  EXPECT_EQ(d.password, "");
}

}  // namespace

namespace {

TEST(CPrintLookup, CalledNameWithoutNodeStatus) {
  const struct {
    const char* host;
    const char* called;
  } cases[] = {{"10.1.2.3", "*SMBSERVER"},
               {"printhost", "printhost"},
               {"print1.example.org", "print1"},
               {"123.example.org", "*SMBSERVER"},
               {"1a.example", "1a"}};
  // A first label of digits alone, as in "123.example.org", counts as numeric, while the letter in
  // "1a" keeps that label.
  for (const auto& c : cases) EXPECT_EQ(ZnCPrint::FallbackName(c.host), c.called) << c.host;
}

}  // namespace
