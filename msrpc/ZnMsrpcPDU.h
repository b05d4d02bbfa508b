#pragma once
// The connection-oriented DCE/RPC PDUs the MS-RPC pipes exchange: the
// common header, syntax identifiers, the bind and its acknowledgement, the
// request, the response and the fault. All little-endian.

#include <cstdint>
#include <vector>

#include "foundation/ZnCString.h"
#include "foundation/ZnPacket.h"
#include "msrpc/ZnNDRField.h"

namespace ZnMsrpc {

enum PacketType : uint8_t {
  kRequest = 0,
  kResponse = 2,
  kFault = 3,
  kBind = 11,
  kBindAck = 12,
  kBindNak = 13,
  kAlterContext = 14,
  kAlterContextResp = 15,
};

constexpr uint8_t kFirstFrag = 0x01;
constexpr uint8_t kLastFrag = 0x02;
constexpr uint8_t kObjectUuid = 0x80;
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kResponseHeaderSize = 24;
// Little-endian integers, ASCII, IEEE floats.
constexpr uint32_t kLittleEndianDrep = 0x00000010;

// Fault statuses.
constexpr uint32_t nca_s_op_rng_error = 0x1C010002;
constexpr uint32_t nca_s_unknown_if = 0x1C010003;
constexpr uint32_t nca_s_proto_error = 0x1C01000B;
constexpr uint32_t rpc_x_bad_stub_data = 0x000006F7;

}  // namespace ZnMsrpc

// The common header and the body that follows it.
class MsrpcPacket : public ZnSMBCRecord<MsrpcPacket> {
  ZNSMBC_SCALAR(uint8_t, version)
  ZNSMBC_SCALAR(uint8_t, minor_version)
  ZNSMBC_SCALAR(uint8_t, packet_type)
  ZNSMBC_SCALAR(uint8_t, flags)
  ZNSMBC_SCALAR(uint32_t, data_rep)
  ZNSMBC_SCALAR(uint16_t, frag_length)
  ZNSMBC_SCALAR(uint16_t, auth_length)
  ZNSMBC_SCALAR(uint32_t, call_id)
  ZNSMBC_MEMBER(ZnPacket, body)

 public:
  ZNSMBC_READERS(MsrpcPacket)
  // The fragment length of the PDU whose header starts at pdu (kHeaderSize
  // bytes at hand), read without taking a copy of its body.
  static uint16_t FragLength(const unsigned char* pdu);
  using Layout =
      ZnSMBCFields<ZnF<&MsrpcPacket::version_>, ZnF<&MsrpcPacket::minor_version_>, ZnF<&MsrpcPacket::packet_type_>,
                   ZnF<&MsrpcPacket::flags_>, ZnF<&MsrpcPacket::data_rep_>, ZnF<&MsrpcPacket::frag_length_>,
                   ZnF<&MsrpcPacket::auth_length_>, ZnF<&MsrpcPacket::call_id_>, ZnF<&MsrpcPacket::body_>>;
};

// A syntax identifier: the interface UUID as four little-endian words
// (its wire bytes unchanged), and the version, major in the low half.
class MsrpcInterface : public ZnSMBCRecord<MsrpcInterface> {
  ZNSMBC_SCALAR(uint32_t, uuid0)
  ZNSMBC_SCALAR(uint32_t, uuid1)
  ZNSMBC_SCALAR(uint32_t, uuid2)
  ZNSMBC_SCALAR(uint32_t, uuid3)
  ZNSMBC_SCALAR(uint32_t, version)

 public:
  ZNSMBC_READERS(MsrpcInterface)
  // From the text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  MsrpcInterface(const char* uuid, uint32_t version);
  uint16_t Major() const { return static_cast<uint16_t>(version_); }
  bool SameUuid(const MsrpcInterface& other) const {
    return uuid0_ == other.uuid0_ && uuid1_ == other.uuid1_ && uuid2_ == other.uuid2_ && uuid3_ == other.uuid3_;
  }
  using Layout = ZnSMBCFields<ZnF<&MsrpcInterface::uuid0_>, ZnF<&MsrpcInterface::uuid1_>, ZnF<&MsrpcInterface::uuid2_>,
                              ZnF<&MsrpcInterface::uuid3_>, ZnF<&MsrpcInterface::version_>>;

