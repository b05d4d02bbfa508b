// The daemon core under a stream of requests built from the input: every
// table, list and count stays consistent whatever the order, truncation and
// timing of the datagrams.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lockd/ZnLockDaemon.h"
#include "lockd/ZnLockFileId.h"

namespace {

class Discard : public ZnLockdOutput {
 public:
  void Send(const unsigned char*, uint32_t length, uint32_t, uint16_t) override {
    if (length > 64) std::abort();
  }
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t Wide() {
    // Offsets cluster near 0, near 2^32 and near the top of the 64-bit space.
    uint8_t b = Byte();
    uint64_t base = (b & 0xc0) == 0 ? 0 : (b & 0xc0) == 0x40 ? (uint64_t{1} << 32) : ~uint64_t{0} - 255;
    return base + Byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

const uint32_t kTypes[] = {
    ZnLockPacket::Open,
    ZnLockPacket::Lock,
    ZnLockPacket::Unlock,
    ZnLockPacket::EndSession,
    ZnLockPacket::Close,
    ZnLockPacket::ReleaseOplock,
    ZnLockPacket::AttemptAccess,
    ZnLockPacket::IsOpen,
    ZnLockPacket::Status,
    ZnLockPacket::ChangeNotify,
    ZnLockPacket::FileName,
    ZnLockPacket::InUse,
    ZnLockPacket::LockWait,
    ZnLockPacket::CancelWait,
    ZnLockPacket::LockWaitTaken,
    ZnLockPacket::LockWait,
    99,
};
const char* const kNames[] = {"/s/a", "/s/b", "/", "x", "/s", "/s/", "", "/s/a/b"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Discard out;
  ZnLockdSettings settings;
  settings.pingIntervalMs = 1000;
  settings.pingTries = 2;
  settings.breakTimeoutMs = 3000;
  settings.maxOpens = 24;
  settings.maxLocks = 32;
  settings.maxWaiters = 8;
  settings.maxSessions = 12;
  settings.maxClients = 4;
  settings.maxFiles = 8;
  ZnLockDaemon daemon(settings, out);
  Input in(data, size);
  uint64_t now = 1;
  const uint32_t folded = ZnLockFileId::FoldInode(uint64_t{3} << 40);
  while (in.More()) {
    uint8_t op = in.Byte();
    if (op >= 248) {
      now += uint64_t{in.Byte()} * 50;
      if (op == 255) daemon.Unreachable(0x7f000001, 1000 + (in.Byte() & 3));
      daemon.Tick(now);
    } else {
      ZnLockRequest r;
      auto& f = r.Edit();
      f.type = kTypes[op % (sizeof(kTypes) / sizeof(kTypes[0]))];
      f.sequence = in.Byte();
      f.session = in.Byte() & 3;
      uint8_t fd = in.Byte();
      f.descriptor = fd == 0xff ? kLockNoDescriptor : fd & 7;
      f.device = 0x801;
      uint8_t ino = in.Byte();
      f.inode = (ino & 4) ? folded : (ino & 3);
      f.value = in.Byte() & 3;
      // The mode byte and the delete-sharing bits above it.
      f.mode = in.Byte();
      f.mode |= (in.Byte() & 3u) << 8;
      f.oplock = in.Byte() & 3;
      f.tid = 1;
      f.pid = in.Byte() & 1;
      f.offset = in.Wide();
      f.length = in.Wide();
      f.locktype = in.Byte() & 1;
      f.answer = in.Byte() & 1;
      f.filter = in.Byte();
      f.filename = ZnLockString(ZnUniString(kNames[in.Byte() & 7]));
      f.scope = in.Byte() & 3;  // below, and the delete bit
      // A waiting request's ranges, overlapping each other now and then.
      const uint8_t ranges = f.type == ZnLockPacket::LockWait ? in.Byte() & 3 : 0;
      for (uint8_t i = 0; i < ranges; ++i) f.ranges.push_back(ZnLockWaitRange{in.Byte() & 1u, in.Wide(), in.Wide()});
      uint32_t length = r.HowBig();
      uint8_t cut = in.Byte();
      if (cut < 16) length = length * cut / 16;  // now and then a truncated one
      uint16_t port = static_cast<uint16_t>(1000 + (in.Byte() & 3));
      daemon.Receive(r.Where(), length, 0x7f000001, port, now);
    }
    if (!daemon.CheckInvariants()) std::abort();
  }
  return 0;
}
