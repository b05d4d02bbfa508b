#pragma once
// The NDR stubs of the netlogon pipe: the request union of the operations
// served (challenge, authenticate, password set, SAM logon and logoff), the
// records it is made of, the replies, and the validation information of an
// accepted logon.

#include <cstdint>
#include <vector>

#include "msrpc/ZnNDRStrings.h"
#include "msrpc/ZnSIDRecords.h"

namespace zn_netlogon {

// Zero bytes up to the next multiple of A after a run of Length(record)
// bytes that began aligned; skipped on Read.
template <auto Length, uint32_t A>
struct AlignAfter {
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = false;
  template <class R>
  static uint32_t Pad(const R& r) {
    return (A - Length(r) % A) % A;
  }
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return Pad(r);
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    cursor += Pad(r);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const uint32_t pad = Pad(r);
    if (pad > remaining) return false;
    cursor += pad;
    remaining -= pad;
    return true;
  }
  template <class R>
  static bool Equal(const R&, const R&) {
    return true;
  }
};

// The bytes of a ZnByteBuffer member, written as they are.
template <auto M>
struct BytesOut : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return (r.*M).Length();
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    const uint32_t n = (r.*M).Length();
    if (n != 0) std::memcpy(cursor, (r.*M).Data(), n);
    cursor += n;
  }
};

// The bytes of a conformant varying byte array: exactly Count(record)
// bytes, which must be there.
template <auto M, auto Count>
struct Body : BytesOut<M> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const uint32_t n = r.*Count;
    if (n > remaining) return false;
    r.*M = ZnByteBuffer(cursor, n);
    cursor += n;
    remaining -= n;
    return true;
  }
};

// Every remaining byte.
template <auto M>
struct Rest : BytesOut<M> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    r.*M = ZnByteBuffer(cursor, remaining);
    cursor += remaining;
    remaining = 0;
    return true;
  }
};

}  // namespace zn_netlogon

// The netlogon authenticator: a credential and the client's time stamp.
class Creds : public ZnSMBCRecord<Creds> {
  ZNSMBC_MEMBER(ZnByteBuffer, credentials)

 public:
  ZNSMBC_READERS(Creds)
  uint32_t timestamp = 0;
  using Layout = ZnSMBCFields<ZnNDRFixedBytes<&Creds::credentials_, 8>, ZnF<&Creds::timestamp>>;
};

// Who opens a secure channel: server, machine account, channel type and
// computer (the computer name is not padded: what follows aligns itself).
class LogInfo : public ZnSMBCRecord<LogInfo> {
  ZNSMBC_MEMBER(NTUnistr2, server)
  ZNSMBC_MEMBER(NTUnistr2nopad, account_name)
  ZNSMBC_MEMBER(NTUnistr2nopad, logon_machine)

 public:
  ZNSMBC_READERS(LogInfo)
  uint32_t server_ptr = 0;
  uint16_t sec_chan_type = 0;
  static bool HasServer(const LogInfo& r) { return r.server_ptr != 0; }
  static bool EvenAccount(const LogInfo& r) { return (r.account_name_.actual_count() & 1) == 0; }
  using L = LogInfo;
  using Layout = ZnSMBCFields<ZnSelfChecked<ZnF<&L::server_ptr>>, ZnNDRWhen<&L::HasServer, ZnF<&L::server_>>,
                              ZnF<&L::account_name_>, ZnSelfChecked<ZnF<&L::sec_chan_type>>,
                              ZnNDRWhen<&L::EvenAccount, ZnReserved<2>>, ZnF<&L::logon_machine_>>;
};

// The logon server's and the client computer's names of a SAM call.
class ClientServer : public ZnSMBCRecord<ClientServer> {
  ZNSMBC_MEMBER(NTUnistr2, server)
  ZNSMBC_MEMBER(NTUnistr2, client)

