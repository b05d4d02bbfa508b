// The encoding registry: numbers, names and aliases, option names, the
// converter table, and the conversion entry points of ZnUniString.

#include "foundation/ZnCodesetConverter.h"

#include <cstdio>
#include <cstring>

#include "foundation/ZnCString.h"
#include "foundation/ZnConverters.h"
#include "foundation/ZnUniString.h"

// Introduces an escape in recoverable output. The code page routines read it afresh on each call,
// so text must be decoded under the same value it was encoded with; a change in between leaves the
// old escapes unrecognised.
unsigned char ZnCodesetConverter::recoverchar = '#';

namespace {

// One name of an encoding. A row with routines also fills the converter table, while a row whose
// routines are null only adds another name for the number.
struct RegistryRow {
  // Doubles as the index into the converter table, so it has to stay below kInvalidEncoding except
  // in the closing row.
  unsigned int number;
  // Spelled in upper case, since GetEncoding upper-cases the requested name before looking it up.
  // Null only in the closing row.
  const char* name;
  ZnCodesetConverter::ToRoutine to;
  ZnCodesetConverter::FromRoutine from;
  ZnCodesetConverter::ValidateToRoutine validateto;
  ZnCodesetConverter::ValidateFromRoutine validatefrom;
};

// The suffix is pasted onto four function names, so UTF8 gives ZnCodesetConvertToUTF8,
// ZnCodesetConvertFromUTF8 and the two validators. The order of the values must follow the fields
// of RegistryRow.
#define ROUTINES(number, name, suffix)                                                                   \
  {                                                                                                      \
    number, name, ZnCodesetConvertTo##suffix, ZnCodesetConvertFrom##suffix, ZnCodesetValidateTo##suffix, \
        ZnCodesetValidateFrom##suffix                                                                    \
  }
// The null routines tell PreRegister to leave the converter table alone. The closing row is built
// with this too, and its number must equal kInvalidEncoding, because the loops stop on the number
// before they touch the null name.
#define ALIAS(number, name) \
  { number, name, nullptr, nullptr, nullptr, nullptr }

// The main name of each number carries its routines; its aliases follow.
// Order matters: a name registered twice keeps its first number, and the
// locale lookup takes the first matching name.
// clang-format off
const RegistryRow kRegistry[] = {
    ROUTINES(0, "US-ASCII", Ascii),
    ALIAS(0, "ANSI_X3.4-1968"), ALIAS(0, "ISO-IR-6"), ALIAS(0, "ANSI_X3.4-1986"),
    ALIAS(0, "ISO_646.IRV:1991"), ALIAS(0, "ASCII"), ALIAS(0, "ISO646-US"), ALIAS(0, "US-ASCII"),
    ALIAS(0, "US"), ALIAS(0, "IBM367"), ALIAS(0, "CP367"),
    ROUTINES(1, "IBM037", CP037),
    ALIAS(1, "CP037"), ALIAS(1, "CODEPAGE037"), ALIAS(1, "037"),
    ROUTINES(2, "IBM1026", CP1026),
    ALIAS(2, "CP1026"), ALIAS(2, "CODEPAGE1026"), ALIAS(2, "1026"),
    ROUTINES(3, "WINDOWS-1250", CP1250),
    ALIAS(3, "CP1250"), ALIAS(3, "CODEPAGE1250"), ALIAS(3, "1250"),
    ROUTINES(4, "WINDOWS-1251", CP1251),
    ALIAS(4, "CP1251"), ALIAS(4, "CODEPAGE1251"), ALIAS(4, "1251"),
    ROUTINES(5, "WINDOWS-1252", CP1252),
    ALIAS(5, "CP1252"), ALIAS(5, "CODEPAGE1252"), ALIAS(5, "1252"),
    ROUTINES(6, "WINDOWS-1253", CP1253),
    ALIAS(6, "CP1253"), ALIAS(6, "CODEPAGE1253"), ALIAS(6, "1253"),
    ROUTINES(7, "WINDOWS-1254", CP1254),
    ALIAS(7, "CP1254"), ALIAS(7, "CODEPAGE1254"), ALIAS(7, "1254"),
    ROUTINES(8, "WINDOWS-1255", CP1255),
    ALIAS(8, "CP1255"), ALIAS(8, "CODEPAGE1255"), ALIAS(8, "1255"),
    ROUTINES(9, "WINDOWS-1256", CP1256),
    ALIAS(9, "CP1256"), ALIAS(9, "CODEPAGE1256"), ALIAS(9, "1256"),
    ROUTINES(10, "WINDOWS-1257", CP1257),
    ALIAS(10, "CP1257"), ALIAS(10, "CODEPAGE1257"), ALIAS(10, "1257"),
    ROUTINES(11, "WINDOWS-1258", CP1258),
    ALIAS(11, "CP1258"), ALIAS(11, "CODEPAGE1258"), ALIAS(11, "1258"),
    ROUTINES(12, "IBM437", CP437),
    ALIAS(12, "CP437"), ALIAS(12, "CODEPAGE437"), ALIAS(12, "437"),
    ROUTINES(13, "IBM500", CP500),
    ALIAS(13, "CP500"), ALIAS(13, "CODEPAGE500"), ALIAS(13, "500"),
    ROUTINES(14, "IBM737", CP737),
    ALIAS(14, "CP737"), ALIAS(14, "CODEPAGE737"), ALIAS(14, "737"),
    ROUTINES(15, "IBM775", CP775),
    ALIAS(15, "CP775"), ALIAS(15, "CODEPAGE775"), ALIAS(15, "775"),
    ROUTINES(16, "IBM850", CP850),
    ALIAS(16, "CP850"), ALIAS(16, "CODEPAGE850"), ALIAS(16, "850"),
    ROUTINES(17, "IBM852", CP852),
    ALIAS(17, "CP852"), ALIAS(17, "CODEPAGE852"), ALIAS(17, "852"),
    ROUTINES(18, "IBM855", CP855),
    ALIAS(18, "CP855"), ALIAS(18, "CODEPAGE855"), ALIAS(18, "855"),
    ROUTINES(19, "IBM857", CP857),
    ALIAS(19, "CP857"), ALIAS(19, "CODEPAGE857"), ALIAS(19, "857"),
    ROUTINES(20, "IBM860", CP860),
    ALIAS(20, "CP860"), ALIAS(20, "CODEPAGE860"), ALIAS(20, "860"),
    ROUTINES(21, "IBM861", CP861),
    ALIAS(21, "CP861"), ALIAS(21, "CODEPAGE861"), ALIAS(21, "861"),
    ROUTINES(22, "IBM862", CP862),
    ALIAS(22, "CP862"), ALIAS(22, "CODEPAGE862"), ALIAS(22, "862"),
    ROUTINES(23, "IBM863", CP863),
    ALIAS(23, "CP863"), ALIAS(23, "CODEPAGE863"), ALIAS(23, "863"),
    ROUTINES(24, "IBM864", CP864),
    ALIAS(24, "CP864"), ALIAS(24, "CODEPAGE864"), ALIAS(24, "864"),
    ROUTINES(25, "IBM865", CP865),
    ALIAS(25, "CP865"), ALIAS(25, "CODEPAGE865"), ALIAS(25, "865"),
    ROUTINES(26, "IBM866", CP866),
    ALIAS(26, "CP866"), ALIAS(26, "CODEPAGE866"), ALIAS(26, "866"),
    ROUTINES(27, "IBM869", CP869),
    ALIAS(27, "CP869"), ALIAS(27, "CODEPAGE869"), ALIAS(27, "869"),
    ROUTINES(28, "IBM874", CP874),
    ALIAS(28, "CP874"), ALIAS(28, "CODEPAGE874"), ALIAS(28, "874"),
    ROUTINES(29, "IBM875", CP875),
    ALIAS(29, "CP875"), ALIAS(29, "CODEPAGE875"), ALIAS(29, "875"),
    ROUTINES(30, "ISO-8859-1", ISO88591),
    ALIAS(30, "ISO88591"), ALIAS(30, "ISO8859-1"), ALIAS(30, "ISO_8859-1:1987"), ALIAS(30, "ISO-IR-100"),
    ALIAS(30, "ISO_8859-1"), ALIAS(30, "ISO 8859-1"), ALIAS(30, "LATIN1"), ALIAS(30, "L1"),
    ALIAS(30, "IBM819"), ALIAS(30, "CP819"), ALIAS(30, "CSISOLATIN1"), ALIAS(30, "EN_US"), ALIAS(30, "EN-US"),
    ALIAS(30, "EN"),
    ROUTINES(31, "ISO-8859-14", ISO885914),
    ALIAS(31, "ISO885914"), ALIAS(31, "ISO_8859-14:1987"), ALIAS(31, "ISO_8859-14"), ALIAS(31, "ISO8859-14"),
    ALIAS(31, "ISO 8859-14"),
    ROUTINES(32, "ISO-8859-15", ISO885915),
    ALIAS(32, "ISO885915"), ALIAS(32, "ISO_8859-15:1987"), ALIAS(32, "ISO_8859-15"), ALIAS(32, "ISO8859-15"),
    ALIAS(32, "ISO 8859-15"),
    ROUTINES(33, "ISO-8859-2", ISO88592),
    ALIAS(33, "ISO88592"), ALIAS(33, "ISO_8859-2:1987"), ALIAS(33, "ISO_8859-2"), ALIAS(33, "ISO8859-2"),
    ALIAS(33, "ISO 8859-2"), ALIAS(33, "ISO-IR-101"), ALIAS(33, "LATIN2"), ALIAS(33, "L2"),
    ALIAS(33, "CSISOLATIN2"),
    ROUTINES(34, "ISO-8859-3", ISO88593),
    ALIAS(34, "ISO88593"), ALIAS(34, "ISO_8859-3:1987"), ALIAS(34, "ISO_8859-3"), ALIAS(34, "ISO8859-3"),
    ALIAS(34, "ISO 8859-3"), ALIAS(34, "ISO-IR-109"), ALIAS(34, "LATIN3"), ALIAS(34, "L3"),
    ALIAS(34, "CSISOLATIN3"),
    ROUTINES(35, "ISO-8859-4", ISO88594),
    ALIAS(35, "ISO88594"), ALIAS(35, "ISO_8859-4:1987"), ALIAS(35, "ISO_8859-4"), ALIAS(35, "ISO8859-4"),
    ALIAS(35, "ISO 8859-4"), ALIAS(35, "ISO-IR-110"), ALIAS(35, "LATIN4"), ALIAS(35, "L4"),
    ALIAS(35, "CSISOLATIN4"),
    ROUTINES(36, "ISO-8859-5", ISO88595),
    ALIAS(36, "ISO88595"), ALIAS(36, "ISO_8859-5:1987"), ALIAS(36, "ISO_8859-5"), ALIAS(36, "ISO8859-5"),
    ALIAS(36, "ISO 8859-5"), ALIAS(36, "ISO-IR-144"), ALIAS(36, "CYRILLIC"), ALIAS(36, "CSISOLATINCYRILLIC"),
    ROUTINES(37, "ISO-8859-6", ISO88596),
    ALIAS(37, "ISO88596"), ALIAS(37, "ISO_8859-6:1987"), ALIAS(37, "ISO_8859-6"), ALIAS(37, "ISO8859-6"),
    ALIAS(37, "ISO 8859-6"), ALIAS(37, "ISO-IR-127"), ALIAS(37, "ECMA-114"), ALIAS(37, "ASMO-708"),
    ALIAS(37, "ARABIC"), ALIAS(37, "CSISOLATINARABIC"),
    ROUTINES(38, "ISO-8859-7", ISO88597),
    ALIAS(38, "ISO88597"), ALIAS(38, "ISO_8859-7:1987"), ALIAS(38, "ISO_8859-7"), ALIAS(38, "ISO8859-7"),
    ALIAS(38, "ISO 8859-7"), ALIAS(38, "ISO-IR-126"), ALIAS(38, "ELOT_928"), ALIAS(38, "ECMA-118"),
    ALIAS(38, "GREEK"), ALIAS(38, "GREEK8"), ALIAS(38, "CSISOLATINGREEK"),
    ROUTINES(39, "ISO-8859-8", ISO88598),
    ALIAS(39, "ISO88598"), ALIAS(39, "ISO_8859-8:1987"), ALIAS(39, "ISO_8859-8"), ALIAS(39, "ISO8859-8"),
    ALIAS(39, "ISO 8859-8"), ALIAS(39, "ISO-IR-138"), ALIAS(39, "HEBREW"), ALIAS(39, "CSISOLATINHEBREW"),
    ROUTINES(40, "ISO-8859-9", ISO88599),
    ALIAS(40, "ISO88599"), ALIAS(40, "ISO_8859-9:1987"), ALIAS(40, "ISO_8859-9"), ALIAS(40, "ISO8859-9"),
    ALIAS(40, "ISO 8859-9"), ALIAS(40, "ISO-IR-148"), ALIAS(40, "LATIN5"), ALIAS(40, "L5"),
    ALIAS(40, "CSISOLATIN5"),
    ROUTINES(41, "SHIFT_JIS", SJIS),
    ALIAS(41, "SJIS"), ALIAS(41, "MS_KANJI"), ALIAS(41, "CSSHIFTJIS"), ALIAS(41, "JA_JP.SJIS"),
    ROUTINES(42, "EUC-JP", EUC),
    ALIAS(42, "CSEUCPKDFMTJAPANESE"), ALIAS(42, "EUC"), ALIAS(42, "JA_JP.EUC"), ALIAS(42, "JA_JP"),
    ALIAS(42, "JA-JP"), ALIAS(42, "JA"), ALIAS(42, "JP"),
    ROUTINES(43, "UNICODE MSB", UnicodeMSB),
    ALIAS(43, "UNICODEMSB"), ALIAS(43, "UNICODE-MSB"),
    ROUTINES(44, "UNICODE LSB", UnicodeLSB),
    ALIAS(44, "UNICODELSB"), ALIAS(44, "UNICODE-LSB"),
    ROUTINES(45, "UNICODE LOCAL", UnicodeLocal),
    ALIAS(45, "UNICODELOCAL"), ALIAS(45, "UNICODE-LOCAL"),
    ROUTINES(46, "UTF-8", UTF8),
    ALIAS(46, "UNICODE-1-1-UTF-8"), ALIAS(46, "UTF8"),
    ALIAS(47, nullptr),
};
// clang-format on

#undef ROUTINES
#undef ALIAS

// Pairs an option value with its upper-case name. A null name ends the list.
struct OptionRow {
  unsigned int value;
  const char* name;
};

// Read by both the option registry and ListSupportedEncOptions, so a new option needs only a row
// here, placed before the closing one.
const OptionRow kOptions[] = {
    {ZnCodesetConverter::kAddByteOrderMarker, "ADDBYTEORDERMARKER"},
    {ZnCodesetConverter::kRecoverable, "RECOVERABLE"},
    {ZnCodesetConverter::kInvalidOption, nullptr},
};

// Made on first use and kept for the life of the process.
ZnDVector<ZnCodesetConverter::Functions>* converterTable = nullptr;
// Never deleted or replaced once made, so the references that the getters hand out stay good.
ZnCStringRegistry* encodingRegistry = nullptr;
ZnCStringRegistry* optionRegistry = nullptr;
// Covers the converter table and the encoding names together, since one pass over kRegistry fills
// both. The option registry does not depend on it.
bool registered = false;

// Names match after upper-casing in ASCII only, whatever the locale.
ZnCString UpperCased(const char* name) {
  // The work is done on a copy, so the caller's string stays as it was: "utf-8" gives "UTF-8".
  // Digits, punctuation and bytes above 0x7F pass through unchanged.
  ZnCString copy(name);
  char* p = copy.WritableData();
  for (uint32_t i = 0; i < copy.Length(); ++i) {
    if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<char>(p[i] - 'a' + 'A');
  }
  return copy;
}

// Folds every number from kInvalidEncoding upwards onto the one extra row at the end of the
// converter table, so 500 selects the same stubs as kInvalidEncoding and no number can index past
// the table.
unsigned int Row(unsigned int encoding) {
  return encoding < ZnCodesetConverter::kInvalidEncoding ? encoding : ZnCodesetConverter::kInvalidEncoding;
}

}  // namespace