  // The NDR transfer syntax.
  static const MsrpcInterface& NDR();
};

// The secondary address of a bind_ack: length (characters + 1), then the
// 8-bit text with its zero byte.
class MsrpcAddress : public ZnSMBCRecord<MsrpcAddress> {
  ZNSMBC_SCALAR(uint16_t, length)
  ZNSMBC_MEMBER(ZnCString, port)

 public:
  ZNSMBC_READERS(MsrpcAddress)
  explicit MsrpcAddress(const char* text);
  struct PortField;
  using Layout = ZnSMBCFields<ZnF<&MsrpcAddress::length_>, PortField>;
};

struct MsrpcAddress::PortField : ZnMemberField<&MsrpcAddress::port_> {
  static uint32_t Size(MsrpcAddress& r, uint32_t) { return r.length_ == 0 ? 0 : r.port_.Length() + 1; }
  static void Write(MsrpcAddress& r, unsigned char*& cursor, uint32_t) {
    if (r.length_ == 0) return;
    std::memcpy(cursor, r.port_.Data(), r.port_.Length());
    cursor += r.port_.Length() + 1;
  }
  static bool Read(MsrpcAddress& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    if (r.length_ == 0) {
      r.port_ = ZnCString();
      return true;
    }
    for (uint32_t i = 0; i < remaining; ++i) {
      if (cursor[i] != 0) continue;
      r.port_ = ZnCString(cursor, i);
      cursor += i + 1;
      remaining -= i + 1;
      return true;
    }
    return false;
  }
};

// One presentation context of a bind: its id, the abstract syntax and the
// transfer syntaxes offered.
class MsrpcContext : public ZnSMBCRecord<MsrpcContext> {
  ZNSMBC_SCALAR(uint16_t, context_id)
  ZNSMBC_SCALAR(uint8_t, transfer_count)
  ZNSMBC_MEMBER(MsrpcInterface, abstract_syntax)
  ZNSMBC_MEMBER(std::vector<MsrpcInterface>, transfer_syntaxes)

 public:
  ZNSMBC_READERS(MsrpcContext)
  using Layout = ZnSMBCFields<ZnF<&MsrpcContext::context_id_>, ZnF<&MsrpcContext::transfer_count_>, ZnReserved<1>,
                              ZnF<&MsrpcContext::abstract_syntax_>,
                              ZnNDRList<&MsrpcContext::transfer_syntaxes_, &MsrpcContext::transfer_count_>>;
};

// The body of a bind or alter_context.
class MsrpcReqBind : public ZnSMBCRecord<MsrpcReqBind> {
  ZNSMBC_SCALAR(uint16_t, max_xmit_frag)
  ZNSMBC_SCALAR(uint16_t, max_recv_frag)
  ZNSMBC_SCALAR(uint32_t, assoc_group)
  ZNSMBC_SCALAR(uint8_t, context_count)
  ZNSMBC_MEMBER(std::vector<MsrpcContext>, contexts)

 public:
  ZNSMBC_READERS(MsrpcReqBind)
  using Layout = ZnSMBCFields<ZnF<&MsrpcReqBind::max_xmit_frag_>, ZnF<&MsrpcReqBind::max_recv_frag_>,
                              ZnF<&MsrpcReqBind::assoc_group_>, ZnF<&MsrpcReqBind::context_count_>, ZnReserved<3>,
                              ZnNDRList<&MsrpcReqBind::contexts_, &MsrpcReqBind::context_count_>>;
};

// One result of a bind_ack: 0 accepted, 2 rejected (reason 1 abstract
// syntax, 2 transfer syntaxes not supported).
class MsrpcResult : public ZnSMBCRecord<MsrpcResult> {
  ZNSMBC_SCALAR(uint16_t, result)
  ZNSMBC_SCALAR(uint16_t, reason)
  ZNSMBC_MEMBER(MsrpcInterface, transfer_syntax)

 public:
  ZNSMBC_READERS(MsrpcResult)
  using Layout =
      ZnSMBCFields<ZnF<&MsrpcResult::result_>, ZnF<&MsrpcResult::reason_>, ZnF<&MsrpcResult::transfer_syntax_>>;
};