 public:
  ZNSMBC_READERS(ClientServer)
  uint32_t server_ptr = 0;
  uint32_t client_ptr = 0;
  static bool HasServer(const ClientServer& r) { return r.server_ptr != 0; }
  static bool HasClient(const ClientServer& r) { return r.client_ptr != 0; }
  using C = ClientServer;
  using Layout = ZnSMBCFields<ZnSelfChecked<ZnF<&C::server_ptr>>, ZnNDRWhen<&C::HasServer, ZnF<&C::server_>>,
                              ZnSelfChecked<ZnF<&C::client_ptr>>, ZnNDRWhen<&C::HasClient, ZnF<&C::client_>>>;
};

// Names and authenticator of a SAM logon or logoff.
class ClientInfo2 : public ZnSMBCRecord<ClientInfo2> {
  ZNSMBC_MEMBER(ClientServer, client_server)
  ZNSMBC_MEMBER(Creds, creds)

 public:
  ZNSMBC_READERS(ClientInfo2)
  uint32_t creds_ptr = 0;
  static bool HasCreds(const ClientInfo2& r) { return r.creds_ptr != 0; }
  using C = ClientInfo2;
  using Layout = ZnSMBCFields<ZnF<&C::client_server_>, ZnSelfChecked<ZnF<&C::creds_ptr>>,
                              ZnNDRWhen<&C::HasCreds, ZnF<&C::creds_>>>;
};

// Identification and authenticator of a password set; the authenticator
// is 4-byte aligned after the computer name.
class ClientInfo : public ZnSMBCRecord<ClientInfo> {
  ZNSMBC_MEMBER(LogInfo, loginfo)
  ZNSMBC_MEMBER(Creds, creds)

 public:
  ZNSMBC_READERS(ClientInfo)
  static bool OddMachine(const ClientInfo& r) { return (r.loginfo_.logon_machine().actual_count() & 1) != 0; }
  using C = ClientInfo;
  using Layout = ZnSMBCFields<ZnF<&C::loginfo_>, ZnNDRWhen<&C::OddMachine, ZnReserved<2>>, ZnF<&C::creds_>>;
};

// The part of a logon identity both levels share: domain, parameter
// control, logon id, user and workstation headers.
#define ZN_NETLOGON_IDENTITY(R)                                                                                       \
  ZnSelfChecked<ZnF<&R::id_ptr>>, ZnSelfChecked<ZnF<&R::domainname_hdr_>>, ZnF<&R::param_control>, ZnF<&R::logon_id>, \
      ZnRunBreak, ZnSelfChecked<ZnF<&R::username_hdr_>>, ZnSelfChecked<ZnF<&R::wkstation_hdr_>>

// The interactive identity (level 1): the OWF passwords under the session
// key, then the three strings whose headers are non-null.
class IdInfo1 : public ZnSMBCRecord<IdInfo1> {
  ZNSMBC_MEMBER(Unihdr, domainname_hdr)
  ZNSMBC_MEMBER(Unihdr, username_hdr)
  ZNSMBC_MEMBER(Unihdr, wkstation_hdr)
  ZNSMBC_MEMBER(ZnByteBuffer, lm_passwd)
  ZNSMBC_MEMBER(ZnByteBuffer, nt_passwd)
  ZNSMBC_MEMBER(Unistr2, domain)
  ZNSMBC_MEMBER(Unistr2, user)
  ZNSMBC_MEMBER(Unistr2nopad, workstation)

 public:
  ZNSMBC_READERS(IdInfo1)
  uint32_t id_ptr = 0;
  uint32_t param_control = 0;
  uint64_t logon_id = 0;
  static bool HasDomain(const IdInfo1& r) { return r.domainname_hdr_.referent() != 0; }
  static bool HasUser(const IdInfo1& r) { return r.username_hdr_.referent() != 0; }
  static bool HasWorkstation(const IdInfo1& r) { return r.wkstation_hdr_.referent() != 0; }
  using I = IdInfo1;
  using Layout =
      ZnSMBCFields<ZN_NETLOGON_IDENTITY(I), ZnNDRFixedBytes<&I::lm_passwd_, 16>, ZnNDRFixedBytes<&I::nt_passwd_, 16>,
                   ZnNDRWhen<&I::HasDomain, ZnF<&I::domain_>>, ZnNDRWhen<&I::HasUser, ZnF<&I::user_>>,
                   ZnNDRWhen<&I::HasWorkstation, ZnF<&I::workstation_>>>;
};

