/*
 * Serves DCE/RPC over a named pipe. Transact hands in one PDU and returns its replies, while
 * Dispatch cuts PDUs out of the written bytes and queues replies for reads. Both go through
 * ServePDU, which checks the header, then answers a bind, runs a request or faults. A bind sets
 * the context id and fragment size that later calls and responses use. A fragmented request
 * gathers in collected_ until its last fragment runs the service, and Respond splits the result. A
 * pending call passes back up with input and state kept, so the same PDU can be served again.
 */
#include "msrpc/ZnIPCRPCDatabaseFile.h"

#include <utility>

#include "ipc/ZnIPCConnectionTree.h"

namespace {

using namespace ZnMsrpc;

constexpr uint8_t kVersion = 5;

// A reply header answering the request's header.
MsrpcPacket ReplyHeader(const MsrpcPacket& in, uint8_t type, uint8_t flags) {
  MsrpcPacket out;
  out.version(kVersion);
  out.minor_version(in.minor_version());
  out.packet_type(type);
  out.flags(flags);
  out.data_rep(kLittleEndianDrep);
  out.call_id(in.call_id());
  return out;
}

// The body must be complete before this call, since its size goes into the header's frag length.
// Appending rather than assigning lets Respond put several PDUs into one buffer.
template <class Body>
void Emit(MsrpcPacket& header, Body& body, ZnByteBuffer& out) {
  ZnPacket bytes;
  bytes.data = ZnByteBuffer(body.Where(), body.HowBig());
  header.body(bytes);
  header.frag_length(static_cast<uint16_t>(kHeaderSize + body.HowBig()));
  out.Append(header.Where(), header.HowBig());
}

bool IsNDR(const MsrpcInterface& syntax) {
  return syntax.SameUuid(MsrpcInterface::NDR()) && syntax.version() == MsrpcInterface::NDR().version();
}

}  // namespace

ZnIPCRPCDatabaseFile::ZnIPCRPCDatabaseFile(ZnIPCConnectionTree& tree, const ZnIPCPipeOpen& open,
                                           std::unique_ptr<ZnRPCPipe> pipe)
    : ZnSMBIPCFile(tree, open.smbName, open.unixName, open.entry, open.mode, open.access, open.openFunction),
      pipe_(std::move(pipe)) {
  if (pipe_ != nullptr) pipe_->SetHost(tree.Host());
}

// Finds where the first queued PDU ends, so that a read does not run into the next one. With PDUs
// of 100 and 60 bytes queued it gives 100, then 60 once the first is gone. Output too short for a
// header, or with an implausible frag length, counts as one message.
uint32_t ZnIPCRPCDatabaseFile::NextMessage() const {
  const uint32_t length = OutputLength();
  if (length < kHeaderSize) return length;
  const uint32_t frag = MsrpcPacket::FragLength(OutputData());
  return frag >= kHeaderSize && frag < length ? frag : length;
}

unsigned int ZnIPCRPCDatabaseFile::Transact(ZnSMBRequest& request, const unsigned char* data, uint32_t length,
                                            ZnTrans2Buffer& reply, uint32_t& message) {
  ZnByteBuffer out;
  message = 0;
  if (ServePDU(request, data, length, out) == ZnSMBErr::Pending) return ZnSMBErr::Pending;
  // Stays 0 when there is no reply, as after a request fragment that is not the last.
  if (out.Length() >= kHeaderSize) message = MsrpcPacket::FragLength(out.Data());
  if (!reply.Append(out.Data(), out.Length())) message = 0;
  return 0;
}

void ZnIPCRPCDatabaseFile::Dispatch(ZnSMBRequest& request) {
  ZnByteBuffer& input = Input();
  while (input.Length() >= kHeaderSize) {
    const uint32_t frag = MsrpcPacket::FragLength(input.Data());
    if (frag > input.Length() && frag >= kHeaderSize) return;  // the rest comes with the next write
    ZnByteBuffer out;
    // A frag length shorter than the header is a framing error: answered,
    // and nothing after it can be framed.
    const uint32_t take = frag < kHeaderSize ? input.Length() : frag;
    // The PDU is removed from the input only after it was served, so a pending call finds it still
    // at the front when it is run again.
    if (ServePDU(request, input.Data(), take, out) == ZnSMBErr::Pending) {
      MarkPending();
      return;
    }
    input.Remove(0, take);
    if (!QueueOutput(out.Data(), out.Length())) {
      // The reply could not be queued, so the PDUs still waiting are dropped and not run.
      input = ZnByteBuffer();
      return;
    }
  }
}

