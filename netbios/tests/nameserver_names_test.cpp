// NetBIOS names as the name server carries them: printable forms and the way
// back, equality with and without subnets, workgroups, exchange names.
#include <gtest/gtest.h>

#include <string>

#include "netbios/ZnExchangeName.h"
#include "netbios/ZnName.h"

namespace nameserver_names_test {
namespace {

std::string S(const ZnUniString& u) {
  std::string out;
  for (uint32_t i = 0; i < u.Length(); ++i) out += static_cast<char>(u.CharAt(i));
  return out;
}

ZnUniString U(const std::string& s) {
  ZnUniString out;
  for (unsigned char c : s) out.Append(c);
  return out;
}

// The broadcast address and mask of 192.168.third.0, so different arguments give subnets that
// compare unequal.
ZnSubnet Subnet(unsigned char third) {
  return ZnSubnet{ZnInetAddr(192, 168, third, 255), ZnInetAddr(255, 255, 255, 0)};
}

TEST(NameServerNames, PrintableFormsReadBack) {
  struct Case {
    std::string text;
    uint8_t type;
    std::string printed;
  };
  // Two control bytes, twelve characters and one more control byte make 15, which fills the name
  // exactly and leaves no room for padding.
  const std::string browse = std::string("\x01\x02__MSBROWSE__\x02", 15);
  // Names are put in upper case and padded with blanks to 15, then the type follows as two hex
  // digits in angle brackets. Control bytes inside the name are printed the same way, which is
  // what lets the text be read back.
  const Case cases[] = {
      {"FOO", 0x20, "FOO            <20>"},
      {"foo", 0x00, "FOO            <00>"},
      {browse, 0x01, "<01><02>__MSBROWSE__<02><01>"},
      {"A.B-C$", 0x1B, "A.B-C$         <1B>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    const ZnName name(U(c.text), static_cast<ZnMachine::nameType>(c.type), false);
    EXPECT_EQ(S(name.PrettiestName()), c.printed);
    ZnName back;
    ASSERT_TRUE(back.FromPrettiestName(name.PrettiestName()));
    EXPECT_EQ(S(back.PaddedName()), S(name.PaddedName()));
    EXPECT_EQ(back.Type(), name.Type());
  }
  // A name never set has no padding either, only its type.
  EXPECT_EQ(S(ZnName().PrettiestName()), "<00>");
}

TEST(NameServerNames, ReadingPrintedTexts) {
  struct Case {
    std::string text;
    bool ok;
    std::string padded;  // after the read; the name starts as OLD<03>
    uint8_t type;
  };
  // Escapes are turned into bytes first and the bytes then counted; only a sixteenth byte is a
  // type. "ABCDEFGHIJKLMNO<1D>" makes 16, so the type becomes 0x1D, while "bar<1b>" makes 4 and
  // 0x1B ends up in the name. One hex digit is enough: "<a>" is byte 10. Empty text and 17 bytes
  // are refused.
  const Case cases[] = {
      // A zero type byte ends the text: the type stays.
      {"FOO            <00>", true, "FOO            ", 0x03},
      // Short of 16 bytes an escape is part of the text.
      {"bar<1b>", true, std::string("BAR\x1b") + std::string(11, ' '), 0x03},
      {"<a>X", true, "\nX             ", 0x03},
      {"ABCDEFGHIJKLMNO<1D>", true, "ABCDEFGHIJKLMNO", 0x1D},
      {"", false, "OLD            ", 0x03},
      {"<00>", false, "OLD            ", 0x03},
      {"ABCDEFGHIJKLMNOPQ", false, "OLD            ", 0x03},
      // An escape that is not one stays text.
      {"<G1>", true, "<G1>           ", 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from a name and type that no case gives shows whether a refused text left both
    // untouched.
    ZnName name(U("old"), ZnMachine::kClient, false);
    EXPECT_EQ(name.FromPrettiestName(U(c.text)), c.ok);
    EXPECT_EQ(S(name.PaddedName()), c.padded);
    EXPECT_EQ(name.Type(), c.type);
  }
}

TEST(NameServerNames, PrettyNameKeepsABlankName) {
  EXPECT_EQ(S(ZnName(U("FOO"), ZnMachine::kServer, false).PrettyName()), "FOO");
  // Trailing blanks are normally cut off, but cutting a name of nothing but blanks would make it
  // look like one never set, which prints as an empty string.
  EXPECT_EQ(S(ZnName(U(""), ZnMachine::kServer, false).PrettyName()), std::string(15, ' '));
  EXPECT_EQ(S(ZnName().PrettyName()), "");
}

TEST(NameServerNames, Equality) {
  const ZnName fooServer(U("FOO"), ZnMachine::kServer, false);
  // Case does not count, the type does, and the group flag given as the third argument does not.
  EXPECT_TRUE(fooServer == ZnName(U("foo"), ZnMachine::kServer, false));
  EXPECT_FALSE(fooServer == ZnName(U("FOO"), ZnMachine::kWorkstation, false));
  EXPECT_TRUE(fooServer == ZnName(U("FOO"), ZnMachine::kServer, true));
  EXPECT_FALSE(fooServer == ZnName(U("FOOD"), ZnMachine::kServer, false));

  ZnWorkgroup a(ZnName(U("WG"), ZnMachine::kWorkstation, false));
  // Copied before the subnets go in, so that the two workgroups differ in nothing else.
  ZnWorkgroup b = a;
  a.subnets.Insert(Subnet(1));
  b.subnets.Insert(Subnet(2));
  EXPECT_FALSE(a == b);
  b.subnets.Flush();
  b.subnets.Insert(Subnet(1));
  EXPECT_TRUE(a == b);
  // A plain name on either side leaves the subnets out.
  ZnName plain(static_cast<const ZnMachine&>(a), true);
  // Subnet 3 is not among those of a, so the two can be equal only if the subnets are left out.
  plain.subnets.Insert(Subnet(3));
  EXPECT_TRUE(plain == a);
  EXPECT_TRUE(a == plain);
}

TEST(NameServerNames, WorkgroupDefaults) {
  const ZnWorkgroup empty;
  EXPECT_TRUE(empty.group);
  EXPECT_TRUE(empty.subnetBound);
  EXPECT_EQ(empty.ubiquitous, 0u);
  EXPECT_EQ(empty.Type(), ZnMachine::kBrowserServer);
  EXPECT_TRUE(empty.IsNameKnown());
  EXPECT_EQ(S(empty.PaddedName()), std::string(15, ' '));

  // The type passed in is not kept: a workgroup is kBrowserServer whatever machine it is made
  // from. It also starts without subnets, so PrimarySubnet returns null until one is inserted.
  const ZnWorkgroup wg(ZnMachine(U("wg"), ZnMachine::kServer));
  EXPECT_EQ(S(wg.PaddedName()), "WG             ");
  EXPECT_EQ(wg.Type(), ZnMachine::kBrowserServer);
  EXPECT_EQ(wg.PrimarySubnet(), nullptr);
  ZnName copy = wg;
  copy.subnets.Insert(Subnet(1));
  copy.subnets.Insert(Subnet(2));
  ASSERT_NE(copy.PrimarySubnet(), nullptr);
  // The primary subnet is the one inserted first.
  EXPECT_TRUE(*copy.PrimarySubnet() == Subnet(1));
}

TEST(NameServerNames, NamesAreStampedByTheNameClock) {
  // The clock is shared by the whole process, so it is put back before the check; left in place,
  // it would stamp the names of later tests as well.
  ZnSetNameClock([](const void*) { return ZnTimeVal(1234, 5); }, nullptr);
  const ZnName stamped(U("FOO"), ZnMachine::kServer, false);
  ZnSetNameClock(nullptr, nullptr);
  EXPECT_EQ(stamped.created, ZnTimeVal(1234, 5));
}

TEST(NameServerNames, ExchangeNames) {
  const ZnUniString text = ZnExchangeName::GetString(ZnInetAddr(192, 168, 1, 10));
  // Each byte of the address becomes two hex digits: 192, 168, 1 and 10 give C0, A8, 01 and 0A.
  // With the four-character prefix that is 12 characters, padded to 15.
  EXPECT_EQ(S(text), "QLN#C0A8010A   ");
  ZnInetAddr address(1, 2, 3, 4);
  // Starts with another address and a port, to show that a successful read replaces the address
  // and keeps port 139, and that a failed one changes neither.
  address.Port(139);
  ASSERT_TRUE(ZnExchangeName(ZnName(text, ZnMachine::kWorkgroupExport, false)).GetIPAddress(address));
  EXPECT_EQ(S(address.AsString(true)), "192.168.1.10:139");
  EXPECT_FALSE(ZnExchangeName(ZnName(U("FOO"), ZnMachine::kWorkgroupExport, false)).GetIPAddress(address));
  EXPECT_EQ(S(address.AsString(true)), "192.168.1.10:139");

  EXPECT_TRUE(ZnExchangeName::GetGroup(ZnMachine::kWINSReplication));
  for (uint8_t type : {0x00, 0x20, 0x40, 0x41, 0x43}) EXPECT_FALSE(ZnExchangeName::GetGroup(ZnMachine::nameType(type)));
}

}  // namespace
}  // namespace nameserver_names_test
