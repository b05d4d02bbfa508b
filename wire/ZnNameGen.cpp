#include "wire/ZnNameGen.h"

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/ZnCheckSum.h"
#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnSysEncoding.h"

const char* const ZnNameGen::reserved_names[12] = {"AUX",  "COM1", "COM2", "COM3", "COM4", "CON",
                                                   "LPT1", "LPT2", "LPT3", "NUL",  "PRN",  "CLOCK$"};
const char ZnNameGen::short_bad_chars[] = ".[]:;=,+ ";
const char ZnNameGen::long_bad_chars[] = "?\"/\\<>*|:";

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

bool InList(uint16_t c, const char* list) {
  return c != 0 && c < 256 && std::strchr(list, static_cast<char>(c)) != nullptr;
}

bool IsControl(uint16_t c) { return c < 0x20 || c == 0x7F; }

// Characters that no SMB name may carry: dropping one makes two Unix names
// look alike ("ab*.c" and "ab.c"), so a form that drops one is mangled.
bool IsForbidden(uint16_t c) { return IsControl(c) || InList(c, ZnNameGen::long_bad_chars); }

uint32_t LastDot(const ZnUniString& s) {
  for (uint32_t i = s.Length(); i > 0; --i) {
    if (s.CharAt(i - 1) == '.') return i - 1;
  }
  return kNone;
}

