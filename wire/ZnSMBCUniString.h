#pragma once
// A string inside an SMB wire record: its text, the codeset it travels in
// (44 for 16-bit little-endian Unicode, any other number an 8-bit codeset),
// and how it is written, sized and read at a given offset. Terminated (B)
// strings end with a zero character; with A a 16-bit string gets a pad byte
// at even offsets (strings in a byte area, which starts at an odd offset from
// the header), without A at odd offsets.

#include <cstdint>

#include "foundation/ZnUniString.h"

template <bool A, bool B>
class ZnSMBCUniString {
 public:
  ZnSMBCUniString() = default;
  explicit ZnSMBCUniString(uint32_t codeset) : codeset_(codeset) {}
  ZnSMBCUniString(const ZnUniString& text, uint32_t codeset) : text_(text), codeset_(codeset) {}
  ZnSMBCUniString(const char* text, uint32_t codeset) : text_(text), codeset_(codeset) {}
  template <bool A2, bool B2>
  ZnSMBCUniString(const ZnSMBCUniString<A2, B2>& other)
      : text_(other.Value()), valid_(other.IsValid() ? 1 : 0), codeset_(other.Encoding()) {}
  // Reads at once; a negative maximum means no limit.
  ZnSMBCUniString(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset, uint32_t offset, int maximum)
      : valid_(0), codeset_(codeset) {
    Read(cursor, remaining, codeset, offset, maximum);
  }

  // maximum counts characters; negative means no limit (a counted string then
  // takes everything). Returns the valid flag.
  bool Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset, uint32_t offset, int maximum);
  // Writes HowBig(offset) bytes and moves the cursor past them.
  void Write(unsigned char*& cursor, uint32_t offset) const;
  uint32_t HowBig(uint32_t offset) const;

  const ZnUniString& Value() const { return text_; }
  void SetValue(const ZnUniString& text) { text_ = text; }
  uint32_t Encoding() const { return codeset_; }
  bool Use16bit() const { return codeset_ == kUTF16LE; }
  bool IsValid() const { return valid_ != 0; }
  ZnUniString DebugString(unsigned int) const { return text_; }
  // Records compare their strings by the text alone.
  bool operator==(const ZnSMBCUniString& other) const { return text_ == other.text_; }

 private:
  bool Pads(uint32_t offset) const { return Use16bit() && ((offset & 1) == 0) == A; }

  ZnUniString text_;
  uint32_t valid_ = 1;
  uint32_t codeset_ = kLatin1;
};

extern template class ZnSMBCUniString<true, true>;
extern template class ZnSMBCUniString<false, true>;
extern template class ZnSMBCUniString<true, false>;
extern template class ZnSMBCUniString<false, false>;

// The 8-bit form of dialect names, descriptors and service names.
class ZnSMBCAnsiString : public ZnSMBCUniString<true, true> {
 public:
  ZnSMBCAnsiString() : ZnSMBCUniString<true, true>(kLatin1) {}
  ZnSMBCAnsiString(const ZnUniString& text) : ZnSMBCUniString<true, true>(text, kLatin1) {}
  ZnSMBCAnsiString(const char* text) : ZnSMBCUniString<true, true>(text, kLatin1) {}
};
