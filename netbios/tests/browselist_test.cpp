// Browse-list dump files: entry and list layouts, damaged lists, the file
// names of workgroups, the files themselves; the exchange-name form and the
// master browser's mangled workgroup names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/ZnFileDump.h"
#include "foundation/ZnSysEncoding.h"
#include "netbios/ZnBrowseList.h"
#include "netbios/ZnExchangeName.h"
#include "netbios/ZnWorkgroupName.h"
#include "netbios/tests/nbt_bytes.h"

namespace browselist_test {
namespace {

using nbt_bytes::B;
using nbt_bytes::Bytes;
using nbt_bytes::Image;
using nbt_bytes::ReadLeft;
using nbt_bytes::operator+;

// Builds browse lists in memory, checks their bytes, writes them to files and reads them back, and
// checks the name helpers that go with them. A workgroup name and a list type become a file name
// through BrowseListFileName, and BrowseListOut and BrowseListIn must agree on that mapping for a
// list to be found again. The file tests work in a fresh temporary tree whose naming directory
// lies one level down, so that a name which escapes it has somewhere to land. The entry kAB and
// the list from TwoEntries are the shared samples.
std::string Narrow(const ZnUniString& s) {
  ZnByteBuffer b = s.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// Takes the fields in the order in which they are packed; the reserved word between expiry and
// subnet has no argument.
ZnBrowseEntryDump Entry(const char* name, const char* comment, ZnInetAddr address, uint32_t type, uint32_t expiry,
                        uint32_t subnet) {
  ZnBrowseEntryDump e;
  e.name(ZnBrowseDumpText(ZnCString(name)));
  e.comment(ZnBrowseDumpText(ZnCString(comment)));
  e.ipaddress(address);
  e.type(type);
  e.expiry(expiry);
  e.subnet(subnet);
  return e;
}

// 24 bytes: "AB" and its zero, the zero of an empty comment, the address in network order, then
// type, expiry, the reserved word and subnet with the low byte first. Expiry 258 is 0x0102, so 02
// 01 shows the byte order.
const Bytes kAB = {0x41, 0x42, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00,
                   0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

ZnBrowseListDump TwoEntries() {
  ZnStructList<ZnBrowseEntryDump> entries;
  entries.Insert(Entry("AB", "", ZnInetAddr(10, 0, 0, 1), 3, 258, 0));
  entries.Insert(Entry("SERVER2", "the print room", ZnInetAddr(192, 168, 1, 20), 0x00011003, 0x7FFFFFFF, 0xC0A801FF));
  ZnBrowseListDump list;
  list.entries(entries);
  // The list and its count are separate, so the count has to be set after the entries are in
  // place.
  list.SetCountFromList();
  return list;
}

TEST(BrowseListBytes, LayoutAndRoundTrip) {
  ZnBrowseListDump empty;
  EXPECT_EQ(Image(empty), (Bytes{0, 0, 0, 0}));
  ZnBrowseListDump back;
  EXPECT_EQ(ReadLeft(back, Bytes{0, 0, 0, 0}), 0);
  EXPECT_EQ(back.entries().Length(), 0u);

  ZnBrowseEntryDump ab = Entry("AB", "", ZnInetAddr(10, 0, 0, 1), 3, 258, 0);
  EXPECT_EQ(Image(ab), kAB);

  ZnBrowseListDump two = TwoEntries();
  const Bytes second = B("SERVER2") + Bytes{0} + B("the print room") + Bytes{0,    0xC0, 0xA8, 0x01, 0x14, 0x03, 0x10,
                                                                             0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0,
                                                                             0,    0,    0,    0xFF, 0x01, 0xA8, 0xC0};
  const Bytes image = Image(two);
  EXPECT_EQ(image, (Bytes{2, 0, 0, 0} + kAB + second));
  // The count ends the reading, so the two extra bytes are left and do not make the list invalid.
  ASSERT_EQ(ReadLeft(back, image + Bytes{9, 9}), 2);
  EXPECT_TRUE(back == two);

  // The reserved word is skipped on reading and written as zero again.
  Bytes reserved = Bytes{1, 0, 0, 0} + kAB;
  // The count takes 4 bytes; inside the entry the name takes 3, the comment 1 and the address,
  // type and expiry 4 each, which puts the reserved word at 4 + 16.
  reserved[4 + 16] = 0x55;
  ASSERT_EQ(ReadLeft(back, reserved), 0);
  EXPECT_EQ(Image(back), (Bytes{1, 0, 0, 0} + kAB));
}

TEST(BrowseListBytes, DamagedListsAreInvalid) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"short count", {1, 0, 0}},
      {"trailing words cut short", Bytes{1, 0, 0, 0} + Bytes(kAB.begin(), kAB.end() - 1)},
      {"address cut short", Bytes{1, 0, 0, 0} + Bytes(kAB.begin(), kAB.begin() + 6)},
      {"name without its zero", Bytes{1, 0, 0, 0} + B("ABCDEFG")},
      {"comment without its zero", Bytes{1, 0, 0, 0} + B("AB") + Bytes{0} + B("XYZ")},
      {"count beyond the entries", Bytes{3, 0, 0, 0} + kAB + kAB},
      {"huge count", Bytes{0xFF, 0xFF, 0xFF, 0xFF} + kAB},
  };
  for (const auto& c : cases) {
    // Starts from a filled list, so a failed read must be reported even when the object already
    // holds good entries.
    ZnBrowseListDump list = TwoEntries();
    EXPECT_EQ(ReadLeft(list, c.bytes), -1) << c.what;
  }
}

TEST(BrowseListNames, EscapesEverythingThatCouldLeaveTheDirectory) {
  const struct {
    ZnUniString workgroup;
    BrowseListType type;
    const char* file;
  } cases[] = {
      {"WG", 0, "/n/WG.serverlist"},
      {"WG", 1, "/n/WG.wgrouplist"},
      {"WG", 7, "/n/WG.wgrouplist"},
      {"all_the_workgroups", 1, "/n/all_the_workgroups.wgrouplist"},
      {"../X", 0, "/n/%2E.%2FX.serverlist"},
      {"..", 1, "/n/%2E..wgrouplist"},
      {".HIDDEN", 0, "/n/%2EHIDDEN.serverlist"},
      {"A.B\\C%D", 0, "/n/A.B%5CC%25D.serverlist"},
      {"SALES_________B", 0, "/n/SALES_________B.serverlist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(BrowseListFileName("/n", c.workgroup, c.type)), c.file) << c.file;
  }
  // Built by appending, because a C string would end at the zero.
  ZnUniString withNul("A");
  withNul.Append(0);
  withNul.Append('B');
  EXPECT_EQ(Narrow(BrowseListFileName("/n", withNul, 0)), "/n/A%00B.serverlist");
}

class BrowseListFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/browselist_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    // One level below top_, so a test can put a file beside the naming directory and still have
    // TearDown remove it.
    dir_ = top_ + "/naming";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + top_ + "'").c_str()); }
  bool Exists(const std::string& path) const {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing too.
    return lstat(path.c_str(), &st) == 0;
  }
  ZnUniString Dir() const { return ZnUniString(dir_.c_str()); }

  std::string top_;
  std::string dir_;
};

