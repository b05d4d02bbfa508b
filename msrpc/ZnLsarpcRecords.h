#pragma once
// The lsarpc stubs: the request of every operation, and the replies to
// OpenPolicy2, Close, QueryInfoPolicy and EnumTrustedDomains.

#include <cstdint>
#include <vector>

#include "msrpc/ZnNDRStrings.h"
#include "msrpc/ZnSIDRecords.h"

// The request stub, a union on the operation number. A server name behind
// a null referent is absent.
class LsarpcRequest : public ZnSMBCRecord<LsarpcRequest> {
  ZNSMBC_SCALAR(uint16_t, opnum)
  ZNSMBC_SCALAR(uint32_t, severname_ptr)
  ZNSMBC_MEMBER(NTUnistr2, severname)
  ZNSMBC_MEMBER(LsaObjAttribs, objattribs)
  ZNSMBC_SCALAR(uint32_t, desired_access)
  ZNSMBC_MEMBER(ZnByteBuffer, policyhandle)
  ZNSMBC_SCALAR(uint16_t, info_level)
  ZNSMBC_SCALAR(uint32_t, num_sids)
  ZNSMBC_SCALAR(uint32_t, sids_ptr)
  ZNSMBC_SCALAR(uint32_t, max_entries)
  ZNSMBC_MEMBER(std::vector<v_ptr>, sid_p)
  ZNSMBC_MEMBER(std::vector<Domsid>, dom_sid)
  ZNSMBC_SCALAR(uint16_t, lookup_level)
  ZNSMBC_SCALAR(uint32_t, num_names)
  ZNSMBC_SCALAR(uint32_t, names_word_2)
  ZNSMBC_SCALAR(uint32_t, names_word_3)
  ZNSMBC_MEMBER(std::vector<DomainName>, dom_names)

 public:
  static constexpr uint16_t kClose = 0;
  static constexpr uint16_t kQueryInfoPolicy = 7;
  static constexpr uint16_t kEnumTrustedDomains = 13;
  static constexpr uint16_t kLookupSids = 15;
  static constexpr uint16_t kOpenPolicy2 = 44;
  // Recognised and logged, never answered: a names lookup, whose arguments
  // are read, and one whose arguments are not.
  static constexpr uint16_t kLookupNames = 253;
  static constexpr uint16_t kUnansweredNoArguments = 255;

  ZNSMBC_READERS(LsarpcRequest)

  using R = LsarpcRequest;
  static bool Opens(const R& r) { return r.opnum_ == kOpenPolicy2; }
  static bool NamesServer(const R& r) { return r.severname_ptr_ != 0; }
  static bool HasHandle(const R& r) {
    return r.opnum_ == kClose || r.opnum_ == kQueryInfoPolicy || r.opnum_ == kLookupSids || r.opnum_ == kLookupNames;
  }
  static bool Queries(const R& r) { return r.opnum_ == kQueryInfoPolicy; }
  static bool LooksUpSids(const R& r) { return r.opnum_ == kLookupSids; }
  static bool LooksUpNames(const R& r) { return r.opnum_ == kLookupNames; }

  using Layout = ZnSMBCFields<
      ZnF<&R::opnum_>,
      ZnNDRWhen<&R::Opens, ZnF<&R::severname_ptr_>, ZnNDRWhen<&R::NamesServer, ZnF<&R::severname_>>,
                ZnF<&R::objattribs_>, ZnF<&R::desired_access_>>,
      ZnNDRWhen<&R::HasHandle, ZnNDRFixedBytes<&R::policyhandle_, 20>>, ZnNDRWhen<&R::Queries, ZnF<&R::info_level_>>,
      ZnNDRWhen<&R::LooksUpSids, ZnF<&R::num_sids_>, ZnF<&R::sids_ptr_>, ZnF<&R::max_entries_>,
                ZnNDRList<&R::sid_p_, &R::num_sids_>, ZnNDRList<&R::dom_sid_, &R::num_sids_>, ZnF<&R::lookup_level_>>,
      ZnNDRWhen<&R::LooksUpNames, ZnF<&R::num_names_>, ZnF<&R::names_word_2_>, ZnF<&R::names_word_3_>,
                ZnF<&R::max_entries_>, ZnNDRList<&R::dom_names_, &R::num_names_>>>;
};

// A policy handle and a status: the OpenPolicy2 and Close replies.
template <class Derived>
class ZnLsaHandleReply : public ZnSMBCRecord<Derived> {
  ZNSMBC_MEMBER(ZnByteBuffer, policyhandle)
  ZNSMBC_SCALAR(uint32_t, status)

 public:
  using Layout = ZnSMBCFields<ZnNDRFixedBytes<&ZnLsaHandleReply::policyhandle_, 20>, ZnF<&ZnLsaHandleReply::status_>>;
};

class LSOpenPolicy : public ZnLsaHandleReply<LSOpenPolicy> {
 public:
  ZNSMBC_READERS(LSOpenPolicy)
};

class LSClose : public ZnLsaHandleReply<LSClose> {
 public:
  ZNSMBC_READERS(LSClose)
};

// The domain name and SID of information levels 3 and 5: the name's
// counts are its buffer (c + 1) and its text (c), the characters pad to
// four bytes, and the SID's conformance count follows at once.
class DomainInfo : public ZnSMBCRecord<DomainInfo> {
  ZNSMBC_SCALAR(uint16_t, align_pad)
  ZNSMBC_SCALAR(uint16_t, name_length)
  ZNSMBC_SCALAR(uint16_t, name_size)
  ZNSMBC_SCALAR(uint32_t, name_ptr)
  ZNSMBC_SCALAR(uint32_t, sid_ptr)
  ZNSMBC_MEMBER(Unistr2, domain_name)
  ZNSMBC_SCALAR(uint32_t, sid_max_count)
  ZNSMBC_MEMBER(Domsid2, domain_sid)