// Creates the table before registering, because PreRegister calls back into this method and needs
// the table to exist. In that inner call the pointer is set and the flag is up, so it simply
// returns the table.
ZnDVector<ZnCodesetConverter::Functions>& ZnCodesetConverter::GetConverterTable() {
  // One row for each encoding, and one more at index kInvalidEncoding for the stubs.
  if (converterTable == nullptr) converterTable = new ZnDVector<Functions>(kInvalidEncoding + 1);
  if (!registered) PreRegister();
  return *converterTable;
}

// The counterpart of GetConverterTable, in the same order: create, then register. Whichever of the
// two is called first causes both to be made and filled.
ZnCStringRegistry& ZnCodesetConverter::GetAtomRegistry() {
  if (encodingRegistry == nullptr) encodingRegistry = new ZnCStringRegistry(1000, kInvalidEncoding);
  if (!registered) PreRegister();
  return *encodingRegistry;
}

// Independent of PreRegister, as its names come from kOptions alone. The pointer itself serves as
// the flag: it is null only before the first call, which fills the registry before returning.
ZnCStringRegistry& ZnCodesetConverter::GetOptionAtomRegistry() {
  if (optionRegistry != nullptr) return *optionRegistry;
  optionRegistry = new ZnCStringRegistry(1000, kInvalidOption);
  for (const OptionRow& row : kOptions) {
    if (row.name == nullptr) break;
    optionRegistry->Set(row.name, row.value);
  }
  return *optionRegistry;
}

