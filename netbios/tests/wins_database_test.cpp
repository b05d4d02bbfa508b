// The WINS database: entry equality as replacement uses it, lookups by
// name and by type, list order, expiry, and entries through dump records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netbios/ZnWINSDump.h"
#include "netbios/ZnWinsEntryTable.h"

namespace wins_database_test {
namespace {

const ZnInetAddr kA(10, 0, 0, 1);
const ZnInetAddr kB(10, 0, 0, 2);
const ZnInetAddr kC(10, 0, 0, 3);
const ZnInetAddr kFrom(10, 0, 0, 50);

ZnName Name(const char* text, uint8_t type, bool group = false) {
  return ZnName(ZnUniString(text), static_cast<ZnMachine::nameType>(type), group);
}

ZnWINSEntry Entry(const char* text, uint8_t type, bool group, std::vector<ZnInetAddr> addresses, uint32_t expiry,
                  ZnInetAddr from = kFrom) {
  ZnDList<ZnInetAddr> list(2);
  for (const auto& a : addresses) list.Insert(a);
  ZnWINSEntry e(Name(text, type, group), list, from, 0, false);
  e.created = ZnTimeVal(expiry, 0);
  return e;
}

std::string Text(const ZnUniString& u) {
  std::string s;
  for (uint32_t i = 0; i < u.Length(); ++i) s.push_back(static_cast<char>(u.CharAt(i)));
  return s;
}

// The table as "name<type>:first address" in list order.
std::vector<std::string> Listing(const ZnWINSEntryTable& table) {
  std::vector<std::string> out;
  for (const auto& node : table.Entries()) {
    std::string s = Text(node.entry.TrimmedName());
    s += "<" + std::to_string(node.entry.Type()) + ">";
    for (uint32_t i = 0; i < node.entry.addresses.Length(); ++i) {
      s += ":" + std::to_string(Member(i, node.entry.addresses)->AsUint32() & 0xFF);
    }
    out.push_back(s);
  }
  return out;
}

TEST(WinsDatabaseTable, ReplacementFollowsEntryEquality) {
  ZnWINSEntryTable table;
  auto add = [&table](const ZnWINSEntry& e) { table.Replace(e, e); };
  add(Entry("FOO", 0x20, false, {kA}, 100));
  add(Entry("BAR", 0x20, false, {kA}, 100));
  // A unique name replaces whatever addresses it had and moves to the end.
  add(Entry("FOO", 0x20, false, {kB}, 100));
  EXPECT_EQ(Listing(table), (std::vector<std::string>{"BAR<32>:1", "FOO<32>:2"}));

  // Group entries whose address sets are not within each other stay apart.
  add(Entry("WG", 0x1E, true, {kA}, 100));
  add(Entry("WG", 0x1E, true, {kB}, 100));
  add(Entry("WG", 0x1E, true, {kA}, 100));
  EXPECT_EQ(table.Find(Name("WG", 0x1E)).size(), 2u);
  EXPECT_EQ(Listing(table).back(), "WG<30>:1");
  // {A} lies within {A, B}: that entry is the one replaced.
  add(Entry("DOM", 0x1C, true, {kA, kB}, 100));
  add(Entry("DOM", 0x1C, true, {kC}, 100));
  add(Entry("DOM", 0x1C, true, {kA}, 100));
  std::vector<std::string> doms;
  for (auto at : table.Find(Name("DOM", 0x1C))) doms.push_back(std::to_string(at->entry.addresses.Length()));
  EXPECT_EQ(doms, (std::vector<std::string>{"1", "1"}));
  EXPECT_TRUE(table.Find(Name("DOM", 0x1C)).back()->entry.HasAddress(kA));

  // A unique probe finds a group entry of the same name and the reverse.
  EXPECT_NE(table.First(Name("WG", 0x1E, false)), nullptr);
  EXPECT_EQ(table.First(Name("FOO", 0x00)), nullptr);
  // "*" walks every entry of the type in list order.
  add(Entry("OTHER", 0x1C, false, {kC}, 100));
  std::vector<std::string> ofType;
  for (auto at : table.Find(Name("*", 0x1C))) ofType.push_back(Text(at->entry.TrimmedName()));
  EXPECT_EQ(ofType, (std::vector<std::string>{"DOM", "DOM", "OTHER"}));

  // Removal takes the first equal entry only.
  EXPECT_TRUE(table.RemoveEqual(Entry("WG", 0x1E, true, {kB}, 0)));
  EXPECT_EQ(table.Find(Name("WG", 0x1E)).size(), 1u);
  EXPECT_FALSE(table.RemoveEqual(Entry("WG", 0x1E, true, {kC}, 0)));
  EXPECT_TRUE(table.RemoveEqual(Entry("WG", 0x1E, true, {}, 0)));
  EXPECT_FALSE(table.Holds(Name("WG", 0x1E)));
}

TEST(WinsDatabaseTable, ExpiryRemovesOnlyWhatIsPastDue) {
  ZnWINSEntryTable table;
  table.Append(Entry("PAST", 0x20, false, {kA}, 99));
  auto now = table.Append(Entry("NOW", 0x20, false, {kA}, 100));
  table.Append(Entry("LATER", 0x20, false, {kA}, 200));
  table.Append(Entry("STATIC", 0x20, false, {kA}, 1, ZnInetAddr()));
  // Two equal group entries: the expired one goes, not the first equal one.
  table.Append(Entry("WG", 0x1E, true, {kA}, 300));
  table.Append(Entry("WG", 0x1E, true, {kA}, 50));

  EXPECT_EQ(table.Expire(ZnTimeVal(100, 0)), 2u);
  EXPECT_EQ(Listing(table), (std::vector<std::string>{"NOW<32>:1", "LATER<32>:1", "STATIC<32>:1", "WG<30>:1"}));
  EXPECT_EQ(table.Find(Name("WG", 0x1E)).front()->entry.created, ZnTimeVal(300, 0));
  ZnTimeVal earliest;
  ASSERT_TRUE(table.Earliest(earliest));
  EXPECT_EQ(earliest, ZnTimeVal(100, 0));

  // An expiry moved in place counts from its new time only.
  now->entry.created = ZnTimeVal(500, 0);
  table.Rescheduled(now);
  EXPECT_EQ(table.Expire(ZnTimeVal(250, 0)), 1u);  // LATER
  ASSERT_TRUE(table.Earliest(earliest));
  EXPECT_EQ(earliest, ZnTimeVal(300, 0));
  EXPECT_EQ(table.Expire(ZnTimeVal(1000, 0)), 2u);
  // Static entries never expire and arm nothing.
  EXPECT_FALSE(table.Earliest(earliest));
  EXPECT_EQ(Listing(table), (std::vector<std::string>{"STATIC<32>:1"}));
}

TEST(WinsDatabaseEntry, ThroughDumpRecords) {
  ZnWINSEntry e = Entry("HOSTB", 0x20, true, {kA, kB}, 123456);
  e.nodetype = 9;  // only three bits are kept
  e.broadcast = true;
  e.syncsource = kC;
  ZnWINSEntryDump dump;
  ASSERT_TRUE(e.AsZnWINSEntryDump(dump));
  const unsigned char* cursor = dump.Where();
  uint32_t remaining = dump.HowBig();
  ZnWINSEntryDump read;
  ASSERT_NE(read.Read(cursor, remaining), 0u);

  ZnWINSEntry back(ZnName{});
  ASSERT_TRUE(back.FromZnWINSEntryDump(read));
  EXPECT_EQ(back.TrimmedName(), ZnUniString("HOSTB"));
  EXPECT_EQ(back.Type(), 0x20);
  EXPECT_TRUE(back.group);
  EXPECT_TRUE(back.broadcast);
  EXPECT_EQ(back.nodetype, 1u);
  EXPECT_EQ(back.created, ZnTimeVal(123456, 0));
  EXPECT_EQ(back.source, kFrom);
  EXPECT_EQ(back.syncsource, kC);
  ASSERT_EQ(back.addresses.Length(), 2u);
  EXPECT_EQ(*back.Addr(), kA);

  // An invalid record changes nothing.
  ZnWINSEntryDump bad;
  const unsigned char junk[3] = {1, 2, 3};
  cursor = junk;
  remaining = 3;
  bad.Read(cursor, remaining);
  ASSERT_FALSE(bad.IsValid());
  EXPECT_FALSE(back.FromZnWINSEntryDump(bad));
  EXPECT_EQ(back.TrimmedName(), ZnUniString("HOSTB"));
}

}  // namespace
}  // namespace wins_database_test
