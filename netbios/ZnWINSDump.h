#pragma once
// The WINS database as it is dumped to "winsdbase" and copied between
// servers over the WINS-database pipe: entry and database records, and the
// request, response header and response of a copy. Little-endian numbers,
// addresses in network order.

#include <cstdint>

#include "foundation/ZnStructPaddedString.h"
#include "netbios/ZnNBTField.h"

// The NetBIOS name without its type byte, blank-padded to 15 bytes.
using ZnWINSName = ZnStructPaddedString<terminator::none, 15, ' '>;
using ZnWINSString = ZnStructPaddedString<terminator::zero, 0, 0>;

class ZnWINSEntryDump : public ZnSMBCRecord<ZnWINSEntryDump> {
  ZNSMBC_MEMBER(ZnWINSName, name)
  ZNSMBC_SCALAR(uint8_t, type)
  ZNSMBC_SCALAR(uint8_t, group)
  // Registered by broadcast.
  ZNSMBC_SCALAR(uint8_t, broadcast)
  // The owner node type of the registration (the ONT of the address flags).
  ZNSMBC_SCALAR(uint8_t, nodetype)
  // Expiry, whole seconds since 1970.
  ZNSMBC_SCALAR(uint32_t, time)
  ZNSMBC_MEMBER(ZnInetAddr, source)
  ZNSMBC_MEMBER(ZnInetAddr, syncsource)
  ZNSMBC_SCALAR(uint16_t, count)
  ZNSMBC_MEMBER(ZnStructList<ZnInetAddr>, addresses)

 public:
  ZNSMBC_READERS(ZnWINSEntryDump)
  // Every field goes back to its default first (the list keeps its storage).
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);
  // What every writer calls before packing: count from the address list.
  void SetCountFromList();
  // Configured entries have neither a registering host nor a partner.
  bool IsStatic() const;

  // Layout plumbing.
  uint32_t reached_ = 0;
  template <uint32_t Bit>
  uint32_t Count() const {
    return count_;
  }
  template <uint32_t Bit>
  ZnInetAddr MakeEntry() const {
    return ZnInetAddr();
  }
  template <uint32_t Bit>
  bool ReadEntry(ZnInetAddr& e, const unsigned char*& cursor, uint32_t& remaining) {
    return e.Read(cursor, remaining);
  }
  using E = ZnWINSEntryDump;
  using Layout = ZnSMBCFields<
      ZnF<&E::name_>, ZnF<&E::type_>,
      ZnBitWord<1, ZnBit<&E::group_, 1>, ZnBit<&E::broadcast_, 1>, ZnBit<&E::nodetype_, 3>, ZnBitPad<3, true>>,
      ZnReserved<1, true>, ZnF<&E::time_>, ZnNBTAddrField<&E::source_>, ZnNBTAddrField<&E::syncsource_>,
      ZnF<&E::count_>, ZnNBTListField<&E::addresses_, 0>>;
};

class ZnWINSDatabaseDump : public ZnSMBCRecord<ZnWINSDatabaseDump> {
  ZNSMBC_SCALAR(uint32_t, version)
  ZNSMBC_SCALAR(uint32_t, count)
  ZNSMBC_MEMBER(ZnStructList<ZnWINSEntryDump>, entries)

 public:
  static constexpr uint32_t kVersion = 1;

  ZnWINSDatabaseDump() : version_(kVersion) {}
  ZnWINSDatabaseDump(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); }
  explicit ZnWINSDatabaseDump(const ZnPacket& block) { ReadBlock(block); }
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);
  // What every writer calls before packing: count from the entry list.
  void SetCountFromList();

  // Layout plumbing.
  uint32_t reached_ = 0;
  template <uint32_t Bit>
  uint32_t Count() const {
    return count_;
  }
  template <uint32_t Bit>
  ZnWINSEntryDump MakeEntry() const {
    return ZnWINSEntryDump();
  }
  template <uint32_t Bit>
  bool ReadEntry(ZnWINSEntryDump& e, const unsigned char*& cursor, uint32_t& remaining) {
    return e.Read(cursor, remaining) != 0;
  }
  struct Body;
  using Layout =
      ZnSMBCFields<ZnConst<'W'>, ZnConst<'I'>, ZnConst<'N'>, ZnConst<'S'>, ZnF<&ZnWINSDatabaseDump::version_>, Body>;
};