// The network identity (level 2): the challenge and the client's responses
// to it. The NT response is the `password`; the LAN Manager one is kept.
class IdInfo2 : public ZnSMBCRecord<IdInfo2> {
  ZNSMBC_MEMBER(Unihdr, domainname_hdr)
  ZNSMBC_MEMBER(Unihdr, username_hdr)
  ZNSMBC_MEMBER(Unihdr, wkstation_hdr)
  ZNSMBC_MEMBER(ZnByteBuffer, lm_challenge)
  ZNSMBC_MEMBER(Unihdr, nt_chal_response)
  ZNSMBC_MEMBER(Unihdr, lm_chal_response)
  ZNSMBC_MEMBER(Unistr2, domain)
  ZNSMBC_MEMBER(Unistr2, user)
  ZNSMBC_MEMBER(Unistr2, workstation)
  ZNSMBC_MEMBER(ZnByteBuffer, password)
  ZNSMBC_MEMBER(ZnByteBuffer, lm_password)

 public:
  ZNSMBC_READERS(IdInfo2)
  uint32_t id_ptr = 0;
  uint32_t param_control = 0;
  uint64_t logon_id = 0;
  uint32_t password_max_count = 0;
  uint32_t password_offset = 0;
  uint32_t password_count = 0;
  uint32_t lm_max_count = 0;
  uint32_t lm_offset = 0;
  uint32_t lm_count = 0;

  static bool HasDomain(const IdInfo2& r) { return r.domainname_hdr_.referent() != 0; }
  static bool HasUser(const IdInfo2& r) { return r.username_hdr_.referent() != 0; }
  static bool HasWorkstation(const IdInfo2& r) { return r.wkstation_hdr_.referent() != 0; }
  static bool HasNT(const IdInfo2& r) { return r.nt_chal_response_.referent() != 0; }
  static bool HasLM(const IdInfo2& r) { return r.lm_chal_response_.referent() != 0; }
  static bool NTBefore(const IdInfo2& r) { return HasNT(r) && HasLM(r); }
  static uint32_t NTLength(const IdInfo2& r) { return r.password_.Length(); }
  static uint32_t LMLength(const IdInfo2& r) { return r.lm_password_.Length(); }
  // A conformant varying array: offset 0 and the actual count within the
  // maximum.
  static bool NTCounts(IdInfo2& r, const unsigned char*&, uint32_t&) {
    return r.password_offset == 0 && r.password_count <= r.password_max_count;
  }
  static bool LMCounts(IdInfo2& r, const unsigned char*&, uint32_t&) {
    return r.lm_offset == 0 && r.lm_count <= r.lm_max_count;
  }

  using I = IdInfo2;
  struct CheckNT : ZnNoBytes<false> {
    template <class R>
    static bool Read(R& r, const unsigned char*& c, uint32_t& n, uint32_t) {
      return NTCounts(r, c, n);
    }
  };
  struct CheckLM : ZnNoBytes<false> {
    template <class R>
    static bool Read(R& r, const unsigned char*& c, uint32_t& n, uint32_t) {
      return LMCounts(r, c, n);
    }
  };
  using Layout =
      ZnSMBCFields<ZN_NETLOGON_IDENTITY(I), ZnNDRFixedBytes<&I::lm_challenge_, 8>, ZnF<&I::nt_chal_response_>,
                   ZnF<&I::lm_chal_response_>, ZnNDRWhen<&I::HasDomain, ZnF<&I::domain_>>,
                   ZnNDRWhen<&I::HasUser, ZnF<&I::user_>>, ZnNDRWhen<&I::HasWorkstation, ZnF<&I::workstation_>>,
                   ZnNDRWhen<&I::HasNT, ZnSelfChecked<ZnF<&I::password_max_count>>, ZnF<&I::password_offset>,
                             ZnF<&I::password_count>, CheckNT, zn_netlogon::Body<&I::password_, &I::password_count>>,
                   ZnNDRWhen<&I::NTBefore, zn_netlogon::AlignAfter<&I::NTLength, 4>>,
                   ZnNDRWhen<&I::HasLM, ZnSelfChecked<ZnF<&I::lm_max_count>>, ZnF<&I::lm_offset>, ZnF<&I::lm_count>,
                             CheckLM, zn_netlogon::Body<&I::lm_password_, &I::lm_count>>>;
};

