// The administration pipe's listings of substitutions, interfaces,
// workgroups and WINS names, and its share commands, over stand-in services
// and dump files written by the name server's own writers.

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/ZnFileDump.h"
#include "ipc/tests/hxtb_fixture.h"
#include "netbios/ZnBrowseList.h"
#include "netbios/ZnWINSDump.h"

namespace hxtb_listings_test {
namespace {

using namespace hxtb_fixture;

// A naming directory of its own, removed at the end.
class NamingDir {
 public:
  NamingDir() {
    char tmpl[] = "/tmp/hxtb-naming-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~NamingDir() { std::filesystem::remove_all(path); }
  std::string path;
};

ZnWINSEntryDump Wins(const char* name, uint8_t type, uint32_t expiry, bool withSource, int addresses,
                     bool group = false) {
  ZnWINSEntryDump e;
  e.name(ZnWINSName(ZnCString(name)));
  e.type(type);
  e.group(group ? 1 : 0);
  e.nodetype(group ? 1 : 3);
  e.time(expiry);
  if (withSource) e.source(ZnInetAddr(10, 9, 9, 9));
  ZnStructList<ZnInetAddr> list;
  for (int i = 0; i < addresses; ++i) list.Insert(ZnInetAddr(10, 1, 2, static_cast<unsigned char>(3 + i)));
  e.addresses(list);
  // Must follow the setting of the list it counts.
  e.SetCountFromList();
  return e;
}

// Writes the entries under the name the listing reads in its naming directory. A failed ASSERT
// only leaves this helper, so the calling test goes on and fails at its own checks.
void WriteWins(const std::string& dir, const std::vector<ZnWINSEntryDump>& entries) {
  ZnStructList<ZnWINSEntryDump> list;
  for (const auto& e : entries) list.Insert(e);
  ZnWINSDatabaseDump db;
  db.entries(list);
  db.SetCountFromList();
  ASSERT_TRUE(ZnFileDump(ZnUniString((dir + "/winsdbase").c_str())).Dump(db.Where(), db.HowBig()));
}

TEST(HxtbWinsListing, LiveEntriesOnlyAndTheMaximumCountsThemAlone) {
  NamingDir dir;
  StubServices s;
  s.namingDirectory = dir.path;
  // Missing dump: an empty listing, not an error.
  Reply r = Ask(s, Request(1, 17, {10, 1}));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(Get(r.params, 0), 0u);
  EXPECT_EQ(r.datalen, 0u);

  // Two of the five survive: EXPIRED ran out a second ago, STATIC has no source and NOADDR no
  // address. ALPHA and the group stay.
  WriteWins(dir.path, {Wins("EXPIRED", 0x20, s.now - 1, true, 1), Wins("STATIC", 0x20, s.now + 99, false, 1),
                       Wins("NOADDR", 0x20, s.now + 99, true, 0), Wins("ALPHA", 0x20, s.now + 30, true, 2),
                       Wins("WG\x01", 0x1C, s.now, true, 1, true)});
  r = Ask(s, Request(1, 17, {10, 1}));
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(Get(r.params, 0), 2u);
  const unsigned char alphaAddress[] = {0x03, 0x02, 0x01, 0x0A};
  EXPECT_EQ(Bytes(r.data.begin() + 8, r.data.begin() + 12), Bytes(alphaAddress, alphaAddress + 4));
  EXPECT_EQ(r.Word(0), 0u);    // unique
  EXPECT_EQ(r.Word(4), 3u);    // node type
  EXPECT_EQ(r.Word(12), 30u);  // seconds left
  // The name is padded to 15 characters before its type.
  EXPECT_EQ(r.String(16), "ALPHA          <20>");
  // The second item starts at 20, after five words.
  EXPECT_EQ(r.Word(20), 1u);
  EXPECT_EQ(r.Word(32), 0u);  // expires this very second: still listed
  // The control byte is printed as four characters but counts as one for the padding: three
  // characters and twelve blanks make 15.
  EXPECT_EQ(r.String(36), "WG<01>            <1C>");

  // Left-out entries do not use up the maximum.
  r = Ask(s, Request(1, 17, {1, 1}));
  // Three entries that are left out stand before ALPHA, and it must still be found with a maximum
  // of 1.
  EXPECT_EQ(Get(r.params, 0), 1u);
  EXPECT_EQ(r.String(16), "ALPHA          <20>");

  r = Ask(s, Request(1, 17, {10, 2}));
  EXPECT_EQ(r.result, 2u);
  EXPECT_EQ(r.params.size(), 4u);
  // Unlike the listing of command 16, a refused level here still sends its count, which is 1.
  EXPECT_EQ(Get(r.params, 0), 1u);
  EXPECT_EQ(r.datalen, 0u);

  // Having no naming directory at all is an empty listing too, not an error.
  s.namingDirectory.clear();
  r = Ask(s, Request(1, 17, {10, 1}));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(Get(r.params, 0), 0u);
}

TEST(HxtbWorkgroupListing, NamesSubnetsAndExpiry) {
  NamingDir dir;
  StubServices s;
  s.namingDirectory = dir.path;
  ZnStructList<ZnBrowseEntryDump> entries;
  const struct {
    const char* name;
    uint32_t subnet;
  } groups[] = {{"OFFICE", 24}, {"LAB", 0}};
  // The second group has a subnet of 0, which must be printed as "/0" and not dropped.
  for (const auto& g : groups) {
    ZnBrowseEntryDump e;
    e.name(ZnBrowseDumpText(ZnCString(g.name)));
    e.ipaddress(ZnInetAddr(192, 168, 7, 0));
    e.expiry(1234567);
    e.subnet(g.subnet);
    entries.Insert(e);
  }
  ZnBrowseListDump list;
  list.entries(entries);
  ASSERT_EQ(BrowseListOut(ZnUniString(dir.path.c_str()), ZnUniString("all_the_workgroups"), list, kBrowseWorkgroups),
            1);

  Reply r = Ask(s, Request(1, 13, {5, 1}));
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(Get(r.params, 0), 2u);
  // The expiry is passed on as stored, not as seconds left the way the WINS listing does it.
  EXPECT_EQ(r.Word(0), 1234567u);
  EXPECT_EQ(r.String(4), "OFFICE");
  EXPECT_EQ(r.String(8), "192.168.7.0/24");
  // An item is three words, so the second one's name slot is at 12 + 4.
  EXPECT_EQ(r.String(16), "LAB");
  EXPECT_EQ(r.String(20), "192.168.7.0/0");

  r = Ask(s, Request(1, 13, {1, 1}));
  EXPECT_EQ(Get(r.params, 0), 1u);

  // A directory that does not exist gives an empty listing with result 0.
  s.namingDirectory = dir.path + "/none";
  r = Ask(s, Request(1, 13, {5, 1}));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(Get(r.params, 0), 0u);
}

TEST(HxtbSubstAndInterfaces, PairsFlagsAndRefusedLevels) {
  StubServices s;
  // Five texts make two pairs; the last has no value and is left out.
  s.subst = {"%U", "alice", "%H", "/home/alice", "%odd"};
  Reply r = Ask(s, Request(1, 5, {10, 1}));
  ASSERT_EQ(Get(r.params, 0), 2u);
  EXPECT_EQ(r.String(0), "%U");
  EXPECT_EQ(r.String(4), "alice");
  EXPECT_EQ(r.String(8), "%H");
  EXPECT_EQ(r.String(12), "/home/alice");
  r = Ask(s, Request(1, 5, {10, 3}));
  EXPECT_EQ(r.result, 2u);
  EXPECT_EQ(Get(r.params, 0), 1u);

  s.interfaces = {ZnNetworkInterface(ZnUniString("lo"), ZnInetAddr(127, 0, 0, 1), ZnInetAddr(),
                                     ZnInetAddr(255, 0, 0, 0), IFF_UP | IFF_LOOPBACK | IFF_RUNNING),
                  ZnNetworkInterface(ZnUniString("eth0"), ZnInetAddr(10, 0, 0, 2), ZnInetAddr(10, 0, 0, 255),
                                     ZnInetAddr(255, 255, 255, 0), IFF_UP | IFF_BROADCAST)};
  r = Ask(s, Request(1, 6, {10, 1}));
  ASSERT_EQ(Get(r.params, 0), 2u);
  EXPECT_EQ(r.String(0), "lo");
  EXPECT_EQ(r.String(4), "127.0.0.1");
  EXPECT_EQ(r.String(8), "255.0.0.0");
  // The interface has an empty broadcast address, shown as a star.
  EXPECT_EQ(r.String(12), "*");
  // Seven words of 0 or 1 follow the four string slots, so an item is 16 + 28 = 44 bytes. Index 1
  // is set only for eth0, which has IFF_BROADCAST; 2 and 4 only for lo, which is loopback and
  // running.
  const uint32_t loFlags[] = {1, 0, 1, 0, 1, 0, 1};
  const uint32_t ethFlags[] = {1, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(r.Word(16 + 4 * i), loFlags[i]) << i;
    EXPECT_EQ(r.Word(44 + 16 + 4 * i), ethFlags[i]) << i;
  }
  EXPECT_EQ(r.String(44 + 12), "10.0.0.255");

  r = Ask(s, Request(1, 6, {10, 2}));
  EXPECT_EQ(r.result, 2u);
  EXPECT_EQ(Get(r.params, 0), 1u);
  EXPECT_EQ(r.datalen, 0u);
  // The stub still fills the list when it reports failure, so a count of 0 shows that the list is
  // not used.
  s.interfacesFail = true;
  r = Ask(s, Request(1, 6, {10, 1}));
  EXPECT_EQ(r.result, 2u);
  EXPECT_EQ(Get(r.params, 0), 0u);
}

// Malformed paths give 5 and a well-formed path to an unknown share gives 7. Share names match
// without regard to case, and the path handed on is empty for the share's root or else starts with
// a backslash.
TEST(HxtbShareCommands, UncPathsAreParsedBeforeAnyShareIsAsked) {
  struct Case {
    const char* unc;
    uint32_t result;
    const char* path;  // what the share was asked for
  };
  const Case cases[] = {
      {"\\\\", 5, ""},
      {"\\x\\data", 5, ""},
      {"\\\\srv", 5, ""},
      {"\\\\srv\\", 5, ""},
      {"\\\\\\data", 5, ""},
      {"\\\\srv\\\\docs", 5, ""},
      {"\\\\srv\\other", 7, ""},
      {"\\\\srv\\data", 0, ""},
      {"\\\\s\\DaTa\\docs", 0, "\\docs"},
      {"\\\\srv\\data\\a\\b", 0, "\\a\\b"},
  };
  for (const Case& c : cases) {
    StubServices s;
    // Tells a share asked with an empty path from one that was not asked.
    s.lastSharePath = "<none>";
    const Reply r = Ask(s, Request(1, 4, {1}, c.unc));
    EXPECT_EQ(r.result, c.result) << c.unc;
    // Command 4 has no parameters in its reply, while the listing below sends its count even when
    // it fails.
    EXPECT_EQ(r.paramlen, 0u) << c.unc;
    if (c.result == 0) {
      EXPECT_EQ(s.lastSharePath, c.path) << c.unc;
      EXPECT_EQ(r.String(0), std::string("/srv/data/") + c.path) << c.unc;
    }
    const Reply list = Ask(s, Request(1, 9, {5, 1, 1}, c.unc));
    EXPECT_EQ(list.result, c.result) << c.unc;
    EXPECT_EQ(list.paramlen, 4u) << c.unc;
  }
}

TEST(HxtbShareCommands, SmbFileItems) {
  StubServices s;
  s.shareEntries = {
      {040755, 10, 20, ZnUniString("DOCS"), ZnUniString("docs"), ZnUniString("docs")},
      {0100644, 11, 21, ZnUniString("LONGFI~1.TXT"), ZnUniString("long file.txt"), ZnUniString("long file.txt")},
      {0100600, 12, 22, ZnUniString("C"), ZnUniString("c"), ZnUniString("c")}};
  // A maximum of 2 leaves the third entry out.
  Reply r = Ask(s, Request(1, 9, {2, 1, 1}, "\\\\srv\\data"));
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(Get(r.params, 0), 2u);
  EXPECT_EQ(r.Word(0), 040755u);
  EXPECT_EQ(r.Word(4), 511u);
  EXPECT_EQ(r.Word(8), 10u);
  EXPECT_EQ(r.Word(12), 20u);
  EXPECT_EQ(r.String(16), "DOCS");
  // Items are 28 bytes, so the second one's slots are found 28 further on.
  EXPECT_EQ(r.String(28 + 16), "LONGFI~1.TXT");
  EXPECT_EQ(r.String(28 + 20), "long file.txt");
  EXPECT_EQ(r.Word(16), 56u);  // strings start behind both items

  // One entry described, whatever the maximum.
  r = Ask(s, Request(1, 9, {0, 1, 0}, "\\\\srv\\data\\docs"));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(Get(r.params, 0), 1u);

  r = Ask(s, Request(1, 9, {5, 2, 1}, "\\\\srv\\data"));
  EXPECT_EQ(r.result, 2u);
  EXPECT_EQ(Get(r.params, 0), 1u);
  EXPECT_EQ(r.datalen, 0u);

  // The share's own failure is passed on unchanged by both commands.
  s.shareResult = 6;
  r = Ask(s, Request(1, 9, {5, 1, 1}, "\\\\srv\\data\\secret"));
  EXPECT_EQ(r.result, 6u);
  EXPECT_EQ(Get(r.params, 0), 0u);
  r = Ask(s, Request(1, 4, {1}, "\\\\srv\\data\\secret"));
  EXPECT_EQ(r.result, 6u);
}

TEST(HxtbShareCommands, ListingsStopBeforeTheOutputRoom) {
  StubServices s;
  for (int i = 0; i < 50; ++i)
    s.shareEntries.push_back(
        {0100644, 0, 0, ZnUniString("ABCDEFGH.TXT"), ZnUniString("abcdefgh.txt"), ZnUniString("abcdefgh.txt")});
  // Each item: 28 bytes and three 13-byte strings.
  const Reply r = Ask(s, Request(1, 9, {50, 1, 1}, "\\\\srv\\data"), 16 + 4 + 3 * 67 + 10);
  ASSERT_EQ(r.result, 0u);
  // The room is 231 bytes, of which header and count take 20. Three items of 67 fill 201 of the
  // remaining 211; a fourth would need 268, so it is left out whole and the result stays 0.
  EXPECT_EQ(Get(r.params, 0), 3u);
  EXPECT_EQ(r.datalen, 3 * 67u);
}

}  // namespace
}  // namespace hxtb_listings_test