// Fills the name registry and the converter table from kRegistry in a single pass, once per
// process. The getters call it on demand, so a direct call is optional and a repeated one returns
// at once.
void ZnCodesetConverter::PreRegister() {
  if (registered) return;
  // Must be set before the two getters below are called: each of them calls PreRegister while the
  // flag is down, and the calls would then recurse without end.
  registered = true;
  ZnDVector<Functions>& table = GetConverterTable();
  ZnCStringRegistry& names = GetAtomRegistry();
  for (const RegistryRow& row : kRegistry) {
    // Leaves before the closing row's null name could reach the name registry.
    if (row.number == kInvalidEncoding) break;
    // Main names and aliases are entered alike. "US-ASCII" is listed twice, both times with 0, so
    // the repeat does not alter the answer.
    names.Set(row.name, row.number);
    // An alias stops here, so the table keeps the main name. That is how "LATIN1" leads to 30, and
    // 30 leads back to "ISO-8859-1".
    if (row.to == nullptr) continue;
    Functions& f = table[row.number];
    f.to = row.to;
    f.from = row.from;
    f.validateto = row.validateto;
    f.validatefrom = row.validatefrom;
    f.name = row.name;
  }
  // The extra row gets real functions instead of null pointers, so code that goes through
  // GetConverter can call them without testing the encoding first.
  Functions& invalid = table[kInvalidEncoding];
  invalid.to = invalidto;
  invalid.from = invalidfrom;
  invalid.validateto = novalidateto;
  invalid.validatefrom = novalidatefrom;
  // Unlike the function pointers, the name may be null in this row, and whoever reads it has to
  // allow for that.
  invalid.name = nullptr;
}

