// The operation tables of the MS-RPC services: the stub is decoded before
// its number is looked at, and each row's policy decides between the
// handler, a logged refusal and a silent one.

#include <gtest/gtest.h>

#include <vector>

#include "ipc/tests/ipc_fixture.h"
#include "msrpc/ZnMsrpcPDU.h"
#include "msrpc/ZnRPCPipe.h"
#include "msrpc/tests/ndr_bytes.h"

namespace rpcdispatch_test {
namespace {

using ndr_bytes::Bytes;
using ndr_bytes::Le32;

// Six bytes must be there for this to decode: two for opnum and four for word. The case that sends
// arguments {0, 0} ends inside word and so fails.
class WordRequest : public ZnSMBCRecord<WordRequest> {
 public:
  ZNSMBC_READERS(WordRequest)
  uint16_t opnum = 0;
  uint32_t word = 0;
  using Layout = ZnSMBCFields<ZnF<&WordRequest::opnum>, ZnF<&WordRequest::word>>;
};

class Reply : public ZnSMBCRecord<Reply> {
 public:
  uint32_t word = 0;
  using Layout = ZnSMBCFields<ZnF<&Reply::word>>;
};

std::vector<unsigned int> logged;

// Every row of kRows points into this service, and unlisted_ is the policy for numbers without a
// row. It is fixed at construction, so each case that wants another policy needs another object.
class TableService : public ZnRPCPipe {
 public:
  explicit TableService(ZnRPCPolicy unlisted)
      : ZnRPCPipe(ZnUniString("table"), "\\PIPE\\table", MsrpcInterface::NDR()), unlisted_(unlisted) {}

  unsigned int ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) override;

  unsigned int Echo(ZnSMBRequest&, const WordRequest& in, ZnPacket& out) {
    Reply reply;
    reply.word = in.word;
    return Hand(reply, out);
  }
  // Leaves the stub empty and returns a non-zero code, which the test expects to see unchanged,
  // not turned into a refusal.
  unsigned int Wait(ZnSMBRequest&, const WordRequest&, ZnPacket&) { return ZnSMBErr::Pending; }

 private:
  ZnRPCPolicy unlisted_;
};

using P = ZnRPCPolicy;
// Rows 3 and 4 have no handler, so their policy has to be one that refuses.
const ZnRPCOperation<TableService, WordRequest> kRows[] = {
    {1, "echo", &TableService::Echo, P::kAnswer},
    {2, "wait", &TableService::Wait, P::kAnswer},
    {3, "known, logged", nullptr, P::kLogAndRefuse},
    {4, "known, quiet", nullptr, P::kRefuse},
};

// Builds the table on each call because unlisted_ differs between objects, while the rows are
// shared. The log callback captures nothing and therefore writes to the namespace-level vector.
unsigned int TableService::ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) {
  const ZnRPCOperations<TableService, WordRequest> operations = {
      &Decode<WordRequest>, kRows, unlisted_, [](const WordRequest&, unsigned int opnum) { logged.push_back(opnum); }};
  return Serve(*this, operations, request, stubIn, stubOut);
}

TEST(RpcDispatch, RowsAndPoliciesDecideTheAnswer) {
  struct Case {
    const char* what;
    uint16_t opnum;
    Bytes args;
    P unlisted;
    unsigned int result;
    Bytes stub;
    std::vector<unsigned int> logged;
  };
  const unsigned int range = ZnMsrpc::nca_s_op_rng_error;
  // Listed numbers are paired with the opposite unlisted policy where it matters: 3 is logged
  // although unlisted is kRefuse, and 4 stays quiet although unlisted is kLogAndRefuse, so a row's
  // own policy wins. Number 9 has no row and follows unlisted; with kAnswer there is no handler to
  // call, so it is still refused.
  const Case cases[] = {
      {"answered", 1, Le32({7}), P::kRefuse, 0, Le32({7}), {}},
      {"pending passes through", 2, Le32({0}), P::kRefuse, ZnSMBErr::Pending, {}, {}},
      {"known, logged", 3, Le32({0}), P::kRefuse, range, {}, {3}},
      {"known, quiet", 4, Le32({0}), P::kLogAndRefuse, range, {}, {}},
      {"unlisted, logged", 9, Le32({0}), P::kLogAndRefuse, range, {}, {9}},
      {"unlisted, quiet", 9, Le32({0}), P::kRefuse, range, {}, {}},
      {"an answer as the unlisted policy", 9, Le32({0}), P::kAnswer, range, {}, {}},
      {"a stub that does not decode, listed", 1, {0, 0}, P::kLogAndRefuse, ZnMsrpc::rpc_x_bad_stub_data, {}, {}},
      {"a stub that does not decode, unlisted", 9, {}, P::kLogAndRefuse, ZnMsrpc::rpc_x_bad_stub_data, {}, {}},
  };
  ipc_fixture::PipeBench bench;
  for (const Case& c : cases) {
    // The log is shared by all cases; without this, the 3 logged by one case would show up in the
    // next.
    logged.clear();
    TableService service(c.unlisted);
    unsigned int result = 0;
    EXPECT_EQ(ndr_bytes::CallPipe(service, *bench.request, c.opnum, c.args, &result), c.stub) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(logged, c.logged) << c.what;
  }
}

}  // namespace
}  // namespace rpcdispatch_test