unsigned int ZnIPCRPCDatabaseFile::ServePDU(ZnSMBRequest& request, const unsigned char* pdu, uint32_t length,
                                            ZnByteBuffer& out) {
  const unsigned char* cursor = pdu;
  uint32_t remaining = length;
  MsrpcPacket in(cursor, remaining);
  // Too short to answer: not even a call id to fault.
  if (!in.IsValid()) return 0;
  // The high four bits of the data representation give the integer byte order; the character set
  // in the low bits is not checked. The frag length must match the bytes handed in exactly, and
  // PDUs with an authentication trailer are refused.
  if (in.version() != kVersion || (in.data_rep() & 0xF0) != kLittleEndianDrep || in.frag_length() != length ||
      in.auth_length() != 0) {
    collecting_ = false;
    Fault(in, 0, nca_s_proto_error, out);
    return 0;
  }
  switch (in.packet_type()) {
    case kBind:
    case kAlterContext: BindAck(in, out); return 0;
    case kRequest: return Call(request, in, out);
    default: Fault(in, 0, nca_s_proto_error, out); return 0;
  }
}

void ZnIPCRPCDatabaseFile::Fault(const MsrpcPacket& in, uint16_t contextId, uint32_t status, ZnByteBuffer& out) {
  MsrpcPacket header = ReplyHeader(in, kFault, kFirstFrag | kLastFrag);
  MsrpcFault body;
  body.context_id(contextId);
  body.status(status);
  Emit(header, body, out);
}

void ZnIPCRPCDatabaseFile::BindAck(const MsrpcPacket& in, ZnByteBuffer& out) {
  MsrpcReqBind bind(in.body());
  if (!bind.IsValid()) {
    Fault(in, 0, nca_s_proto_error, out);
    return;
  }
  const bool alter = in.packet_type() == kAlterContext;
  if (bind.contexts().empty()) {
    // Nothing to accept: bind_nak, reason not specified, version 5.0 offered.
    MsrpcPacket header = ReplyHeader(in, kBindNak, kFirstFrag | kLastFrag);
    MsrpcBindNak nak;
    nak.reason(0);
    nak.version_count(1);
    nak.version_major(kVersion);
    nak.version_minor(0);
    Emit(header, nak, out);
    return;
  }
  // Only the first acceptable context is taken, because the file keeps a single context id. Each
  // context still gets a result, in the order offered, as the client matches them by position.
  bool accepted = false;
  std::vector<MsrpcResult> results;
  for (const MsrpcContext& context : bind.contexts()) {
    const MsrpcInterface& abstract = context.abstract_syntax();
    // The minor version may differ for the service's interface, while IsNDR compares the whole
    // version.
    const bool known = abstract.SameUuid(pipe_->Served()) && abstract.Major() == pipe_->Served().Major();
    bool ndr = false;
    for (const MsrpcInterface& transfer : context.transfer_syntaxes()) ndr = ndr || IsNDR(transfer);
    MsrpcResult result;
    if (!accepted && known && ndr) {
      accepted = true;
      result.transfer_syntax(MsrpcInterface::NDR());
      pipe_->Bind(abstract);
      contextId_ = context.context_id();
    } else {
      // Result 2 is a provider rejection. Reason 1 means the interface is not supported, 2 that no
      // offered transfer syntax is; a usable context after the accepted one also gets 2.
      result.result(2);
      result.reason(known ? 2 : 1);
    }
    results.push_back(result);
  }
  // A bind starts afresh, even when nothing was accepted, and drops a half-collected request. An
  // alter context that is refused leaves the earlier binding in force.
  if (!alter) {
    bound_ = accepted;
    // Fragments below 64 bytes would carry next to nothing.
    maxRecvFrag_ = bind.max_recv_frag() < 64 ? 64 : bind.max_recv_frag();
    collecting_ = false;
  } else if (accepted) {
    bound_ = true;
  }
  MsrpcResBind ack;
  ack.max_xmit_frag(bind.max_xmit_frag());
  ack.max_recv_frag(bind.max_recv_frag());
  ack.assoc_group(0);
  if (alter) {
    ack.secondaddr(MsrpcAddress());
  } else {
    ack.secondaddr(pipe_->SecondaryAddress());
  }
  ack.result_count(static_cast<uint8_t>(results.size()));
  ack.results(results);
  MsrpcPacket header = ReplyHeader(in, alter ? kAlterContextResp : kBindAck, kFirstFrag | kLastFrag);
  Emit(header, ack, out);
}

