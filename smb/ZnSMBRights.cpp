/*
 * Turns a rights text into the bit set one character at a time, so a later letter overrides an
 * earlier one: "wG" sets every write-kind right, then clears number 6, DeleteFile.
 */
#include "smb/ZnSMBRights.h"

ZnSMBRights::ZnSMBRights(const ZnUniString& text) : set_(kCount) {
  for (uint32_t i = 0; i < text.Length(); ++i) {
    const uint16_t c = text.CharAt(i);
    if (c == 'r' || c == 'R' || c == 'w' || c == 'W') {
      const bool readKind = c == 'r' || c == 'R';
      const bool on = c == 'r' || c == 'w';
      for (uint32_t r = 0; r < kCount; ++r) {
        if (IsReadKind(static_cast<rights>(r)) == readKind) set_.Set(r, on ? 1 : 0);
      }
    } else if (c >= 'a' && c < 'a' + kCount) {
      set_.Set(c - 'a', 1);
    } else if (c >= 'A' && c < 'A' + kCount) {
      set_.Set(c - 'A', 0);
    }
  }
}
