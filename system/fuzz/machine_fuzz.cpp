// Decodes arbitrary bytes as an encoded NetBIOS name; a decoded name must
// stay inside the input and survive a round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "system/ZnMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const unsigned char* cursor = data;
  unsigned int remaining = static_cast<unsigned int>(size);
  ZnMachine machine;
  if (!machine.DecodeRFC883(cursor, remaining)) return 0;
  if (cursor + remaining != data + size) abort();
  if (machine.PaddedName().Length() != 15) abort();

  ZnUniString encoded = machine.EncodeRFC883();
  unsigned char wire[34];
  if (encoded.Length() != sizeof(wire)) abort();
  for (uint32_t i = 0; i < encoded.Length(); ++i) wire[i] = static_cast<unsigned char>(encoded.CharAt(i));
  const unsigned char* again = wire;
  unsigned int left = sizeof(wire);
  ZnMachine copy;
  if (!copy.DecodeRFC883(again, left) || left != 0) abort();
  if (!(copy.PaddedName() == machine.PaddedName()) || copy.Type() != machine.Type()) abort();
  return 0;
}
