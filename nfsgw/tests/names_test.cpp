// Unix names to Windows names and back, the acceptance rules for new names
// and the link-name prefix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfsgw/ZnSMBNFSEnum.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"

namespace names_test {
namespace {

using FS = ZnSMBNFSFileSystem;

// Copies unit by unit, so embedded zeros and lone surrogates reach the code under test unchanged.
ZnUniString U(const std::u16string& s) {
  ZnUniString out;
  for (char16_t c : s) out.Append(static_cast<uint16_t>(c));
  return out;
}

std::u16string S(const ZnUniString& text) {
  std::u16string out;
  for (uint32_t i = 0; i < text.Length(); ++i) out.push_back(static_cast<char16_t>(text.CharAt(i)));
  return out;
}

// The common starting point: ';' opens an escape, the listed characters are the ones escaped, and
// method 0 writes two hex digits where method 1 writes four.
ZnSMBNFSShareConfig Defaults() {
  ZnSMBNFSShareConfig c;
  c.hashchars = U(u"?\"<>*|:");
  c.hashchar = ';';
  c.hashmethod = 0;
  c.manglechar = '~';
  return c;
}

TEST(GatewayNameMapping, EscapesBothWays) {
  struct Case {
    const char* what;
    std::u16string hashchars;
    uint32_t method;
    std::u16string internal;
    std::u16string windows;
  };
  const std::u16string standard = u"?\"<>*|:";
  const std::vector<Case> cases = {
      {"listed character", standard, 0, u"a:b", u"a;3Ab"},
      {"hash character doubled", standard, 0, u"x;y", u"x;;y"},
      {"nothing to escape", u"", 0, u"a:b", u"a:b"},
      {"four digits", standard, 1, u"a:b", u"a;003Ab"},
      {"a path keeps its separators", standard, 0, u"\\d\\e*", u"\\d\\e;2A"},
  };
  for (const Case& c : cases) {
    ZnSMBNFSShareConfig config = Defaults();
    // Each case is run in both directions with the same settings. ':' is 0x3A, so method 0 stores
    // ";3A" and method 1 ";003A"; the hash character itself is doubled to keep it apart from an
    // escape.
    config.hashchars = U(c.hashchars);
    config.hashmethod = c.method;
    EXPECT_EQ(S(FS::InternalToWindowsName(U(c.internal), config)), c.windows) << c.what;
    EXPECT_EQ(S(FS::WindowsToInternalName(U(c.windows), config)), c.internal) << c.what;
  }
}

TEST(GatewayNameMapping, WindowsNamesThatDoNotDecodeStayAsTheyAre) {
  struct Case {
    uint32_t method;
    std::u16string hashchars;
    std::u16string windows;
  };
  const std::u16string standard = u"?\"<>*|:";
  const std::vector<Case> cases = {
      {0, standard, u"a;41b"},    // 'A' is not escaped
      {0, standard, u"abc;"},     // trailing hash
      {0, standard, u";"},        // hash alone
      {0, standard, u"a;3ab"},    // lower-case digit
      {0, u"", u"a;3Ab"},         // no escaping at all
      {1, standard, u"a;3Ab"},    // too few digits
      {1, standard, u"a;003ab"},  // lower-case digit
      {1, standard, u";3A"},
  };
  for (const Case& c : cases) {
    ZnSMBNFSShareConfig config = Defaults();
    config.hashmethod = c.method;
    config.hashchars = U(c.hashchars);
    // A sequence the encoder would not have written is left alone. If "a;41b" were decoded to
    // "aAb", it would share one name with a file really called "aAb".
    EXPECT_EQ(S(FS::WindowsToInternalName(U(c.windows), config)), c.windows);
  }
}

TEST(GatewayNameMapping, TwoDigitsKeepOnlyTheLowByte) {
  ZnSMBNFSShareConfig config = Defaults();
  config.hashchars = U(u"\u0141");
  const ZnUniString stored = FS::InternalToWindowsName(U(u"x\u0141"), config);
  // U+0141 loses its high byte and is stored as ";41". On the way back that would be 'A', which is
  // not a listed character, so the stored text stays and the original name is not regained.
  EXPECT_EQ(S(stored), u"x;41");
  EXPECT_EQ(S(FS::WindowsToInternalName(stored, config)), u"x;41");
}

TEST(GatewayNameRules, NewNamesAreCheckedInOrder) {
  struct Case {
    uint32_t rules;
    std::u16string name;
    bool ok;
  };
  // The mangle character alone does not make a name mangled: "ABC~.TXT" passes, while "ABC~1" does
  // not.
  const uint32_t mangled = ZnSMBNFSEnum::ANNoMangled;
  const std::vector<Case> cases = {
      {mangled, u"LONGFI~1.TXT", false},
      {mangled, u"ABC~.TXT", true},
      {mangled, u"ABC~1", false},
      {mangled, u".x~", false},
      {mangled, u"abc", true},
      {ZnSMBNFSEnum::ANNoReserved, u"con", false},
      {ZnSMBNFSEnum::ANNoReserved, u"console", true},
      {ZnSMBNFSEnum::ANMustBeUpper, u"Abc", false},
      {ZnSMBNFSEnum::ANMustBeUpper, u"ABC", true},
      {ZnSMBNFSEnum::ANMustBeLower, u"Abc", false},
      {ZnSMBNFSEnum::ANMustBeShort, u"abc.txt", true},
      {ZnSMBNFSEnum::ANMustBeShort, u"longer than eight.text", false},
      // Never to the server as another path, whatever the rules.
      {0, u"a/b", false},
      {0, u"a\\b", false},
      {0, std::u16string(u"a\0b", 3), false},
      {0, u".", false},
      {0, u"..", false},
      {0, std::u16string(256, u'x'), false},
      {0, std::u16string(255, u'x'), true},
      {0, u"", false},
  };
  for (const Case& c : cases) {
    ZnSMBNFSShareConfig config = Defaults();
    config.allowednames = c.rules;
    // With no directory given, only the rules on the text itself are tried. The message prints the
    // length, since UTF-16 text cannot be written to a narrow stream.
    EXPECT_EQ(FS::ValidateName(nullptr, U(c.name), config), c.ok) << c.rules << " " << S(U(c.name)).size();
  }
  ZnSMBNFSShareConfig banned = Defaults();
  banned.bannedchars = U(u"$");
  EXPECT_FALSE(FS::ValidateName(nullptr, U(u"a$"), banned));
  // A backslash the escape code stores is a character like any other.
  ZnSMBNFSShareConfig escaped = Defaults();
  escaped.hashchars = U(u"\\");
  // The backslash is now a listed character and is stored as ";5C", so the server does not see a
  // separator.
  EXPECT_TRUE(FS::ValidateName(nullptr, U(u"a\\b"), escaped));
}

TEST(GatewayNameRules, MatchesAgainstTheDirectory) {
  ZnSMBNFSNode directory;
  ZnSMBNFSNode existing;
  existing.name = U(u"Program Files");
  // The child goes in under its long name, the key a new name is compared with.
  directory.children.Insert(existing.name, &existing);
  ZnSMBNFSShareConfig config = Defaults();
  config.allowednames = ZnSMBNFSEnum::ANNoShortMatch;
  EXPECT_FALSE(FS::ValidateName(&directory, U(u"Program Files"), config));
  EXPECT_TRUE(FS::ValidateName(&directory, U(u"Other"), config));
  config.allowednames = ZnSMBNFSEnum::ANNoLongMatch;
  EXPECT_FALSE(FS::ValidateName(&directory, U(u"Program Files"), config));
  // Only a whole name is a match; sharing the beginning "Program" is not enough.
  EXPECT_TRUE(FS::ValidateName(&directory, U(u"Program"), config));
}

// The prefix is compared with case, and a name shorter than it is no link. An empty prefix
// switches the marking off: no name counts as a link, and ToLinkName returns its input unchanged.
TEST(GatewayNameRules, LinkPrefix) {
  EXPECT_TRUE(FS::IsLinkName(U(u"LK_foo"), U(u"LK_")));
  EXPECT_EQ(S(FS::FromLinkName(U(u"LK_foo"), U(u"LK_"))), u"foo");
  EXPECT_EQ(S(FS::FromLinkName(U(u"LK_"), U(u"LK_"))), u"");
  EXPECT_FALSE(FS::IsLinkName(U(u"lk_foo"), U(u"LK_")));
  EXPECT_FALSE(FS::IsLinkName(U(u"LK"), U(u"LK_")));
  EXPECT_FALSE(FS::IsLinkName(U(u"foo"), U(u"")));
  EXPECT_EQ(S(FS::ToLinkName(U(u"foo"), U(u"LK_"))), u"LK_foo");
  EXPECT_EQ(S(FS::ToLinkName(U(u"foo"), U(u""))), u"foo");
}

TEST(GatewayNameRules, LookedUpMachineNames) {
  EXPECT_TRUE(FS::IsPlainMachineName(U(u"server1")));
  // The text with a zero needs its length spelled out, or the string would end before the zero and
  // test plain "a".
  for (const std::u16string& bad :
       {std::u16string(u"*"), std::u16string(u"a*"), std::u16string(u"a/b"), std::u16string(u"a\\b"),
        std::u16string(u"a\u0001"), std::u16string(u"a\0", 2), std::u16string(u"")}) {
    EXPECT_FALSE(FS::IsPlainMachineName(U(bad)));
  }
}

// Client names in the configured encoding: a name either makes the trip
// both ways unchanged or has no form on the other side at all.
TEST(GatewayClientNames, RoundTripOrNothing) {
  // The first two numbers are the library's own for these encodings; CP850 is looked up by name.
  const uint32_t latin1 = 30, utf8 = 46, cp850 = ZnUniString::GetEncoding("CP850");
  struct Case {
    const char* what;
    uint32_t encoding;
    std::string bytes;    // as the client sends and reads them
    std::u16string name;  // as the SMB side holds it
    bool both;            // false: neither direction takes it
  };
  const std::vector<Case> cases = {
      {"Latin-1", latin1, "caf\xe9 \xfc.txt", u"caf\u00e9 \u00fc.txt", true},
      {"UTF-8 accents", utf8, "caf\xc3\xa9 \xc3\xbc.txt", u"caf\u00e9 \u00fc.txt", true},
      {"UTF-8 beyond Latin-1", utf8, "\xe6\x97\xa5\xe6\x9c\xac \xe2\x9c\x93.txt", u"\u65e5\u672c \u2713.txt", true},
      {"UTF-8 beyond 16 bits", utf8, "\xf0\x9f\x98\x80 x.txt", u"\U0001F600 x.txt", true},
      {"CP850", cp850, "caf\x82", u"caf\u00e9", true},
  };
  for (const Case& c : cases) {
    ZnUniString name;
    // The wire text holds one character per byte, made by reading the bytes as Latin-1.
    // FromClientName then decodes it for real: the UTF-8 bytes of "café" are five wire characters
    // and become a name of four.
    const ZnUniString wire = ZnUniString::CreateFrom(c.bytes.data(), static_cast<unsigned>(c.bytes.size()), 30, 0);
    ASSERT_TRUE(FS::FromClientName(wire, c.encoding, name)) << c.what;
    EXPECT_EQ(S(name), c.name) << c.what;
    ZnUniString back;
    ASSERT_TRUE(FS::ToClientName(U(c.name), c.encoding, back)) << c.what;
    // The way back must give the very bytes the client sent, or a listed name could not be looked
    // up again.
    EXPECT_EQ(back, wire) << c.what;
  }

  // Bytes that are no name in the encoding: never looked up as another one.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"Latin-1 bytes", "caf\xe9"},
      {"overlong slash",
       "a\xc0\xaf"
       "b"},
      {"truncated", "x\xe6\x97"},
      {"halves of a pair", "\xed\xa0\xbd\xed\xb8\x80"},
      {"lone half", "a\xed\xa0\xbd"},
  };
  for (const auto& [what, bytes] : bad) {
    ZnUniString name;
    const ZnUniString wire = ZnUniString::CreateFrom(bytes.data(), static_cast<unsigned>(bytes.size()), 30, 0);
    // Refusing matters most for the overlong form: C0 AF, decoded loosely, is '/', which would
    // turn one name into a path. Surrogate halves written as UTF-8 are refused even when two of
    // them make a pair.
    EXPECT_FALSE(FS::FromClientName(wire, utf8, name)) << what;
  }

  // Names the encoding cannot write: left out, so two of them never meet
  // under one listed name.
  const std::vector<std::pair<uint32_t, std::u16string>> unwritable = {
      {latin1, u"\u65e5\u672cx.txt"},
      {latin1, u"\u2713x.txt"},
      {cp850, u"\u65e5.txt"},
      {latin1, std::u16string(u"\xd83d\xde00.txt")},
      {utf8, std::u16string(u"\xd83d.txt")},
      {utf8, std::u16string(u"\xde00\xd83d.txt")},
  };
  for (const auto& [encoding, text] : unwritable) {
    ZnUniString wire;
    // The pair D83D DE00 is a sound character but lies outside Latin-1, while a lone half, or two
    // halves in the wrong order, has no UTF-8 form at all.
    EXPECT_FALSE(FS::ToClientName(U(text), encoding, wire)) << encoding;
  }
}

}  // namespace
}  // namespace names_test
