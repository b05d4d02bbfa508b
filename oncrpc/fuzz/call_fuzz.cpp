// Call decoding and dispatch over arbitrary bytes, as the server reads every
// datagram; then, picked by the first byte, one record of the family decoded
// from the rest, which must pack back into an image that decodes equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "oncrpc/ZnNFSControl.h"
#include "oncrpc/ZnNFSServer.h"

namespace {

class Sink : public ZnNFSServer {
 public:
  // Port 0 is refused by the constructor, so no socket is bound and input arrives through
  // ProcessDatagram alone.
  Sink() : ZnNFSServer(nullptr, 0) {}

 protected:
  void SendDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr&) override {
    // Accepted replies have at least six words and an RPC mismatch exactly six, hence 24 bytes. An
    // authentication error has five and would abort here.
    if (length < 24 || data == nullptr) abort();
  }
};

template <class R>
void RoundTrip(const uint8_t* data, size_t size) {
  const unsigned char* cursor = data;
  uint32_t remaining = static_cast<uint32_t>(size);
  R record(cursor, remaining);
  // Holds for failed decodes too: the cursor must have moved by exactly what remaining lost.
  if (cursor != data + (size - remaining)) abort();
  if (!record.IsValid()) return;
  const uint32_t n = record.HowBig();
  const unsigned char* again = record.Where();
  uint32_t left = n;
  R back(again, left);
  // Fields are compared, not bytes: Take ignores what the padding holds while Put writes zeros, so
  // accepted input may pack to different bytes.
  if (!back.IsValid() || !(back == record)) abort();
}

using Decoder = void (*)(const uint8_t*, size_t);
// The position is the selector: first byte 35 gives 35 % 32 = 3, ZnNFSFileHandle. Reordering or
// inserting entries changes which record a saved input exercises.
constexpr Decoder kRecords[] = {
    RoundTrip<ZnRPCMessageFromClient>,
    RoundTrip<ZnRPCMessageFromServer>,
    RoundTrip<ZnRPCAuthBlock>,
    RoundTrip<ZnNFSFileHandle>,
    RoundTrip<ZnNFSFattr>,
    RoundTrip<ZnNFSSattr>,
    RoundTrip<ZnNFSAttrstat>,
    RoundTrip<ZnNFSDiropargs>,
    RoundTrip<ZnNFSSattrargs>,
    RoundTrip<ZnNFSReadargs>,
    RoundTrip<ZnNFSWriteargs>,
    RoundTrip<ZnNFSCreateargs>,
    RoundTrip<ZnNFSRenameargs>,
    RoundTrip<ZnNFSLinkargs>,
    RoundTrip<ZnNFSSymlinkargs>,
    RoundTrip<ZnNFSReaddirargs>,
    RoundTrip<ZnNFSDiropres>,
    RoundTrip<ZnNFSReadlinkres>,
    RoundTrip<ZnNFSReadres>,
    RoundTrip<ZnNFSReaddirres>,
    RoundTrip<ZnNFSStatfsres>,
    RoundTrip<ZnNFSMountargs>,
    RoundTrip<ZnNFSMountres>,
    RoundTrip<ZnNFSMountEntry>,
    RoundTrip<ZnNFSMountExports>,
    RoundTrip<ZnNFSConnectInfo>,
    RoundTrip<ZnNFSClientConnectResponse>,
    RoundTrip<ZnNFSClientConfigInfo>,
    RoundTrip<ZnNFSClientConfigResponse>,
    RoundTrip<ZnNFSClientUsageResponse>,
    RoundTrip<ZnNFSClientTestInfo>,
    RoundTrip<ZnPortMapping>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sink* server = new Sink();
  server->ProcessDatagram(data, static_cast<uint32_t>(size), ZnInetAddr());
  // The selector is also the first byte of the xid in the datagram above, which takes the whole
  // input.
  if (size > 0) kRecords[data[0] % (sizeof kRecords / sizeof kRecords[0])](data + 1, size - 1);
  return 0;
}
