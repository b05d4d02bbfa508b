#pragma once
// The numbered text encodings: their names and option names, the table of
// converter routines per number, validation in advance and the recovery escape.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnDVector.h"
#include "foundation/ZnEncodingNumbers.h"

class ZnUniString;
class ZnCStringRegistry;

class ZnCodesetConverter {
 public:
  // Encoding numbers that code refers to by name; 0 to 46 are valid.
  enum : unsigned int {
    kUSASCII = 0,
    kISO88591 = ::kLatin1,
    kShiftJIS = 41,
    kEUCJP = 42,
    kUnicodeMSB = 43,
    kUnicodeLSB = ::kUTF16LE,
    kUnicodeLocal = 45,
    kUTF8 = ::kUTF8,
    kInvalidEncoding = 47,
  };
  // Option bits; kInvalidOption is what an unknown option name gives.
  enum : unsigned int {
    kAddByteOrderMarker = 1,
    kRecoverable = 2,
    kInvalidOption = 4,
  };

  struct ValidationError {
    // What is wrong at position.
    enum : unsigned int {
      kUnmapped = 0,     // no mapping in the encoding
      kTruncated = 1,    // input ends inside a unit or sequence
      kBadLead = 2,      // a byte that cannot start a sequence
      kBadSequence = 3,  // a malformed or unmapped multi-byte sequence
    };
    unsigned int position = 0;  // character index (to) or byte offset (from)
    unsigned short value = 0;   // the character, or the byte
    unsigned int kind = kUnmapped;

    bool operator==(const ValidationError& other) const {
      return position == other.position && value == other.value && kind == other.kind;
    }
  };

  struct ValidationInfo {
    unsigned int characters = 0;
    unsigned int bytes = 0;
    ZnDList<ValidationError> errors{10};
  };

  using ToRoutine = ZnByteBuffer (*)(unsigned int encoding, const ZnUniString& text, unsigned int options);
  using FromRoutine = ZnUniString (*)(unsigned int encoding, const void* bytes, unsigned int length,
                                      unsigned int options);
  using ValidateToRoutine = void (*)(const ZnUniString& text, ValidationInfo& info, unsigned int encoding,
                                     unsigned int options);
  using ValidateFromRoutine = void (*)(const void* bytes, unsigned int length, ValidationInfo& info,
                                       unsigned int encoding, unsigned int options);

  // One row of the converter table.
  struct Functions {
    ToRoutine to = nullptr;
    FromRoutine from = nullptr;
    ValidateToRoutine validateto = nullptr;
    ValidateFromRoutine validatefrom = nullptr;
    const char* name = nullptr;  // main name; null in the invalid row
  };

  // Escapes unconvertible characters with RECOVERABLE; '#' unless changed at
  // start-up. Every converter reads it at each call.
  static unsigned char recoverchar;

  static unsigned int GetEncoding(const char* name);
  static unsigned int GetEncOption(const char* name);
  static const char* GetEncodingName(unsigned int encoding);
  // The locale-shaped alias ("EN_US") of the encoding, or null.
  static const char* GetEncodingLocale(unsigned int encoding);
  static void ListSupportedEncodings(ZnDList<ZnUniString>& names);
  static void ListSupportedEncOptions(ZnDList<ZnUniString>& names);
  static const Functions& GetConverter(unsigned int encoding);

  // Set bytes to twice the characters the conversion would give; true when
  // nothing would be lost.
  static bool ValidateFrom(const void* bytes, unsigned int length, ValidationInfo& info, unsigned int encoding,
                           unsigned int options);
  static bool ValidateFrom(const ZnByteBuffer& bytes, ValidationInfo& info, unsigned int encoding,
                           unsigned int options);
  static bool ValidateTo(const ZnUniString& text, ValidationInfo& info, unsigned int encoding, unsigned int options);

  // Reads four upper-case hexadecimal digits; consumes nothing on failure.
  static bool Recover(const unsigned char*& cursor, unsigned int& remaining, unsigned short& c);
  // Writes the four upper-case hexadecimal digits of c; the caller writes
  // the recovery character in front.
  static void MakeRecover(unsigned short c, unsigned char* out, unsigned int& n);

  // The routines of the invalid encoding: empty results, nothing recorded.
  static ZnByteBuffer invalidto(unsigned int encoding, const ZnUniString& text, unsigned int options);
  static ZnUniString invalidfrom(unsigned int encoding, const void* bytes, unsigned int length, unsigned int options);
  static void novalidateto(const ZnUniString& text, ValidationInfo& info, unsigned int encoding, unsigned int options);
  static void novalidatefrom(const void* bytes, unsigned int length, ValidationInfo& info, unsigned int encoding,
                             unsigned int options);

  // Process-wide tables, made and filled on first use.
  static ZnDVector<Functions>& GetConverterTable();
  static ZnCStringRegistry& GetAtomRegistry();
  static ZnCStringRegistry& GetOptionAtomRegistry();
  static void PreRegister();
};