// Accepts the main name or an alias in any ASCII case: "latin1" becomes "LATIN1" and gives 30.
// Null is answered without building the registry.
unsigned int ZnCodesetConverter::GetEncoding(const char* name) {
  if (name == nullptr) return kInvalidEncoding;
  // The upper-cased temporary lives until the end of the full expression, so the pointer from Data
  // stays valid for the length of the Get call. Storing that pointer in a variable first would
  // leave it dangling.
  return GetAtomRegistry().Get(UpperCased(name).Data(), false);
}

// Follows the same steps as GetEncoding, over the option registry. Null gives kInvalidOption.
unsigned int ZnCodesetConverter::GetEncOption(const char* name) {
  if (name == nullptr) return kInvalidOption;
  return GetOptionAtomRegistry().Get(UpperCased(name).Data(), false);
}

// Returns the main name, never an alias, so 42 gives "EUC-JP" whichever name the caller started
// from. An invalid number gives null before the table is built.
const char* ZnCodesetConverter::GetEncodingName(unsigned int encoding) {
  if (encoding >= kInvalidEncoding) return nullptr;
  return GetConverter(encoding).name;
}

// Scans the rows directly, since the registry maps names to numbers and the converter table holds
// just the main name. Returns null for an encoding with no locale-shaped name.
const char* ZnCodesetConverter::GetEncodingLocale(unsigned int encoding) {
  if (encoding >= kInvalidEncoding) return nullptr;
  for (const RegistryRow& row : kRegistry) {
    if (row.number == kInvalidEncoding) break;
    if (row.number != encoding) continue;
    // A locale name is recognised by shape alone: five characters with an underscore in the third
    // place. For 42 this passes over "JA_JP.EUC" and takes "JA_JP"; for 41 only "JA_JP.SJIS" comes
    // near, so the result is null. A new alias of this shape would become its encoding's locale if
    // it came first.
    if (std::strlen(row.name) == 5 && row.name[2] == '_') return row.name;
  }
  return nullptr;
}

