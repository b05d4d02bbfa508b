/*
 * Generates the code of the print records and handles the one part that a plain field list cannot
 * describe, the run of queue entries whose number comes from outside the block. Size and Write
 * walk the same list and must agree byte for byte, since the write has no bound of its own.
 */
#include "smbclient/ZnSMBCPrint.h"

#include "wire/ZnSMBCRAPStructs.h"

// The header declares these instantiations extern, so they have to be made here or users of the
// records fail to link.
template class ZnSMBCRecord<ZnSMBCOpenPrint_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCOpenPrint_ReqData>;
template class ZnSMBCRecord<ZnSMBCOpenPrint_RespWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCPrintQueue_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCPrintQueue_RespWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCPrintQueue_RespData>;

// Three entries of 28 bytes give 84; an empty queue gives 0.
uint32_t ZnSMBCPrintQueue_RespData::Entries::Size(ZnSMBCPrintQueue_RespData& r, uint32_t) {
  uint32_t size = 0;
  ZnDListIterator<ZnSMBCPrintQueue_Entry> it(r.queue_);
  while (it++) size += it.Current()->HowBig();
  return size;
}

void ZnSMBCPrintQueue_RespData::Entries::Write(ZnSMBCPrintQueue_RespData& r, unsigned char*& cursor, uint32_t) {
  ZnDListIterator<ZnSMBCPrintQueue_Entry> it(r.queue_);
  while (it++) {
    ZnSMBCPrintQueue_Entry& entry = *it.Current();
    const uint32_t n = entry.HowBig();
    // The test keeps a possibly null image pointer out of memcpy, which does not allow one even
    // for zero bytes.
    if (n != 0) std::memcpy(cursor, entry.Where(), n);
    cursor += n;
  }
}

// count_ must be set before this runs. The lambda holds cursor and remaining by reference, so an
// entry starts where the one before it ended.
bool ZnSMBCPrintQueue_RespData::Entries::Read(ZnSMBCPrintQueue_RespData& r, const unsigned char*& cursor,
                                              uint32_t& remaining, uint32_t) {
  return ZnRAPReadList(r.queue_, r.count_,
                       [&](ZnSMBCPrintQueue_Entry& entry) { return entry.Read(cursor, remaining) != 0; });
}

bool ZnSMBCPrintQueue_RespData::Entries::Equal(const ZnSMBCPrintQueue_RespData& a, const ZnSMBCPrintQueue_RespData& b) {
  return a.queue_ == b.queue_;
}
