#pragma once
// The body of a netlogon mailslot message: LAN Manager logon requests and
// responses, primary-controller queries and responses, SAM logon requests
// and responses. The opcode decides which fields are on the wire; numbers
// are little-endian, 16-bit texts UTF-16LE.

#include <cstdint>

#include "foundation/ZnStructPaddedString.h"
#include "foundation/ZnStructUniString.h"
#include "netbios/ZnNBTField.h"

using ZnNetLogonString = ZnStructPaddedString<terminator::zero, 0, 0>;
using ZnNetLogonUniString = ZnStructUniStringT<terminator::zero>;

// The numbers of a netlogon message, plain members that the builder of a
// message sets directly.
struct ZnNetLogonNumbers {
  uint16_t opcode = 0;
  uint8_t request_count = 0;
  uint16_t first_token = 0;
  uint16_t token = 0;
  uint32_t nt_version = 0;
  uint16_t nt_token = 0;
  uint16_t last_token = 0;
  // A primary-controller response carries its NT part; not on the wire.
  bool nt_reply = false;
  uint16_t sam_request_count = 0;
  uint32_t account_control = 0;
  uint32_t domain_sid_size = 0;

  bool operator==(const ZnNetLogonNumbers&) const = default;
};

class ZnNetLogonPacket : public ZnSMBCRecord<ZnNetLogonPacket>, public ZnNetLogonNumbers {
 public:
  enum : uint16_t {
    kLogonRequest = 0,
    kLogonResponse = 6,
    kPrimaryQuery = 7,
    kPrimaryResponse = 12,
    kSamLogonRequest = 18,
    kSamLogonResponse = 19,
  };

 private:
  ZNSMBC_MEMBER(ZnNetLogonString, computer)
  ZNSMBC_MEMBER(ZnNetLogonString, username)
  ZNSMBC_MEMBER(ZnNetLogonString, mailslot)
  ZNSMBC_MEMBER(ZnNetLogonString, server)
  ZNSMBC_MEMBER(ZnNetLogonUniString, unicomputer)
  ZNSMBC_MEMBER(ZnNetLogonString, dcontroller)
  ZNSMBC_MEMBER(ZnNetLogonUniString, unidcontroller)
  ZNSMBC_MEMBER(ZnNetLogonUniString, unidomain)
  ZNSMBC_MEMBER(ZnNetLogonUniString, machinename)
  ZNSMBC_MEMBER(ZnNetLogonUniString, uniusername)
  ZNSMBC_MEMBER(ZnPacket, domsid)

 public:
  ZnNetLogonPacket() = default;
  ZnNetLogonPacket(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); }
  explicit ZnNetLogonPacket(const ZnPacket& block) { ReadBlock(block); }
  ZnNetLogonPacket(const ZnNetLogonPacket& other) = default;
  // Copies every member; the copy is packed anew.
  ZnNetLogonPacket& operator=(const ZnNetLogonPacket& other) = default;

  // Every field goes back to its default first, so nothing of an earlier
  // message survives the read (the NT reply flag stays: it says how an
  // opcode 12 message is to be read).
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);
  void Pack() override;
  // The numbers are plain members: a change of one since the last Pack
  // packs again too.
  uint32_t HowBig() {
    if (!(packed_ == static_cast<const ZnNetLogonNumbers&>(*this))) Dirty();
    return ZnSMBCRecord::HowBig();
  }
  unsigned char* Where() {
    if (!(packed_ == static_cast<const ZnNetLogonNumbers&>(*this))) Dirty();
    return ZnSMBCRecord::Where();
  }
  bool operator==(const ZnNetLogonPacket& other) const { return ZnSMBCRecord::operator==(other); }

  // Whether a primary-controller query names a mailslot with "000" in it,
  // which leaves its NT part off.
  bool LanManMailslot() const;
  // The zero bytes before a SAM logon request's domain SID, which starts
  // at a multiple of 4 when there is one.
  uint32_t SidPad() const;
  // Whether the 16-bit text after the 8-bit texts of an opcode 7 or 12
  // message starts at an odd offset and so follows a pad byte.
  bool PadBeforeUnicode() const;

  // Layout plumbing.
  struct Body;
  using Layout = ZnSMBCFields<ZnSelfChecked<ZnScalarField<&ZnNetLogonPacket::opcode>>, Body>;

 private:
  ZnNetLogonNumbers packed_;
};

