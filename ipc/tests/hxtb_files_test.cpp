// The administration pipe's Unix file commands on a small real tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "ipc/tests/hxtb_fixture.h"

namespace {

using namespace hxtb_fixture;

// Builds a fresh tree for each test: a five-byte file, a directory, a link to the file, a link to
// nothing and a fifo. The stub leaves the file calls to the base class, so the commands work on
// this real tree.
class HxtbUnixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qlnhxtbXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // The temporary stream closes at the end of the statement, so the five bytes are on disk
    // before any test runs stat.
    std::ofstream(root + "/file") << "12345";
    ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
    // A relative target is resolved from the link's own directory, so it works wherever the tree
    // lies.
    ASSERT_EQ(symlink("file", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  }
  void TearDown() override {
    // The entries go first because rmdir removes only empty directories; unlink on a link leaves
    // its target alone.
    for (const char* name : {"file", "link", "dangling", "fifo"}) unlink((root + "/" + name).c_str());
    rmdir((root + "/dir").c_str());
    rmdir(root.c_str());
  }
  std::string root;
  StubServices s;
};

// Links are followed: one to a file reports 1 like the file, and one to nothing reports 5 like a
// missing name. Both are answers with result 0, not errors.
TEST_F(HxtbUnixFiles, FileExistsKinds) {
  const std::map<std::string, uint32_t> cases = {{"/file", 1}, {"/dir", 2},      {"/fifo", 4},
                                                 {"/link", 1}, {"/dangling", 5}, {"/missing", 5}};
  for (const auto& [name, status] : cases) {
    const Reply r = Ask(s, Request(1, 8, {1}, root + name));
    EXPECT_EQ(r.result, 0u) << name;
    EXPECT_EQ(r.Word(0), status) << name;
  }
  EXPECT_EQ(Ask(s, Request(1, 8, {2}, root + "/file")).result, 2u);
}

TEST_F(HxtbUnixFiles, ListingADirectoryMatchesStat) {
  const Reply r = Ask(s, Request(1, 10, {100, 1, 1}, root));
  ASSERT_EQ(r.result, 0u);
  const uint32_t n = Get(r.params, 0);
  // ".", "..", file, dir, link, fifo; the dangling link is left out.
  ASSERT_EQ(n, 6u);
  std::map<std::string, std::pair<uint32_t, uint32_t>> seen;  // kind, link
  for (uint32_t i = 0; i < n; ++i) {
    // Each item is seven words, 28 bytes: the mode at 0, the kind at 12, the size at 16, the link
    // flag at 20 and the name's offset at 24.
    const size_t at = 28 * i;
    seen[r.String(at + 24)] = {r.Word(at + 12), r.Word(at + 20)};
    if (r.String(at + 24) == "link") {
      struct stat st {};
      ASSERT_EQ(stat((root + "/file").c_str(), &st), 0);
      EXPECT_EQ(r.Word(at), st.st_mode);
      // The size of "12345": mode and size come from the link's target, and only the flag at 20
      // tells that it is a link.
      EXPECT_EQ(r.Word(at + 16), 5u);
    }
  }
  EXPECT_EQ(seen["file"], std::make_pair(1u, 0u));
  EXPECT_EQ(seen["dir"], std::make_pair(2u, 0u));
  EXPECT_EQ(seen["link"], std::make_pair(1u, 1u));
  EXPECT_EQ(seen["fifo"], std::make_pair(4u, 0u));
  EXPECT_EQ(seen.count("dangling"), 0u);

  // The maximum counts "." and ".." as well.
  EXPECT_EQ(Get(Ask(s, Request(1, 10, {2, 1, 1}, root)).params, 0), 2u);
  const Reply missing = Ask(s, Request(1, 10, {100, 1, 1}, root + "/missing"));
  EXPECT_EQ(missing.result, 5u);
  EXPECT_EQ(Get(missing.params, 0), 0u);
}

// A third word of 0 asks for the path itself instead of its contents. The maximum is then ignored:
// 0 still gives one item, named by the last part of the path.
TEST_F(HxtbUnixFiles, DescribingOneEntry) {
  const Reply r = Ask(s, Request(1, 10, {0, 1, 0}, root + "/link"));
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(Get(r.params, 0), 1u);
  EXPECT_EQ(r.String(24), "link");
  EXPECT_EQ(r.Word(20), 1u);
  // Asked for directly, a dangling link is an error, while a directory listing just skips it.
  EXPECT_EQ(Ask(s, Request(1, 10, {1, 1, 0}, root + "/dangling")).result, 5u);
  const Reply badLevel = Ask(s, Request(1, 10, {1, 2, 0}, root + "/file"));
  EXPECT_EQ(badLevel.result, 2u);
  EXPECT_EQ(badLevel.datalen, 0u);
}

}  // namespace
