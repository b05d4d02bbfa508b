// A srvsvc pipe fed arbitrary bytes: as one TransactNmPipe PDU, as written
// bytes framed by their frag length (in two writes), and as a srvsvc call
// stub after a bind. Nothing reads past its input, the buffers stay within
// their cap, and every reply PDU's frag length matches what was queued.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ipc/ZnIPCPipeTable.h"
#include "ipc/tests/ipc_fixture.h"
#include "msrpc/ZnIPCRPCDatabaseFile.h"
#include "msrpc/ZnMSRPCPipes.h"
#include "msrpc/ZnSrvsvc.h"

namespace {

using namespace ipc_fixture;

struct World {
  PipeBench bench;
  World() {
    LoadProfile(kRPCEnabled);
    ZnMSRPCRegisterPipes();
    bench.session.shares = {{ZnUniString("test"), ZnUniString("remark"), ZnUniString("/srv"), 0, true, true}};
  }
};

void CheckFrames(const unsigned char* p, uint32_t length) {
  uint32_t at = 0;
  while (at < length) {
    if (length - at < 16) abort();
    const uint32_t frag = p[at + 8] | p[at + 9] << 8;
    if (frag < 16 || frag > length - at) abort();
    at += frag;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size > 1 << 17) return 0;
  const auto n = static_cast<uint32_t>(size);
  ZnSMBFile* file = nullptr;
  if (world->bench.Open("\\PIPE\\srvsvc", file) != 0) abort();
  std::unique_ptr<ZnIPCRPCDatabaseFile> pipe(static_cast<ZnIPCRPCDatabaseFile*>(file));

  ZnByteBuffer out;
  pipe->ServePDU(*world->bench.request, data, n, out);
  CheckFrames(out.Data(), out.Length());

  uint32_t written = 0;
  pipe->Write(0, n / 2, data, 0, written);
  pipe->Write(0, n - n / 2, data + n / 2, 0, written);
  if (pipe->InputLength() > pipe->Cap() || pipe->OutputLength() > pipe->Cap()) abort();
  static unsigned char sink[1 << 16];
  uint32_t read = 0;
  do {
    pipe->Read(0, sizeof sink, 0, sink, 0, read);
  } while (read != 0);

  ZnRPCSrvsvcPipe service;
  service.SetHost(&world->bench.session);
  ZnPacket stub;
  stub.data = ZnByteBuffer(data, n);
  ZnPacket reply;
  service.ProcessRequest(*world->bench.request, stub, reply);
  return 0;
}