bool IsHighSurrogate(uint16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(uint16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The units of the character at i: two for a surrogate pair, so that a limit
// never keeps half of a character beyond 16 bits.
uint32_t Width(const ZnUniString& s, uint32_t i) {
  return i + 1 < s.Length() && IsHighSurrogate(s.CharAt(i)) && IsLowSurrogate(s.CharAt(i + 1)) ? 2 : 1;
}

// A cut at n moved back one unit when it would split a surrogate pair.
uint32_t WholeCut(const ZnUniString& s, uint32_t n) {
  return n > 0 && n < s.Length() && Width(s, n - 1) == 2 ? n - 1 : n;
}

struct Form {
  ZnUniString base;
  ZnUniString extension;
  bool mangle = false;
};

// Appends the character at i (width units) to one half of a form when it is
// accepted, and marks the form for mangling as the settings ask, and always
// when a forbidden character is dropped.
void Offer(Form& form, ZnUniString& half, const ZnUniString& from, uint32_t i, uint32_t width, bool accepted,
           bool withBad, bool notUpper, bool notLower) {
  const uint16_t c = from.CharAt(i);
  if (!accepted) {
    if (withBad || IsForbidden(c)) form.mangle = true;
    return;
  }
  for (uint32_t k = 0; k < width; ++k) half.Append(from.CharAt(i + k));
  if (form.mangle) return;
  if ((notUpper && ZnUniString::Upper(c) != c) || (notLower && ZnUniString::Lower(c) != c)) form.mangle = true;
}

bool IsDeviceBase(const ZnUniString& base) { return base.Length() == 0 || ZnNameGen::IsReservedName(base); }

ZnUniString Join(const ZnUniString& base, const ZnUniString& extension) {
  if (extension.Length() == 0) return base;
  return base + ZnUniString(".") + extension;
}

}  // namespace

bool ZnNameGen::IsShortBad(uint16_t c) { return InList(c, short_bad_chars) || IsForbidden(c); }

bool ZnNameGen::IsLongBad(uint16_t c) { return InList(c, long_bad_chars); }

bool ZnNameGen::IsReservedName(const ZnUniString& name) {
  const uint32_t length = name.Length();
  if (length > longest_reserved_length) return false;
  // Character by character: every name a scan makes passes here twice.
  for (const char* reserved : reserved_names) {
    uint32_t i = 0;
    while (i < length && reserved[i] != '\0' && ZnUniString::Upper(name.CharAt(i)) == uint8_t(reserved[i])) ++i;
    if (i == length && reserved[i] == '\0') return true;
  }
  return false;
}

bool ZnNameGen::IsDeviceForm(const ZnUniString& name) {
  const uint32_t length = name.Length();
  if (length == 0 || name.CharAt(length - 1) != '_') return false;
  return length == 1 || IsReservedName(name.SubString(0, length - 1));
}

bool ZnNameGen::SetNames(const ZnCString& unixName, const FNConfig* settings, ZnUniString& shortName,
                         ZnUniString& longName) {
  Generate(unixName, settings, false, shortName, longName);
  return true;
}

void ZnNameGen::SetMangledNames(const ZnCString& unixName, const FNConfig* settings, ZnUniString& shortName,
                                ZnUniString& longName) {
  Generate(unixName, settings, true, shortName, longName);
}

void ZnNameGen::Generate(const ZnCString& unixName, const FNConfig* settings, bool mangleBoth, ZnUniString& shortName,
                         ZnUniString& longName) {
  static const ZnCString dot(".");
  static const ZnCString dotdot("..");
  if (unixName == dot || unixName == dotdot) {
    shortName = ZnUniString(unixName.Data());
    longName = shortName;
    return;
  }
  static const FNConfig defaults;
  const FNConfig& config = settings != nullptr ? *settings : defaults;

  const ZnByteBuffer raw(unixName.Data(), unixName.Length());
  const ZnUniString name = ZnUniString::CreateFrom(raw, ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  // A name that does not survive the way back lost characters in conversion:
  // both forms are mangled, with digits from the Unix bytes themselves.
  const bool lost = !(name.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt) == raw);

  const uint32_t dotAt = LastDot(name);
  const ZnUniString base = dotAt == kNone ? name : name.SubString(0, dotAt);
  const ZnUniString extension = dotAt == kNone ? ZnUniString() : name.SubString(dotAt + 1, kNone);

  Form shortForm;
  Form longForm;
  shortForm.mangle = lost || mangleBoth;
  longForm.mangle = lost || mangleBoth;
  auto offer = [&](const ZnUniString& half, ZnUniString& shortHalf, ZnUniString& longHalf, uint32_t limit) {
    for (uint32_t i = 0, width = 1; i < half.Length(); i += width) {
      width = Width(half, i);
      const uint16_t c = half.CharAt(i);
      Offer(shortForm, shortHalf, half, i, width, shortHalf.Length() + width <= limit && !IsShortBad(c),
            config.shortwithbad != 0, config.shortnotupper != 0, config.shortnotlower != 0);
      Offer(longForm, longHalf, half, i, width, !IsLongBad(c), config.longwithbad != 0, config.longnotupper != 0,
            config.longnotlower != 0);
    }
  };
  offer(base, shortForm.base, longForm.base, 8);
  offer(extension, shortForm.extension, longForm.extension, 3);

  if (longForm.extension.Length() == 0) {
    uint32_t n = longForm.base.Length();
    while (n > 0 && longForm.base.CharAt(n - 1) == '.') --n;
    longForm.base.Truncate(n);
  }
  if (!shortForm.mangle && config.shortnotlong != 0 &&
      (shortForm.base.Length() != longForm.base.Length() ||
       shortForm.extension.Length() != longForm.extension.Length())) {
    shortForm.mangle = true;
  }

  const uint32_t m = config.manglelength <= 6 ? config.manglelength : 6;
  if (m != 0 && (shortForm.mangle || longForm.mangle)) {
    const uint32_t sum = lost ? ZnCheckSum::Sum(raw) : ZnCheckSum::Sum(name);
    ZnUniString suffix;
    suffix.Append(config.manglechar);
    for (uint32_t i = 0; i < m; ++i) suffix.Append(static_cast<uint16_t>(kDigits[(sum >> (5 * i)) & 31]));
    if (shortForm.mangle) {
      if (shortForm.base.Length() > 7 - m) shortForm.base.Truncate(WholeCut(shortForm.base, 7 - m));
      shortForm.base = shortForm.base + suffix;
    }
    if (longForm.mangle) longForm.base = longForm.base + suffix;
  }

  if (shortForm.extension.Length() == 0 && IsDeviceBase(shortForm.base)) shortForm.base.Append('_');
  if (longForm.extension.Length() == 0 && IsDeviceBase(longForm.base)) longForm.base.Append('_');

  shortName = Join(shortForm.base, shortForm.extension);
  longName = Join(longForm.base, longForm.extension);
}

void ZnNameGen::SetNamesKept(const ZnCString& unixName, const FNConfig* settings, ZnUniString& shortName,
                             ZnUniString& longName) {
  // Bounded so that an engine reading huge directories keeps little.
  constexpr size_t kMostKept = 2048;
  static const FNConfig defaults;
  struct Kept {
    FNConfig config;
    unsigned int encoding = 0;
    unsigned int options = 0;
    std::unordered_map<std::string, std::pair<ZnUniString, ZnUniString>> names;
  };
  static Kept kept;
  const FNConfig& config = settings != nullptr ? *settings : defaults;
  // The names follow the settings and the file-system encoding too.
  if (!(kept.config == config) || kept.encoding != ZnSysEncoding::filesystem ||
      kept.options != ZnSysEncoding::filesystemopt) {
    kept.names.clear();
    kept.config = config;
    kept.encoding = ZnSysEncoding::filesystem;
    kept.options = ZnSysEncoding::filesystemopt;
  }
  std::string key(unixName.Data(), unixName.Length());
  if (const auto found = kept.names.find(key); found != kept.names.end()) {
    shortName = found->second.first;
    longName = found->second.second;
    return;
  }
  SetNames(unixName, &config, shortName, longName);
  if (kept.names.size() >= kMostKept) kept.names.clear();
  kept.names.emplace(std::move(key), std::make_pair(shortName, longName));
}

namespace {

// The bytes that stand for the same ASCII character in the file-system
// encoding, both ways, and that no name rule treats apart: printable, none
// of the long form's bad characters, and not the recovery escape. The
// encodings convert ASCII byte by byte, so a name of these bytes converts
// as they do one at a time.
const std::array<bool, 128>& PlainBytes() {
  struct Plain {
    unsigned int encoding = 0xFFFFFFFF;
    unsigned int options = 0;
    unsigned char recover = 0;
    std::array<bool, 128> bytes{};
  };
  static Plain plain;
  const unsigned int encoding = ZnSysEncoding::filesystem;
  const unsigned int options = ZnSysEncoding::filesystemopt;
  const unsigned char recover = ZnCodesetConverter::recoverchar;
  if (plain.encoding == encoding && plain.options == options && plain.recover == recover) return plain.bytes;
  plain.encoding = encoding;
  plain.options = options;
  plain.recover = recover;
  const bool recoverable = (options & ZnCodesetConverter::kRecoverable) != 0;
  for (unsigned int b = 0; b < 128; ++b) {
    plain.bytes[b] = false;
    if (b < 0x20 || b == 0x7F || ZnNameGen::IsLongBad(static_cast<uint16_t>(b))) continue;
    if (recoverable && b == recover) continue;
    const unsigned char byte = static_cast<unsigned char>(b);
    const ZnUniString one = ZnUniString::CreateFrom(&byte, 1, encoding, options);
    if (one.Length() != 1 || one.CharAt(0) != b) continue;
    const ZnByteBuffer back = one.AsEncoding(encoding, options);
    plain.bytes[b] = back.Length() == 1 && back.Data()[0] == byte;
  }
  return plain.bytes;
}

unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 0x20) : c; }

}  // namespace

