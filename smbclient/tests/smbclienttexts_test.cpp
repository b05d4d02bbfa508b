// The SMB client's value names and error texts.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "smbclient/generated/smbclienterrors.h"
#include "smbclient/generated/smbclientvalues.h"

namespace smbclienttexts_test {

ZnUniString U(const std::string& text) { return ZnUniString(text.c_str()); }

// The string is built from the buffer's own length, so the comparison does not depend on a
// terminator after the encoded bytes.
std::string S(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

using V = ZnSMBClientValues;
using E = ZnSMBClientError;

// One enumeration seen through ints: its two operations, how many values
// have names, the largest of them and the prefix of the unknown form.
struct Enumeration {
  const char* name;
  // Taking int instead of the enumeration type lets one loop run over unrelated enumerations and
  // pass values that have no enumerator, such as -1.
  std::function<std::string(int)> to_string;
  std::function<int(const std::string&)> from_string;
  int named;
  // Kept apart from the number of names because the values may have gaps: Command has 29 names but
  // reaches 255.
  int largest;
};

// The name is used both as text and pasted into identifiers: State yields "State", V::StateString
// and V::StateFromString. An enumeration therefore fits here only if its two functions follow that
// naming pattern.
#define ZN_ENUMERATION(E_, named, largest)                                                 \
  Enumeration {                                                                            \
#E_, [](int v) { return S(V::E_##String(static_cast<V::E_>(v))); },                      \
        [](const std::string& t) { return static_cast<int>(V::E_##FromString(U(t))); }, named, \
        largest \
  }

// A new enumerator has to be counted here, and the last number changes as well if it becomes the
// largest. Reason shows a gap: 19 has no name, so 22 names reach up to 22.
const std::vector<Enumeration> kEnumerations = {
    ZN_ENUMERATION(Command, 29, 255),    ZN_ENUMERATION(Reason, 22, 22),        ZN_ENUMERATION(Dialect, 3, 2),
    ZN_ENUMERATION(SecurityLevel, 2, 1), ZN_ENUMERATION(State, 28, 27),         ZN_ENUMERATION(Access, 4, 3),
    ZN_ENUMERATION(Sharing, 5, 4),       ZN_ENUMERATION(Openfunction, 4, 32),   ZN_ENUMERATION(Service, 5, 4),
    ZN_ENUMERATION(PrinterStatus, 4, 3), ZN_ENUMERATION(SpoolFileStatus, 6, 5), ZN_ENUMERATION(LanmanIPC, 9, 147),
    ZN_ENUMERATION(Trans2Command, 6, 8), ZN_ENUMERATION(Privilege, 3, 2),       ZN_ENUMERATION(FileInfoLevel, 6, 264),
};

TEST(ClientValueNames, EveryNamedValueRoundTripsAndTheRestReadUnknown) {
  for (const Enumeration& e : kEnumerations) {
    const std::string unknown = std::string("Unknown ") + e.name + " (";
    int named = 0;
    // The range covers a negative value and goes past 265, one above the largest named value in
    // the table, so each unknown result is itself tried as an input.
    for (int v = -1; v <= 300; ++v) {
      const std::string text = e.to_string(v);
      // Searching backwards from position 0 can match at the start only, which makes this a prefix
      // test.
      if (text.rfind(unknown, 0) == 0) {
        // The number is printed as unsigned, so -1 appears as 4294967295.
        EXPECT_EQ(text, unknown + std::to_string(static_cast<unsigned int>(v)) + ")") << e.name;
        continue;
      }
      ++named;
      EXPECT_EQ(e.from_string(text), v) << e.name << " " << text;
    }
    // Without this count, a value that lost its name would simply read as unknown above and go
    // unnoticed.
    EXPECT_EQ(named, e.named) << e.name;
    // An unknown text gives one above the largest named value, which has no name.
    EXPECT_EQ(e.from_string(""), e.largest + 1) << e.name;
    EXPECT_EQ(e.from_string("x"), e.largest + 1) << e.name;
    // The result for an unknown text must stay nameless, or a caller could not tell a failed
    // lookup from a real value.
    EXPECT_EQ(e.to_string(e.largest + 1).rfind(unknown, 0), 0u) << e.name;
  }
}

TEST(ClientValueNames, NamesAsWritten) {
  EXPECT_EQ(S(V::ReasonString(static_cast<V::Reason>(19))), "Unknown Reason (19)");
  EXPECT_EQ(S(V::ReasonString(V::ErrNegprot)), "ErrNegprot");
  EXPECT_EQ(S(V::CommandString(static_cast<V::Command>(8))), "Unknown Command (8)");
  EXPECT_EQ(S(V::CommandString(V::CmdNone)), "CmdNone");
  // 256 must not be cut to its low byte, which would turn it into command 0.
  EXPECT_EQ(S(V::CommandString(static_cast<V::Command>(256))), "Unknown Command (256)");
  EXPECT_EQ(S(V::CommandString(V::CmdOpenPrint)), "CmdOpenPrint");
  EXPECT_EQ(S(V::CommandString(static_cast<V::Command>(195))), "CmdPrintQueue");
  EXPECT_EQ(S(V::StateString(static_cast<V::State>(-1))), "Unknown State (4294967295)");
  EXPECT_EQ(S(V::LanmanIPCString(static_cast<V::LanmanIPC>(1))), "Unknown LanmanIPC (1)");
  EXPECT_EQ(V::OpenfunctionFromString(U("OFOverride")), 32);
  EXPECT_EQ(V::StateFromString(U("StateSleeping")), V::StateSleeping);
  // Case counts, and a prefix or an extension of a name is no name.
  EXPECT_EQ(V::StateFromString(U("statesleeping")), 28);
  EXPECT_EQ(V::ReasonFromString(U("errsmb")), 23);
  EXPECT_EQ(V::ReasonFromString(U("ErrSM")), 23);
  EXPECT_EQ(V::ReasonFromString(U("ErrSMBx")), 23);
  EXPECT_EQ(V::FileInfoLevelFromString(U("")), 265);
  EXPECT_EQ(V::FileInfoLevelFromString(U("FileInfoAltname")), 264);
}

// The Coherent functions join name, reason and remedy with line breaks, while the ErrorInfo
// functions leave out the name. A code without an entry still gets every part: the name carries
// the number, and the reason and remedy fall back to general texts.
TEST(ClientErrorTexts, JoinedMessages) {
  EXPECT_EQ(S(E::CoherentIPCError(E::NERRJobNotFound)),
            "NERRJobNotFound\nThe specified print job could not be located\nCheck print job exists");
  EXPECT_EQ(S(E::CoherentSMBError(E::ERRbadpw)),
            "ERRbadpw\nIncorrect Username password pair\nCheck the supplied password is correct");
  EXPECT_EQ(S(E::IPCErrorInfo(E::NERRMoreData)), "Additional data is available\nFurther transactions will follow");
  EXPECT_EQ(S(E::CoherentIPCError(static_cast<E::IPCError>(1234))),
            "Unknown IPCStatus (1234)\nUnknown error\nThe print server could not process the request");
  EXPECT_EQ(S(E::SMBErrorInfo(static_cast<E::SMBError>(3))),
            "Unrecognised server error\nThe print server could not process the request");
}

// The texts are compared character by character, spacing and spelling included, so any edit to the
// tables has to be repeated here.
TEST(ClientErrorTexts, TextsAsWritten) {
  EXPECT_EQ(S(E::IPCStatusWhy(E::NERRAccessDenied)), "Access to the resource has been denied");
  EXPECT_EQ(S(E::IPCStatusWhy(E::NERRJobStateInvalid)),
            "The operation cannot be performed on the job in it's current state");
  EXPECT_EQ(S(E::SMBStatusWhy(E::ERRfilespecs)), "The FID and pathname parameters  are invalid");
  EXPECT_EQ(S(E::SMBStatusWhy(E::ERRpaused)), "Server is paused.( reserved for messaging)");
  EXPECT_EQ(S(E::SMBErrorAsString(E::ERRnosupport)), "ERRnosupport");
  EXPECT_EQ(S(E::SMBStatusHow(E::ERRbaduid)), "Check user exists on remote server");
  // The bare code, never class | code << 8.
  EXPECT_EQ(S(E::SMBErrorAsString(static_cast<E::SMBError>(0x0202))), "Unknown SMBStatus (514)");
  // These are numbers without an entry, and each must report itself instead of taking a
  // neighbour's name.
  for (int code : {3, 66, 84, 85, 86}) {
    EXPECT_EQ(S(E::SMBErrorAsString(static_cast<E::SMBError>(code))),
              "Unknown SMBStatus (" + std::to_string(code) + ")");
  }
  EXPECT_EQ(S(E::IPCErrorAsString(static_cast<E::IPCError>(-1))), "Unknown IPCStatus (4294967295)");
  // The tables share some texts.
  EXPECT_EQ(S(E::SMBStatusWhy(E::ERRinvdevice)), S(E::IPCStatusWhy(E::NERRQueueNotFound)));
  EXPECT_EQ(S(E::SMBStatusWhy(E::ERRbadpw)), S(E::IPCStatusWhy(E::NERRBadPass)));
  EXPECT_EQ(S(E::SMBStatusWhy(E::ERRaccess)), S(E::IPCStatusWhy(E::NERRAccessDenied)));
}

}  // namespace smbclienttexts_test