// Inserts the main name of each valid number and leaves the aliases out. Every number below
// kInvalidEncoding needs a ROUTINES row, or there would be no name to insert.
void ZnCodesetConverter::ListSupportedEncodings(ZnDList<ZnUniString>& names) {
  for (unsigned int encoding = 0; encoding < kInvalidEncoding; ++encoding) {
    names.Insert(ZnUniString(GetEncodingName(encoding)));
  }
}

void ZnCodesetConverter::ListSupportedEncOptions(ZnDList<ZnUniString>& names) {
  for (const OptionRow& row : kOptions) {
    if (row.name == nullptr) break;
    names.Insert(ZnUniString(row.name));
  }
}

// The common way from a number to its routines, which builds the table on first use. Any number is
// accepted, as Row sends the invalid ones to the stubs.
const ZnCodesetConverter::Functions& ZnCodesetConverter::GetConverter(unsigned int encoding) {
  return GetConverterTable()[Row(encoding)];
}

// Start with a fresh info: errors are not cleared here, so any left from an earlier call could
// make the result false.
bool ZnCodesetConverter::ValidateFrom(const void* bytes, unsigned int length, ValidationInfo& info,
                                      unsigned int encoding, unsigned int options) {
  GetConverter(encoding).validatefrom(bytes, length, info, encoding, options);
  // The size of the decoded text at two bytes a character, so 10 characters give 20. This
  // overwrites whatever the routine stored in the field.
  info.bytes = 2 * info.characters;
  return info.errors.Empty();
}

