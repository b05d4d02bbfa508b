/*
 * Holds a NetBIOS name in padded and trimmed form with its type and address, and converts it to
 * and from the letter-pair coding used in packets. Setting a name and decoding one both end in
 * Normalise, which derives the trimmed form from the padded one, so the two must not be changed
 * separately. Bits in known_ record which parts were set, and the stream output uses them to
 * choose what to print.
 */
#include "system/ZnMachine.h"

#include "foundation/ZnOStream.h"

namespace {

// With the type byte this makes 16 bytes, hence 32 letters in the coded form.
constexpr uint32_t kNameLength = 15;

// Name characters are byte values; a byte whose capital lies outside the
// byte range (0xB5, 0xFF) keeps its own value, or a name read off the wire
// would be sent back as another name.
uint16_t UpperByte(uint16_t c) {
  uint16_t u = ZnUniString::Upper(c);
  if (c <= 0xFF && u > 0xFF) return c;
  return u;
}

// One letter per four bits, high half first: 0x41 gives "EB".
void AppendPair(ZnUniString& out, unsigned int byte) {
  out.Append(static_cast<uint16_t>('A' + ((byte >> 4) & 0xF)));
  out.Append(static_cast<uint16_t>('A' + (byte & 0xF)));
}

const char* TypeLabel(unsigned int type) {
  switch (type) {
    case ZnMachine::kWorkstation: return "<Workstation>";
    case ZnMachine::kClient: return "<Client>";
    case ZnMachine::kDomainController: return "<DomainController>";
    case ZnMachine::kInternetGroup: return "<InternetGroup>";
    case ZnMachine::kMasterBrowser: return "<MasterBrowser>";
    case ZnMachine::kBrowserServer: return "<BrowserServer>";
    case ZnMachine::kServer: return "<Server>";
    case ZnMachine::kWorkgroupImport: return "<WorkgroupImport>";
    case ZnMachine::kWorkgroupExport: return "<WorkgroupExport>";
    case ZnMachine::kWINSReplication: return "<WINSReplication>";
  }
  // A type without a label is no error; the stream output then prints it in hexadecimal.
  return nullptr;
}

}  // namespace

ZnMachine::ZnMachine(ZnUniString name, nameType type) { Name(name, type); }

void ZnMachine::Name(ZnUniString name, nameType type) {
  padded_ = name;
  type_ = type;
  known_ |= kNameKnown;
  Normalise();
}

// On a machine without a name this gives a name of 15 blanks and marks it known.
void ZnMachine::NameType(nameType type) { Name(padded_, type); }

// Leaves the name, its type and its mark alone.
void ZnMachine::Name(ZnInetAddr& address) {
  address_ = address;
  known_ |= kAddressKnown;
}

void ZnMachine::Normalise() {
  padded_.Pad(kNameLength, ' ');
  for (uint32_t i = 0; i < kNameLength; ++i) padded_.Set(i, UpperByte(padded_.CharAt(i)));
  trimmed_ = padded_;
  uint32_t end = kNameLength;
  while (end > 0 && trimmed_.CharAt(end - 1) == ' ') --end;
  // A name of blanks alone is not cut: trimmed_ then keeps all 15.
  if (end > 0) trimmed_.Truncate(end);
}

ZnUniString ZnMachine::EncodeRFC883() const {
  ZnUniString out;
  // One length byte, 32 letters and the final zero.
  out.PreAllocate(34);
  out.Append(32);
  // Needs a named machine: the length above is fixed at 32, which fits only when padded_ holds 15
  // characters. Just the low byte of a character is coded.
  for (uint32_t i = 0; i < padded_.Length(); ++i) AppendPair(out, padded_.CharAt(i) & 0xFF);
  AppendPair(out, type_);
  out.Append(0);
  return out;
}

bool ZnMachine::DecodeRFC883(const unsigned char*& cursor, unsigned int& remaining) {
  if (remaining == 0) return false;
  padded_ = ZnUniString();
  unsigned int length = *cursor++;
  --remaining;
  // An odd length is refused because two letters make one byte; this also keeps label[i + 1]
  // inside the label.
  if (length == 0 || (length & 1) != 0 || length > remaining) return false;
  const unsigned char* label = cursor;
  cursor += length;
  remaining -= length;
  for (unsigned int i = 0; i < length; i += 2) {
    // Below 'A' wraps to a large value and is refused with the rest.
    unsigned int high = static_cast<unsigned int>(label[i] - 'A');
    unsigned int low = static_cast<unsigned int>(label[i + 1] - 'A');
    if (high > 15 || low > 15) return false;
    unsigned int byte = (high << 4) | low;
    // The last pair is the type, not a name character. In a 32-letter label, i from 0 to 28 gives
    // the 15 name bytes and i = 30 the type.
    if (i + 2 < length) {
      padded_.Append(static_cast<uint16_t>(byte));
      continue;
    }
    type_ = static_cast<nameType>(byte);
    known_ |= kNameKnown;
  }

  if (remaining == 0) return false;
  unsigned int scope = *cursor++;
  --remaining;
  if (scope != 0) {
    if (scope > remaining) return false;
    padded_.Append('.');
    for (unsigned int i = 0; i < scope; ++i) padded_.Append(cursor[i]);
    cursor += scope;
    remaining -= scope;
    // A nonzero byte here would begin a second scope label, which is refused.
    if (remaining == 0 || *cursor != 0) return false;
    ++cursor;
    --remaining;
  }
  Normalise();
  return true;
}

const ZnMachine& NoMachine() {
  // Never deleted, so the reference stays usable even while static objects are destroyed at exit.
  static const ZnMachine* none = new ZnMachine();
  return *none;
}

ZnOStream& operator<<(ZnOStream& stream, const ZnMachine& machine) {
  stream << ZnUniString("[");
  bool named = machine.PaddedName().Length() != 0;
  if (named) {
    stream << machine.TrimmedName();
    if (machine.IsNameKnown()) {
      const char* label = TypeLabel(machine.Type());
      if (label != nullptr) {
        stream << ZnUniString(label);
      } else {
        static const char kHex[] = "0123456789ABCDEF";
        // Type 0x1F prints as "<1F>"; the fifth element ends the string.
        char hex[5] = {'<', kHex[machine.Type() >> 4], kHex[machine.Type() & 0xF], '>', 0};
        stream << ZnUniString(hex);
      }
    }
  }
  if (machine.IsAddressKnown()) {
    if (named) stream << ZnUniString(",");
    stream << machine.Address();
  }
  stream << ZnUniString("]");
  return stream;
}