 public:
  ZNSMBC_READERS(DomainInfo)
  using D = DomainInfo;
  using Layout = ZnSMBCFields<ZnF<&D::align_pad_>, ZnF<&D::name_length_>, ZnF<&D::name_size_>, ZnF<&D::name_ptr_>,
                              ZnF<&D::sid_ptr_>, ZnF<&D::domain_name_>, ZnSelfChecked<ZnF<&D::sid_max_count_>>,
                              ZnF<&D::domain_sid_>>;
};

// The QueryInfoPolicy reply: the information behind a non-null pointer
// (its level, then for levels 3 and 5 the domain information), the status.
class LSQueryInfo : public ZnSMBCRecord<LSQueryInfo> {
  ZNSMBC_SCALAR(uint32_t, info_ptr)
  ZNSMBC_SCALAR(uint16_t, info_level)
  ZNSMBC_MEMBER(DomainInfo, dom_info)
  ZNSMBC_SCALAR(uint32_t, status)

 public:
  ZNSMBC_READERS(LSQueryInfo)
  using Q = LSQueryInfo;
  static bool Points(const Q& q) { return q.info_ptr_ != 0; }
  static bool HoldsDomain(const Q& q) { return q.info_ptr_ != 0 && (q.info_level_ == 3 || q.info_level_ == 5); }
  using Layout = ZnSMBCFields<ZnF<&Q::info_ptr_>, ZnNDRWhen<&Q::Points, ZnF<&Q::info_level_>>,
                              ZnNDRWhen<&Q::HoldsDomain, ZnF<&Q::dom_info_>>, ZnSelfChecked<ZnF<&Q::status_>>>;
};

// The EnumTrustedDomains reply: no resume context, no domains, the status.
class LSEnumTrustedDomains : public ZnSMBCRecord<LSEnumTrustedDomains> {
  ZNSMBC_SCALAR(uint32_t, status)

 public:
  ZNSMBC_READERS(LSEnumTrustedDomains)
  using Layout = ZnSMBCFields<ZnReserved<12, true>, ZnF<&LSEnumTrustedDomains::status_>>;
};

// Records of the LookupSids and OpenSecret replies. No operation of the
// service sends them.

// A list of one entry fewer than the count member says (none for 0).
template <auto M, auto Count>
struct ZnNDRListAfterFirst : ZnNDRList<M, Count> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const uint64_t count = r.*Count;
    (r.*M).clear();
    for (uint64_t i = 1; i < count; ++i) {
      if (remaining == 0) return false;
      (r.*M).emplace_back();
      if (!(r.*M).back().Read(cursor, remaining)) return false;
    }
    return true;
  }
};

// An OpenSecret reply: five zero words and the word 0x0C000034.
class LSOpenSecret : public ZnSMBCRecord<LSOpenSecret> {
 public:
  ZNSMBC_READERS(LSOpenSecret)
  using Z = ZnConstWord<0, 4>;
  using Layout = ZnSMBCFields<Z, Z, Z, Z, Z, ZnConstWord<0x0C000034, 4>>;
};

// The referenced domains of a LookupSids reply.
class Domref : public ZnSMBCRecord<Domref> {
  ZNSMBC_SCALAR(uint32_t, num_domains)
  ZNSMBC_SCALAR(uint32_t, domains_word)
  ZNSMBC_SCALAR(uint32_t, max_entries)
  ZNSMBC_MEMBER(Unihdr2, domainname_hdr)
  ZNSMBC_MEMBER(std::vector<Unihdr2>, domain_hdrs)
  ZNSMBC_MEMBER(NTUnistr2, domainname)
  ZNSMBC_MEMBER(std::vector<Domsid>, dom_sids)

 public:
  ZNSMBC_READERS(Domref)
  using D = Domref;
  using Layout = ZnSMBCFields<ZnConstWord<2, 4>, ZnF<&D::num_domains_>, ZnConstWord<2, 4>, ZnF<&D::domains_word_>,
                              ZnF<&D::max_entries_>, ZnF<&D::domainname_hdr_>,
                              ZnNDRListAfterFirst<&D::domain_hdrs_, &D::num_domains_>, ZnF<&D::domainname_>,
                              ZnNDRList<&D::dom_sids_, &D::num_domains_>>;
};

// A LookupSids reply.
class LSLookupSIDs : public ZnSMBCRecord<LSLookupSIDs> {
  ZNSMBC_MEMBER(Domref, dom_ref)
  ZNSMBC_SCALAR(uint32_t, num_entries)
  ZNSMBC_SCALAR(uint32_t, entries_word)
  ZNSMBC_MEMBER(std::vector<Domsid2>, dom_sid)
  ZNSMBC_SCALAR(uint32_t, status)

 public:
  ZNSMBC_READERS(LSLookupSIDs)
  using L = LSLookupSIDs;
  using Layout = ZnSMBCFields<ZnF<&L::dom_ref_>, ZnF<&L::num_entries_>, ZnConstWord<2, 4>, ZnF<&L::entries_word_>,
                              ZnNDRList<&L::dom_sid_, &L::num_entries_>, ZnSelfChecked<ZnF<&L::status_>>>;
};