#undef ZN_NETLOGON_IDENTITY

// The arguments of a SAM logon or logoff: names, authenticators, the
// logon level, the identity its switch selects and, for a logon, the
// validation level asked for (kept 0 when the stub ends before it).
class SamInfo : public ZnSMBCRecord<SamInfo> {
  ZNSMBC_MEMBER(ClientInfo2, client_info)
  ZNSMBC_MEMBER(Creds, creds)
  ZNSMBC_MEMBER(IdInfo1, id_info)
  ZNSMBC_MEMBER(IdInfo2, id_info2)

 public:
  ZNSMBC_READERS(SamInfo)
  uint32_t ret_creds_ptr = 0;
  uint16_t logon_level = 0;
  uint16_t switch_value = 0;
  uint16_t validation_level = 0;
  // The validation level travels (a logon), or not (a logoff).
  bool with_validation_level = false;

  static bool HasCreds(const SamInfo& r) { return r.ret_creds_ptr != 0; }
  static bool Interactive(const SamInfo& r) { return r.switch_value == 1; }
  static bool Network(const SamInfo& r) { return r.switch_value == 2; }
  // The u16 after the identity sits on an even offset: one pad byte after
  // an odd response body.
  static uint32_t TailLength(const SamInfo& r) {
    if (r.switch_value != 2) return 0;
    return IdInfo2::HasLM(r.id_info2_) ? r.id_info2_.lm_password().Length() : r.id_info2_.password().Length();
  }
  struct Level : ZnMemberField<&SamInfo::validation_level> {
    template <class R>
    static uint32_t Size(R& r, uint32_t) {
      return r.with_validation_level ? 2 + AlignAfter::Pad(r) : 0;
    }
    template <class R>
    static void Write(R& r, unsigned char*& cursor, uint32_t) {
      if (!r.with_validation_level) return;
      cursor += AlignAfter::Pad(r);
      cursor[0] = static_cast<unsigned char>(r.validation_level);
      cursor[1] = static_cast<unsigned char>(r.validation_level >> 8);
      cursor += 2;
    }
    template <class R>
    static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
      const uint32_t pad = AlignAfter::Pad(r);
      r.with_validation_level = remaining >= pad + 2;
      if (!r.with_validation_level) return true;
      r.validation_level = static_cast<uint16_t>(cursor[pad] | cursor[pad + 1] << 8);
      cursor += pad + 2;
      remaining -= pad + 2;
      return true;
    }
    using AlignAfter = zn_netlogon::AlignAfter<&SamInfo::TailLength, 2>;
  };

  using S = SamInfo;
  using Layout =
      ZnSMBCFields<ZnF<&S::client_info_>, ZnSelfChecked<ZnF<&S::ret_creds_ptr>>,
                   ZnNDRWhen<&S::HasCreds, ZnF<&S::creds_>>, ZnF<&S::logon_level>, ZnF<&S::switch_value>, ZnRunBreak,
                   ZnNDRWhen<&S::Interactive, ZnF<&S::id_info_>>, ZnNDRWhen<&S::Network, ZnF<&S::id_info2_>>, Level>;
};

