// The reply records of remote administration, printing and the core file
// commands on arbitrary bytes, with construction values taken from the
// input: no read may pass the end, and a reply that reads packs to an image
// that reads back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "smbclient/ZnSMBCFileCommands.h"
#include "smbclient/ZnSMBCPrint.h"
#include "smbclient/ZnSMBCRAP.h"

namespace {

const uint32_t kCommands[] = {0, 56, 70, 81, 82, 83, 91, 104, 147, 5};
const uint32_t kLevels[] = {0, 1, 2, 10, 11, 100, 21, 3};

// Reads from a heap copy of exactly the bytes given, so that a read past
// the end is caught by the address sanitizer.
template <class R, class... Args>
R ReadCopy(const std::vector<uint8_t>& bytes, Args... args) {
  const std::vector<uint8_t> copy(bytes);
  const unsigned char* cursor = copy.data();
  uint32_t remaining = static_cast<uint32_t>(copy.size());
  R record(cursor, remaining, args...);
  if (cursor < copy.data() || cursor > copy.data() + copy.size()) abort();
  if (cursor != copy.data() + (copy.size() - remaining)) abort();
  return record;
}

template <class R, class... Args>
R Repacked(R& record, Args... args) {
  record.Pack();
  const ZnByteBuffer& packed = static_cast<ZnPacket&>(record).data;
  const std::vector<uint8_t> image(packed.Data(), packed.Data() + packed.Length());
  return ReadCopy<R>(image, args...);
}

template <class R, class... Args>
void RoundTrip(R& record, Args... args) {
  if (!record.IsValid()) return;
  R again = Repacked(record, args...);
  if (!again.IsValid() || !(again == record)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1 << 16) return 0;
  const uint32_t command = kCommands[data[0] % std::size(kCommands)];
  const uint32_t level = kLevels[data[1] % std::size(kLevels)];
  const uint32_t count = data[2] | (data[3] & 0x7F) << 8;
  const bool flag = (data[3] & 0x80) != 0;
  const std::vector<uint8_t> body(data + 4, data + size);

  auto params = ReadCopy<ZnSMBCLanman_RespParams>(body, command);
  RoundTrip(params, command);
  auto reply = ReadCopy<ZnSMBCLanman_RespData>(body, command, level, count);
  RoundTrip(reply, command, level, count);
  auto share = ReadCopy<ZnSMBCLanman_SHAREINFO>(body, level);
  RoundTrip(share, level);
  auto server = ReadCopy<ZnSMBCLanman_SERVERINFO>(body, level);
  RoundTrip(server, level);
  auto user = ReadCopy<ZnSMBCLanman_USERINFO>(body, level);
  RoundTrip(user, level);
  auto tod = ReadCopy<ZnSMBCLanman_TOD>(body, level);
  RoundTrip(tod, level);
  // A queue entry's name that fills its 16 bytes comes back one shorter (it
  // is packed NUL-ended), so the queue is compared by its entries' count.
  auto queue = ReadCopy<ZnSMBCPrintQueue_RespData>(body, count);
  if (queue.IsValid()) {
    auto again = Repacked(queue, count);
    if (!again.IsValid() || again.queue().Length() != queue.queue().Length()) abort();
  }
  auto qwords = ReadCopy<ZnSMBCPrintQueue_RespWords>(body);
  RoundTrip(qwords);
  auto fid = ReadCopy<ZnSMBCOpenPrint_RespWords>(body);
  RoundTrip(fid);

  auto open = ReadCopy<ZnSMBCOpen_RespWords>(body);
  RoundTrip(open);
  auto read = ReadCopy<ZnSMBCRead_RespWords>(body);
  RoundTrip(read);
  auto readData = ReadCopy<ZnSMBCRead_RespData>(body);
  RoundTrip(readData);
  ReadCopy<ZnSMBCWrite_RespWords>(body);
  ReadCopy<ZnSMBCCreate_RespWords>(body);
  ReadCopy<ZnSMBCMove_RespWords>(body);
  auto move = ReadCopy<ZnSMBCMove_RespData>(body, flag ? 44u : 30u, (data[2] & 1) != 0);
  if (!move.IsValid()) abort();  // never fails
  return 0;
}
