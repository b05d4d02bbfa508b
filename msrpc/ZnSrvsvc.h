#pragma once
// The srvsvc service: the share list (NetrShareEnum), one share's
// description (NetrShareGetInfo) and the server's description
// (NetrServerGetInfo), with the request and reply stubs they use.

#include <cstdint>
#include <vector>

#include "msrpc/ZnNDRStrings.h"
#include "msrpc/ZnRPCPipe.h"

// The request stub, a union on the operation number. A unique pointer with
// referent 0 has no pointee.
class SrvsvcRequest : public ZnSMBCRecord<SrvsvcRequest> {
  ZNSMBC_MEMBER(NTUnistr2, servername)
  ZNSMBC_MEMBER(NTUnistr2, sharename)

 public:
  static constexpr uint16_t kNetrShareEnum = 15;
  static constexpr uint16_t kNetrShareGetInfo = 16;
  static constexpr uint16_t kNetrServerGetInfo = 21;

  ZNSMBC_READERS(SrvsvcRequest)

  uint16_t opnum = 0;
  uint32_t servername_ptr = 0;
  uint32_t server_info_level = 0;
  uint32_t share_info_level = 0;
  uint32_t enum_level = 0;
  uint32_t switch_value = 0;
  uint32_t ctr_ptr = 0;
  uint32_t entries_read = 0;
  uint32_t buffer_ptr = 0;
  uint32_t prefmaxlen = 0;
  uint32_t resume_ptr = 0;
  uint32_t resume_handle = 0;

  using S = SrvsvcRequest;
  static bool NamesServer(const S& s) { return s.servername_ptr != 0; }
  static bool GetsServerInfo(const S& s) { return s.opnum == kNetrServerGetInfo; }
  static bool GetsShareInfo(const S& s) { return s.opnum == kNetrShareGetInfo; }
  static bool EnumeratesShares(const S& s) { return s.opnum == kNetrShareEnum; }
  static bool HasContainer(const S& s) { return s.ctr_ptr != 0; }
  static bool HasBuffer(const S& s) { return s.buffer_ptr != 0; }
  static bool SendsEntries(const S& s) { return s.entries_read != 0; }
  static bool HasResumeHandle(const S& s) { return s.resume_ptr != 0; }

  // A client sends an empty container (a zero conformance count and no
  // entries); entries it might send are no input of this call.
  using Layout = ZnSMBCFields<
      ZnF<&S::opnum>, ZnF<&S::servername_ptr>, ZnNDRWhen<&S::NamesServer, ZnF<&S::servername_>>,
      ZnNDRWhen<&S::GetsServerInfo, ZnF<&S::server_info_level>>,
      ZnNDRWhen<&S::GetsShareInfo, ZnF<&S::sharename_>, ZnF<&S::share_info_level>>,
      ZnNDRWhen<&S::EnumeratesShares, ZnF<&S::enum_level>, ZnF<&S::switch_value>, ZnF<&S::ctr_ptr>,
                ZnNDRWhen<&S::HasContainer, ZnF<&S::entries_read>, ZnF<&S::buffer_ptr>,
                          ZnNDRWhen<&S::HasBuffer, ZnConstWord<0, 4>, ZnNDRWhen<&S::SendsEntries, ZnRefuse>>>,
                ZnF<&S::prefmaxlen>, ZnF<&S::resume_ptr>, ZnNDRWhen<&S::HasResumeHandle, ZnF<&S::resume_handle>>>>;
};

// The fixed part of a level-1 share entry.
class SSNetrShareEnumEntry1 : public ZnSMBCRecord<SSNetrShareEnumEntry1> {
 public:
  ZNSMBC_READERS(SSNetrShareEnumEntry1)
  uint32_t netname_ptr = 0;
  uint32_t type = 0;
  uint32_t remark_ptr = 0;
  using E = SSNetrShareEnumEntry1;
  using Layout = ZnSMBCFields<ZnF<&E::netname_ptr>, ZnF<&E::type>, ZnF<&E::remark_ptr>>;
};

// The fixed part of a level-2 share entry.
class SSNetrShareEnumEntry2 : public ZnSMBCRecord<SSNetrShareEnumEntry2> {
 public:
  ZNSMBC_READERS(SSNetrShareEnumEntry2)
  uint32_t netname_ptr = 0;
  uint32_t type = 0;
  uint32_t remark_ptr = 0;
  uint32_t permissions = 0;
  uint32_t max_uses = 0;
  uint32_t current_uses = 0;
  uint32_t path_ptr = 0;
  uint32_t passwd_ptr = 0;
  using E = SSNetrShareEnumEntry2;
  using Layout = ZnSMBCFields<ZnF<&E::netname_ptr>, ZnF<&E::type>, ZnF<&E::remark_ptr>, ZnF<&E::permissions>,
                              ZnF<&E::max_uses>, ZnF<&E::current_uses>, ZnF<&E::path_ptr>, ZnF<&E::passwd_ptr>>;
};