// The request stub of every netlogon operation: the operation number, then
// the arguments of the operations served; any other number ends it there.
class NetrRequest : public ZnSMBCRecord<NetrRequest> {
  ZNSMBC_MEMBER(NTUnistr2, logonserver)
  ZNSMBC_MEMBER(NTUnistr2nopad, logonclient)
  ZNSMBC_MEMBER(ZnByteBuffer, clientchallenge)
  ZNSMBC_MEMBER(ClientInfo, clientinfo)
  ZNSMBC_MEMBER(ZnByteBuffer, newpasswd)
  ZNSMBC_MEMBER(SamInfo, sam_id)
  ZNSMBC_MEMBER(LogInfo, client_id_info)
  ZNSMBC_MEMBER(ZnByteBuffer, client_creds)

 public:
  static constexpr uint16_t kSamLogon = 2;
  static constexpr uint16_t kSamLogoff = 3;
  static constexpr uint16_t kReqChallenge = 4;
  static constexpr uint16_t kServerPasswordSet = 6;
  static constexpr uint16_t kLogonControl2 = 14;
  static constexpr uint16_t kAuthenticate2 = 15;

  ZNSMBC_READERS(NetrRequest)
  uint16_t opnum = 0;
  uint32_t logonserver_ptr = 0;
  uint32_t neg_flags = 0;
  uint32_t control_ptr = 0;

  static bool AsksChallenge(const NetrRequest& r) { return r.opnum == kReqChallenge; }
  static bool ChallengeNamesServer(const NetrRequest& r) { return AsksChallenge(r) && r.logonserver_ptr != 0; }
  static bool SetsPassword(const NetrRequest& r) { return r.opnum == kServerPasswordSet; }
  static bool LogsOnOrOff(const NetrRequest& r) { return r.opnum == kSamLogon || r.opnum == kSamLogoff; }
  static bool ControlsLogon(const NetrRequest& r) { return r.opnum == kLogonControl2; }
  static bool Authenticates(const NetrRequest& r) { return r.opnum == kAuthenticate2; }
  // An odd character count of the machine name leaves two alignment bytes.
  static bool AuthenticatePadded(const NetrRequest& r) {
    return Authenticates(r) && (r.client_id_info_.logon_machine().actual_count() & 1) != 0;
  }

  using N = NetrRequest;
  using Layout =
      ZnSMBCFields<ZnSelfChecked<ZnF<&N::opnum>>, ZnNDRWhen<&N::AsksChallenge, ZnF<&N::logonserver_ptr>>,
                   ZnNDRWhen<&N::ChallengeNamesServer, ZnF<&N::logonserver_>>,
                   ZnNDRWhen<&N::AsksChallenge, ZnF<&N::logonclient_>, ZnNDRFixedBytes<&N::clientchallenge_, 8>>,
                   ZnNDRWhen<&N::SetsPassword, ZnF<&N::clientinfo_>, zn_netlogon::Rest<&N::newpasswd_>>,
                   ZnNDRWhen<&N::LogsOnOrOff, ZnF<&N::sam_id_>>, ZnNDRWhen<&N::Authenticates, ZnF<&N::client_id_info_>>,
                   ZnNDRWhen<&N::Authenticates, ZnNDRFixedBytes<&N::client_creds_, 8>>,
                   ZnNDRWhen<&N::AuthenticatePadded, ZnReserved<2>>, ZnNDRWhen<&N::Authenticates, ZnF<&N::neg_flags>>,
                   ZnNDRWhen<&N::ControlsLogon, ZnF<&N::control_ptr>>>;
};

// A time in the Windows 64-bit form.
class NTTime : public ZnSMBCRecord<NTTime> {
 public:
  ZNSMBC_READERS(NTTime)
  uint64_t time = 0;
  using Layout = ZnSMBCFields<ZnF<&NTTime::time>>;
};

