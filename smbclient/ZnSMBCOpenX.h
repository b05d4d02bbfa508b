/*
 * Describes the fixed words and the path of an open request and the fixed words of its reply as
 * typed fields plus a Layout. The member declarations hold the values, while the order inside
 * Layout is the order on the wire, so reordering or resizing a Layout entry changes the message
 * itself. Flags that share a 16-bit word are listed from the lowest bit up.
 */
#pragma once
// The records of the client's OPEN_ANDX exchange: the request's words and
// path, and the response's words (its byte area is empty).

#include <cstdint>

#include "wire/ZnSMBCFields.h"
#include "wire/ZnSMBCHeader.h"

// The fields add up to 30 bytes, the 15 words of the request. Both bit words must fill 16 bits:
// the flags are 1+1+1 bits and 5+8 of padding, the open function 2 bits, 2 of padding, 1 bit and
// 3+8 of padding. With func_open 1 and func_create 1 the latter goes out as 0x0011: open the file
// if it exists, create it if not.
class ZnSMBCOpenX_ReqWords : public ZnSMBCRecord<ZnSMBCOpenX_ReqWords, ZnSMBCWords> {
  using Self = ZnSMBCOpenX_ReqWords;
  ZNSMBC_MEMBER(ZnSMBCNoChainedCommand, cc)
  ZNSMBC_SCALAR(uint8_t, ret_addinfo)
  ZNSMBC_SCALAR(uint8_t, exc_oplock)
  ZNSMBC_SCALAR(uint8_t, batch_oplock)
  ZNSMBC_MEMBER(ZnSMBCAccessMode, access)
  ZNSMBC_MEMBER(ZnSMBCFileAttributes, attribs)
  ZNSMBC_MEMBER(ZnSMBCFileAttributes, create_attribs)
  ZNSMBC_SCALAR(uint32_t, create_time)
  ZNSMBC_SCALAR(uint8_t, func_open)
  ZNSMBC_SCALAR(uint8_t, func_create)
  ZNSMBC_SCALAR(uint32_t, alloc_size)
  ZNSMBC_SCALAR(uint32_t, timeout)

 public:
  using Layout = ZnSMBCFields<
      ZnF<&Self::cc_>,
      ZnBitWord<2, ZnBit<&Self::ret_addinfo_, 1>, ZnBit<&Self::exc_oplock_, 1>, ZnBit<&Self::batch_oplock_, 1>,
                ZnBitPad<5>, ZnBitPad<8>>,
      ZnF<&Self::access_>, ZnF<&Self::attribs_>, ZnF<&Self::create_attribs_>, ZnF<&Self::create_time_>,
      ZnBitWord<2, ZnBit<&Self::func_open_, 2>, ZnBitPad<2>, ZnBit<&Self::func_create_, 1>, ZnBitPad<3>, ZnBitPad<8>>,
      ZnF<&Self::alloc_size_>, ZnF<&Self::timeout_>, ZnReserved<4>>;
};

// The path, without a buffer-format byte; a 16-bit path starts after one
// pad byte.
class ZnSMBCOpenX_ReqData : public ZnSMBCRecord<ZnSMBCOpenX_ReqData> {
  using Self = ZnSMBCOpenX_ReqData;
  using Path = ZnSMBCUniString<true, true>;
  ZNSMBC_MEMBER(Path, path)
  uint32_t codeset_ = 0;

 public:
  ZnSMBCOpenX_ReqData() : path_(kUTF16LE) {}
  // A delegating constructor cannot also initialise members, so codeset_ starts at zero and is
  // assigned in the body. Layout does not name it, so it adds nothing to the path's bytes.
  explicit ZnSMBCOpenX_ReqData(uint32_t codeset) : ZnSMBCOpenX_ReqData() { codeset_ = codeset; }
  uint32_t Codeset() const { return codeset_; }
  using Layout = ZnSMBCFields<ZnF<&Self::path_>>;
};

// The two results of the open share one word, act_open in bits 0 and 1 and locked in bit 15, so
// 0x8002 reads as act_open 2 and locked 1.
class ZnSMBCOpenX_RespWords : public ZnSMBCRecord<ZnSMBCOpenX_RespWords, ZnSMBCWords> {
  using Self = ZnSMBCOpenX_RespWords;
  ZNSMBC_MEMBER(ZnSMBCNoChainedCommand, cc)
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_MEMBER(ZnSMBCFileAttributes, attribs)
  ZNSMBC_SCALAR(uint32_t, modtime)
  ZNSMBC_SCALAR(uint32_t, filesize)
  ZNSMBC_SCALAR(uint16_t, access)
  ZNSMBC_SCALAR(uint16_t, filetype)
  ZNSMBC_SCALAR(uint16_t, devstate)
  ZNSMBC_SCALAR(uint8_t, act_open)
  ZNSMBC_SCALAR(uint8_t, locked)
  ZNSMBC_SCALAR(uint32_t, server_fid)

 public:
  ZNSMBC_READERS(ZnSMBCOpenX_RespWords)
  // The trailing reserved word of a 15-word reply is left unread.
  using Layout =
      ZnSMBCFields<ZnF<&Self::cc_>, ZnF<&Self::fid_>, ZnF<&Self::attribs_>, ZnF<&Self::modtime_>, ZnF<&Self::filesize_>,
                   ZnF<&Self::access_>, ZnF<&Self::filetype_>, ZnF<&Self::devstate_>,
                   ZnBitWord<2, ZnBit<&Self::act_open_, 2>, ZnBitPad<6>, ZnBitPad<7>, ZnBit<&Self::locked_, 1>>,
                   ZnF<&Self::server_fid_>>;
};
