#pragma once
// The access rights of a share for a user, built from a rights text of the
// share configuration: eleven rights 'a' to 'k', each of read or write kind.

#include <cstdint>

#include "foundation/ZnBitSet.h"
#include "foundation/ZnUniString.h"

class ZnSMBRights {
 public:
  // The rights by number; the letter is 'a' + the number.
  enum rights : uint32_t {
    MakeDirectory = 0,    // a, write
    RemoveDirectory = 1,  // b, write
    RightC = 2,           // c, write
    RightD = 3,           // d, read
    ReadFile = 4,         // e, read
    WriteFile = 5,        // f, write: also closing, setting attributes, printing
    DeleteFile = 6,       // g, write
    RenameFile = 7,       // h, write
    SearchDirectory = 8,  // i, read
    RenameDirectory = 9,  // j, write
    RightK = 10,          // k, write
  };
  static constexpr uint32_t kCount = 11;

  // Every right cleared.
  ZnSMBRights() : set_(kCount) {}
  // Applies the text left to right: r/R set/clear every read-kind right, w/W
  // every write-kind right, a-k/A-K one right; other characters do nothing.
  explicit ZnSMBRights(const ZnUniString& text);

  bool Has(rights right) const { return set_.IsSet(right); }
  void Set(rights right, bool on) { set_.Set(right, on ? 1 : 0); }
  static bool IsReadKind(rights right) { return right == RightD || right == ReadFile || right == SearchDirectory; }

 private:
  ZnBitSet<unsigned int> set_;
};
