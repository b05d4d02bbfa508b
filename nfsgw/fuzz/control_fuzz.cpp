// The control-request and response decoders over arbitrary bytes: a request
// that decodes packs to bytes that decode again, and neither decoder reads
// past its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nfsgw/ZnSMBNFSControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const auto length = static_cast<uint32_t>(size);
  ZnSMBNFSRequest request(data, length);
  if (request.IsValid()) {
    const ZnByteBuffer image = request.Pack();
    if (!ZnSMBNFSRequest(image.Data(), image.Length()).IsValid()) abort();
  }
  ZnSMBNFSResponse response;
  if (response.Read(data, length) && response.sessions.size() != response.sessionCount) abort();
  return 0;
}
