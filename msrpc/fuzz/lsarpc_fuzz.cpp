// The lsarpc, wkssvc and samr stubs over arbitrary bytes: the request and
// reply readers never pass their block, and the services answer or fault
// without reading past the stub.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ipc/tests/ipc_fixture.h"
#include "msrpc/ZnLsarpc.h"
#include "msrpc/ZnSamr.h"
#include "msrpc/ZnWkssvc.h"

namespace {

// Reads one record and checks the reader's bookkeeping, whether or not the bytes were valid.
template <class R>
void ReadOnly(const uint8_t* data, uint32_t size) {
  const unsigned char* cursor = data;
  uint32_t remaining = size;
  R record(cursor, remaining);
  // Cursor and remaining must move together: of 10 bytes with 4 left, the cursor stands at data +
  // 6. The first test catches an unsigned count that wrapped below zero.
  if (remaining > size || cursor != data + (size - remaining)) abort();
  if (record.IsValid() && record.HowBig() != 0 && record.Where() == nullptr) abort();
}

// The service is new for each input, while the bench and its session are shared by all of them.
template <class Service>
void Serve(ipc_fixture::PipeBench& bench, const uint8_t* data, uint32_t size) {
  Service service;
  service.SetHost(&bench.session);
  ZnPacket stub;
  stub.data = ZnByteBuffer(data, size);
  ZnPacket reply;
  const unsigned int result = service.ProcessRequest(*bench.request, stub, reply);
  // A non-zero result is a fault, and a fault must leave the reply empty.
  if (result != 0 && reply.data.Length() != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ipc_fixture::PipeBench* bench = new ipc_fixture::PipeBench;
  // Inputs up to and including 65536 bytes run, so the cast to 32 bits below loses nothing.
  if (size > 1 << 16) return 0;
  const auto n = static_cast<uint32_t>(size);
  ReadOnly<LsarpcRequest>(data, n);
  ReadOnly<LSQueryInfo>(data, n);
  ReadOnly<DomainInfo>(data, n);
  ReadOnly<LSOpenPolicy>(data, n);
  ReadOnly<LSEnumTrustedDomains>(data, n);
  ReadOnly<LSOpenSecret>(data, n);
  ReadOnly<Domref>(data, n);
  ReadOnly<LSLookupSIDs>(data, n);
  ReadOnly<WkssvcRequest>(data, n);
  ReadOnly<WSCommand0>(data, n);
  Serve<ZnRPCLsarpcPipe>(*bench, data, n);
  Serve<ZnRPCWkssvcPipe>(*bench, data, n);
  Serve<ZnRPCSamrPipe>(*bench, data, n);
  return 0;
}
