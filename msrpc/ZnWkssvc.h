/*
 * Describes the wkssvc request and reply as field lists, and declares the pipe class that ties
 * them to an operation table. A Layout fixes the order on the wire, and its conditions look at
 * members read earlier in the same pass, so moving a field ahead of the one it depends on changes
 * what is read.
 */
#pragma once
// The wkssvc service: the workstation information query (WkstaGetInfo) at
// level 100, answered with the session's netlogon names.

#include <cstdint>

#include "msrpc/ZnNDRStrings.h"
#include "msrpc/ZnRPCPipe.h"

// The request stub. A server name behind a null referent is absent.
class WkssvcRequest : public ZnSMBCRecord<WkssvcRequest> {
  ZNSMBC_SCALAR(uint16_t, opnum)
  ZNSMBC_SCALAR(uint32_t, servername_ptr)
  ZNSMBC_MEMBER(NTUnistr2, servername)
  ZNSMBC_SCALAR(uint32_t, info_level)

 public:
  static constexpr uint16_t kWkstaGetInfo = 0;

  ZNSMBC_READERS(WkssvcRequest)
  using W = WkssvcRequest;
  // Opnums 0 to 2 carry a level. For opnum 5 the layout ends after the opnum and the pointer word.
  static bool HasLevel(const W& w) { return w.opnum_ <= 2; }
  // Needs both opnum and pointer already read. With opnum 0 and referent 0 the level follows the
  // pointer directly.
  static bool NamesServer(const W& w) { return w.opnum_ <= 2 && w.servername_ptr_ != 0; }
  using Layout =
      ZnSMBCFields<ZnF<&W::opnum_>, ZnF<&W::servername_ptr_>, ZnNDRWhen<&W::NamesServer, ZnF<&W::servername_>>,
                   ZnNDRWhen<&W::HasLevel, ZnF<&W::info_level_>>>;
};

// The WkstaGetInfo reply at level 100.
class WSCommand0 : public ZnSMBCRecord<WSCommand0> {
  // The strings stand behind the fixed words, in the order of their pointers, because NDR defers
  // what an embedded pointer refers to.
  ZNSMBC_SCALAR(uint32_t, info_level)
  ZNSMBC_SCALAR(uint32_t, info_ptr)
  ZNSMBC_SCALAR(uint32_t, platform_id)
  ZNSMBC_SCALAR(uint32_t, servername_ptr)
  ZNSMBC_SCALAR(uint32_t, domainname_ptr)
  ZNSMBC_SCALAR(uint32_t, ver_major)
  ZNSMBC_SCALAR(uint32_t, ver_minor)
  ZNSMBC_MEMBER(NTUnistr2, servername)
  ZNSMBC_MEMBER(NTUnistr2, domainname)
  ZNSMBC_SCALAR(uint32_t, status)

 public:
  ZNSMBC_READERS(WSCommand0)
  using W = WSCommand0;
  using Layout = ZnSMBCFields<ZnF<&W::info_level_>, ZnF<&W::info_ptr_>, ZnF<&W::platform_id_>, ZnF<&W::servername_ptr_>,
                              ZnF<&W::domainname_ptr_>, ZnF<&W::ver_major_>, ZnF<&W::ver_minor_>, ZnF<&W::servername_>,
                              ZnF<&W::domainname_>, ZnSelfChecked<ZnF<&W::status_>>>;
};

class ZnRPCWkssvcPipe : public ZnRPCPipe {
 public:
  static constexpr uint32_t kReferent = 2;

  ZnRPCWkssvcPipe();
  unsigned int ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) override;

  static const MsrpcInterface& Interface();

 private:
  unsigned int WkstaGetInfo(ZnSMBRequest& request, const WkssvcRequest& in, ZnPacket& out);

  static const ZnRPCOperation<ZnRPCWkssvcPipe, WkssvcRequest> kRows[];
  static const ZnRPCOperations<ZnRPCWkssvcPipe, WkssvcRequest> kOperations;
};
