// The client's message decoder, its field records and its session reply
// records over arbitrary bytes: the first byte picks a record, the next two
// give its construction values (key length, codeset, word count), the rest is
// the block it reads. A record read, then packed, must stay inside its block
// and pack without fault, and a record of fixed fields read valid must read
// its own image back to the same fields; the decoder's parts must fit the
// message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "smbclient/ZnSMBCDateTime.h"
#include "smbclient/ZnSMBCSession.h"
#include "smbclient/ZnSMBClientUtils.h"
#include "wire/ZnSMBCFields.h"
#include "wire/ZnSMBCHeader.h"

namespace {

template <class R>
void Exercise(R& record, const unsigned char* start, uint32_t size, const unsigned char* cursor, uint32_t remaining) {
  if (cursor < start || cursor > start + size || remaining > size || cursor + remaining != start + size) abort();
  record.HowBig();
  record.Where();
  R copy = record;
  if (!(copy == record)) abort();
}

template <class R, class... Args>
void Read(const unsigned char* data, uint32_t size, Args... args) {
  const unsigned char* cursor = data;
  uint32_t remaining = size;
  R record(cursor, remaining, args...);
  Exercise(record, data, size, cursor, remaining);
}

// As Read, and a valid record must read its own image back unchanged.
template <class R, class... Args>
void RoundTrip(const unsigned char* data, uint32_t size, Args... args) {
  const unsigned char* cursor = data;
  uint32_t remaining = size;
  R record(cursor, remaining, args...);
  Exercise(record, data, size, cursor, remaining);
  if (!record.IsValid()) return;
  const unsigned char* image = record.Where();
  uint32_t left = record.HowBig();
  R again(image, left, args...);
  if (!again.IsValid() || left != 0 || !(again == record)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
  if (length < 3) return 0;
  const uint8_t pick = input[0];
  const uint8_t a = input[1];
  const uint32_t codeset = (input[2] & 1) != 0 ? 44u : 30u;
  const unsigned char* data = input + 3;
  const auto size = static_cast<uint32_t>(length - 3);

  switch (pick % 24) {
    case 0: {
      const unsigned char* cursor = data;
      uint32_t remaining = size;
      ZnSMBCDecode d(cursor, remaining);
      if (d.IsValid() && 35u + d.words().data.Length() + d.data().data.Length() != size - remaining) abort();
      d.HowBig();
      break;
    }
    case 1: RoundTrip<ZnSMBCHeader>(data, size); break;
    case 2: RoundTrip<ZnSMBCNoChainedCommand>(data, size); break;
    case 3: RoundTrip<ZnSMBCWord>(data, size); break;
    case 4: RoundTrip<ZnSMBCDialect>(data, size); break;
    case 5: RoundTrip<ZnSMBCCapabilities>(data, size); break;
    case 6: RoundTrip<ZnSMBCAccessMode>(data, size); break;
    case 7: RoundTrip<ZnSMBCFileAttributes>(data, size); break;
    case 8: RoundTrip<ZnSMBCFileXAttributes>(data, size); break;
    case 9: RoundTrip<ZnSMBCDate>(data, size); break;
    case 10: RoundTrip<ZnSMBCTime>(data, size); break;
    case 11: RoundTrip<ZnSMBCTimeDCE>(data, size); break;
    case 12: RoundTrip<ZnSMBCOpenFunction>(data, size); break;
    case 13: Read<ZnSMBCPrintQueue_Entry>(data, size); break;
    case 14: RoundTrip<ZnSMBCNegotiate_RespWords>(data, size); break;
    case 15: Read<ZnSMBCNegotiate_RespData>(data, size, uint32_t{a}); break;
    case 16: Read<ZnSMBCNegotiateWfWg_RespData>(data, size, uint32_t{a}); break;
    case 17: RoundTrip<ZnSMBCSessionSetupX_RespWords>(data, size); break;
    case 18: Read<ZnSMBCSessionSetupX_RespData>(data, size, codeset); break;
    case 19: RoundTrip<ZnSMBCUserLogoffX_RespWords>(data, size); break;
    case 20: RoundTrip<ZnSMBCTreeConnect_RespWords>(data, size); break;
    case 21: RoundTrip<ZnSMBCTreeConnectX_RespWords>(data, size, a); break;
    case 22: Read<ZnSMBCTreeConnectX_RespData>(data, size, codeset); break;
    default: {
      ZnUniString server, share, uncShare, path;
      ZnSMBClientUtils::DecodeUNC(ZnUniString::CreateFrom(data, size, 30, 0), server, share, uncShare, path);
      ZnPacket block;
      block.data = ZnByteBuffer(data, size);
      const ZnSMBCDate date(block);
      const ZnTimeVal midnight = date.AsTimeVal(static_cast<int8_t>(a) * 60);
      ZnSMBCDate again;
      again.FromTimeVal(midnight, static_cast<int8_t>(a) * 60);
      break;
    }
  }
  return 0;
}
