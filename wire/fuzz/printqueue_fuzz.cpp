// Walks arbitrary queue-dump payloads and job lines: every job read must
// repack to the bytes it came from, and the walk never yields more jobs
// than the payload could hold.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/ZnByteBuffer.h"
#include "wire/ZnPrintQueueRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZnByteBuffer payload(data, static_cast<uint32_t>(size));
  ZnPrintQueue queue(payload);
  ZnPrintQueueItemInfo job;
  uint32_t jobs = 0;
  while (queue.Next(job)) {
    ++jobs;
    ZnPrintQueueItemInfo copy;
    copy.Edit() = job.Get();
    if (!(copy.Image() == job.Image())) __builtin_trap();
  }
  if (size >= 4 && jobs > (size - 4) / 15) __builtin_trap();
  if (queue.Count() != jobs) __builtin_trap();

  ZnPrintQueueBuilder builder;
  builder.AddJobLine(std::string_view(reinterpret_cast<const char*>(data), size), 0);
  ZnPrintQueue built(builder.Payload());
  if (built.Count() != builder.Count()) __builtin_trap();
  return 0;
}