unsigned int ZnIPCRPCDatabaseFile::Call(ZnSMBRequest& request, const MsrpcPacket& in, ZnByteBuffer& out) {
  MsrpcReqNorm call(in.body());
  const ZnByteBuffer& raw = call.stub().data;
  const bool object = (in.flags() & kObjectUuid) != 0;
  // 18 is the operation number's 2 bytes plus the 16 of the object UUID. Checking here keeps the
  // subtraction for argsLength from wrapping.
  if (!call.IsValid() || raw.Length() < (object ? 18u : 2u)) {
    collecting_ = false;
    Fault(in, 0, nca_s_proto_error, out);
    return 0;
  }
  if (bound_ && call.context_id() != contextId_) {
    collecting_ = false;
    Fault(in, call.context_id(), nca_s_unknown_if, out);
    return 0;
  }
  // The arguments of this fragment, after the operation number (and the
  // object UUID, which no service here uses).
  const uint32_t skip = object ? 18 : 2;
  const unsigned char* args = raw.Data() + skip;
  const uint32_t argsLength = raw.Length() - skip;
  const bool first = (in.flags() & kFirstFrag) != 0;
  const bool last = (in.flags() & kLastFrag) != 0;

  ZnPacket stub;
  // The service gets the operation number followed directly by the arguments, with an object UUID
  // cut out.
  stub.data = ZnByteBuffer(raw.Data(), 2);
  if (first && !last) {
    collecting_ = true;
    collectCall_ = in.call_id();
    collectContext_ = call.context_id();
    collected_ = ZnByteBuffer(raw.Data(), 2);
    collected_.Append(args, argsLength);
    return 0;
  }
  if (!first) {
    // A later fragment must continue the collected call on the same context. The size is compared
    // by subtraction, so a large argsLength cannot overflow a sum.
    if (!collecting_ || in.call_id() != collectCall_ || call.context_id() != collectContext_ ||
        argsLength > kMaxRequest - collected_.Length()) {
      collecting_ = false;
      collected_ = ZnByteBuffer();
      Fault(in, call.context_id(), nca_s_proto_error, out);
      return 0;
    }
    if (!last) {
      collected_.Append(args, argsLength);
      return 0;
    }
    // The last fragment is added to stub and not to collected_, so a rerun after Pending does not
    // add it twice.
    stub.data = collected_;
  }
  stub.data.Append(args, argsLength);

  ZnPacket result;
  result.data = ZnByteBuffer();
  const unsigned int status = pipe_->ProcessRequest(request, stub, result);
  // A pending call leaves everything as it was: its rerun brings the same
  // fragment again.
  if (status == ZnSMBErr::Pending) return ZnSMBErr::Pending;
  collecting_ = false;
  collected_ = ZnByteBuffer();
  if (status != 0) {
    Fault(in, call.context_id(), status, out);
    return 0;
  }
  Respond(in, call.context_id(), result, out);
  return 0;
}

void ZnIPCRPCDatabaseFile::Respond(const MsrpcPacket& in, uint16_t contextId, const ZnPacket& stub, ZnByteBuffer& out) {
  // Stub pieces of a multiple of 8 bytes within the client's fragment size.
  uint32_t piece = (maxRecvFrag_ - kResponseHeaderSize) & ~uint32_t{7};
  // A piece of 0 would never advance offset, and the loop would not end.
  if (piece == 0) piece = 8;
  const uint32_t total = stub.data.Length();
  uint32_t offset = 0;
  // The body runs at least once, so an empty result still sends one PDU carrying both the first
  // and last flags.
  do {
    const uint32_t n = total - offset < piece ? total - offset : piece;
    uint8_t flags = 0;
    if (offset == 0) flags |= kFirstFrag;
    if (offset + n == total) flags |= kLastFrag;
    MsrpcPacket header = ReplyHeader(in, kResponse, flags);
    MsrpcResNorm body;
    // The hint counts the stub bytes still to come, this piece included. With pieces of 4256, a
    // stub of 10000 goes out as 4256, 4256 and 1488 with hints 10000, 5744 and 1488.
    body.alloc_hint(total - offset);
    body.context_id(contextId);
    ZnPacket slice;
    slice.data = ZnByteBuffer(stub.data.Data() + offset, n);
    body.stub(slice);
    Emit(header, body, out);
    offset += n;
  } while (offset < total);
}