// One group membership: relative id and attributes.
class Gid : public ZnSMBCRecord<Gid> {
 public:
  ZNSMBC_READERS(Gid)
  Gid(uint32_t r, uint32_t a) : rid(r), attr(a) {}
  uint32_t rid = 0;
  uint32_t attr = 0;
  using Layout = ZnSMBCFields<ZnF<&Gid::rid>, ZnF<&Gid::attr>>;
};

// The validation information of an accepted logon, at level 3 (with the
// two words of extra SIDs, both 0) or level 2 (without them).
class UserInfo : public ZnSMBCRecord<UserInfo> {
  ZNSMBC_MEMBER(NTTime, logon)
  ZNSMBC_MEMBER(NTTime, logoff)
  ZNSMBC_MEMBER(NTTime, kickoff)
  ZNSMBC_MEMBER(NTTime, pass_last_change)
  ZNSMBC_MEMBER(NTTime, pass_can_change)
  ZNSMBC_MEMBER(NTTime, pass_must_change)
  ZNSMBC_MEMBER(Unihdr, username_hdr)
  ZNSMBC_MEMBER(Unihdr, user_fullname_hdr)
  ZNSMBC_MEMBER(Unihdr, logon_script_hdr)
  ZNSMBC_MEMBER(Unihdr, profile_path_hdr)
  ZNSMBC_MEMBER(Unihdr, home_dir_hdr)
  ZNSMBC_MEMBER(Unihdr, home_dirdrive_hdr)
  ZNSMBC_MEMBER(ZnByteBuffer, user_session_key)
  ZNSMBC_MEMBER(Unihdr, server_hdr)
  ZNSMBC_MEMBER(Unihdr, domain_hdr)
  ZNSMBC_MEMBER(ZnByteBuffer, unk3)
  ZNSMBC_MEMBER(Unistr2, username)
  ZNSMBC_MEMBER(Unistr2, user_fullname)
  ZNSMBC_MEMBER(Unistr2, logon_script)
  ZNSMBC_MEMBER(Unistr2, profile_path)
  ZNSMBC_MEMBER(Unistr2, home_dir)
  ZNSMBC_MEMBER(Unistr2, home_dirdrive)
  ZNSMBC_MEMBER(std::vector<Gid>, group_info)
  ZNSMBC_MEMBER(Unistr2, server)
  ZNSMBC_MEMBER(Unistr2, domain)
  ZNSMBC_MEMBER(Domsid2, dom_sid)
  // The validation level the record is packed and read at: 2 or 3.
  ZNSMBC_SCALAR(uint16_t, level)

 public:
  ZNSMBC_READERS(UserInfo)
  uint16_t logon_count = 0;
  uint16_t bad_pw_count = 0;
  uint32_t user_rid = 0;
  uint32_t group_rid = 0;
  uint32_t num_groups = 0;
  uint32_t groups_ptr = 0;
  uint32_t user_flags = 0;
  uint32_t dom_sid_ptr = 0;
  uint32_t group_max_count = 0;
  uint32_t sid_max_count = 0;

  static bool ExtraSids(const UserInfo& r) { return r.level_ != 2; }
  using U = UserInfo;
  using Layout = ZnSMBCFields<
      ZnF<&U::logon_>, ZnF<&U::logoff_>, ZnF<&U::kickoff_>, ZnF<&U::pass_last_change_>, ZnF<&U::pass_can_change_>,
      ZnF<&U::pass_must_change_>, ZnF<&U::username_hdr_>, ZnF<&U::user_fullname_hdr_>, ZnF<&U::logon_script_hdr_>,
      ZnF<&U::profile_path_hdr_>, ZnF<&U::home_dir_hdr_>, ZnF<&U::home_dirdrive_hdr_>,
      ZnSelfChecked<ZnF<&U::logon_count>>, ZnF<&U::bad_pw_count>, ZnF<&U::user_rid>, ZnF<&U::group_rid>,
      ZnF<&U::num_groups>, ZnF<&U::groups_ptr>, ZnF<&U::user_flags>, ZnRunBreak,
      ZnSelfChecked<ZnNDRFixedBytes<&U::user_session_key_, 16>>, ZnF<&U::server_hdr_>, ZnF<&U::domain_hdr_>,
      ZnSelfChecked<ZnF<&U::dom_sid_ptr>>, ZnSelfChecked<ZnNDRFixedBytes<&U::unk3_, 40>>,
      ZnNDRWhen<&U::ExtraSids, ZnConstWord<0, 8>>, ZnF<&U::username_>, ZnF<&U::user_fullname_>, ZnF<&U::logon_script_>,
      ZnF<&U::profile_path_>, ZnF<&U::home_dir_>, ZnF<&U::home_dirdrive_>, ZnSelfChecked<ZnF<&U::group_max_count>>,
      ZnNDRList<&U::group_info_, &U::group_max_count>, ZnF<&U::server_>, ZnF<&U::domain_>,
      ZnSelfChecked<ZnF<&U::sid_max_count>>, ZnF<&U::dom_sid_>>;
};

