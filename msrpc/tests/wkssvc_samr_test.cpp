/*
 * Checks the wkssvc and samr services by calling them with bare stubs and comparing the replies
 * and fault codes. One templated fixture serves both, with a session that doubles as the source of
 * the server and domain names. Wkssvc answers operation 0 at level 100 and refuses the rest, while
 * samr refuses each call made here. A separate test writes a reply record out and reads it back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/tests/ipc_fixture.h"
#include "msrpc/ZnDomainInfo.h"
#include "msrpc/ZnMsrpcPDU.h"
#include "msrpc/ZnSamr.h"
#include "msrpc/ZnWkssvc.h"
#include "msrpc/tests/ndr_bytes.h"

namespace wkssvc_samr_test {
namespace {

using ndr_bytes::Bytes;
using ndr_bytes::Cat;
using ndr_bytes::Le32;
using ndr_bytes::Str;

// Clearing named makes DomainNames fail, which lets a test see what the service answers when the
// host has no names to give.
class NamedSession : public ipc_fixture::PipeSession, public ZnDomainHost {
 public:
  bool named = true;
  bool DomainNames(ZnUniString& s, ZnUniString& d) override {
    if (!named) return false;
    s = ZnUniString("QLNSRV");
    d = ZnUniString("WORKGROUP");
    return true;
  }
  ZnByteBuffer DomainPolicyHandle() override { return ZnByteBuffer(); }
};

// Adds the terminator but neither the NDR counts nor the padding, so callers must write those
// themselves.
Bytes Utf16Z(const std::string& text) { return Cat({ndr_bytes::Utf16(text), {0, 0}}); }

template <class Service>
class PipeCall : public ::testing::Test {
 protected:
  // The host is this fixture's own session and not the one inside bench, so changes to named take
  // effect on the service.
  void SetUp() override { service.SetHost(&session); }

  Bytes Call(uint16_t opnum, const Bytes& args, unsigned int* result = nullptr) {
    return ndr_bytes::CallPipe(service, *bench.request, opnum, args, result);
  }

  ipc_fixture::PipeBench bench;
  NamedSession session;
  Service service;
};

using WkssvcService = PipeCall<ZnRPCWkssvcPipe>;
using SamrService = PipeCall<ZnRPCSamrPipe>;

TEST_F(WkssvcService, WkstaGetInfoAnswersLevel100) {
  // Adds up to 28 + 12 + 14 + 2 + 12 + 20 + 4 = 92 bytes. QLNSRV with its terminator is 7 units or
  // 14 bytes and needs 2 bytes of padding; WORKGROUP is 10 units or 20 bytes and needs none. The
  // name sent does not matter: asking for QLNSRVX still gives QLNSRV.
  const Bytes golden = Cat({Le32({100, 2, 2, 2, 2, 3, 51}),
                            Le32({7, 0, 7}),
                            Utf16Z("QLNSRV"),
                            {0, 0},
                            Le32({10, 0, 10}),
                            Utf16Z("WORKGROUP"),
                            Le32({0})});
  EXPECT_EQ(golden.size(), 92u);
  EXPECT_EQ(Call(0, Cat({Le32({0x20000}), Str("\\\\QLNSRV"), Le32({100})})), golden);
  EXPECT_EQ(Call(0, Le32({0, 100})), golden) << "a null server name";
  EXPECT_EQ(Call(0, Cat({Le32({0x20000}), Str("\\\\QLNSRVX"), Le32({100})})), golden)
      << "a name of even count, without pad";

  session.named = false;
  // Missing names are not an error. Each becomes an empty string of count 1, whose terminator and
  // padding make up the last zero word.
  EXPECT_EQ(Call(0, Le32({0, 100})),
            Cat({Le32({100, 2, 2, 2, 2, 3, 51}), Le32({1, 0, 1, 0}), Le32({1, 0, 1, 0}), Le32({0})}));
}

TEST_F(WkssvcService, OtherLevelsGetANullPointer) {
  for (uint32_t level : {101u, 102u, 0u}) EXPECT_EQ(Call(0, Le32({0, level})), Le32({level, 0, 0x7C})) << level;
}

TEST_F(WkssvcService, StubsAndOperationsNotServedFault) {
  struct Case {
    uint16_t opnum;
    Bytes args;
    unsigned int fault;
  };
  // Operation 1 appears twice to show the order of checks: with a complete stub its number is
  // refused, with a short one the decoding error comes first. The cut name claims 5 units but
  // brings 3.
  const Case cases[] = {
      {0, {0, 0, 0}, ZnMsrpc::rpc_x_bad_stub_data},                                      // 5-byte stub
      {0, Le32({0}), ZnMsrpc::rpc_x_bad_stub_data},                                      // no level
      {0, Cat({Le32({0x20000, 5, 0, 5}), Utf16Z("ab")}), ZnMsrpc::rpc_x_bad_stub_data},  // name cut
      {1, Le32({0, 100}), ZnMsrpc::nca_s_op_rng_error},
      {1, Le32({0}), ZnMsrpc::rpc_x_bad_stub_data},
      {5, Le32({0}), ZnMsrpc::nca_s_op_rng_error},
  };
  for (const Case& c : cases) {
    unsigned int result = 0;
    EXPECT_TRUE(Call(c.opnum, c.args, &result).empty()) << c.opnum;
    EXPECT_EQ(result, c.fault) << c.opnum;
  }
}

TEST(WkssvcRecords, ReplyReadsBack) {
  NTUnistr2 server, domain;
  ZnRPCPipe::PutInString(ZnUniString("A"), server);
  ZnRPCPipe::PutInString(ZnUniString("BC"), domain);
  WSCommand0 reply;
  reply.info_level(100);
  reply.servername(server);
  reply.domainname(domain);
  reply.status(5);
  const Bytes image(reply.Where(), reply.Where() + reply.HowBig());
  ZnPacket block;
  block.data = ZnByteBuffer(image.data(), uint32_t(image.size()));
  WSCommand0 back(block);
  ASSERT_TRUE(back.IsValid());
  EXPECT_EQ(back.domainname().string(), ZnUniString("BC"));
  EXPECT_EQ(back.status(), 5u);
  // One byte short cuts into the status, the last field, and that must make the whole record
  // invalid.
  block.data = ZnByteBuffer(image.data(), uint32_t(image.size() - 1));
  EXPECT_FALSE(WSCommand0(block).IsValid());
}

TEST_F(SamrService, EveryCallFaults) {
  // Even an empty stub gets the operation error here, where wkssvc would report a bad stub.
  for (const Bytes& args : {Bytes{}, Le32({0x20000, 0, 0x20})}) {
    unsigned int result = 0;
    EXPECT_TRUE(Call(0, args, &result).empty());
    EXPECT_EQ(result, ZnMsrpc::nca_s_op_rng_error);
  }
}

}  // namespace
}  // namespace wkssvc_samr_test