TEST_F(BrowseListFiles, WrittenListsReadBack) {
  ZnBrowseListDump two = TwoEntries();
  two.count(99);  // the writer counts for itself
  ASSERT_EQ(BrowseListOut(Dir(), "WG", two, kBrowseServers), 1);
  ASSERT_TRUE(Exists(dir_ + "/WG.serverlist"));
  EXPECT_FALSE(Exists(dir_ + "/WG.wgrouplist"));

  ZnBrowseListDump back;
  EXPECT_EQ(BrowseListIn(Dir(), "WG", back, kBrowseServers, 7), 1);
  EXPECT_TRUE(back == two);
  // The 99 set above never reached the file.
  EXPECT_EQ(back.count(), 2u);

  // Nothing read leaves the list alone.
  EXPECT_EQ(BrowseListIn(Dir(), "WG", back, kBrowseServers, 0), 0);
  // The other type maps to WG.wgrouplist, which was never written.
  EXPECT_EQ(BrowseListIn(Dir(), "WG", back, kBrowseWorkgroups, 7), 0);
  EXPECT_EQ(BrowseListIn(Dir(), "", back, kBrowseServers, 7), 0);
  EXPECT_TRUE(back == two);

  EXPECT_EQ(BrowseListOut(Dir(), "", two, kBrowseServers), 0);
  // The writer does not create a missing directory; it returns 0.
  EXPECT_EQ(BrowseListOut(ZnUniString((top_ + "/missing").c_str()), "WG", two, kBrowseServers), 0);
}

