/*
 * Calls the srvsvc service directly, without RPC framing, and compares its reply stubs byte for
 * byte with hand-written NDR. The fixture's session acts as host and supplies the shares and the
 * called name; the tests change it between calls and expect the next answer to follow. Strings
 * come after the fixed fields in a reply, and the expected referent of each is kReferentBase plus
 * the sizes of the strings before it. Refused stubs must leave the output empty and report their
 * reason through the result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

#include <vector>

#include "ipc/tests/ipc_fixture.h"
#include "msrpc/ZnMsrpcPDU.h"
#include "msrpc/ZnSrvsvc.h"
#include "msrpc/tests/ndr_bytes.h"
#include "system/ZnMachine.h"

namespace srvsvc_test {
namespace {

using namespace ipc_fixture;
using ndr_bytes::Cat;
using ndr_bytes::Le32;
using ndr_bytes::Str;

class Srvsvc : public ::testing::Test {
 protected:
  // One ordinary share of type 0 and one IPC share of type 3, in the order the enumeration must
  // return them. The host has to be set before the first call, as the service gets its shares from
  // it.
  void SetUp() override {
    bench.session.shares = {
        {ZnUniString("test"), ZnUniString("the test share"), ZnUniString("/srv/test"), 0, true, true},
        {ZnUniString("IPC$"), ZnUniString("IPC"), ZnUniString("$$ipc$$"), 3, true, true}};
    service.SetHost(&bench.session);
  }

  // The stub out, and the result, of one call.
  Bytes Call(uint16_t opnum, const Bytes& args, unsigned int* result = nullptr) {
    return ndr_bytes::CallPipe(service, *bench.request, opnum, args, result);
  }

  PipeBench bench;
  ZnRPCSrvsvcPipe service;
};

// The padded strings take 24, 44 and 24 bytes before the last one, so the referents are base, base
// + 24, base + 68 and base + 92. The entries, each a name, a type and a remark, come first, then
// the strings in the same order, then the total, an absent resume handle and the status.
TEST_F(Srvsvc, ShareEnumListsTheSessionsShares) {
  // A null server name (impacket), level 1, an empty container, no resume.
  const Bytes reply = Call(15, Cat({Le32({0, 1, 1, 0x20000, 0, 0, 0xFFFFFFFF, 0})}));
  const uint32_t base = ZnRPCSrvsvcPipe::kReferentBase;
  const Bytes name1 = Str("test"), remark1 = Str("the test share"), name2 = Str("IPC$"), remark2 = Str("IPC");
  const uint32_t r2 = base + uint32_t(name1.size());
  const uint32_t r3 = r2 + uint32_t(remark1.size());
  const uint32_t r4 = r3 + uint32_t(name2.size());
  const Bytes expected = Cat({Le32({1, 1, 0x20000, 2, 0x20000, 2}), Le32({base, 0, r2, r3, 3, r4}), name1, remark1,
                              name2, remark2, Le32({2, 0, 0})});
  EXPECT_EQ(reply, expected);

  // An empty list is still a success: the container and its array pointer stay non-null, and only
  // the counts drop to 0.
  bench.session.shares.clear();
  EXPECT_EQ(Call(15, Le32({0, 1, 1, 0x20000, 0, 0, 0xFFFFFFFF, 0})),
            Cat({Le32({1, 1, 0x20000, 0, 0x20000, 0}), Le32({0, 0, 0})}));
}

// An unsupported level is not a fault. The reply repeats the level, gives a null pointer in place
// of the information and ends with status 0x7C, the Win32 invalid level error.
TEST_F(Srvsvc, LevelsNotBuiltAnswerInvalidLevel) {
  const Bytes server = Cat({Le32({0x20000}), Str("\\\\SRV")});
  EXPECT_EQ(Call(15, Cat({server, Le32({2, 2, 0x20000, 0, 0, 0xFFFFFFFF, 0x20008, 0})})), Le32({2, 2, 0, 0, 0, 0x7C}));
  EXPECT_EQ(Call(16, Cat({server, Str("test"), Le32({502})})), Le32({502, 0, 0x7C}));
  EXPECT_EQ(Call(21, Cat({server, Le32({102})})), Le32({102, 0, 0x7C}));
}

TEST_F(Srvsvc, ShareGetInfoLooksTheNameUp) {
  const Bytes server = Cat({Le32({0x20000}), Str("\\\\SRV")});
  // Asked for as TEST, found as test: the lookup ignores case and the reply carries the stored
  // spelling. An unknown name gives a null pointer and status 0x906, again a normal reply and not
  // a fault.
  const Bytes reply = Call(16, Cat({server, Str("TEST"), Le32({2})}));
  const uint32_t base = ZnRPCSrvsvcPipe::kReferentBase;
  const Bytes name = Str("test"), remark = Str("the test share"), path = Str("/srv/test");
  const uint32_t remarkRef = base + uint32_t(name.size());
  const uint32_t pathRef = remarkRef + uint32_t(remark.size());
  EXPECT_EQ(reply,
            Cat({Le32({2, 0x20000, base, 0, remarkRef, 7, 0xFFFFFFFF, 1, pathRef, 0}), name, remark, path, Le32({0})}));
  EXPECT_EQ(Call(16, Cat({server, Str("nosuch"), Le32({2})})), Le32({2, 0, 0x906}));
}

TEST_F(Srvsvc, ServerGetInfoNamesTheServerAsAsked) {
  struct Case {
    std::string sent;
    std::string named;
  };
  // Names come back in upper case. Backslashes at the start are removed, while in ab\\cd it is the
  // text before them that goes and the backslashes stay.
  const Case cases[] = {{"\\\\srv", "SRV"}, {"srv", "SRV"}, {"ab\\\\cd", "\\\\CD"}};
  for (const Case& c : cases) {
    const Bytes reply = Call(21, Cat({Le32({0x20000}), Str(c.sent), Le32({101})}));
    const Bytes name = Str(c.named);
    const uint32_t base = ZnRPCSrvsvcPipe::kReferentBase;
    EXPECT_EQ(reply, Cat({Le32({101, 0x20000, 500, base, 3, 51, 0x0008110B, base + uint32_t(name.size())}), name,
                          Str("Server Comment"), Le32({0})}))
        << c.sent;
  }
}

// No server name at all (a null pointer, or an empty string): the server's
// own NetBIOS name, the configured one the client called if it called one.
TEST_F(Srvsvc, ServerGetInfoWithoutANameGivesOurOwn) {
  struct Case {
    const char* names;
    const char* called;
    std::string named;
  };
  char buffer[256] = {};
  // One byte less than the buffer is offered, so the final zero remains even if a long name is cut
  // without a terminator.
  gethostname(buffer, sizeof buffer - 1);
  std::string host;
  // Works out the expected fallback independently: the host name up to its first dot, at most 15
  // characters as NetBIOS allows, in upper case. The cast matters because toupper is undefined for
  // negative values.
  for (const char* c = buffer; *c != 0 && *c != '.' && host.size() < 15; ++c) {
    host.push_back(static_cast<char>(toupper(static_cast<unsigned char>(*c))));
  }
  // ALIAS is configured and was called, so it wins over the first name. *SMBSERVER is not a
  // configured name, so the first one, SRV, is given. A configured name of * stands for the host's
  // own.
  const Case cases[] = {
      {"(srv:wg:*:::)(alias:wg:*:::)", "ALIAS", "ALIAS"},
      {"(srv:wg:*:::)(alias:wg:*:::)", "*SMBSERVER", "SRV"},
      {"(*:wg:*:::)", "SOMEONE", host},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(LoadProfile(std::string("[smbserver/netbios/ip/naming/names={") + c.names + "}]\n"));
    bench.session.called = ZnMachine(ZnUniString(c.called), ZnMachine::kServer);
    const Bytes name = Str(c.named);
    const uint32_t base = ZnRPCSrvsvcPipe::kReferentBase;
    const Bytes expected = Cat({Le32({101, 0x20000, 500, base, 3, 51, 0x0008110B, base + uint32_t(name.size())}), name,
                                Str("Server Comment"), Le32({0})});
    EXPECT_EQ(Call(21, Le32({0, 101})), expected) << c.called;
    EXPECT_EQ(Call(21, Cat({Le32({0x20000}), Str(""), Le32({101})})), expected) << c.called;
  }
  // Loads an empty profile so that the names of the last case do not reach later tests.
  ASSERT_TRUE(LoadProfile(""));
}

TEST_F(Srvsvc, StubsThatDoNotDecodeAreRefused) {
  const Bytes server = Cat({Le32({0x20000}), Str("\\\\SRV")});
  // Paired by index with opnums below, so both arrays must change together. The second entry, for
  // example, promises a string of 2 characters and then ends.
  const Bytes cases[] = {
      Bytes{0, 0, 0},
      Le32({0x20000, 2, 0, 2}),                                      // string runs past the data
      Cat({server, Le32({1, 1, 0x20000, 0})}),                       // enum cut short
      Cat({server, Le32({1, 1, 0x20000, 3, 0x20004, 3, 0, 0, 0})}),  // entries sent in
      Cat({server, Le32({1, 1, 0x20000, 3, 0x20004, 0, 0, 0, 0})}),  // a count without its array
      Cat({server, Str("test")}),                                    // level missing
  };
  const uint16_t opnums[] = {21, 21, 15, 15, 15, 16};
  for (size_t i = 0; i < std::size(cases); ++i) {
    unsigned int result = 0;
    EXPECT_TRUE(Call(opnums[i], cases[i], &result).empty()) << i;
    EXPECT_EQ(result, ZnMsrpc::rpc_x_bad_stub_data) << i;
  }
  unsigned int result = 0;
  // The server name alone decodes well enough for operation 14 to reach the number check, so the
  // refusal is about the operation and not the stub.
  EXPECT_TRUE(Call(14, server, &result).empty());
  EXPECT_EQ(result, ZnMsrpc::nca_s_op_rng_error);
}

}  // namespace
}  // namespace srvsvc_test
