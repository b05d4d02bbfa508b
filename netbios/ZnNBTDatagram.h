#pragma once
// The RFC 1002 datagram-service packet of UDP port 138: direct, group and
// broadcast datagrams with their user data, errors and datagram queries.

#include <cstdint>

#include "netbios/ZnNBTField.h"

// The user data of a datagram.
class ZnNBTDataFragment : public ZnPacket {};

class ZnNBTDatagram : public ZnSMBCRecord<ZnNBTDatagram> {
  ZNSMBC_SCALAR(uint8_t, msg_type)
  ZNSMBC_SCALAR(uint8_t, snt)
  ZNSMBC_SCALAR(uint8_t, f)
  ZNSMBC_SCALAR(uint8_t, m)
  ZNSMBC_SCALAR(uint16_t, dgm_id)
  ZNSMBC_SCALAR(uint32_t, source_ip)
  ZNSMBC_SCALAR(uint16_t, source_port)
  ZNSMBC_SCALAR(uint16_t, dgm_length)
  ZNSMBC_SCALAR(uint16_t, packet_offset)
  ZNSMBC_MEMBER(ZnNBTName, sourcename)
  ZNSMBC_MEMBER(ZnNBTName, destname)
  ZNSMBC_MEMBER(ZnNBTDataFragment, data)
  ZNSMBC_SCALAR(uint8_t, error_code)

 public:
  enum : uint8_t {
    kDirectUnique = 0x10,
    kDirectGroup = 0x11,
    kBroadcast = 0x12,
    kError = 0x13,
    kQueryRequest = 0x14,
    kPositiveQueryResponse = 0x15,
    kNegativeQueryResponse = 0x16,
  };
  // The bytes before the names that DGM_LENGTH leaves out.
  static constexpr uint32_t kHeaderBytes = 14;

  ZnNBTDatagram() = default;
  ZnNBTDatagram(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); }
  // Reads the block's bytes; bytes left over are ignored.
  explicit ZnNBTDatagram(const ZnPacket& block);
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  // What every sender calls last: DGM_LENGTH from the packed size (Pack
  // writes DGM_LENGTH as held).
  void SetLengthFromImage();

  bool SourceNameRead() const { return sourcenameRead_ != 0; }
  bool DestNameRead() const { return destnameRead_ != 0; }

  // Layout plumbing.
  uint8_t sourcenameRead_ = 0;
  uint8_t destnameRead_ = 0;
  struct Tail;
  using Layout = ZnSMBCFields<ZnNetScalar<&ZnNBTDatagram::msg_type_>,
                              ZnNetBitWord<1, ZnNetBitPad<4>, ZnNetBit<&ZnNBTDatagram::snt_, 2>,
                                           ZnNetBit<&ZnNBTDatagram::f_, 1>, ZnNetBit<&ZnNBTDatagram::m_, 1>>,
                              ZnNetScalar<&ZnNBTDatagram::dgm_id_>, ZnNetScalar<&ZnNBTDatagram::source_ip_>,
                              ZnNetScalar<&ZnNBTDatagram::source_port_>, Tail>;

 private:
  void Reset();
};

// What follows the first ten bytes, by MSG_TYPE.
struct ZnNBTDatagram::Tail : ZnNBTSwitch<Tail> {
  using R = ZnNBTDatagram;
  using Data = ZnSMBCFields<ZnNetScalar<&R::dgm_length_>, ZnNetScalar<&R::packet_offset_>,
                            ZnNBTNameField<&R::sourcename_, &R::sourcenameRead_>,
                            ZnNBTNameField<&R::destname_, &R::destnameRead_>, ZnF<&R::data_>>;
  using Error = ZnSMBCFields<ZnNetScalar<&R::error_code_>>;
  using Query = ZnSMBCFields<ZnNBTNameField<&R::destname_, &R::destnameRead_>>;
  using Other = ZnSMBCFields<ZnNetScalar<&R::dgm_length_>, ZnNetScalar<&R::packet_offset_>>;
  using All =
      ZnSMBCFields<ZnNetScalar<&R::dgm_length_>, ZnNetScalar<&R::packet_offset_>,
                   ZnNBTNameField<&R::sourcename_, &R::sourcenameRead_>,
                   ZnNBTNameField<&R::destname_, &R::destnameRead_>, ZnF<&R::data_>, ZnNetScalar<&R::error_code_>>;

  template <class F>
  static auto Visit(const R& r, F&& f) {
    switch (r.msg_type_) {
      case kDirectUnique:
      case kDirectGroup:
      case kBroadcast: return f.template operator()<Data>();
      case kError: return f.template operator()<Error>();
      case kQueryRequest:
      case kPositiveQueryResponse:
      case kNegativeQueryResponse: return f.template operator()<Query>();
    }
    return f.template operator()<Other>();
  }
};
