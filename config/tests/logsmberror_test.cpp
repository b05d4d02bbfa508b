// SMB error names and descriptions: the whole value is the key.

#include <gtest/gtest.h>

#include <string>

#include "config/tests/log_test_util.h"
#include "foundation/generated/smberrors.h"

namespace logsmberror_test {

// Looks each sample up by its whole value in both functions. 0x2101 and 0x2103 share the byte 0x21
// but give ERRDOS__ERRlock and ERRHRD__ERRlock with different texts, so neither byte alone can be
// the key. Texts are compared exactly, with their spelling and double spaces.
TEST(SMBErrors, KnownValues) {
  const struct {
    unsigned int value;
    const char* name;
    const char* description;
  } cases[] = {
      {0x0000, "SUCCESS__SUCCESS", "The request was succesful"},
      {0x0501, "ERRDOS__ERRnoaccess", "Access denied"},
      {0xFFFF02, "ERRSRV__ERRnosupport", "Function not supported"},
      {0x20101, "ERRDOS__ERRnotalink", "The file is not a link"},
      {0x5001, "ERRDOS__ERRfilexists", "A file or directory of that name already exists"},
      {0xB701, "ERRDOS__ERRalreadyexists", "A file or directory of that name already exists"},
      {0x8C002, "ERRSRV__ERRclientres", "The authentication server is not accessible. The user has restricted access"},
      {0x8C102, "ERRSRV__ERRtimeres", "The authentication server is not accessible. The user has restricted access"},
      {0x2101, "ERRDOS__ERRlock",
       "A lock request conflicted with an existing lock or specified an invalid mode, or an Unlock attempted to "
       "remove a lock held by another process"},
      {0x2103, "ERRHRD__ERRlock",
       "A lock request conflicts with an existing lock or specified an invalid mode, or an unlock request attempted "
       "to remove a lock held by an existing process"},
      {0x4302, "ERRSRV__ERRfilespecs",
       "The FID and pathname parameters  contained an invalid combination of parameters"},
      {0x1403, "ERRHRD__ERRbadunit", "Unkown unit"},
      {0xFF00, "SUCCESS__BLOCKED", "The request has been blocked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LS(ZnSMBErrorToString(c.value)), c.name) << std::hex << c.value;
    EXPECT_EQ(LS(ZnSMBErrorToDescription(c.value)), c.description) << std::hex << c.value;
  }
  EXPECT_EQ(LS(ZnSMBErrorToString(0x4701)), "ERRDOS__ERRreqnotacc");
  // For 0x4701 the name is pinned, but the description only has to differ from the fallback text,
  // so its wording may change without breaking this test.
  EXPECT_NE(LS(ZnSMBErrorToDescription(0x4701)), "Unknown error");
}

TEST(SMBErrors, UnknownValuesAreNotMaskedOrSplit) {
  // 0x01000501 is 0x0501 with one higher bit set; a lookup that dropped the high bits would answer
  // ERRDOS__ERRnoaccess. 0x0002 has the low byte of the ERRSRV samples with nothing above it, and
  // must not yield a partial answer.
  for (unsigned int value : {0x0002u, 0x0200u, 0x01FFu, 0xFFFFu, 0x01000501u, 0xFFFFFFFFu, 0x0E01u}) {
    EXPECT_EQ(LS(ZnSMBErrorToString(value)), "Unknown error") << std::hex << value;
    EXPECT_EQ(LS(ZnSMBErrorToDescription(value)), "Unknown error") << std::hex << value;
  }
}

}  // namespace logsmberror_test
