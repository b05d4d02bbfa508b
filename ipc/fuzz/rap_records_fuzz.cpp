// The RAP reply records packed for arbitrary descriptors, levels and texts:
// a record packs to nothing or to its layout's size, every pointer it
// reports lies inside its image, and the strings laid out behind the
// records land where the pointers say.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/ZnEndian.h"
#include "foundation/ZnLanManStrings.h"
#include "ipc/ZnRAPRecords.h"

namespace {

// Takes n bytes (fewer at the end) off the input.
ZnCString Take(const uint8_t*& data, size_t& size, size_t n) {
  // Clamping keeps the pointer inside the input, and asking for the whole remaining size is how
  // the last text takes the rest.
  if (n > size) n = size;
  ZnCString text(data, static_cast<uint32_t>(n));
  data += n;
  size -= n;
  return text;
}

// Checks one filled record and appends its image to the block. For each pointer the record
// reports, a one-letter string and the pointer's place in the block go into the two lists at the
// same index, which is how FillInOffsets can match them later.
template <class R, size_t N>
void Check(R& record, uint32_t pointers, const uint32_t (&sizes)[N], ZnTrans2Buffer& block,
           ZnDList<ZnUniString>& strings, ZnDList<unsigned int>& positions) {
  const uint32_t size = record.HowBig();
  bool known = size == 0;
  for (uint32_t s : sizes) known = known || s == size;
  if (!known) abort();
  // Taken before the append, because PointerAt counts from the start of the record while the
  // positions count from the start of the block.
  const uint32_t base = block.Length();
  for (uint32_t i = 0; i < pointers; ++i) {
    const uint32_t at = record.PointerAt(i);
    if (at == kZnRAPNoPointer) continue;
    // The size is tested first so that size - 4 cannot wrap. In a 26-byte record a four-byte
    // pointer may start at 22 at the latest; 23 aborts. An empty record may report no pointer at
    // all.
    if (size < 4 || at > size - 4) abort();
    strings.Insert(ZnUniString("x"));
    positions.Insert(base + at);
  }
  if (size != 0 && !block.Append(record.Where(), size)) abort();
}

}  // namespace

// The first four bytes steer the run: two for the level, low byte first, one for the record kind
// and one for the descriptor's length, at most 31. With 01 00 02 05 the level is 1, the kind 2 and
// the next five bytes are the descriptor; what follows is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t level = data[0] | data[1] << 8;
  const uint8_t kind = data[2];
  const size_t descLength = data[3] % 32;
  data += 4;
  size -= 4;
  const ZnCString desc = Take(data, size, descLength);
  const ZnCString text = Take(data, size, size);

  ZnTrans2Buffer block;
  ZnDList<ZnUniString> strings(8);
  ZnDList<unsigned int> positions(8);
  // The remainder maps every byte value to a case: 255 gives 3, and 11 falls to the default.
  switch (kind % 12) {
    case 0: {
      ZnLANMANIPCNetShareEnum r(desc, level);
      r.servicename(text);
      r.password1(text);
      r.password2(text);
      // The sizes are alternatives and are not tied to the level: a record of any listed size
      // passes, as does an empty one.
      Check(r, 2, {13, 20, 40, 68}, block, strings, positions);
      break;
    }
    case 1: {
      ZnLANMANIPCNetServerEnum r(desc, level);
      r.name(text);
      Check(r, 1, {16, 26, 30}, block, strings, positions);
      break;
    }
    case 2: {
      ZnLANMANIPCNetServerGetInfo r(desc, level);
      r.netbios_name(text);
      Check(r, 6, {26, 22}, block, strings, positions);
      break;
    }
    case 3: {
      ZnLANMANIPCPrintQueueInfo r(desc, level);
      r.queue_name(text);
      Check(r, 9, {13, 44}, block, strings, positions);
      break;
    }
    case 4: {
      ZnLANMANIPCPrintJobInfo r(desc, level);
      r.user_name(text);
      r.notify_name(text);
      r.data_type(text);
      Check(r, 3, {74}, block, strings, positions);
      break;
    }
    case 5: {
      ZnLANMANIPCWWkstaUserLogon r(desc, level);
      r.user_name(text);
      Check(r, 3, {78}, block, strings, positions);
      break;
    }
    case 6: {
      ZnLANMANIPCNetUserGetInfo r(desc, level);
      r.name(text);
      Check(r, 7, {86}, block, strings, positions);
      break;
    }
    case 7: {
      ZnLANMANIPCNetwkstaUserLogoff r(desc, level);
      Check(r, 0, {8}, block, strings, positions);
      break;
    }
    case 8: {
      ZnLANMANIPCNetRemoteTOD r(desc);
      Check(r, 0, {21}, block, strings, positions);
      break;
    }
    case 9: {
      ZnLANMANIPCNetWkstaGetInfo r(desc);
      Check(r, 5, {22}, block, strings, positions);
      break;
    }
    case 10: {
      ZnLANMANIPCPrintDriverDataInfo r;
      // With a pointer count of 0 only the record's size is checked, though a text is set.
      r.device_name(text);
      Check(r, 0, {40}, block, strings, positions);
      break;
    }
    default: {
      // This one is not appended to the block and has no pointers, so both lists stay empty and
      // the loop below has nothing to test. Unlike in Check, a size of zero is an error.
      ZnLANMANIPCParamReturn r(level);
      const uint32_t n = r.HowBig();
      if (n != 4 && n != 6 && n != 8) abort();
      break;
    }
  }
  // Every string lands behind the records, and its pointer names it.
  const uint32_t records = block.Length();
  FillInOffsets(block, strings, positions, 30);
  ZnDListIterator<unsigned int> at(positions);
  while (at++) {
    const uint32_t field = *at.Current();
    const unsigned char* p = block.Data() + field;
    const uint32_t target = ZnLoad<uint32_t>(p);
    // The bounds are tested before the byte is read. A target below the records' end would point
    // into a record, and each queued string is "x", so that letter must stand at the target.
    if (target < records || target >= block.Length() || block.Data()[target] != 'x') abort();
  }
  return 0;
}
