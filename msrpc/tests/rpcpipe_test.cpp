/*
 * Feeds hand-built DCE/RPC PDUs to an opened pipe file and checks the bytes that come back. Small
 * builders put together little-endian headers, binds and requests, and the fixture opens
 * \PIPE\srvsvc afresh for each test. Most tests hand one whole PDU to ServePDU, while the framing
 * test goes through Write and Read, where PDUs may be cut anywhere. A bind normally comes first,
 * since it settles the context id and the fragment size that later requests depend on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ipc/ZnIPCPipeTable.h"
#include "ipc/tests/ipc_fixture.h"
#include "msrpc/ZnIPCRPCDatabaseFile.h"
#include "msrpc/ZnMSRPCPipes.h"
#include "msrpc/ZnSrvsvc.h"
#include "msrpc/tests/ndr_bytes.h"

namespace rpcpipe_test {
namespace {

using namespace ipc_fixture;
using ndr_bytes::Cat;

// Emits the low width bytes of value, lowest first, and drops the rest: Le(0x1234, 2) gives 34 12.
// A width above 4 would shift by 32 bits or more, which is undefined.
Bytes Le(uint32_t value, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(uint8_t(value >> (8 * i)));
  return out;
}

// The image is 20 bytes, a 16-byte UUID and a 4-byte version, which is why a refused context in
// the bind answer is matched against 20 zero bytes.
Bytes Syntax(const char* uuid, uint32_t version) {
  MsrpcInterface syntax(uuid, version);
  return Bytes(syntax.Where(), syntax.Where() + syntax.HowBig());
}

const char* const kSrvsvc = "4b324fc8-1670-01d3-1278-5a47bf6ee188";
const char* const kLsarpc = "12345778-1234-abcd-ef00-0123456789ab";
const char* const kNdr = "8a885d04-1ceb-11c9-9fe8-08002b104860";
const char* const kNdr64 = "71710533-beba-4937-8319-b5dbef9ccc36";

// The 16-byte common header followed by body. The frag length is normally 16 plus the body size;
// fragDelta falsifies it for the framing tests, so an 8-byte body with -20 claims 4 bytes. A drep
// of 0x10 puts 10 in the first byte, which marks little-endian data, and the auth length is always
// 0.
Bytes Pdu(uint8_t type, uint8_t flags, uint32_t callId, const Bytes& body, uint32_t drep = 0x10, int fragDelta = 0) {
  return Cat(
      {{5, 0, type, flags}, Le(drep, 4), Le(uint32_t(16 + body.size() + fragDelta), 2), Le(0, 2), Le(callId, 4), body});
}

struct Context {
  uint16_t id;
  Bytes abstract;
  std::vector<Bytes> transfers;
};

// Type 11 is a bind and the call id is fixed at 1, which the expected answers repeat. maxRecv is
// the largest fragment the client takes, and so bounds the pieces a reply is split into. The
// context and transfer counts each go into one byte, so lists must stay below 256.
Bytes Bind(const std::vector<Context>& contexts, uint16_t maxRecv = 4280, uint8_t type = 11) {
  Bytes body = Cat({Le(4280, 2), Le(maxRecv, 2), Le(0, 4), {uint8_t(contexts.size()), 0, 0, 0}});
  for (const Context& c : contexts) {
    body = Cat({body, Le(c.id, 2), {uint8_t(c.transfers.size()), 0}, c.abstract});
    for (const Bytes& t : c.transfers) body = Cat({body, t});
  }
  return Pdu(type, 3, 1, body);
}

// Flag 1 marks the first fragment and 2 the last, so the default 3 is a request sent whole. The
// alloc hint is the size of this fragment's arguments only.
Bytes Request(uint32_t callId, uint16_t context, uint16_t opnum, const Bytes& args, uint8_t flags = 3) {
  return Pdu(0, flags, callId, Cat({Le(uint32_t(args.size()), 4), Le(context, 2), Le(opnum, 2), args}));
}

// The top byte is widened to unsigned before the shift, since moving a set high bit into the sign
// of an int must be avoided. Nothing checks the bounds: callers make sure that at + 4 bytes exist.
uint32_t U32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
uint16_t U16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// The ServerGetInfo arguments: a server name and level 101.
Bytes ServerInfoArgs() {
  // The count 6 covers the five characters of \\srv and the terminator. These 12 bytes end on a
  // 4-byte boundary, so the level follows without padding and the stub is 32 bytes long.
  return Cat(
      {Le(0x20000, 4), Le(6, 4), Le(0, 4), Le(6, 4), {'\\', 0, '\\', 0, 's', 0, 'r', 0, 'v', 0, 0, 0}, Le(101, 4)});
}

class RpcPipe : public ::testing::Test {
 protected:
  // The pipes must be registered before the open, which looks srvsvc up by name; clearing the
  // table first drops whatever an earlier test left there. The cast relies on the srvsvc pipe
  // being opened as a ZnIPCRPCDatabaseFile, and the fixture then owns the file.
  void SetUp() override {
    ASSERT_TRUE(LoadProfile(kRPCEnabled));
    ZnIPCPipeTable::Clear();
    ZnMSRPCRegisterPipes();
    ZnSMBFile* file = nullptr;
    ASSERT_EQ(bench.Open("\\PIPE\\srvsvc", file), 0u);
    pipe.reset(static_cast<ZnIPCRPCDatabaseFile*>(file));
  }
  // The open file goes first, while the pipe table and the configuration it was opened under still
  // exist.
  void TearDown() override {
    pipe.reset();
    ZnIPCPipeTable::Clear();
    ZnSMBConfig::Uninitialise();
    ZnIPCDirectory::ResetDirs();
  }

  // Goes straight to ServePDU, past the buffering of Write and Read. The call has to return 0 even
  // when the answer is a fault, because faults travel as PDUs and not as return codes.
  Bytes Serve(const Bytes& pdu) {
    ZnByteBuffer out;
    EXPECT_EQ(pipe->ServePDU(*bench.request, pdu.data(), uint32_t(pdu.size()), out), 0u);
    return Bytes(out.Data(), out.Data() + out.Length());
  }
  // A fault PDU has type 3 and 32 bytes, with the status at offset 24, after the 16-byte header
  // and 8 bytes of call fields. Anything else gives 0, which equals none of the expected codes, so
  // a normal response fails the comparison.
  uint32_t FaultOf(const Bytes& pdu) {
    const Bytes out = Serve(pdu);
    if (out.size() != 32 || out[2] != 3) return 0;
    return U32(out, 24);
  }

  PipeBench bench;
  std::unique_ptr<ZnIPCRPCDatabaseFile> pipe;
};

// Four contexts get four results in the order sent: 0 names another interface, 1 offers only
// NDR64, 2 has NDR as its second choice and is accepted, and 3 would match too but comes after the
// accepted one.
TEST_F(RpcPipe, BindAnswersEveryContextAndAcceptsTheFirstMatch) {
  const Bytes ndr = Syntax(kNdr, 2);
  const Bytes ack = Serve(Bind({{0, Syntax(kLsarpc, 0), {ndr}},
                                {1, Syntax(kSrvsvc, 3), {Syntax(kNdr64, 1)}},
                                {2, Syntax(kSrvsvc, 3), {Syntax(kNdr64, 1), ndr}},
                                {3, Syntax(kSrvsvc, 3), {ndr}}}));
  // The length is 16 + 24 + 4 + 4 * 24 = 140. The 24 covers 8 bytes of sizes and group id, the
  // 2-byte address length, 13 address bytes and 1 byte of padding to a 4-byte boundary. Each
  // result takes 24 bytes: result, reason and a 20-byte syntax.
  const Bytes expected = Cat({{5, 0, 12, 3, 0x10, 0, 0, 0},
                              Le(16 + 24 + 4 + 4 * 24, 2),
                              {0, 0},
                              Le(1, 4),
                              Le(4280, 2),
                              Le(4280, 2),
                              Le(0, 4),
                              Le(13, 2),
                              Bytes{'\\', 'P', 'I', 'P', 'E', '\\', 'n', 't', 's', 'v', 'c', 's', 0},
                              {0},
                              {4, 0, 0, 0},
                              Le(2, 2),
                              Le(1, 2),
                              Bytes(20, 0),  // another interface
                              Le(2, 2),
                              Le(2, 2),
                              Bytes(20, 0),  // no NDR offered
                              Le(0, 2),
                              Le(0, 2),
                              ndr,  // accepted
                              Le(2, 2),
                              Le(2, 2),
                              Bytes(20, 0)});  // only the first match
  EXPECT_EQ(ack, expected);

  // No context at all: refused with bind_nak, reason not specified, version
  // 5.0 the one offered.
  EXPECT_EQ(Serve(Bind({})),
            Cat({{5, 0, 13, 3, 0x10, 0, 0, 0}, Le(24, 2), {0, 0}, Le(1, 4), {0, 0, 1, 5, 0, 0, 0, 0}}));
}

TEST_F(RpcPipe, RequestsAreAnsweredOrFaulted) {
  Serve(Bind({{5, Syntax(kSrvsvc, 3), {Syntax(kNdr, 2)}}}));
  // The response must echo call id 7 and context 5. Being a single fragment, it carries both
  // flags, and its alloc hint equals the whole stub, the length less the 24-byte header.
  const Bytes response = Serve(Request(7, 5, 21, ServerInfoArgs()));
  ASSERT_GE(response.size(), 24u);
  EXPECT_EQ(response[2], 2);
  EXPECT_EQ(response[3], 3);
  EXPECT_EQ(U16(response, 8), response.size());
  EXPECT_EQ(U16(response, 10), 0);
  EXPECT_EQ(U32(response, 12), 7u);
  EXPECT_EQ(U32(response, 16), response.size() - 24);
  EXPECT_EQ(U16(response, 20), 5);

  struct Case {
    const char* what;
    Bytes pdu;
    uint32_t fault;
  };
  // Each row breaks one thing. Context 1 was not in the bind, which offered only 5; the wrong frag
  // length claims 28 bytes where 24 are sent; and a 4-byte body cannot hold the 8 bytes of alloc
  // hint, context and opnum that a request needs.
  const Case cases[] = {
      {"unknown opnum", Request(8, 5, 14, ServerInfoArgs()), ZnMsrpc::nca_s_op_rng_error},
      {"stub that does not decode", Request(9, 5, 21, Le(0x20000, 4)), ZnMsrpc::rpc_x_bad_stub_data},
      {"string offset not 0", Request(9, 5, 16, Cat({Le(0, 4), Le(2, 4), Le(1, 4), Le(2, 4), Bytes(4, 0), Le(2, 4)})),
       ZnMsrpc::rpc_x_bad_stub_data},
      {"context never accepted", Request(10, 1, 21, ServerInfoArgs()), ZnMsrpc::nca_s_unknown_if},
      {"other PDU type", Pdu(16, 3, 11, Bytes(8, 0)), ZnMsrpc::nca_s_proto_error},
      {"big-endian data", Pdu(0, 3, 12, Bytes(8, 0), 0x00), ZnMsrpc::nca_s_proto_error},
      {"frag length off", Pdu(0, 3, 13, Bytes(8, 0), 0x10, 4), ZnMsrpc::nca_s_proto_error},
      {"request body too short", Pdu(0, 3, 14, Bytes(4, 0)), ZnMsrpc::nca_s_proto_error},
  };
  for (const Case& c : cases) EXPECT_EQ(FaultOf(c.pdu), c.fault) << c.what;
  EXPECT_TRUE(Serve(Bytes(15, 5)).empty()) << "a short header gets nothing";
}

TEST_F(RpcPipe, FragmentsCollectAndRepliesSplit) {
  // The client's limit of 64 makes the reply split: 64 less the 24-byte header leaves 40 stub
  // bytes a piece.
  Serve(Bind({{0, Syntax(kSrvsvc, 3), {Syntax(kNdr, 2)}}}, 64));
  const Bytes args = ServerInfoArgs();
  // Cutting after 10 bytes falls inside the third word of the arguments, so the call succeeds only
  // if the pieces are joined as plain bytes before decoding.
  const Bytes first(args.begin(), args.begin() + 10);
  const Bytes rest(args.begin() + 10, args.end());
  EXPECT_TRUE(Serve(Request(3, 0, 21, first, 1)).empty());
  const Bytes reply = Serve(Request(3, 0, 21, rest, 2));
  // 100 stub bytes in pieces of 40 (64 less the header, to a multiple of 8).
  size_t at = 0;
  uint32_t stub = 0;
  int pieces = 0;
  // Walks the PDUs by their own frag lengths. The 100 stub bytes are 32 of fixed fields, 20 for
  // the name SRV, 44 for the comment and 4 of status, and they come as 40, 40 and 20 with alloc
  // hints 100, 60 and 20.
  while (at < reply.size()) {
    const uint16_t frag = U16(reply, at + 8);
    ASSERT_LE(frag, 64);
    ASSERT_EQ(reply[at + 2], 2);
    EXPECT_EQ((reply[at + 3] & 1) != 0, pieces == 0);
    EXPECT_EQ((reply[at + 3] & 2) != 0, at + frag == reply.size());
    EXPECT_EQ(U32(reply, at + 16), 100 - stub) << "alloc hint: what remains";
    stub += frag - 24;
    at += frag;
    ++pieces;
  }
  EXPECT_EQ(at, reply.size());
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(stub, 100u);

  // A continuation under another call id drops the collection.
  EXPECT_TRUE(Serve(Request(4, 0, 21, first, 1)).empty());
  EXPECT_EQ(FaultOf(Request(5, 0, 21, rest, 2)), ZnMsrpc::nca_s_proto_error);
  // The right call id now fails as well, which shows that the bytes kept for call 4 are gone and
  // not merely that call 5 was turned away.
  EXPECT_EQ(FaultOf(Request(4, 0, 21, rest, 2)), ZnMsrpc::nca_s_proto_error);
}

TEST_F(RpcPipe, WrittenPDUsAreFramedAndAnsweredForReads) {
  const Bytes bind = Bind({{0, Syntax(kSrvsvc, 3), {Syntax(kNdr, 2)}}});
  const Bytes call = Request(2, 0, 21, ServerInfoArgs());
  const Bytes both = Cat({bind, call});
  uint32_t written = 0;
  // Cut in the middle of the request: the bind is answered at once.
  ASSERT_EQ(pipe->Write(0, uint32_t(bind.size() + 5), both.data(), 0, written), 0u);
  // The 5 bytes of the request already written are less than a header, so only the bind answer, 68
  // bytes, can be waiting.
  const uint32_t ackLength = pipe->OutputLength();
  EXPECT_EQ(ackLength, 16u + 24 + 4 + 24);
  ASSERT_EQ(pipe->Write(0, uint32_t(both.size() - bind.size() - 5), both.data() + bind.size() + 5, 0, written), 0u);
  EXPECT_EQ(pipe->InputLength(), 0u);
  // Each read hands out one PDU at most: the pipe is in message mode.
  Bytes out(4096);
  uint32_t read = 0;
  ASSERT_EQ(pipe->Read(0, 4096, 0, out.data(), 0, read), 0u);
  ASSERT_EQ(read, ackLength);
  EXPECT_EQ(out[2], 12);
  // Ten bytes are just enough to include the frag length at offset 8, from which the remainder is
  // worked out. A short read must leave the rest of the PDU for the next one.
  ASSERT_EQ(pipe->Read(0, 10, 0, out.data(), 0, read), 0u);
  ASSERT_EQ(read, 10u);
  EXPECT_EQ(out[2], 2);
  const uint32_t rest = U16(out, 8) - 10;
  ASSERT_EQ(pipe->Read(0, 4096, 0, out.data() + 10, 0, read), 0u);
  EXPECT_EQ(read, rest);
  EXPECT_EQ(U32(out, 12), 2u);
  EXPECT_EQ(pipe->OutputLength(), 0u);

  // A frag length shorter than a header: faulted, the input dropped.
  const Bytes broken = Pdu(0, 3, 9, Bytes(8, 0), 0x10, -20);
  // The length field says 16 + 8 - 20 = 4. With such a length there is no telling where the next
  // PDU starts, so nothing of the input can be kept.
  ASSERT_EQ(pipe->Write(0, uint32_t(broken.size()), broken.data(), 0, written), 0u);
  EXPECT_EQ(pipe->InputLength(), 0u);
  ASSERT_EQ(pipe->Read(0, 4096, 0, out.data(), 0, read), 0u);
  ASSERT_EQ(read, 32u);
  EXPECT_EQ(U32(out, 24), ZnMsrpc::nca_s_proto_error);
}

TEST_F(RpcPipe, EveryOpenHasItsOwnService) {
  ZnSMBFile* other = nullptr;
  ASSERT_EQ(bench.Open("\\PIPE\\srvsvc", other), 0u);
  std::unique_ptr<ZnIPCRPCDatabaseFile> second(static_cast<ZnIPCRPCDatabaseFile*>(other));
  EXPECT_NE(second->Pipe(), pipe->Pipe());
  // Binds context 4 on the first pipe only. Were the state shared, the request for context 0 on
  // the second would be faulted as an unknown context.
  Serve(Bind({{4, Syntax(kSrvsvc, 3), {Syntax(kNdr, 2)}}}));
  ZnByteBuffer out;
  const Bytes call = Request(1, 0, 21, ServerInfoArgs());
  ASSERT_EQ(second->ServePDU(*bench.request, call.data(), uint32_t(call.size()), out), 0u);
  EXPECT_EQ(out.Data()[2], 2) << "the unbound pipe serves context 0";

  // The other services bind like any, and fault the calls they do not offer.
  ZnSMBFile* lsa = nullptr;
  ASSERT_EQ(bench.Open("\\PIPE\\lsarpc", lsa), 0u);
  std::unique_ptr<ZnIPCRPCDatabaseFile> lsarpc(static_cast<ZnIPCRPCDatabaseFile*>(lsa));
  const Bytes lsaBind = Bind({{0, Syntax(kLsarpc, 0), {Syntax(kNdr, 2)}}});
  // A fresh buffer makes the offsets below count from this reply alone.
  out = ZnByteBuffer();
  ASSERT_EQ(lsarpc->ServePDU(*bench.request, lsaBind.data(), uint32_t(lsaBind.size()), out), 0u);
  ASSERT_GT(out.Length(), 44u);
  EXPECT_EQ(U16(Bytes(out.Data(), out.Data() + out.Length()), 16 + 8), 12) << "\\PIPE\\lsass";
  const Bytes lsaCall = Request(2, 0, 1, Bytes(8, 0));
  out = ZnByteBuffer();
  ASSERT_EQ(lsarpc->ServePDU(*bench.request, lsaCall.data(), uint32_t(lsaCall.size()), out), 0u);
  ASSERT_EQ(out.Length(), 32u);
  EXPECT_EQ(U32(Bytes(out.Data(), out.Data() + 32), 24), ZnMsrpc::nca_s_op_rng_error);
}

}  // namespace
}  // namespace rpcpipe_test
