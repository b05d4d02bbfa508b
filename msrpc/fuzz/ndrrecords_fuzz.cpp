// The NDR, SID and PDU record readers over arbitrary blocks: a read never
// passes the block, and a valid record packs again to the bytes it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "msrpc/ZnMsrpcPDU.h"
#include "msrpc/ZnNDRStrings.h"
#include "msrpc/ZnSIDRecords.h"
#include "msrpc/ZnSrvsvc.h"

namespace {

template <class R>
void RoundTrip(const uint8_t* data, uint32_t size, bool exact) {
  const unsigned char* cursor = data;
  uint32_t remaining = size;
  R record(cursor, remaining);
  if (remaining > size || cursor != data + (size - remaining)) abort();
  if (!record.IsValid()) return;
  const uint32_t used = size - remaining;
  const uint32_t packed = record.HowBig();
  if (packed != 0 && record.Where() == nullptr) abort();
  if (exact && (packed != used || (used != 0 && std::memcmp(record.Where(), data, used) != 0))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const auto n = static_cast<uint32_t>(size);
  RoundTrip<NTUnistr2nopad>(data, n, false);
  RoundTrip<Unistr2nopad>(data, n, true);
  RoundTrip<Unistr2>(data, n, false);
  RoundTrip<NTUnistr2>(data, n, false);
  RoundTrip<Unihdr2>(data, n, true);
  RoundTrip<Domsid2>(data, n, true);
  RoundTrip<Domsid>(data, n, true);
  RoundTrip<DomainName>(data, n, false);
  RoundTrip<LsaPolicyHandle>(data, n, true);
  RoundTrip<LsaObjAttribs>(data, n, true);
  RoundTrip<MsrpcPacket>(data, n, true);
  RoundTrip<MsrpcReqBind>(data, n, false);  // reserved bytes are packed as zeros
  RoundTrip<MsrpcResBind>(data, n, false);
  RoundTrip<MsrpcReqNorm>(data, n, true);
  RoundTrip<MsrpcResNorm>(data, n, true);
  RoundTrip<SSNetrShareEnumEntry2>(data, n, true);
  RoundTrip<SrvsvcRequest>(data, n, false);
  return 0;
}