struct ZnNetLogonPacket::Body : ZnNBTSwitch<Body> {
  using P = ZnNetLogonPacket;
  template <auto M>
  using S = ZnScalarField<M>;
  template <auto M>
  using U = ZnNBTUniField<M>;
  using LogonRequest = ZnSMBCFields<ZnF<&P::computer_>, ZnF<&P::username_>, ZnF<&P::mailslot_>, S<&P::request_count>,
                                    S<&P::first_token>, S<&P::token>>;
  using LogonResponse = ZnSMBCFields<ZnF<&P::server_>, S<&P::token>>;
  struct QueryTail;
  struct ResponseTail;
  using Query = ZnSMBCFields<ZnF<&P::computer_>, ZnF<&P::mailslot_>, QueryTail>;
  using Response = ZnSMBCFields<ZnF<&P::dcontroller_>, ResponseTail>;
  struct SidTail;
  using SamRequest = ZnSMBCFields<S<&P::sam_request_count>, U<&P::machinename_>, U<&P::uniusername_>,
                                  ZnF<&P::mailslot_>, S<&P::account_control>, S<&P::domain_sid_size>, SidTail,
                                  S<&P::nt_version>, S<&P::nt_token>, S<&P::last_token>>;
  using SamResponse = ZnSMBCFields<U<&P::machinename_>, U<&P::uniusername_>, U<&P::unidomain_>, S<&P::nt_version>,
                                   S<&P::nt_token>, S<&P::last_token>>;
  // Equality: every member but the last token, the SAM request count and
  // the NT reply flag.
  using All =
      ZnSMBCFields<ZnF<&P::computer_>, ZnF<&P::username_>, ZnF<&P::mailslot_>, S<&P::request_count>, S<&P::first_token>,
                   S<&P::token>, ZnF<&P::server_>, U<&P::unicomputer_>, S<&P::nt_version>, S<&P::nt_token>,
                   ZnF<&P::dcontroller_>, U<&P::unidcontroller_>, U<&P::unidomain_>, U<&P::machinename_>,
                   U<&P::uniusername_>, S<&P::account_control>, S<&P::domain_sid_size>, ZnF<&P::domsid_>>;

  template <class F>
  static auto Visit(const P& p, F&& f) {
    switch (p.opcode) {
      case kLogonRequest: return f.template operator()<LogonRequest>();
      case kLogonResponse: return f.template operator()<LogonResponse>();
      case kPrimaryQuery: return f.template operator()<Query>();
      case kPrimaryResponse: return f.template operator()<Response>();
      case kSamLogonRequest: return f.template operator()<SamRequest>();
      case kSamLogonResponse: return f.template operator()<SamResponse>();
    }
    return f.template operator()<ZnSMBCFields<>>();
  }
};

// What follows the 8-bit texts of a primary-controller query: the NT part
// unless the mailslot is a LAN Manager one, then the last token.
struct ZnNetLogonPacket::Body::QueryTail : ZnNBTSwitch<QueryTail> {
  using LM = ZnSMBCFields<S<&P::last_token>>;
  using NT = ZnSMBCFields<U<&P::unicomputer_>, S<&P::nt_version>, S<&P::nt_token>, S<&P::last_token>>;
  using NTPad = ZnSMBCFields<ZnReserved<1>, U<&P::unicomputer_>, S<&P::nt_version>, S<&P::nt_token>, S<&P::last_token>>;
  using All = ZnSMBCFields<>;
  template <class F>
  static auto Visit(const P& p, F&& f) {
    if (p.LanManMailslot()) return f.template operator()<LM>();
    return p.PadBeforeUnicode() ? f.template operator()<NTPad>() : f.template operator()<NT>();
  }
};

// What follows the controller's 8-bit name in a primary-controller response.
struct ZnNetLogonPacket::Body::ResponseTail : ZnNBTSwitch<ResponseTail> {
  using NT =
      ZnSMBCFields<U<&P::unidcontroller_>, U<&P::unidomain_>, S<&P::nt_version>, S<&P::nt_token>, S<&P::last_token>>;
  using NTPad = ZnSMBCFields<ZnReserved<1>, U<&P::unidcontroller_>, U<&P::unidomain_>, S<&P::nt_version>,
                             S<&P::nt_token>, S<&P::last_token>>;
  using All = ZnSMBCFields<>;
  template <class F>
  static auto Visit(const P& p, F&& f) {
    if (!p.nt_reply) return f.template operator()<ZnSMBCFields<>>();
    return p.PadBeforeUnicode() ? f.template operator()<NTPad>() : f.template operator()<NT>();
  }
};

// A SAM logon request's domain SID: nothing when its size is 0, else the
// pad to a multiple of 4 and the SID's bytes.
struct ZnNetLogonPacket::Body::SidTail : ZnNBTSwitch<SidTail> {
  using Sid = ZnCountedBlock<&P::domsid_, &P::domain_sid_size>;
  using All = ZnSMBCFields<>;
  template <class F>
  static auto Visit(const P& p, F&& f) {
    if (p.domain_sid_size == 0) return f.template operator()<ZnSMBCFields<>>();
    switch (p.SidPad()) {
      case 1: return f.template operator()<ZnSMBCFields<ZnReserved<1>, Sid>>();
      case 2: return f.template operator()<ZnSMBCFields<ZnReserved<2>, Sid>>();
      case 3: return f.template operator()<ZnSMBCFields<ZnReserved<3>, Sid>>();
    }
    return f.template operator()<ZnSMBCFields<Sid>>();
  }
};