// ReqChallenge's reply: the server challenge.
class NRReqChallenge : public ZnSMBCRecord<NRReqChallenge> {
  ZNSMBC_MEMBER(ZnByteBuffer, challenge)

 public:
  uint32_t status = 0;
  using Layout = ZnSMBCFields<ZnNDRFixedBytes<&NRReqChallenge::challenge_, 8>, ZnF<&NRReqChallenge::status>>;
};

// ServerPasswordSet's reply: the return authenticator.
class NRPasswdSet : public ZnSMBCRecord<NRPasswdSet> {
  ZNSMBC_MEMBER(Creds, creds)

 public:
  uint32_t status = 0;
  using Layout = ZnSMBCFields<ZnF<&NRPasswdSet::creds_>, ZnF<&NRPasswdSet::status>>;
};

// SamLogon's reply: the return authenticator, the validation level and,
// behind a non-null pointer, the validation information.
class NRSAMLogon : public ZnSMBCRecord<NRSAMLogon> {
  ZNSMBC_MEMBER(Creds, creds)
  ZNSMBC_MEMBER(UserInfo, user_info)

 public:
  uint32_t ret_creds_ptr = 0;
  uint16_t validation_level = 0;
  uint32_t validation_ptr = 0;
  uint32_t authoritative = 0;
  uint32_t status = 0;
  static bool HasLevel(const NRSAMLogon& r) { return r.validation_level != 0; }
  static bool HasInfo(const NRSAMLogon& r) { return r.validation_level != 0 && r.validation_ptr != 0; }
  using S = NRSAMLogon;
  using Layout = ZnSMBCFields<ZnF<&S::ret_creds_ptr>, ZnF<&S::creds_>, ZnF<&S::validation_level>, ZnReserved<2>,
                              ZnNDRWhen<&S::HasLevel, ZnF<&S::validation_ptr>>,
                              ZnNDRWhen<&S::HasInfo, ZnF<&S::user_info_>>, ZnF<&S::authoritative>, ZnF<&S::status>>;
};

// SamLogoff's reply.
class NRSAMLogoff : public ZnSMBCRecord<NRSAMLogoff> {
  ZNSMBC_MEMBER(Creds, creds)

 public:
  uint32_t ret_creds_ptr = 0;
  uint32_t status = 0;
  using Layout = ZnSMBCFields<ZnF<&NRSAMLogoff::ret_creds_ptr>, ZnF<&NRSAMLogoff::creds_>, ZnF<&NRSAMLogoff::status>>;
};

// Authenticate2's reply: the server credential and the flags granted.
class NRAuth2 : public ZnSMBCRecord<NRAuth2> {
  ZNSMBC_MEMBER(ZnByteBuffer, server_creds)

 public:
  uint32_t neg_flags = 0;
  uint32_t status = 0;
  using Layout =
      ZnSMBCFields<ZnNDRFixedBytes<&NRAuth2::server_creds_, 8>, ZnF<&NRAuth2::neg_flags>, ZnF<&NRAuth2::status>>;
};
