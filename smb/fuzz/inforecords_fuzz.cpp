// The trans2 and NT-transact record readers over arbitrary blocks: the query
// and set information levels, the FIND_FIRST2, OPEN2, NOTIFY_CHANGE and
// NT_TRANSACT CREATE blocks. A read never passes the block, and a valid
// record of plain fields packs again to what it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "smb/ZnFindRecords.h"
#include "smb/ZnNTTransRecords.h"
#include "smb/ZnOpenInfoRecords.h"
#include "smb/ZnQueryInfoRecords.h"
#include "smb/ZnSetInfoRecords.h"

namespace {

void Check(const unsigned char* start, uint32_t size, const unsigned char* cursor, uint32_t remaining) {
  if (remaining > size || cursor != start + (size - remaining)) abort();
}

template <class R>
void ReadLevel(const uint8_t* data, uint32_t size, uint16_t level, unsigned int encoding) {
  const unsigned char* cursor = data;
  uint32_t remaining = size;
  R record(cursor, remaining, level, encoding);
  Check(data, size, cursor, remaining);
  const uint32_t n = record.HowBig();
  if (n != 0 && record.Where() == nullptr) abort();
}

// exact: a valid record of plain fields packs to the bytes it read.
template <class R>
void ReadPlain(const uint8_t* data, uint32_t size, bool exact = false) {
  const unsigned char* cursor = data;
  uint32_t remaining = size;
  R record(cursor, remaining);
  Check(data, size, cursor, remaining);
  if (!exact || !record.IsValid()) return;
  const uint32_t consumed = size - remaining;
  if (record.HowBig() != consumed || std::memcmp(record.Where(), data, consumed) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t level = static_cast<uint16_t>(data[0] | data[1] << 8);
  const unsigned int encoding = (data[2] & 1) != 0 ? 44 : 30;
  const uint8_t* block = data + 3;
  const uint32_t length = static_cast<uint32_t>(size - 3);
  // The levels the handlers serve, and whatever else the input names.
  const uint16_t levels[] = {level, 1, 2, 4, 0x101, 0x102, 0x103, 0x104, 0x107, 0x109, 0x200, 0x201};
  for (uint16_t l : levels) {
    ReadLevel<ZnSMBtrans2_queryfileinfo>(block, length, l, encoding);
    ReadLevel<ZnSMBtrans2_setfileinfo>(block, length, l, encoding);
  }
  ReadPlain<ZnSMBtrans2findfirst_params>(block, length);
  ReadPlain<ZnSMBtrans2findfirst_rparams>(block, length, true);
  ReadPlain<ZnSMBtrans2open_params>(block, length);
  ReadPlain<NTTransNotifyChange>(block, length, true);
  ReadPlain<NTTransCreate>(block, length);
  ReadPlain<NTTransCreate_Response>(block, length, true);
  return 0;
}