// The body of a bind_ack or alter_context_resp; the result list starts on
// a 4-byte boundary of the PDU.
class MsrpcResBind : public ZnSMBCRecord<MsrpcResBind> {
  ZNSMBC_SCALAR(uint16_t, max_xmit_frag)
  ZNSMBC_SCALAR(uint16_t, max_recv_frag)
  ZNSMBC_SCALAR(uint32_t, assoc_group)
  ZNSMBC_MEMBER(MsrpcAddress, secondaddr)
  ZNSMBC_SCALAR(uint8_t, result_count)
  ZNSMBC_MEMBER(std::vector<MsrpcResult>, results)

 public:
  ZNSMBC_READERS(MsrpcResBind)
  using Layout = ZnSMBCFields<ZnF<&MsrpcResBind::max_xmit_frag_>, ZnF<&MsrpcResBind::max_recv_frag_>,
                              ZnF<&MsrpcResBind::assoc_group_>, ZnF<&MsrpcResBind::secondaddr_>,
                              ZnNDRAlign<4, ZnMsrpc::kHeaderSize>, ZnSelfChecked<ZnF<&MsrpcResBind::result_count_>>,
                              ZnSelfChecked<ZnReserved<3, true>>,
                              ZnNDRList<&MsrpcResBind::results_, &MsrpcResBind::result_count_>>;
};

// The body of a bind_nak: the reject reason and the protocol versions the
// server offers instead, one major and minor byte pair each.
class MsrpcBindNak : public ZnSMBCRecord<MsrpcBindNak> {
  ZNSMBC_SCALAR(uint16_t, reason)
  ZNSMBC_SCALAR(uint8_t, version_count)
  ZNSMBC_SCALAR(uint8_t, version_major)
  ZNSMBC_SCALAR(uint8_t, version_minor)

 public:
  ZNSMBC_READERS(MsrpcBindNak)
  using Layout = ZnSMBCFields<ZnF<&MsrpcBindNak::reason_>, ZnF<&MsrpcBindNak::version_count_>,
                              ZnF<&MsrpcBindNak::version_major_>, ZnF<&MsrpcBindNak::version_minor_>, ZnReserved<3>>;
};

// The body of a request: the stub begins with the operation number.
class MsrpcReqNorm : public ZnSMBCRecord<MsrpcReqNorm> {
  ZNSMBC_SCALAR(uint32_t, alloc_hint)
  ZNSMBC_SCALAR(uint16_t, context_id)
  ZNSMBC_MEMBER(ZnPacket, stub)

 public:
  ZNSMBC_READERS(MsrpcReqNorm)
  using Layout =
      ZnSMBCFields<ZnF<&MsrpcReqNorm::alloc_hint_>, ZnF<&MsrpcReqNorm::context_id_>, ZnF<&MsrpcReqNorm::stub_>>;
};

// The body of a response.
class MsrpcResNorm : public ZnSMBCRecord<MsrpcResNorm> {
  ZNSMBC_SCALAR(uint32_t, alloc_hint)
  ZNSMBC_SCALAR(uint16_t, context_id)
  ZNSMBC_SCALAR(uint8_t, cancel_count)
  ZNSMBC_MEMBER(ZnPacket, stub)

 public:
  ZNSMBC_READERS(MsrpcResNorm)
  using Layout = ZnSMBCFields<ZnF<&MsrpcResNorm::alloc_hint_>, ZnF<&MsrpcResNorm::context_id_>,
                              ZnF<&MsrpcResNorm::cancel_count_>, ZnReserved<1, true>, ZnF<&MsrpcResNorm::stub_>>;
};

// The body of a fault.
class MsrpcFault : public ZnSMBCRecord<MsrpcFault> {
  ZNSMBC_SCALAR(uint32_t, alloc_hint)
  ZNSMBC_SCALAR(uint16_t, context_id)
  ZNSMBC_SCALAR(uint8_t, cancel_count)
  ZNSMBC_SCALAR(uint32_t, status)

 public:
  ZNSMBC_READERS(MsrpcFault)
  using Layout = ZnSMBCFields<ZnF<&MsrpcFault::alloc_hint_>, ZnF<&MsrpcFault::context_id_>,
                              ZnF<&MsrpcFault::cancel_count_>, ZnReserved<1>, ZnF<&MsrpcFault::status_>, ZnReserved<4>>;
};
