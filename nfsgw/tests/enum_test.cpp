// The gateway's status values and their names, both ways.
#include <gtest/gtest.h>

#include <string>

#include "nfsgw/ZnSMBNFSEnum.h"

namespace enum_test {

// Encodes as 46, UTF-8, so that the results compare as plain bytes.
std::string S(const ZnUniString& text) {
  ZnByteBuffer b = text.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

TEST(GatewayEnums, NamesAndValuesBothWays) {
  using E = ZnSMBNFSEnum;
  // Each row pairs the two conversion functions of one enumeration with a known value and name,
  // and gives the number that stands for an unknown name. For AllowedNames that number is 513
  // although 8192 is a valid value, so it need not lie above every member.
  struct Case {
    ZnUniString (*to)(int);
    int (*from)(const ZnUniString&);
    int value;
    const char* name;
    int unknown;
    const char* prefix;
  } const cases[] = {
      {E::StatusString, E::StatusFromString, 24, "STSetAllAttribs", 25, "Unknown Status ("},
      {E::StatusString, E::StatusFromString, 0, "STStart", 25, "Unknown Status ("},
      {E::SessionCommandString, E::SessionCommandFromString, 20, "SCCleanUp", 21, "Unknown SessionCommand ("},
      {E::SessionStatusString, E::SessionStatusFromString, 43, "SSTGotTime", 44, "Unknown SessionStatus ("},
      {E::ClientCommandString, E::ClientCommandFromString, 104, "CCListSessions", 105, "Unknown ClientCommand ("},
      {E::AllowedNamesString, E::AllowedNamesFromString, 8192, "ANMustBeLower", 513, "Unknown AllowedNames ("},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(c.to(c.value)), c.name);
    EXPECT_EQ(c.from(ZnUniString(c.name)), c.value);
    // Names compare byte for byte; unknown names give one past the last.
    std::string lower = c.name;
    // The cast is needed because tolower is undefined for negative char values.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(c.from(ZnUniString(lower.c_str())), c.unknown) << lower;
    EXPECT_EQ(c.from(ZnUniString("")), c.unknown);
  }
  // 3 and 12 lie within their enumerations' ranges but have no name: gaps get the same text as
  // values outside.
  EXPECT_EQ(S(E::StatusString(3)), "Unknown Status (3)");
  EXPECT_EQ(S(E::StatusString(-2)), "Unknown Status (-2)");
  EXPECT_EQ(S(E::AllowedNamesString(3)), "Unknown AllowedNames (3)");
  EXPECT_EQ(S(E::SessionStatusString(12)), "Unknown SessionStatus (12)");
}

}  // namespace enum_test
