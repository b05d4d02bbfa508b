#pragma once
// The small NDR records of the lsarpc and netlogon stubs: SID
// sub-authorities and bodies, a pointer word, a counted name, the LSA policy
// handle and the object attributes of an OpenPolicy2 request.

#include <cstdint>
#include <vector>

#include "msrpc/ZnNDRField.h"

// One SID sub-authority.
class SIDSubAuth : public ZnSMBCRecord<SIDSubAuth> {
  ZNSMBC_SCALAR(uint32_t, subauth)

 public:
  ZNSMBC_READERS(SIDSubAuth)
  explicit SIDSubAuth(uint32_t value) { subauth(value); }
  using Layout = ZnSMBCFields<ZnF<&SIDSubAuth::subauth_>>;
};

// One NDR pointer word, kept as sent.
class v_ptr : public ZnSMBCRecord<v_ptr> {
  ZNSMBC_SCALAR(uint32_t, referent)

 public:
  ZNSMBC_READERS(v_ptr)
  using Layout = ZnSMBCFields<ZnF<&v_ptr::referent_>>;
};

// A SID body: format, count, the 6-byte authority split 4 + 2 (each
// little-endian, so the wire bytes come back unchanged), sub-authorities.
// The count byte decides how many sub-authorities are read; Pack writes
// the count as stored.
class Domsid2 : public ZnSMBCRecord<Domsid2> {
  ZNSMBC_SCALAR(uint8_t, sid_format)
  ZNSMBC_SCALAR(uint8_t, subauth_count)
  ZNSMBC_SCALAR(uint32_t, authority_head)
  ZNSMBC_SCALAR(uint16_t, authority_tail)
  ZNSMBC_MEMBER(std::vector<SIDSubAuth>, sid_subauths)

 public:
  ZNSMBC_READERS(Domsid2)
  using Layout =
      ZnSMBCFields<ZnF<&Domsid2::sid_format_>, ZnF<&Domsid2::subauth_count_>, ZnF<&Domsid2::authority_head_>,
                   ZnF<&Domsid2::authority_tail_>, ZnNDRList<&Domsid2::sid_subauths_, &Domsid2::subauth_count_>>;
};

// A SID after its pointer: alignment bytes, the NDR conformance count,
// then the body (the count byte, not the conformance count, governs the
// read; the two are not compared).
class Domsid : public ZnSMBCRecord<Domsid> {
  ZNSMBC_SCALAR(uint16_t, align_pad)
  ZNSMBC_SCALAR(uint32_t, max_count)
  ZNSMBC_SCALAR(uint8_t, sid_format)
  ZNSMBC_SCALAR(uint8_t, subauth_count)
  ZNSMBC_SCALAR(uint32_t, authority_head)
  ZNSMBC_SCALAR(uint16_t, authority_tail)
  ZNSMBC_MEMBER(std::vector<SIDSubAuth>, sid_subauths)

 public:
  ZNSMBC_READERS(Domsid)
  using Layout =
      ZnSMBCFields<ZnF<&Domsid::align_pad_>, ZnF<&Domsid::max_count_>, ZnF<&Domsid::sid_format_>,
                   ZnF<&Domsid::subauth_count_>, ZnF<&Domsid::authority_head_>, ZnF<&Domsid::authority_tail_>,
                   ZnNDRList<&Domsid::sid_subauths_, &Domsid::subauth_count_>>;
};

// A count word and a zero-terminated UTF-16 name, no alignment after.
class DomainName : public ZnSMBCRecord<DomainName> {
  ZNSMBC_SCALAR(uint32_t, count)
  ZNSMBC_MEMBER(ZnUniString, string)

 public:
  ZNSMBC_READERS(DomainName)
  using Layout = ZnSMBCFields<ZnF<&DomainName::count_>, ZnNDRTerminated<&DomainName::string_>>;
};

// The 20-byte LSA policy handle.
class LsaPolicyHandle : public ZnSMBCRecord<LsaPolicyHandle> {
  ZNSMBC_MEMBER(ZnByteBuffer, policyhandle)

 public:
  ZNSMBC_READERS(LsaPolicyHandle)
  using Layout = ZnSMBCFields<ZnNDRFixedBytes<&LsaPolicyHandle::policyhandle_, 20>>;
};

// The object attributes of an OpenPolicy2 request, kept as sent.
class LsaObjAttribs : public ZnSMBCRecord<LsaObjAttribs> {
  ZNSMBC_SCALAR(uint32_t, length)
  ZNSMBC_SCALAR(uint32_t, root_directory)
  ZNSMBC_SCALAR(uint32_t, object_name)
  ZNSMBC_SCALAR(uint32_t, attributes)
  ZNSMBC_SCALAR(uint32_t, security_descriptor)

 public:
  ZNSMBC_READERS(LsaObjAttribs)
  using Layout = ZnSMBCFields<ZnF<&LsaObjAttribs::length_>, ZnF<&LsaObjAttribs::root_directory_>,
                              ZnF<&LsaObjAttribs::object_name_>, ZnF<&LsaObjAttribs::attributes_>,
                              ZnF<&LsaObjAttribs::security_descriptor_>>;
};
