// The three records of a WINS copy over the same arbitrary bytes: the
// request, the response header and the response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netbios/ZnWINSDump.h"

namespace {

template <class R>
void Check(R& record, const uint8_t* data, size_t size) {
  const unsigned char* cursor = data;
  uint32_t remaining = static_cast<uint32_t>(size);
  const bool ok = record.Read(cursor, remaining) != 0;
  if (cursor != data + (size - remaining)) abort();
  if (!ok) return;
  R back;
  const unsigned char* again = record.Where();
  uint32_t left = record.HowBig();
  if (back.Read(again, left) == 0 || left != 0 || !(back == record)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZnWINSSyncRequest* request = new ZnWINSSyncRequest();
  static ZnWINSSyncResponseHeader* header = new ZnWINSSyncResponseHeader();
  static ZnWINSSyncResponse* response = new ZnWINSSyncResponse();
  Check(*request, data, size);
  Check(*header, data, size);
  Check(*response, data, size);
  return 0;
}
