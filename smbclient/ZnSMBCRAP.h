#pragma once
// The four blocks of a LAN Manager remote-administration (RAP) call carried
// in a TRANSACTION on \PIPE\LANMAN: the request parameters and data the
// client sends, and the reply's parameters and data it reads. Their layout
// follows the RAP function number (and the reply data the level) they keep.

#include <cstdint>

#include "smbclient/generated/smbclientvalues.h"
#include "wire/ZnRAPCodes.h"
#include "wire/ZnSMBCRAPStructs.h"

// The client's generated function names are the shared numbers.
static_assert(ZnSMBClientValues::IPCNetShareEnum == ZnRAPNumber::kNetShareEnum &&
              ZnSMBClientValues::IPCNetUserGetInfo == ZnRAPNumber::kNetUserGetInfo &&
              ZnSMBClientValues::IPCDOSPrintGetInfo == ZnRAPNumber::kDosPrintQGetInfo &&
              ZnSMBClientValues::IPCDOSPrintJobDel == ZnRAPNumber::kDosPrintJobDel &&
              ZnSMBClientValues::IPCDOSPrintJobPause == ZnRAPNumber::kDosPrintJobPause &&
              ZnSMBClientValues::IPCDOSPrintJobContinue == ZnRAPNumber::kDosPrintJobContinue &&
              ZnSMBClientValues::IPCNetRemoteTOD == ZnRAPNumber::kNetRemoteTOD &&
              ZnSMBClientValues::IPCNetServerEnum == ZnRAPNumber::kNetServerEnum2 &&
              ZnSMBClientValues::IPCDOSPrintJobSetInfo == ZnRAPNumber::kDosPrintJobSetInfo);

// The request parameter block: the function, its two descriptors, then the
// function's own parameters. Strings carry their own codeset and are written
// with no pad byte. A function the client does not know packs the head only.
class ZnSMBCLanman_ReqParams : public ZnSMBCRecord<ZnSMBCLanman_ReqParams> {
  using WireString = ZnSMBCUniString<true, true>;
  ZNSMBC_SCALAR(uint16_t, command)
  ZNSMBC_MEMBER(ZnSMBCAnsiString, reqparams_enc)
  ZNSMBC_MEMBER(ZnSMBCAnsiString, respdata_enc)
  ZNSMBC_MEMBER(WireString, queue)
  ZNSMBC_SCALAR(uint16_t, infolevel)
  ZNSMBC_SCALAR(uint16_t, bufsize)
  ZNSMBC_MEMBER(ZnSMBCAnsiString, auxdata_enc)
  ZNSMBC_SCALAR(uint16_t, job)
  ZNSMBC_SCALAR(uint16_t, infofield)
  ZNSMBC_MEMBER(WireString, username)
  ZNSMBC_SCALAR(uint32_t, service)
  ZNSMBC_MEMBER(WireString, domain)

 public:
  ZnSMBCLanman_ReqParams() : queue_(kUTF16LE), username_(kUTF16LE), domain_(kUTF16LE) {}

  using P = ZnSMBCLanman_ReqParams;
  using Head =
      ZnSMBCFields<ZnF<&P::command_>, ZnRAPStringAt<&P::reqparams_enc_, 0>, ZnRAPStringAt<&P::respdata_enc_, 0>>;
  template <class... More>
  using With = ZnSMBCFields<ZnF<&P::command_>, ZnRAPStringAt<&P::reqparams_enc_, 0>,
                            ZnRAPStringAt<&P::respdata_enc_, 0>, More...>;
  using All = With<ZnRAPStringAt<&P::queue_, 1>, ZnF<&P::infolevel_>, ZnF<&P::bufsize_>,
                   ZnRAPStringAt<&P::auxdata_enc_, 0>, ZnF<&P::job_>, ZnF<&P::infofield_>,
                   ZnRAPStringAt<&P::username_, 1>, ZnF<&P::service_>, ZnRAPStringAt<&P::domain_, 1>>;
  using Layout = ZnRAPSwitch<
      &P::command_, All, Head,
      ZnRAPCase<With<ZnF<&P::infolevel_>, ZnF<&P::bufsize_>>, ZnSMBClientValues::IPCNetShareEnum>,
      ZnRAPCase<With<ZnRAPStringAt<&P::username_, 1>, ZnF<&P::infolevel_>, ZnF<&P::bufsize_>>,
                ZnSMBClientValues::IPCNetUserGetInfo>,
      ZnRAPCase<With<ZnRAPStringAt<&P::queue_, 1>, ZnF<&P::infolevel_>, ZnF<&P::bufsize_>,
                     ZnRAPStringAt<&P::auxdata_enc_, 0>>,
                ZnSMBClientValues::IPCDOSPrintGetInfo>,
      ZnRAPCase<With<ZnF<&P::job_>>, ZnSMBClientValues::IPCDOSPrintJobDel, ZnSMBClientValues::IPCDOSPrintJobPause,
                ZnSMBClientValues::IPCDOSPrintJobContinue>,
      ZnRAPCase<With<ZnF<&P::infolevel_>>, ZnSMBClientValues::IPCNetRemoteTOD>,
      ZnRAPCase<With<ZnF<&P::infolevel_>, ZnF<&P::bufsize_>, ZnF<&P::service_>, ZnRAPStringAt<&P::domain_, 1>>,
                ZnSMBClientValues::IPCNetServerEnum>,
      ZnRAPCase<With<ZnF<&P::job_>, ZnF<&P::infolevel_>, ZnF<&P::infofield_>>,
                ZnSMBClientValues::IPCDOSPrintJobSetInfo>>;
};

