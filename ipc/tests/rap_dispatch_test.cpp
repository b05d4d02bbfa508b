/*
 * Checks remote-administration requests first at the decoder and then through the whole
 * dispatcher. The decode tests give raw parameter bytes to ZnRAPDecode and look at the fields it
 * fills. The dispatch tests send such bytes through RapBench, which runs them over an IPC tree and
 * splits the reply into blocks, so a request the decoder refuses shows up there as status 50. The
 * last test builds the reply's parameter block directly, without a request.
 */
#include <gtest/gtest.h>

#include <string>

#include "ipc/ZnRAP.h"
#include "ipc/ZnRAPRecords.h"
#include "ipc/tests/rap_fixture.h"

namespace {

using rap_fixture::Bytes;
using rap_fixture::Params;

struct DecodeCase {
  const char* what;
  Bytes params;
  bool decoded;
  uint16_t level;
  const char* name;
  const char* domain;
};

TEST(RapDecode, ReadsEachFunctionsParametersAndRefusesShortOnes) {
  // Share enum needs a level and a size word, 4 bytes. Share info needs the same after the name,
  // so "t" followed by 3 bytes fails. User info needs only the level after the name, 2 bytes.
  // Server enum needs level, size and a 4-byte type, so 7 bytes fail; an absent or unterminated
  // domain just stays empty.
  const DecodeCase cases[] = {
      {"share enum", Params(0, "WrLeh", "B13BWz", {1, 0, 0x00, 0x10}), true, 1, "", ""},
      {"share enum, 3 bytes", Params(0, "WrLeh", "B13BWz", {1, 0, 0}), false, 0, "", ""},
      {"share info", Params(1, "zWrLh", "B13BWz", {'t', 'm', 'p', 0, 2, 0, 0, 1}), true, 2, "tmp", ""},
      {"share info, short after the name", Params(1, "zWrLh", "B13BWz", {'t', 0, 2, 0, 0}), false, 0, "t", ""},
      {"user info", Params(56, "zWrLh", "B21BzzzWDDzzDDWWzWzDWb21W", {'b', 'o', 'b', 0, 11, 0}), true, 11, "bob", ""},
      {"user info, one byte after the name", Params(56, "zWrLh", "x", {'b', 0, 11}), false, 0, "b", ""},
      {"user info, 2 bytes in all", Params(56, "zWrLh", "x", {11, 0}), false, 0, "", ""},
      {"server enum with a domain", Params(104, "WrLehDz", "B16", {0, 0, 0, 1, 3, 0, 0, 0, 'w', 'g', 0}), true, 0, "",
       "wg"},
      {"server enum, WrLehDO has no domain", Params(104, "WrLehDO", "B16", {0, 0, 0, 1, 3, 0, 0, 0, 'w', 'g', 0}), true,
       0, "", ""},
      {"server enum, unterminated domain", Params(104, "WrLehDz", "B16", {0, 0, 0, 1, 3, 0, 0, 0, 'w', 'g'}), true, 0,
       "", ""},
      {"server enum, 7 bytes", Params(104, "WrLehDz", "B16", {0, 0, 0, 1, 3, 0, 0}), false, 0, "", ""},
      {"time of day, no parameters", Params(91, "", "DDBBBBWWBBWB"), true, 0, "", ""},
      {"function not served", Params(2, "WrLeh", "B13BWz", {1, 0, 0, 0x10}), false, 0, "", ""},
  };
  for (const DecodeCase& c : cases) {
    ZnRAPRequest in;
    EXPECT_EQ(ZnRAPDecode(c.params.data(), uint32_t(c.params.size()), in), c.decoded) << c.what;
    // The level and names of a refused row are not compared.
    if (!c.decoded) continue;
    EXPECT_EQ(in.level, c.level) << c.what;
    EXPECT_EQ(in.name, ZnCString(c.name)) << c.what;
    EXPECT_EQ(in.domain, ZnCString(c.domain)) << c.what;
  }
}

TEST(RapDecode, UnterminatedDescriptorConsumesNothing) {
  // "WrLh" without its zero is both descriptors, and the level is read
  // from the same bytes.
  const Bytes params = {13, 0, 'W', 'r', 'L', 'h'};
  ZnRAPRequest in;
  ASSERT_TRUE(ZnRAPDecode(params.data(), uint32_t(params.size()), in));
  EXPECT_EQ(in.paramDesc, ZnCString("WrLh"));
  EXPECT_EQ(in.dataDesc, ZnCString("WrLh"));
  // Both descriptors start at offset 2 and neither moves the position, so the level is made of 'W'
  // (0x57) and 'r' (0x72), 0x7257.
  EXPECT_EQ(in.level, uint16_t('W' | 'r' << 8));
}

TEST(RapDecode, LogonBlockAndLogoffNames) {
  Bytes logon = Params(132, "OOWb54WrLh", "WB21BWDWWDDDDDDDzzzD", {1, 0});
  // The user name starts at 0, the password takes 16 bytes from 22 to 37, and the workstation has
  // the last 16 from 38.
  Bytes block(54, 0);
  const std::string user = "Alice", ws = "PC1";
  std::copy(user.begin(), user.end(), block.begin());
  std::fill(block.begin() + 22, block.begin() + 38, 'x');  // the password is not read
  std::copy(ws.begin(), ws.end(), block.begin() + 38);
  logon.insert(logon.end(), block.begin(), block.end());
  ZnRAPRequest in;
  ASSERT_TRUE(ZnRAPDecode(logon.data(), uint32_t(logon.size()), in));
  EXPECT_EQ(in.user, ZnCString("Alice"));
  EXPECT_EQ(in.workstation, ZnCString("PC1"));
  // At 53 bytes both names are still complete, but the block must be whole to be read.
  logon.pop_back();
  EXPECT_FALSE(ZnRAPDecode(logon.data(), uint32_t(logon.size()), in));

  // Logoff names come before the level, as the descriptor orders them.
  Bytes logoff = Params(133, "zzWb38WrLh", "WDW", {'b', 'o', 'b', 0, 'P', 'C', 0, 1, 0});
  ASSERT_TRUE(ZnRAPDecode(logoff.data(), uint32_t(logoff.size()), in));
  EXPECT_EQ(in.user, ZnCString("bob"));
  EXPECT_EQ(in.workstation, ZnCString("PC"));
  EXPECT_EQ(in.level, 1);
  logoff.pop_back();  // no room for the level after the names
  EXPECT_FALSE(ZnRAPDecode(logoff.data(), uint32_t(logoff.size()), in));
  // Without the workstation's zero there are no names, and the level is
  // read where they began.
  logoff = Params(133, "zzWb38WrLh", "WDW", {'b', 'o', 'b', 0, 'P', 'C'});
  // The same request object held "bob" and "PC" after the first logoff, so the empty names also
  // show that old values do not linger.
  ASSERT_TRUE(ZnRAPDecode(logoff.data(), uint32_t(logoff.size()), in));
  EXPECT_EQ(in.user, ZnCString(""));
  EXPECT_EQ(in.workstation, ZnCString(""));
  // The position stays at the first name, giving 'b' (0x62) and 'o' (0x6F), 0x6F62.
  EXPECT_EQ(in.level, 'b' | 'o' << 8);
}

struct DispatchCase {
  const char* what;
  Bytes params;
  Bytes replyParams;
};

TEST(RapDispatch, RefusedRequestsGetStatus50WithTheBlockOfTheirFunction) {
  // Status 50 and a zero word make 4 bytes, followed by the function's counts as zeros: two for
  // share enum, 8 bytes in all, one for user info, 6, and none for the others. The time-of-day row
  // lacks the last B of the data descriptor used in the decode test.
  const DispatchCase cases[] = {
      {"function 2", Params(2, "WrLeh", "B13BWz", {1, 0, 0, 0x10}), {50, 0, 0, 0}},
      {"share enum, 3 parameter bytes", Params(0, "WrLeh", "B13BWz", {1, 0, 0}), {50, 0, 0, 0, 0, 0, 0, 0}},
      {"user info, name leaves one byte",
       Params(56, "zWrLh", "B21BzzzWDDzzDDWWzWzDWb21W", {'b', 0, 11}),
       {50, 0, 0, 0, 0, 0}},
      {"time of day, wrong descriptor", Params(91, "", "DDBBBBWWBBW"), {50, 0, 0, 0}},
      {"unknown high number", Params(0xFFFF, "", "", {0, 0, 0, 0}), {50, 0, 0, 0}},
  };
  for (const DispatchCase& c : cases) {
    rap_fixture::RapBench bench;
    const rap_fixture::Reply reply = bench.Run(c.params);
    // The refusal travels inside a normal reply, so the dispatcher still reports the request as
    // done.
    EXPECT_EQ(reply.result, 1u) << c.what;
    ASSERT_TRUE(reply.sent) << c.what;
    EXPECT_EQ(reply.params, c.replyParams) << c.what;
    EXPECT_TRUE(reply.data.empty()) << c.what;
  }
}

TEST(RapDispatch, SixParameterBytesOrFewerGetAnEmptySuccess) {
  for (size_t n : {0u, 2u, 6u}) {
    rap_fixture::RapBench bench;
    const Bytes params(n, 'A');
    const rap_fixture::Reply reply = bench.Run(params);
    EXPECT_EQ(reply.result, 1u);
    // Run sets sent only for a single message of at least 55 bytes, so false means no transaction
    // reply came; HasReply shows that the request was answered all the same.
    EXPECT_FALSE(reply.sent) << n;
    EXPECT_TRUE(bench.request->HasReply()) << n;
    EXPECT_EQ(reply.error, 0u) << n;
  }
}

TEST(RapDispatch, ParameterBlockPacksTheCountsOfItsFunction) {
  struct Case {
    uint32_t function;
    uint32_t size;
  } const cases[] = {{0, 8},  {1, 6},  {13, 6},  {56, 6},  {63, 6},  {69, 8}, {70, 6},
                     {81, 4}, {91, 4}, {104, 8}, {132, 6}, {133, 6}, {7, 4}};
  // A block is 4 bytes plus 2 for each count its function returns; function 7 has none and gets
  // the bare 4.
  for (const Case& c : cases) {
    ZnLANMANIPCParamReturn block(c.function);
    // Every setter is called on every block, and those of other functions must have no effect. For
    // function 0 the later calls with 3, 4, 5 and 8 have to leave 1 and 2 in place.
    block.status(234);
    block.share_enum_returned(1);
    block.share_enum_available(2);
    block.share_info_total(3);
    block.server_enum_returned(4);
    block.server_enum_available(5);
    block.logoff_total(8);
    ASSERT_EQ(block.HowBig(), c.size) << c.function;
    const unsigned char* p = block.Where();
    EXPECT_EQ(p[0] | p[1] << 8, 234) << c.function;
    EXPECT_EQ(p[2] | p[3] << 8, 0) << c.function;
    // The range is empty for a 4-byte block. Counts are compared for functions 0, 104 and 133; the
    // rest are checked for size and the first two words.
    const Bytes counts(p + 4, p + c.size);
    if (c.function == 0) {
      EXPECT_EQ(counts, (Bytes{1, 0, 2, 0}));
    } else if (c.function == 104) {
      EXPECT_EQ(counts, (Bytes{4, 0, 5, 0}));
    } else if (c.function == 133) {
      EXPECT_EQ(counts, (Bytes{8, 0}));
    }
  }
}

}  // namespace