bool ZnCodesetConverter::ValidateFrom(const ZnByteBuffer& bytes, ValidationInfo& info, unsigned int encoding,
                                      unsigned int options) {
  return ValidateFrom(bytes.Data(), bytes.Length(), info, encoding, options);
}

// The counts stay as the encoding's routine sets them, because the result is in bytes of that
// encoding and no general factor applies. As in ValidateFrom, errors already in info count against
// the text.
bool ZnCodesetConverter::ValidateTo(const ZnUniString& text, ValidationInfo& info, unsigned int encoding,
                                    unsigned int options) {
  GetConverter(encoding).validateto(text, info, encoding, options);
  return info.errors.Empty();
}

// Reads the four digits that follow a recovery character, so cursor must already be past that
// character. On failure cursor and remaining are untouched and the caller can treat the bytes as
// plain text, but c may hold a partial value: "12x4" leaves 0x12.
bool ZnCodesetConverter::Recover(const unsigned char*& cursor, unsigned int& remaining, unsigned short& c) {
  if (remaining < 4) return false;
  c = 0;
  for (unsigned int i = 0; i < 4; ++i) {
    const unsigned char d = cursor[i];
    unsigned int value = 0;
    if (d >= '0' && d <= '9') {
      value = d - '0';
    } else if (d >= 'A' && d <= 'F') {
      // Lower-case digits are refused; MakeRecover writes upper case only, so its own output is
      // always accepted.
      value = d - 'A' + 10;
    } else {
      return false;
    }
    // Each digit pushes the earlier ones up four bits: "00E9" goes through 0, 0, 0xE and 0xE9.
    // Four digits fill the 16 bits exactly, so nothing is lost.
    c = static_cast<unsigned short>(c << 4 | value);
  }
  // Done only once all four digits have passed, which keeps a failed attempt free of side effects
  // on the input position.
  cursor += 4;
  remaining -= 4;
  return true;
}

// The inverse of Recover: 0x20AC becomes the bytes "20AC". The caller provides room for four bytes
// and writes the recovery character itself; no terminating zero is added, and n is set to 4, not
// increased by it.
void ZnCodesetConverter::MakeRecover(unsigned short c, unsigned char* out, unsigned int& n) {
  static const char kDigits[] = "0123456789ABCDEF";
  out[0] = static_cast<unsigned char>(kDigits[(c >> 12) & 0xF]);
  out[1] = static_cast<unsigned char>(kDigits[(c >> 8) & 0xF]);
  out[2] = static_cast<unsigned char>(kDigits[(c >> 4) & 0xF]);
  out[3] = static_cast<unsigned char>(kDigits[c & 0xF]);
  n = 4;
}

// Conversion to an invalid encoding gives an empty buffer, which looks the same as the result for
// an empty text. Callers that must tell them apart should check the number first.
ZnByteBuffer ZnCodesetConverter::invalidto(unsigned int, const ZnUniString&, unsigned int) { return ZnByteBuffer(); }