// The NetrShareEnum reply at level 1.
class SSNetrShareEnum1 : public ZnSMBCRecord<SSNetrShareEnum1> {
  ZNSMBC_MEMBER(std::vector<SSNetrShareEnumEntry1>, entries)
  ZNSMBC_MEMBER(std::vector<NTUnistr2>, strings)

 public:
  uint32_t info_level = 0;
  uint32_t switch_value = 0;
  uint32_t ctr_ptr = 0;
  uint32_t entries_read = 0;
  uint32_t buffer_ptr = 0;
  uint32_t max_count = 0;
  uint32_t total_entries = 0;
  uint32_t status = 0;
  using S = SSNetrShareEnum1;
  using Layout = ZnSMBCFields<ZnF<&S::info_level>, ZnF<&S::switch_value>, ZnF<&S::ctr_ptr>, ZnF<&S::entries_read>,
                              ZnF<&S::buffer_ptr>, ZnF<&S::max_count>, ZnNDRWriteList<&S::entries_>,
                              ZnNDRWriteList<&S::strings_>, ZnF<&S::total_entries>, ZnReserved<4>, ZnF<&S::status>>;
};

// The NetrShareGetInfo reply at level 2.
class SSNetrShareGetInfo : public ZnSMBCRecord<SSNetrShareGetInfo> {
  ZNSMBC_MEMBER(SSNetrShareEnumEntry2, entry)
  ZNSMBC_MEMBER(NTUnistr2, netname)
  ZNSMBC_MEMBER(NTUnistr2, remark)
  ZNSMBC_MEMBER(NTUnistr2, path)

 public:
  uint32_t info_level = 0;
  uint32_t info_ptr = 0;
  uint32_t status = 0;
  using S = SSNetrShareGetInfo;
  using Layout = ZnSMBCFields<ZnF<&S::info_level>, ZnF<&S::info_ptr>, ZnF<&S::entry_>, ZnF<&S::netname_>,
                              ZnF<&S::remark_>, ZnF<&S::path_>, ZnF<&S::status>>;
};

// The NetrServerGetInfo reply at level 101.
class SSNetrServerGetInfo : public ZnSMBCRecord<SSNetrServerGetInfo> {
  ZNSMBC_MEMBER(NTUnistr2, servername)
  ZNSMBC_MEMBER(NTUnistr2, servercomment)

 public:
  uint32_t info_level = 0;
  uint32_t info_ptr = 0;
  uint32_t platform_id = 0;
  uint32_t servername_ptr = 0;
  uint32_t ver_major = 0;
  uint32_t ver_minor = 0;
  uint32_t server_type = 0;
  uint32_t servercomment_ptr = 0;
  uint32_t status = 0;
  using S = SSNetrServerGetInfo;
  using Layout = ZnSMBCFields<ZnF<&S::info_level>, ZnF<&S::info_ptr>, ZnF<&S::platform_id>, ZnF<&S::servername_ptr>,
                              ZnF<&S::ver_major>, ZnF<&S::ver_minor>, ZnF<&S::server_type>, ZnF<&S::servercomment_ptr>,
                              ZnF<&S::servername_>, ZnF<&S::servercomment_>, ZnF<&S::status>>;
};

// The NetrShareEnum answer to a level the service does not build: the level
// and the union's discriminant, a null container, a total of 0, a null
// resume handle and the status.
class SSNetrShareEnumInvalid : public ZnSMBCRecord<SSNetrShareEnumInvalid> {
 public:
  uint32_t level = 0;
  uint32_t switch_value = 0;
  uint32_t status = MsrpcNullInfo::WERR_INVALID_LEVEL;
  using S = SSNetrShareEnumInvalid;
  using Layout = ZnSMBCFields<ZnF<&S::level>, ZnF<&S::switch_value>, ZnReserved<12>, ZnF<&S::status>>;
};

class ZnRPCSrvsvcPipe : public ZnRPCPipe {
 public:
  static constexpr uint32_t WERR_NET_NAME_NOT_FOUND = 0x906;
  // Referents: non-zero, fixed; a reply's strings follow the base.
  static constexpr uint32_t kContainerReferent = 0x00020000;
  static constexpr uint32_t kReferentBase = 0x00020004;

  ZnRPCSrvsvcPipe();
  unsigned int ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) override;

  static const MsrpcInterface& Interface();

 private:
  unsigned int ShareEnum(ZnSMBRequest& request, const SrvsvcRequest& in, ZnPacket& out);
  unsigned int ShareGetInfo(ZnSMBRequest& request, const SrvsvcRequest& in, ZnPacket& out);
  unsigned int ServerGetInfo(ZnSMBRequest& request, const SrvsvcRequest& in, ZnPacket& out);

  static const ZnRPCOperation<ZnRPCSrvsvcPipe, SrvsvcRequest> kRows[];
  static const ZnRPCOperations<ZnRPCSrvsvcPipe, SrvsvcRequest> kOperations;
};
