// The client's transaction, trans2, information and OPEN_ANDX reply records
// over arbitrary bytes, with construction values (codesets, subcommand,
// level, offsets and counts) taken from the input: a read never goes past
// the block, and whatever was read packs and reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "smbclient/ZnSMBCOpenX.h"
#include "smbclient/ZnSMBCTrans2.h"

namespace {

struct Input {
  const uint8_t* data;
  uint32_t size;

  uint32_t Take(uint32_t bytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes && size != 0; ++i, ++data, --size) v |= uint32_t{*data} << (8 * i);
    return v;
  }
};

void Check(const uint8_t* start, uint32_t size, const unsigned char* cursor, uint32_t remaining) {
  if (remaining > size || cursor != start + (size - remaining)) abort();
}

// Reads the record from the rest of the input, then packs it and checks the
// image is whole.
template <class R, class... Args>
void Fuzz(const Input& in, Args... args) {
  const unsigned char* cursor = in.data;
  uint32_t remaining = in.size;
  R record;
  record.Read(cursor, remaining, args...);
  Check(in.data, in.size, cursor, remaining);
  const uint32_t n = record.HowBig();
  const unsigned char* image = record.Where();
  if (n != 0 && image == nullptr) abort();
  if (n != 0) {
    volatile unsigned char sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum = static_cast<unsigned char>(sum + image[i]);
  }
  R copy;
  copy = record;
  if (!(copy == record)) abort();
}

uint32_t Codeset(uint32_t bit) { return bit != 0 ? 44 : 30; }

// Mostly the levels the records know, sometimes one they do not.
uint32_t FileLevel(uint32_t pick) {
  constexpr uint32_t kLevels[] = {1, 0x101, 0x102, 0x104, 0x107, 0x108, 0x103};
  return kLevels[pick % 7];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  Input in{data, static_cast<uint32_t>(size)};
  const uint32_t selector = in.Take(1);
  switch (selector % 10) {
    case 0: Fuzz<ZnSMBCTranss_RespWords>(in); break;
    case 1: Fuzz<ZnSMBCIoctls_RespWords>(in); break;
    case 2: {
      const uint32_t po = in.Take(2), pc = in.Take(2), dof = in.Take(2), dc = in.Take(2);
      Fuzz<ZnSMBCTranss_RespData>(in, po, pc, dof, dc);
      break;
    }
    case 3: {
      const uint32_t po = in.Take(2), pc = in.Take(2), dof = in.Take(2), dc = in.Take(2);
      Fuzz<ZnSMBCIoctls_RespData>(in, po, pc, dof, dc);
      break;
    }
    case 4: Fuzz<ZnSMBCTrans2_RespParams>(in, in.Take(1) % 10); break;
    case 5: {
      const uint32_t codeset = Codeset(selector & 0x10), sub = in.Take(1) % 10;
      const uint32_t level = sub == 3 ? in.Take(1) % 3 : FileLevel(in.Take(1));
      Fuzz<ZnSMBCTrans2_RespData>(in, codeset, sub, level);
      break;
    }
    case 6: {
      const uint32_t base = in.Take(1);
      Fuzz<ZnSMBCTrans2_DIRENTRY>(in, Codeset(selector & 0x10), Codeset(selector & 0x20), 0x104, base);
      break;
    }
    case 7: Fuzz<ZnSMBCTrans2_FILEINFO>(in, Codeset(selector & 0x10), FileLevel(in.Take(1))); break;
    case 8: Fuzz<ZnSMBCTrans2_FSINFO>(in, Codeset(selector & 0x10), in.Take(1) % 3); break;
    case 9: Fuzz<ZnSMBCOpenX_RespWords>(in); break;
  }
  return 0;
}