ZnUniString ZnCodesetConverter::invalidfrom(unsigned int, const void*, unsigned int, unsigned int) {
  return ZnUniString();
}

// Leaves info as it came, so ValidateTo reports true for an invalid encoding when info held no
// errors beforehand.
void ZnCodesetConverter::novalidateto(const ZnUniString&, ValidationInfo&, unsigned int, unsigned int) {}

// Adds no error and no count; ValidateFrom still sets info.bytes from the character count that the
// caller passed in.
void ZnCodesetConverter::novalidatefrom(const void*, unsigned int, ValidationInfo&, unsigned int, unsigned int) {}

// The conversion entry points of ZnUniString.

ZnUniString::ZnUniString(const char* text) {
  // Returns before strlen could read through the null pointer. Any other text is taken as UTF-8 up
  // to its terminating zero, whatever the locale.
  if (text == nullptr) return;
  *this = CreateFrom(text, static_cast<unsigned int>(std::strlen(text)), ZnCodesetConverter::kUTF8, 0);
}

// Decimal digits are plain ASCII and so valid UTF-8 for the constructor. The longest 32-bit value,
// 4294967295, needs ten digits and a zero, which fits the 16 bytes.
ZnUniString ZnUniString::CreateFromUnsigned(unsigned int n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", n);
  return ZnUniString(digits);
}

// The number is used twice: to pick the row, and as an argument for routines that may need it. An
// invalid encoding ends in invalidfrom and gives an empty string.
ZnUniString ZnUniString::CreateFrom(const void* bytes, unsigned int length, unsigned int encoding,
                                    unsigned int options) {
  return ZnCodesetConverter::GetConverter(encoding).from(encoding, bytes, length, options);
}

ZnUniString ZnUniString::CreateFrom(const ZnByteBuffer& bytes, unsigned int encoding, unsigned int options) {
  return CreateFrom(bytes.Data(), bytes.Length(), encoding, options);
}

// Returns the encoded bytes with two zero bytes placed just past the counted length, so the data
// can also be read as a terminated string; two are needed where the encoding uses 16-bit units.
ZnByteBuffer ZnUniString::AsEncoding(unsigned int encoding, unsigned int options) const {
  ZnByteBuffer out = ZnCodesetConverter::GetConverter(encoding).to(encoding, *this, options);
  const uint32_t length = out.Length();
  static const unsigned char kZeros[2] = {0, 0};
  out.Append(kZeros, 2);
  // Takes the zeros out of the length again: two bytes of data grow to four and go back to two.
  // This relies on SetLength leaving the bytes beyond the new length in place.
  out.SetLength(length);
  return out;
}

// For callers that want only the verdict; the positions and counts are dropped with info. Use
// ZnCodesetConverter::ValidateFrom to keep them.
bool ZnUniString::IsValid(const ZnByteBuffer& bytes, unsigned int encoding, unsigned int options) {
  ZnCodesetConverter::ValidationInfo info;
  return ZnCodesetConverter::ValidateFrom(bytes, info, encoding, options);
}

unsigned int ZnUniString::GetEncoding(const char* name) { return ZnCodesetConverter::GetEncoding(name); }

unsigned int ZnUniString::GetEncOption(const char* name) { return ZnCodesetConverter::GetEncOption(name); }

const char* ZnUniString::GetEncodingName(unsigned int encoding) {
  return ZnCodesetConverter::GetEncodingName(encoding);
}

// Returns the registry's upper-case name and, when locale is given, also writes the usual
// mixed-case form there: 42 returns "JA_JP" and writes "ja_JP". The buffer needs at least six
// bytes. It is left untouched when the encoding has no locale name, so check the result before
// reading it.
const char* ZnUniString::GetEncodingLocale(unsigned int encoding, char* locale) {
  const char* name = ZnCodesetConverter::GetEncodingLocale(encoding);
  if (name == nullptr || locale == nullptr) return name;
  // Converts ASCII letters only, so that the spelling of a locale name does not depend on the
  // locale in force.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  // The fixed positions rest on the shape that ZnCodesetConverter::GetEncodingLocale guarantees:
  // two letters, an underscore, two letters.
  locale[0] = lower(name[0]);
  locale[1] = lower(name[1]);
  locale[2] = '_';
  locale[3] = upper(name[3]);
  locale[4] = upper(name[4]);
  locale[5] = 0;
  return name;
}
