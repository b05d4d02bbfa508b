#include <gtest/gtest.h>

#include "server/ZnUserMap.h"
#include "server/tests/auth_testutil.h"

using namespace authtest;
using namespace std::string_literals;

namespace usermap_test {

class UserMap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: map files must be root's";
  }
  std::string Write(const std::string& content, mode_t mode = 0644) {
    std::string path = scratch_.Path("mapfile");
    WriteFile(path, content, mode);
    return path;
  }
  // The Unix and authentication names of the line found, or "-".
  std::string Lookup(const std::string& path, const std::string& key, ZnAuthentication::Mapfield field) {
    ZnAuthentication::MappingIterator map(Uni(path));
    if (!map.Find(Uni(key), field)) return "-";
    return Text(map.Current().unixname) + "|" + Text(map.Current().authname);
  }
  Scratch scratch_;
};

TEST_F(UserMap, LineSyntax) {
  std::string path = Write(
      "alice,A.Smith:asmith:asmith-auth:::\n"  // names lower-cased, fields kept as written
      "# bob:commented:out:::\n"               // a comment
      " # carol:blank:before-hash:::\n"        // not a comment: six fields
      "dave:five:fields::\n"                   // too few fields
      "erin:Erin:first:::\n"
      "erin:erin:second:::\n"    // first line wins
      "frank:frank:crlf:::\r\n"  // the CR stays in the last field
      "bad\xff:bad:utf8:::\n"    // not UTF-8
      "star:*:starauth:::\n"
      "  gina :gina:blanks:::\n"s +  // blanks belong to the name
      "nul\0x:root:nul:::\n"s +      // a NUL would shorten the Unix name
      "last:lastu:lasta:::");        // no final newline

  struct Case {
    const char* key;
    ZnAuthentication::Mapfield field;
    const char* expect;
  } cases[] = {
      {"ALICE", ZnAuthentication::MapWin, "asmith|asmith-auth"},
      {"a.smith", ZnAuthentication::MapWin, "asmith|asmith-auth"},
      {"asmith", ZnAuthentication::MapUnix, "asmith|asmith-auth"},
      {"ASMITH", ZnAuthentication::MapUnix, "-"},  // Unix names compare exactly
      {"asmith-auth", ZnAuthentication::MapAuth, "asmith|asmith-auth"},
      {"bob", ZnAuthentication::MapWin, "-"},
      {" # carol", ZnAuthentication::MapWin, "blank|before-hash"},
      {"dave", ZnAuthentication::MapWin, "-"},
      {"erin", ZnAuthentication::MapWin, "Erin|first"},
      {"frank", ZnAuthentication::MapWin, "frank|crlf"},
      {"bad\xff", ZnAuthentication::MapWin, "-"},
      {"star", ZnAuthentication::MapWin, "*|starauth"},
      {"gina", ZnAuthentication::MapWin, "-"},
      {"  gina ", ZnAuthentication::MapWin, "gina|blanks"},
      {"root", ZnAuthentication::MapUnix, "-"},
      {"nul", ZnAuthentication::MapAuth, "-"},
      {"last", ZnAuthentication::MapWin, "lastu|lasta"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lookup(path, c.key, c.field), c.expect) << c.key;

  // The carriage return travels in the last (uninterpreted) field only.
  ZnAuthentication::MappingIterator map(Uni(path));
  ASSERT_TRUE(map.FindWin(Uni("frank")));
  EXPECT_EQ(Text(map.Current().authname), "crlf");
}

TEST_F(UserMap, LongLineIsCutIntoPieces) {
  // The second piece of an over-long line is read as a line of its own.
  std::string path = Write(std::string(1023, 'y') + "tail:tu:ta:::\n");
  EXPECT_EQ(Lookup(path, "tail", ZnAuthentication::MapWin), "tu|ta");
}

TEST_F(UserMap, EverySearchStartsAtTheTop) {
  std::string path = Write("one:u1:a1:::\ntwo:u2:a2:::\n");
  ZnAuthentication::MappingIterator map(Uni(path));
  EXPECT_TRUE(map.FindWin(Uni("two")));
  EXPECT_TRUE(map.FindWin(Uni("one")));
  EXPECT_FALSE(map.FindUnix(Uni("u3")));
  EXPECT_TRUE(map.FindAuth(Uni("a2")));
}

TEST_F(UserMap, UnusableFiles) {
  EXPECT_EQ(Lookup(scratch_.Path("absent"), "x", ZnAuthentication::MapWin), "-");
  EXPECT_EQ(
      Count(scratch_.Errors(), "Failed to open a file required to authenticate the user: " + scratch_.Path("absent")),
      1);

  // A file that someone other than root could change is not read.
  std::string path = Write("x:root:root:::\n", 0664);
  EXPECT_EQ(Lookup(path, "x", ZnAuthentication::MapWin), "-");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(Lookup(path, "x", ZnAuthentication::MapWin), "root|root");
  ASSERT_EQ(chown(path.c_str(), 4321, 0), 0);
  EXPECT_EQ(Lookup(path, "x", ZnAuthentication::MapWin), "-");
  std::string errors = scratch_.Errors();
  EXPECT_EQ(Count(errors, "File must not be writable by group or other users"), 1);
  EXPECT_EQ(Count(errors, "File must be owned by root"), 1);
}

}  // namespace usermap_test