TEST_F(BrowseListFiles, DamagedFilesAreRefused) {
  // The list announces 2 entries and holds 1. It is stored through ZnFileDump, so the refusal has
  // to come from decoding the list.
  const Bytes cut = Bytes{2, 0, 0, 0} + kAB;
  ASSERT_TRUE(ZnFileDump(ZnUniString((dir_ + "/BAD.serverlist").c_str())).Dump(cut.data(), cut.size()));
  ZnBrowseListDump list;
  EXPECT_EQ(BrowseListIn(Dir(), "BAD", list, kBrowseServers, 7), 0);

  // Raw bytes whose length word promises more than the file holds.
  std::FILE* f = std::fopen((dir_ + "/LIAR.serverlist").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The first word promises 1000 bytes, but only the 24 of kAB follow the header.
  const uint32_t header[2] = {1000, 0};
  std::fwrite(header, sizeof header, 1, f);
  std::fwrite(kAB.data(), kAB.size(), 1, f);
  std::fclose(f);
  EXPECT_EQ(BrowseListIn(Dir(), "LIAR", list, kBrowseServers, 7), 0);
}

TEST_F(BrowseListFiles, NamesStayInsideTheDirectory) {
  ZnBrowseListDump two = TwoEntries();
  // A list planted just outside the naming directory is never reached.
  ASSERT_EQ(BrowseListOut(ZnUniString(top_.c_str()), "X", two, kBrowseServers), 1);
  ZnBrowseListDump list;
  // These must run before the write below, which gives "../X" a file of its own. "%2E.%2FX" has
  // its percent signs escaped again, so it does not stand for "../X" either.
  for (const char* name : {"../X", "..\\X", "%2E.%2FX", "./../X"}) {
    EXPECT_EQ(BrowseListIn(Dir(), name, list, kBrowseServers, 7), 0) << name;
  }
  ASSERT_EQ(BrowseListOut(Dir(), "../X", two, kBrowseServers), 1);
  EXPECT_TRUE(Exists(dir_ + "/%2E.%2FX.serverlist"));
  EXPECT_EQ(BrowseListIn(Dir(), "../X", list, kBrowseServers, 7), 1);
  EXPECT_TRUE(list == two);
}

TEST(ExchangeNames, TextAndAddress) {
  // Four characters of prefix and eight hex digits make 12, padded with spaces to 15. The digits
  // are the address bytes in order: 192 is C0, 168 is A8, 1 is 01 and 10 is 0A.
  EXPECT_TRUE(ZnExchangeName::GetString(ZnInetAddr(192, 168, 1, 10)) == ZnUniString("QLN#C0A8010A   "));
  ZnInetAddr address(1, 2, 3, 4);
  // The port is set first to show that parsing replaces the address and leaves the port as it was.
  address.Port(139);
  ASSERT_TRUE(ZnExchangeName(ZnMachine("QLN#C0A8010A", ZnMachine::kWorkgroupExport)).GetIPAddress(address));
  EXPECT_EQ(address.AsUint32(), 0xC0A8010Au);
  EXPECT_EQ(address.GetPort(), 139u);
  // One digit short, one character too many, a G among the digits, a wrong prefix: each must fail
  // and leave the caller's address untouched.
  for (const char* other : {"FOO", "QLN#C0A8010", "QLN#C0A8010AX", "QLN#C0A8G10A", "XLN#C0A8010A", ""}) {
    ZnInetAddr kept(1, 2, 3, 4);
    EXPECT_FALSE(ZnExchangeName(ZnMachine(other, ZnMachine::kServer)).GetIPAddress(kept)) << other;
    EXPECT_EQ(kept.AsUint32(), 0x01020304u) << other;
  }
}

// The result is always 15 characters here: text in upper case, cut to 13 if longer, filled with
// underscores to 14, then one character for the index. "LONGWORKGROUPNAME" with index 2 keeps
// "LONGWORKGROUP", one underscore and C. A dot turns into a tilde, a space or tab into an
// underscore.
TEST(MangledWorkgroupNames, Table) {
  const struct {
    const char* workgroup;
    // Counts from 0 for A; -1 puts an underscore in the last place instead of a letter.
    int index;
    const char* mangled;
  } cases[] = {
      {"SALES", 1, "SALES_________B"},
      {"sales", 0, "SALES_________A"},
      {"A.B C", -1,
       "A~B_C_________"
       "_"},
      {"LONGWORKGROUPNAME", 2, "LONGWORKGROUP_C"},
      {"TAB\tX", 3, "TAB_X_________D"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(MangleWorkgroupName(c.workgroup, c.index) == ZnUniString(c.mangled)) << c.workgroup;
    EXPECT_EQ(MangleWorkgroupName(c.workgroup, c.index).Length(), 15u) << c.workgroup;
  }
}

}  // namespace
}  // namespace browselist_test
