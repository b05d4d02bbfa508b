#pragma once
// The records of the core print commands: OPEN_PRINT_FILE (0xC0), which
// opens a spool file and gives its FID, and GET_PRINT_QUEUE (0xC3), which
// lists a printer's queue in 28-byte entries.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "wire/ZnSMBCFields.h"

class ZnSMBCOpenPrint_ReqWords : public ZnSMBCRecord<ZnSMBCOpenPrint_ReqWords, ZnSMBCWords> {
  ZNSMBC_SCALAR(uint16_t, setuplength)
  ZNSMBC_SCALAR(uint16_t, mode)  // 0 text, 1 graphics

 public:
  using W = ZnSMBCOpenPrint_ReqWords;
  using Layout = ZnSMBCFields<ZnF<&W::setuplength_>, ZnF<&W::mode_>>;
};

// The format byte 4, then the job's identifier in the session's encoding.
class ZnSMBCOpenPrint_ReqData : public ZnSMBCRecord<ZnSMBCOpenPrint_ReqData> {
  using WireString = ZnSMBCUniString<true, true>;
  ZNSMBC_MEMBER(WireString, id)

 public:
  ZnSMBCOpenPrint_ReqData() : id_(kUTF16LE) {}
  using D = ZnSMBCOpenPrint_ReqData;
  using Layout = ZnSMBCFields<ZnConst<4>, ZnF<&D::id_>>;
};

class ZnSMBCOpenPrint_RespWords : public ZnSMBCRecord<ZnSMBCOpenPrint_RespWords, ZnSMBCWords> {
  ZNSMBC_SCALAR(uint16_t, fid)

 public:
  ZNSMBC_READERS(ZnSMBCOpenPrint_RespWords)
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCOpenPrint_RespWords::fid_>>;
};

class ZnSMBCPrintQueue_ReqWords : public ZnSMBCRecord<ZnSMBCPrintQueue_ReqWords, ZnSMBCWords> {
  ZNSMBC_SCALAR(uint16_t, maxcount)
  ZNSMBC_SCALAR(uint16_t, startindex)

 public:
  using W = ZnSMBCPrintQueue_ReqWords;
  using Layout = ZnSMBCFields<ZnF<&W::maxcount_>, ZnF<&W::startindex_>>;
};

class ZnSMBCPrintQueue_RespWords : public ZnSMBCRecord<ZnSMBCPrintQueue_RespWords, ZnSMBCWords> {
  ZNSMBC_SCALAR(uint16_t, count)
  ZNSMBC_SCALAR(uint16_t, restartindex)

 public:
  ZNSMBC_READERS(ZnSMBCPrintQueue_RespWords)
  using W = ZnSMBCPrintQueue_RespWords;
  using Layout = ZnSMBCFields<ZnF<&W::count_>, ZnF<&W::restartindex_>>;
};

// The reply's data length word, then `count` queue entries (the count the
// reply words give, kept by the record). The block is read from the length
// on: a caller strips any buffer-format byte before it.
class ZnSMBCPrintQueue_RespData : public ZnSMBCRecord<ZnSMBCPrintQueue_RespData> {
 public:
  using Queue = ZnStructList<ZnSMBCPrintQueue_Entry>;

 private:
  ZNSMBC_SCALAR(uint16_t, length)
  ZNSMBC_MEMBER(Queue, queue)
  uint32_t count_ = 0;

  // The entries: read by the list rules, packed one image after another.
  struct Entries {
    static constexpr uint32_t kFixed = 0;
    static constexpr bool kPlain = false;
    static uint32_t Size(ZnSMBCPrintQueue_RespData& r, uint32_t offset);
    static void Write(ZnSMBCPrintQueue_RespData& r, unsigned char*& cursor, uint32_t offset);
    static bool Read(ZnSMBCPrintQueue_RespData& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset);
    static bool Equal(const ZnSMBCPrintQueue_RespData& a, const ZnSMBCPrintQueue_RespData& b);
  };

 public:
  ZnSMBCPrintQueue_RespData() = default;
  explicit ZnSMBCPrintQueue_RespData(uint32_t count) : count_(count) {}
  ZnSMBCPrintQueue_RespData(const ZnSMBCPacket& block, uint32_t count) : count_(count) { ReadBlock(block); }
  ZnSMBCPrintQueue_RespData(const unsigned char*& cursor, uint32_t& remaining, uint32_t count) : count_(count) {
    Read(cursor, remaining);
  }
  // Without a count nothing is read, and the record is refused.
  ZnSMBCPrintQueue_RespData(const unsigned char*&, uint32_t&) { IsValid(false); }
  using ZnSMBCRecord<ZnSMBCPrintQueue_RespData>::Read;
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t count) {
    count_ = count;
    return Read(cursor, remaining);
  }

  using Layout = ZnSMBCFields<ZnF<&ZnSMBCPrintQueue_RespData::length_>, Entries>;
};

extern template class ZnSMBCRecord<ZnSMBCOpenPrint_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCOpenPrint_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCOpenPrint_RespWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCPrintQueue_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCPrintQueue_RespWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCPrintQueue_RespData>;