struct ZnWINSDatabaseDump::Body : ZnNBTSwitch<Body> {
  using D = ZnWINSDatabaseDump;
  using One = ZnSMBCFields<ZnF<&D::count_>, ZnNBTListField<&D::entries_, 0>>;
  using Other = ZnSMBCFields<ZnRefuse>;
  using All = One;
  template <class F>
  static auto Visit(const D& d, F&& f) {
    if (d.version_ == kVersion) return f.template operator()<One>();
    return f.template operator()<Other>();
  }
};

// The "RURURIR" magic of the copy records.
using ZnWINSSyncMagic = ZnNBTBlock<
    ZnSMBCFields<ZnConst<'R'>, ZnConst<'U'>, ZnConst<'R'>, ZnConst<'U'>, ZnConst<'R'>, ZnConst<'I'>, ZnConst<'R'>>>;

class ZnWINSSyncRequest : public ZnSMBCRecord<ZnWINSSyncRequest> {
  ZNSMBC_SCALAR(uint8_t, kind)
  // Entries whose source is 0.0.0.0.
  ZNSMBC_SCALAR(uint8_t, with_nosource)
  // Entries registered with the answering server itself.
  ZNSMBC_SCALAR(uint8_t, with_own)
  // Entries the answering server copied from another server.
  ZNSMBC_SCALAR(uint8_t, with_copied)
  // The value field follows.
  ZNSMBC_SCALAR(uint8_t, with_value)
  ZNSMBC_SCALAR(uint32_t, value)

 public:
  ZNSMBC_READERS(ZnWINSSyncRequest)
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  struct Body;
  struct Value;
  using Layout = ZnSMBCFields<ZnWINSSyncMagic, ZnF<&ZnWINSSyncRequest::kind_>, Body>;
};

struct ZnWINSSyncRequest::Value : ZnNBTSwitch<Value> {
  using Q = ZnWINSSyncRequest;
  using With = ZnSMBCFields<ZnF<&Q::value_>>;
  using All = With;
  template <class F>
  static auto Visit(const Q& q, F&& f) {
    if (q.with_value_ != 0) return f.template operator()<With>();
    return f.template operator()<ZnSMBCFields<>>();
  }
};

struct ZnWINSSyncRequest::Body : ZnNBTSwitch<Body> {
  using Q = ZnWINSSyncRequest;
  using Flags = ZnBitWord<1, ZnBit<&Q::with_nosource_, 1>, ZnBit<&Q::with_own_, 1>, ZnBit<&Q::with_copied_, 1>,
                          ZnBit<&Q::with_value_, 1>, ZnBitPad<4>>;
  using Zero = ZnSMBCFields<Flags, Value>;
  using Other = ZnSMBCFields<ZnRefuse>;
  using All = Zero;
  template <class F>
  static auto Visit(const Q& q, F&& f) {
    if (q.kind_ == 0) return f.template operator()<Zero>();
    return f.template operator()<Other>();
  }
};

class ZnWINSSyncResponseHeader : public ZnSMBCRecord<ZnWINSSyncResponseHeader> {
  // Bytes of the response that follows.
  ZNSMBC_SCALAR(uint32_t, length)

 public:
  static constexpr uint32_t kSize = 11;
  ZNSMBC_READERS(ZnWINSSyncResponseHeader)
  // The image is packed anew from what was read.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);
  using Layout = ZnSMBCFields<ZnWINSSyncMagic, ZnF<&ZnWINSSyncResponseHeader::length_>>;
};

// Kind 0 carries the answering server's name and a database; any other kind
// says there is nothing to give.
class ZnWINSSyncResponse : public ZnSMBCRecord<ZnWINSSyncResponse> {
  ZNSMBC_SCALAR(uint8_t, kind)
  ZNSMBC_MEMBER(ZnWINSString, name)
  ZNSMBC_MEMBER(ZnWINSDatabaseDump, data)

 public:
  ZNSMBC_READERS(ZnWINSSyncResponse)
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  struct Body;
  using Layout = ZnSMBCFields<ZnSelfChecked<ZnF<&ZnWINSSyncResponse::kind_>>, Body>;
};

struct ZnWINSSyncResponse::Body : ZnNBTSwitch<Body> {
  using S = ZnWINSSyncResponse;
  using Database = ZnSMBCFields<ZnF<&S::name_>, ZnF<&S::data_>>;
  using All = Database;
  template <class F>
  static auto Visit(const S& s, F&& f) {
    if (s.kind_ == 0) return f.template operator()<Database>();
    return f.template operator()<ZnSMBCFields<>>();
  }
};
