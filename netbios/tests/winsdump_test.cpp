// The WINS database dump and the records of a copy between servers: byte
// layouts, damaged dumps, and "winsdbase" through the dump-file container.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/ZnFileDump.h"
#include "foundation/ZnPacket.h"
#include "netbios/ZnWINSDump.h"
#include "netbios/tests/nbt_bytes.h"

namespace winsdump_test {
namespace {

using nbt_bytes::B;
using nbt_bytes::Bytes;
using nbt_bytes::Image;
using nbt_bytes::ReadLeft;
using nbt_bytes::operator+;

// A sample entry for the tests to build on: type 0x20, node type 3, one address, other fields
// untouched. SetCountFromList has to come after the list is stored, since the count is packed
// ahead of the addresses.
ZnWINSEntryDump Fred() {
  ZnWINSEntryDump e;
  e.name(ZnWINSName(ZnCString("FRED           ")));
  e.type(0x20);
  e.nodetype(3);
  ZnStructList<ZnInetAddr> addresses;
  addresses.Insert(ZnInetAddr(192, 168, 1, 5));
  e.addresses(addresses);
  e.SetCountFromList();
  return e;
}

// The 36 bytes expected for Fred(): 15 of name, the type, a flag byte and a reserved byte, then 4
// each for time, source and sync source, all zero, a 2-byte count and the address. Numbers are
// little-endian, so count 1 is 01 00, while addresses keep their written order. Node type 3 sits
// in bits 2 and 3 of the flags: 3 << 2 = 0x0C.
const Bytes kFred = B("FRED           ") +
                    Bytes{0x20, 0x0C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xC0, 0xA8, 0x01, 0x05};

TEST(WINSDumpBytes, EntriesAndDatabases) {
  ZnWINSEntryDump fred = Fred();
  EXPECT_EQ(Image(fred), kFred);
  // A short name is padded with blanks, a long one cut to 15 bytes.
  ZnWINSEntryDump shortName = Fred();
  shortName.name(ZnWINSName(ZnCString("FRED")));
  EXPECT_EQ(Image(shortName), kFred);
  shortName.name(ZnWINSName(ZnCString("FRED           XYZ")));
  EXPECT_EQ(Image(shortName), kFred);
  EXPECT_TRUE(fred.IsStatic());

  // Without entries a dump is 12 bytes: the magic, then version 1 and an entry count of 0, each
  // 32-bit little-endian.
  ZnWINSDatabaseDump empty;
  EXPECT_EQ(Image(empty), (B("WINS") + Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

  ZnWINSDatabaseDump two;
  ZnStructList<ZnWINSEntryDump> entries;
  entries.Insert(fred);
  ZnWINSEntryDump group = Fred();
  group.name(ZnWINSName(ZnCString("A-NAME-LONGER-T")));
  group.type(0x1C);
  group.group(1);
  group.broadcast(1);
  group.nodetype(1);
  group.time(0x01020304);
  group.source(ZnInetAddr(10, 0, 0, 1));
  group.syncsource(ZnInetAddr(10, 0, 0, 2));
  // Replaces the address copied from Fred(); an empty list packs as a count of 0 with nothing
  // behind it.
  ZnStructList<ZnInetAddr> none;
  group.addresses(none);
  group.SetCountFromList();
  entries.Insert(group);
  two.entries(entries);
  two.SetCountFromList();
  // Flags 0x07 are node type 1 << 2 plus bits 0 and 1 for group and broadcast. The time 0x01020304
  // comes out as 4, 3, 2, 1.
  const Bytes groupBytes = B("A-NAME-LONGER-T") + Bytes{0x1C, 0x07, 0x00, 4, 3, 2, 1, 10, 0, 0, 1, 10, 0, 0, 2, 0, 0};
  const Bytes image = Image(two);
  EXPECT_EQ(image, (B("WINS") + Bytes{1, 0, 0, 0, 2, 0, 0, 0} + kFred + groupBytes));
  EXPECT_FALSE(group.IsStatic());

  ZnWINSDatabaseDump back;
  ASSERT_EQ(ReadLeft(back, image), 0);
  EXPECT_TRUE(back == two);
  const ZnWINSEntryDump& second = *Member(1, back.entries());
  EXPECT_EQ(second.group(), 1);
  EXPECT_EQ(second.broadcast(), 1);
  EXPECT_EQ(second.nodetype(), 1);
  EXPECT_EQ(std::string(second.name().Value().Data(), 15), "A-NAME-LONGER-T");

  ZnWINSDatabaseDump v2;
  v2.version(2);
  v2.entries(entries);
  v2.SetCountFromList();
  // Version 2 packs the magic and version alone, dropping the entries set above, and reading it
  // fails even with a zero count appended.
  const Bytes v2image = Image(v2);
  EXPECT_EQ(v2image, (B("WINS") + Bytes{2, 0, 0, 0}));
  EXPECT_EQ(ReadLeft(back, v2image + Bytes{0, 0, 0, 0}), -1);
}

TEST(WINSDumpBytes, DamagedDumpsFail) {
  const Bytes head = B("WINS") + Bytes{1, 0, 0, 0, 1, 0, 0, 0};
  // Copies the good entry and overwrites one byte. Offset 16 is the flag byte and 17 the reserved
  // one; 0x2C is Fred's 0x0C with bit 5 set.
  auto with = [](size_t at, unsigned char value) {
    Bytes e = kFred;
    e[at] = value;
    return e;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    // Bytes left unread after a successful read, or -1 when it fails.
    int left;
  };
  const Case cases[] = {
      {"the FRED dump", head + kFred, 0},
      {"flag bit 5", head + with(16, 0x2C), -1},
      {"flag bit 6", head + with(16, 0x4C), -1},
      {"flag bit 7", head + with(16, 0x8C), -1},
      {"a reserved byte of 1", head + with(17, 1), -1},
      {"a missing address", head + Bytes(kFred.begin(), kFred.end() - 1), -1},
      {"a count saying 2^32-1 in 12 bytes", B("WINS") + Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {"7 bytes", B("WINS") + Bytes{1, 0, 0}, -1},
      {"a wrong magic", B("WINZ") + Bytes{1, 0, 0, 0, 0, 0, 0, 0}, -1},
      {"version 1 without its count", B("WINS") + Bytes{1, 0, 0, 0, 0, 0, 0}, -1},
      {"bytes after the entries", head + kFred + Bytes{9}, 1},
  };
  for (const Case& c : cases) {
    ZnWINSDatabaseDump d;
    EXPECT_EQ(ReadLeft(d, c.bytes), c.left) << c.what;
    if (c.left < 0) {
      // A failed read may keep one entry, but a huge count must not fill the list with entries the
      // bytes cannot hold.
      EXPECT_LE(d.entries().Length(), 1u) << c.what;
    }
  }
}

TEST(WINSDumpBytes, SyncRecords) {
  const Bytes magic = B("RURURIR");
  struct Case {
    const char* what;
    Bytes bytes;
    int left;
    uint32_t value;
  };
  // After the magic come a kind and, for kind 0, a flag byte: bits 0 to 2 are the three flags
  // summed below, and bit 3 says a 4-byte little-endian value follows. So 0x0F needs four more
  // bytes, while 0xF7 has bit 3 clear and needs none.
  const Case cases[] = {
      {"kind only", magic + Bytes{0}, -1, 0},
      {"the copying server's request", magic + Bytes{0, 7}, 0, 0},
      {"with a value", magic + Bytes{0, 0x0F, 4, 3, 2, 1}, 0, 0x01020304},
      {"with 3 bytes of value", magic + Bytes{0, 0x0F, 4, 3, 2}, -1, 0},
      {"another kind", magic + Bytes{1, 7}, -1, 0},
      {"upper flag bits ignored", magic + Bytes{0, 0xF7}, 0, 0},
      {"wrong magic", B("RURURIX") + Bytes{0, 7}, -1, 0},
  };
  for (const Case& c : cases) {
    ZnWINSSyncRequest r;
    EXPECT_EQ(ReadLeft(r, c.bytes), c.left) << c.what;
    if (c.left < 0) continue;
    EXPECT_EQ(r.with_nosource() + r.with_own() + r.with_copied(), 3) << c.what;
    EXPECT_EQ(r.value(), c.value) << c.what;
  }

  ZnWINSSyncRequest request;
  request.with_nosource(1);
  request.with_own(1);
  request.with_copied(1);
  EXPECT_EQ(Image(request), (magic + Bytes{0, 7}));
  request.with_value(1);
  request.value(9);
  EXPECT_EQ(Image(request), (magic + Bytes{0, 0x0F, 9, 0, 0, 0}));
  // Kind 1 packs no flags or value, although both are still set.
  request.kind(1);
  EXPECT_EQ(Image(request), (magic + Bytes{1}));

  ZnWINSSyncResponseHeader header;
  header.length(0x0102);
  EXPECT_EQ(Image(header), (magic + Bytes{2, 1, 0, 0}));
  ZnWINSSyncResponseHeader headerBack;
  EXPECT_EQ(ReadLeft(headerBack, magic + Bytes{2, 1, 0}), -1);
  ASSERT_EQ(ReadLeft(headerBack, Image(header)), 0);
  EXPECT_EQ(headerBack.length(), 0x0102u);
  // A header read after it was packed packs what it read.
  ASSERT_EQ(ReadLeft(headerBack, magic + Bytes{9, 0, 0, 0}), 0);
  EXPECT_EQ(Image(headerBack), (magic + Bytes{9, 0, 0, 0}));

  // A response of kind 1 is that single byte; kind 0, checked below, goes on with a NUL-terminated
  // name and a whole database dump.
  ZnWINSSyncResponse nothing;
  ASSERT_EQ(ReadLeft(nothing, Bytes{1}), 0);
  EXPECT_EQ(nothing.kind(), 1);
  EXPECT_EQ(Image(nothing), Bytes{1});
  EXPECT_EQ(ReadLeft(nothing, Bytes{}), -1);

  ZnWINSSyncResponse full;
  full.name(ZnWINSString(ZnCString("FRED")));
  ZnWINSDatabaseDump data;
  ZnStructList<ZnWINSEntryDump> entries;
  entries.Insert(Fred());
  data.entries(entries);
  data.SetCountFromList();
  full.data(data);
  const Bytes image = Image(full);
  EXPECT_EQ(image, (Bytes{0} + B("FRED") + Bytes{0} + B("WINS") + Bytes{1, 0, 0, 0, 1, 0, 0, 0} + kFred));
  ZnWINSSyncResponse back;
  ASSERT_EQ(ReadLeft(back, image), 0);
  EXPECT_TRUE(back == full);
  // A name without its terminator, then an address one byte short: both must fail.
  EXPECT_EQ(ReadLeft(back, Bytes{0} + B("FRED")), -1);
  EXPECT_EQ(ReadLeft(back, Bytes(image.begin(), image.end() - 1)), -1);
}

TEST(WINSDumpFile, WinsdbaseRoundTrips) {
  // mkdtemp writes the unique name over the XXXXXX, so this must be a writable array.
  char dir[] = "/tmp/qlnwinsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/winsdbase";
  ZnWINSDatabaseDump dump;
  ZnStructList<ZnWINSEntryDump> entries;
  entries.Insert(Fred());
  dump.entries(entries);
  dump.SetCountFromList();
  ZnFileDump file{ZnUniString(path.c_str())};
  ASSERT_TRUE(file.Dump(dump.Where(), dump.HowBig()));
  ZnPacket bytes;
  ASSERT_TRUE(file.Undump(bytes));
  ZnWINSDatabaseDump back(bytes);
  EXPECT_TRUE(back.IsValid());
  EXPECT_TRUE(back == dump);
  ASSERT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
}

}  // namespace
}  // namespace winsdump_test