// Why a plain name S (no trailing dot) can match a wanted name W only when
// S equals W caselessly: its long form keeps every character, and its short
// form, when neither form is mangled, keeps as many as the long form (the
// "short not long" rule) and so all of them. A mangled form holds the
// mangling character, which W lacks; a device name's form ends in '_',
// which W does not. Without mangling digits or with "short not long" off a
// short form drops characters silently, so the filter stays off.
ZnNameGen::CaselessFilter::CaselessFilter(const ZnUniString& wanted, const FNConfig* settings) {
  static const FNConfig defaults;
  const FNConfig& config = settings != nullptr ? *settings : defaults;
  if (config.manglelength == 0 || config.shortnotlong == 0 || wanted.Length() == 0) return;
  if (wanted.CharAt(wanted.Length() - 1) == '_') return;
  const uint16_t mangle = ZnUniString::Lower(config.manglechar);
  folded_.reserve(wanted.Length());
  for (uint32_t i = 0; i < wanted.Length(); ++i) {
    const uint16_t c = wanted.CharAt(i);
    // Characters beyond ASCII may fold to ASCII ones: the full path decides.
    if (c >= 0x80 || ZnUniString::Lower(c) == mangle) return;
    folded_.push_back(static_cast<char>(AsciiLower(static_cast<unsigned char>(c))));
  }
  active_ = true;
}

bool ZnNameGen::CaselessFilter::RulesOut(const char* unixName, size_t length) const {
  if (!active_ || length == 0 || unixName[length - 1] == '.') return false;
  const std::array<bool, 128>& plain = PlainBytes();
  bool same = length == folded_.size();
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(unixName[i]);
    if (c >= 0x80 || !plain[c]) return false;
    if (same && AsciiLower(c) != static_cast<unsigned char>(folded_[i])) same = false;
  }
  return !same;
}

ZnUniString ZnNameGen::ToShortName(const ZnUniString& name) {
  const uint32_t dotAt = LastDot(name);
  const uint32_t baseLength = dotAt == kNone ? name.Length() : dotAt;
  ZnUniString base;
  const uint32_t baseEnd = WholeCut(name, baseLength < 8 ? baseLength : 8);
  for (uint32_t i = 0; i < baseEnd; ++i) {
    if (!IsShortBad(name.CharAt(i))) base.Append(name.CharAt(i));
  }
  ZnUniString extension;
  if (dotAt != kNone) {
    const uint32_t extensionEnd = WholeCut(name, name.Length() - dotAt - 1 < 3 ? name.Length() : dotAt + 4);
    for (uint32_t i = dotAt + 1; i < extensionEnd; ++i) {
      if (!IsShortBad(name.CharAt(i))) extension.Append(name.CharAt(i));
    }
  }
  return Join(base, extension);
}

ZnUniString ZnNameGen::ToLongName(const ZnUniString& name) {
  const uint32_t dotAt = LastDot(name);
  const uint32_t baseLength = dotAt == kNone ? name.Length() : dotAt;
  ZnUniString base;
  for (uint32_t i = 0; i < baseLength; ++i) {
    if (!IsLongBad(name.CharAt(i))) base.Append(name.CharAt(i));
  }
  ZnUniString extension;
  if (dotAt != kNone) {
    for (uint32_t i = dotAt + 1; i < name.Length(); ++i) {
      if (!IsLongBad(name.CharAt(i))) extension.Append(name.CharAt(i));
    }
  }
  auto trimSpaces = [](ZnUniString& s) {
    uint32_t n = s.Length();
    while (n > 0 && s.CharAt(n - 1) == ' ') --n;
    s.Truncate(n);
  };
  trimSpaces(extension);
  if (extension.Length() == 0) trimSpaces(base);
  return Join(base, extension);
}