// The request data block: the new comment of a job (function 147), else
// nothing.
class ZnSMBCLanman_ReqData : public ZnSMBCRecord<ZnSMBCLanman_ReqData> {
  using WireString = ZnSMBCUniString<true, true>;
  ZNSMBC_MEMBER(WireString, name)
  uint32_t command_ = kZnRAPNoLevel;

 public:
  ZnSMBCLanman_ReqData() : name_(kUTF16LE) {}
  explicit ZnSMBCLanman_ReqData(uint32_t command) : name_(kUTF16LE), command_(command) {}

  using D = ZnSMBCLanman_ReqData;
  using All = ZnSMBCFields<ZnRAPStringAt<&D::name_, 1>>;
  using Layout =
      ZnRAPSwitch<&D::command_, All, ZnSMBCFields<>, ZnRAPCase<All, ZnSMBClientValues::IPCDOSPrintJobSetInfo>>;
};

// The reply parameter block: the status and, when it is success or "more
// data", the function's words. Any other status is a valid block holding
// the status alone.
class ZnSMBCLanman_RespParams : public ZnSMBCRecord<ZnSMBCLanman_RespParams> {
  ZNSMBC_SCALAR(uint16_t, status)
  ZNSMBC_SCALAR(uint16_t, convertor)
  ZNSMBC_SCALAR(uint16_t, bytes)
  ZNSMBC_SCALAR(uint16_t, entries)
  ZNSMBC_SCALAR(uint16_t, totalentries)
  ZNSMBC_RAP_LEVEL_RECORD(ZnSMBCLanman_RespParams)

  using R = ZnSMBCLanman_RespParams;
  struct Layout {
    static constexpr bool kPlain = true;
    static uint32_t Size(R& r);
    static void Write(R& r, unsigned char* start);
    static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining);
    static bool Equal(const R& a, const R& b);
  };
};

// The reply data block: the structures of the function kept, read at the
// level kept; the share and server lists take `count` entries.
class ZnSMBCLanman_RespData : public ZnSMBCRecord<ZnSMBCLanman_RespData> {
 public:
  using Jobs = ZnStructListWithData<ZnSMBCLanman_PRJINFO, unsigned int>;
  using Shares = ZnStructListWithData<ZnSMBCLanman_SHAREINFO, unsigned int>;
  using Servers = ZnStructListWithData<ZnSMBCLanman_SERVERINFO, unsigned int>;

 private:
  ZNSMBC_MEMBER(ZnSMBCLanman_PRQINFO, printqinfo)
  ZNSMBC_MEMBER(Jobs, printqjobs)
  ZNSMBC_MEMBER(ZnSMBCLanman_TOD, timeofday)
  ZNSMBC_MEMBER(ZnSMBCLanman_USERINFO, userinfo)
  ZNSMBC_MEMBER(Shares, shares)
  ZNSMBC_MEMBER(Servers, servers)

 public:
  ZnSMBCLanman_RespData() = default;
  ZnSMBCLanman_RespData(uint32_t command, uint32_t level, uint32_t count)
      : command_(command), level_(level), count_(count) {}
  ZnSMBCLanman_RespData(const ZnSMBCPacket& block, uint32_t command, uint32_t level, uint32_t count)
      : command_(command), level_(level), count_(count) {
    ReadBlock(block);
  }
  ZnSMBCLanman_RespData(const unsigned char*& cursor, uint32_t& remaining, uint32_t command, uint32_t level,
                        uint32_t count)
      : command_(command), level_(level), count_(count) {
    Read(cursor, remaining);
  }
  ZnSMBCLanman_RespData(const unsigned char*&, uint32_t&) { IsValid(false); }
  using ZnSMBCRecord<ZnSMBCLanman_RespData>::Read;
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t command, uint32_t level, uint32_t count) {
    command_ = command;
    level_ = level;
    count_ = count;
    return Read(cursor, remaining);
  }

  using R = ZnSMBCLanman_RespData;
  struct Layout {
    static constexpr bool kPlain = false;
    static uint32_t Size(R& r);
    static void Write(R& r, unsigned char* start);
    static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining);
    static bool Equal(const R& a, const R& b);
  };

 private:
  uint32_t command_ = kZnRAPNoLevel;
  uint32_t level_ = kZnRAPNoLevel;
  uint32_t count_ = 0;
};

extern template class ZnSMBCRecord<ZnSMBCLanman_ReqParams>;
extern template class ZnSMBCRecord<ZnSMBCLanman_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCLanman_RespParams>;
extern template class ZnSMBCRecord<ZnSMBCLanman_RespData>;
