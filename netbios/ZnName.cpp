/*
 * Builds, compares and prints NetBIOS names. The constructors stamp each new name through one
 * replaceable, process-wide clock, while text and type live in the ZnMachine base and are read
 * back here in padded form. PrettiestName writes a name and its type as escaped text;
 * FromPrettiestName gathers the bytes of such text first and changes the name only once their
 * count is acceptable. A workgroup is a name whose group flag, subnet binding and type are fixed
 * at construction.
 */
#include "netbios/ZnName.h"

#include <cstdio>

namespace {

ZnNameClockFunction clockFunction = nullptr;
const void* clockContext = nullptr;

constexpr uint32_t kNameLength = 15;

// The C library's letters, digits, punctuation and the blank, in the C locale.
bool Printable(uint16_t c) { return c >= 0x20 && c < 0x7F; }

int HexDigit(uint16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void AppendEscape(ZnUniString& out, unsigned int byte) {
  char text[8];
  std::snprintf(text, sizeof text, "<%02X>", byte & 0xFF);
  for (const char* p = text; *p != 0; ++p) out.Append(static_cast<uint16_t>(*p));
}

}  // namespace

// The context is handed back on every call, so it must stay valid until the clock is replaced; a
// null clock restores the system time.
void ZnSetNameClock(ZnNameClockFunction clock, const void* context) {
  clockFunction = clock;
  clockContext = context;
}

ZnTimeVal ZnNameNow() {
  if (clockFunction != nullptr) return clockFunction(clockContext);
  ZnTimeVal now;
  now.now();
  return now;
}

ZnName::ZnName() : created(ZnNameNow()) {}

ZnName::ZnName(ZnUniString text, ZnMachine::nameType type, bool isGroup)
    : ZnMachine(text, type), group(isGroup), created(ZnNameNow()) {}

ZnName::ZnName(const ZnMachine& machine, bool isGroup) : ZnMachine(machine), group(isGroup), created(ZnNameNow()) {}

// A bound name equals an unbound one whatever their subnets; group flag and time stamp do not
// count.
bool ZnName::operator==(const ZnName& other) const {
  if (!(PaddedName() == other.PaddedName())) return false;
  if (Type() != other.Type()) return false;
  if (!subnetBound || !other.subnetBound) return true;
  return subnets == other.subnets;
}

ZnUniString ZnName::PrettyName() const {
  const ZnUniString& padded = PaddedName();
  uint32_t end = padded.Length();
  while (end > 0 && padded.CharAt(end - 1) == ' ') --end;
  if (end == 0) return padded;
  return padded.SubString(0, end);
}

ZnUniString ZnName::PrettiestName() const {
  const ZnUniString& padded = PaddedName();
  ZnUniString out;
  out.PreAllocate(padded.Length() + 4);
  for (uint32_t i = 0; i < padded.Length(); ++i) {
    const uint16_t c = padded.CharAt(i);
    // Characters beyond the byte range come only from configured text and
    // read as they are.
    if (Printable(c) || c > 0xFF) {
      out.Append(c);
    } else {
      AppendEscape(out, c);
    }
  }
  AppendEscape(out, Type());
  return out;
}

bool ZnName::FromPrettiestName(const ZnUniString& text) {
  ZnUniString bytes;
  const uint32_t n = text.Length();
  for (uint32_t i = 0; i < n;) {
    const uint16_t c = text.CharAt(i);
    // The one-digit form: "<5>" gives byte 5. A "<" that starts no complete escape is kept as a
    // plain character.
    if (c == '<' && i + 2 < n && HexDigit(text.CharAt(i + 1)) >= 0 && text.CharAt(i + 2) == '>') {
      bytes.Append(static_cast<uint16_t>(HexDigit(text.CharAt(i + 1))));
      i += 3;
      continue;
    }
    if (c == '<' && i + 3 < n && HexDigit(text.CharAt(i + 1)) >= 0 && HexDigit(text.CharAt(i + 2)) >= 0 &&
        text.CharAt(i + 3) == '>') {
      bytes.Append(static_cast<uint16_t>(HexDigit(text.CharAt(i + 1)) * 16 + HexDigit(text.CharAt(i + 2))));
      i += 4;
      continue;
    }
    bytes.Append(c);
    ++i;
  }
  uint32_t length = 0;
  while (length < bytes.Length() && bytes.CharAt(length) != 0) ++length;
  // The name is still unchanged here, so a refusal leaves it intact.
  if (length == 0 || length > kNameLength + 1) return false;
  bytes.Truncate(length);
  if (length <= kNameLength) {
    Name(bytes, Type());
    return true;
  }
  // The type is taken before the cut: "WORKGROUP", six blanks and "<1E>" give 16 characters, and
  // index 15 holds 1 * 16 + 14 = 30.
  const auto type = static_cast<ZnMachine::nameType>(bytes.CharAt(kNameLength) & 0xFF);
  bytes.Truncate(kNameLength);
  Name(bytes, type);
  return true;
}

ZnSubnet* ZnName::PrimarySubnet() { return Member(0, subnets); }

const ZnSubnet* ZnName::PrimarySubnet() const { return Member(0, subnets); }

ZnWorkgroup::ZnWorkgroup() {
  group = true;
  subnetBound = true;
  NameType(ZnMachine::kBrowserServer);
}

// The machine's own type is replaced, whatever it was.
ZnWorkgroup::ZnWorkgroup(const ZnMachine& machine) : ZnName(machine, true) {
  subnetBound = true;
  NameType(ZnMachine::kBrowserServer);
}
