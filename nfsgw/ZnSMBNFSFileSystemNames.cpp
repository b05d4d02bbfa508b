// Unix names to Windows names and back, the acceptance rules for new names,
// and the file-name prefix that stands for a symbolic link.
#include <cstdint>

#include "nfsgw/ZnSMBNFSEnum.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "wire/ZnNameGen.h"

namespace {

// Upper-case digits, used both to write and to read codes: HexValue finds 'A' to 'F' in here but
// not 'a' to 'f'.
constexpr char kHex[] = "0123456789ABCDEF";
// The wire's text encoding: byte b is character b.
constexpr uint32_t kWireBytes = 30;
// Counted in the 16-bit units of ZnUniString, not in encoded bytes.
constexpr uint32_t kNameMax = 255;

bool Contains(const ZnUniString& set, uint16_t c) {
  for (uint32_t i = 0; i < set.Length(); ++i) {
    if (set.CharAt(i) == c) return true;
  }
  return false;
}

int HexValue(uint16_t c) {
  for (int i = 0; i < 16; ++i) {
    if (c == static_cast<uint16_t>(kHex[i])) return i;
  }
  return -1;
}

// A surrogate outside a pair: UTF-8 keeps it only in a form that is no
// UTF-8, which no client reads back as a character.
bool HasLoneSurrogate(const ZnUniString& name) {
  const uint32_t n = name.Length();
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t c = name.CharAt(i);
    if (c < 0xD800 || c > 0xDFFF) continue;
    // A high half needs a low half right after it. A low half met here has no partner, because the
    // loop steps over the low half of a good pair: D83D DE00 passes, DE00 alone fails.
    const bool paired = c <= 0xDBFF && i + 1 < n && name.CharAt(i + 1) >= 0xDC00 && name.CharAt(i + 1) <= 0xDFFF;
    if (!paired) return true;
    ++i;
  }
  return false;
}

// Encodes the name and decodes it again; a difference shows that the encoding cannot hold it. On
// true, bytes holds the encoded name; a lone surrogate leaves bytes untouched.
bool RoundTrips(const ZnUniString& name, uint32_t encoding, ZnByteBuffer& bytes) {
  if (HasLoneSurrogate(name)) return false;
  bytes = name.AsEncoding(encoding, 0);
  return ZnUniString::CreateFrom(bytes, encoding, 0) == name;
}

bool AllBelow256(const ZnUniString& name) {
  for (uint32_t i = 0; i < name.Length(); ++i) {
    if (name.CharAt(i) > 0xFF) return false;
  }
  return true;
}

ZnUniString Cased(const ZnUniString& name, bool upper) {
  ZnUniString out = name;
  for (uint32_t i = 0; i < out.Length(); ++i) {
    out.Set(i, upper ? ZnUniString::Upper(out.CharAt(i)) : ZnUniString::Lower(out.CharAt(i)));
  }
  return out;
}

}  // namespace

// A character of hashchars becomes the hash character and its code in hex, four digits for
// hashmethod 1 and two otherwise. With '#' as the hash character and ':' (0x3A) in hashchars,
// "a:b" becomes "a#3Ab", or "a#003Ab" with four digits. A hash character in the name itself is
// doubled, so that WindowsToInternalName can tell it from the start of a code.
ZnUniString ZnSMBNFSFileSystem::InternalToWindowsName(const ZnUniString& name, const ZnSMBNFSShareConfig& config) {
  // Without hashchars not even the hash character is doubled. The way back has the same test, and
  // the two must stay alike.
  if (config.hashchars.Length() == 0) return name;
  const uint16_t hash = static_cast<uint16_t>(config.hashchar);
  ZnUniString out;
  out.PreAllocate(name.Length());
  for (uint32_t i = 0; i < name.Length(); ++i) {
    const uint16_t c = name.CharAt(i);
    if (Contains(config.hashchars, c)) {
      out.Append(hash);
      const int digits = config.hashmethod == 1 ? 4 : 2;
      // Highest digit first: for 0x3A with two digits, d = 1 gives '3' and d = 0 gives 'A'.
      for (int d = digits - 1; d >= 0; --d) out.Append(static_cast<uint16_t>(kHex[(c >> (4 * d)) & 0xF]));
    } else if (c == hash) {
      out.Append(hash);
      out.Append(hash);
    } else {
      out.Append(c);
    }
  }
  return out;
}

// Undoes InternalToWindowsName in one pass from the left. A hash character that starts neither a
// pair nor a valid code stays as it is, so no name is refused: with '#' and two digits, "#3a" is
// left alone because of its lower-case digit.
ZnUniString ZnSMBNFSFileSystem::WindowsToInternalName(const ZnUniString& name, const ZnSMBNFSShareConfig& config) {
  if (config.hashchars.Length() == 0) return name;
  const uint16_t hash = static_cast<uint16_t>(config.hashchar);
  const uint32_t digits = config.hashmethod == 1 ? 4 : 2;
  const uint32_t n = name.Length();
  ZnUniString out;
  out.PreAllocate(n);
  uint32_t i = 0;
  while (i < n) {
    const uint16_t c = name.CharAt(i);
    if (c != hash) {
      out.Append(c);
      i += 1;
      continue;
    }
    if (i + 1 == n) {
      out.Append(c);
      break;
    }
    // The pair is tested before the digits: "##3A" must give "#3A". Trying the digits first would
    // turn it into "#:".
    if (name.CharAt(i + 1) == hash) {
      out.Append(hash);
      i += 2;
      continue;
    }
    bool decoded = false;
    // The last digit sits at i + digits and must lie inside the name; a code cut off by the end is
    // kept as plain text.
    if (i + digits < n) {
      uint32_t value = 0;
      decoded = true;
      for (uint32_t d = 1; d <= digits; ++d) {
        const int v = HexValue(name.CharAt(i + d));
        if (v < 0) {
          decoded = false;
          break;
        }
        value = (value << 4) | static_cast<uint32_t>(v);
      }
      // Only codes of characters in hashchars are decoded, as the encoder writes no others.
      // Otherwise "#2F" would yield a '/' that the configuration never asked for.
      decoded = decoded && Contains(config.hashchars, static_cast<uint16_t>(value));
      if (decoded) {
        out.Append(static_cast<uint16_t>(value));
        i += digits + 1;
      }
    }
    // Only the hash character is consumed, so the characters after it are looked at afresh:
    // "#1#3A" gives "#1:".
    if (!decoded) {
      out.Append(c);
      i += 1;
    }
  }
  return out;
}

// Applies the fixed rules first, then the configured banned characters, then one condition for
// each bit set in allowednames; the first failure decides. The directory may be null, which skips
// the comparison with its children.
bool ZnSMBNFSFileSystem::ValidateName(const ZnSMBNFSNode* directory, const ZnUniString& name,
                                      const ZnSMBNFSShareConfig& config) {
  // The whole name goes to the server as one path component: nothing that
  // would make it another path, or leave the directory, passes.
  const uint32_t n = name.Length();
  if (n == 0 || n > kNameMax) return false;
  if (name == ZnUniString(".") || name == ZnUniString("..")) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t c = name.CharAt(i);
    if (c == 0 || c == '/') return false;
    // A backslash passes only where InternalToWindowsName would replace it with its hex code.
    if (c == '\\' && !Contains(config.hashchars, c)) return false;
  }

  for (uint32_t i = 0; i < n; ++i) {
    if (Contains(config.bannedchars, name.CharAt(i))) return false;
  }
  const uint32_t rules = config.allowednames;
  if ((rules & ZnSMBNFSEnum::ANNoReserved) && ZnNameGen::IsReservedName(name)) return false;
  // The name must equal its own upper-case form, so characters without case, such as digits, do
  // not fail it.
  if ((rules & ZnSMBNFSEnum::ANMustBeUpper) && !(Cased(name, true) == name)) return false;
  if ((rules & ZnSMBNFSEnum::ANMustBeLower) && !(Cased(name, false) == name)) return false;
  if ((rules & ZnSMBNFSEnum::ANMustBeLong) && !(ZnNameGen::ToLongName(name) == name)) return false;
  if (rules & ZnSMBNFSEnum::ANMustBeShort) {
    // Compared in upper case, so that lower-case letters alone do not make a name fail as too
    // long.
    const ZnUniString upper = Cased(name, true);
    if (!(ZnNameGen::ToShortName(upper) == upper)) return false;
  }
  if (rules & ZnSMBNFSEnum::ANNoMangled) {
    // Position of the last dot; without one it stays n and the whole name counts as the stem.
    uint32_t dot = n;
    for (uint32_t i = n; i-- > 0;) {
      if (name.CharAt(i) == '.') {
        dot = i;
        break;
      }
    }
    const uint16_t mangle = static_cast<uint16_t>(config.manglechar);
    // Only the first mangle character needs a test: if it stands at dot - 1 or later, so do the
    // rest. With '~', "ABC~1.TXT" has m = 3 and dot = 5 and is refused, since 3 < 4; "ABC~.TXT"
    // has dot = 4 and passes.
    for (uint32_t m = 0; m < n; ++m) {
      if (name.CharAt(m) != mangle) continue;
      if (m < dot - 1u) return false;  // unsigned: a leading dot fails every mangle character
      break;
    }
  }
  if (directory != nullptr && (rules & (ZnSMBNFSEnum::ANNoShortMatch | ZnSMBNFSEnum::ANNoLongMatch))) {
    const ZnUniString shortName = ZnNameGen::ToShortName(name);
    const ZnUniString longName = ZnNameGen::ToLongName(name);
    // A child that already has this very name matches as well, so under these rules an existing
    // name is refused.
    for (const ZnSMBNFSNode* child : directory->children.InOrder()) {
      if ((rules & ZnSMBNFSEnum::ANNoShortMatch) && ZnNameGen::ToShortName(child->name) == shortName) return false;
    }
    for (const ZnSMBNFSNode* child : directory->children.InOrder()) {
      if ((rules & ZnSMBNFSEnum::ANNoLongMatch) && ZnNameGen::ToLongName(child->name) == longName) return false;
    }
  }
  return true;
}

// The comparison is exact, case included. An empty prefix means that no name stands for a link. A
// name equal to the prefix does count as one, and FromLinkName then leaves zero characters of it.
bool ZnSMBNFSFileSystem::IsLinkName(const ZnUniString& name, const ZnUniString& prefix) {
  if (prefix.Length() == 0 || prefix.Length() > name.Length()) return false;
  for (uint32_t i = 0; i < prefix.Length(); ++i) {
    if (name.CharAt(i) != prefix.CharAt(i)) return false;
  }
  return true;
}

ZnUniString ZnSMBNFSFileSystem::FromLinkName(const ZnUniString& name, const ZnUniString& prefix) {
  if (!IsLinkName(name, prefix)) return name;
  return name.SubString(prefix.Length(), name.Length() - prefix.Length());
}

// Adds the prefix without looking for one already there, so a second call would add it twice and
// FromLinkName would remove only one.
ZnUniString ZnSMBNFSFileSystem::ToLinkName(const ZnUniString& name, const ZnUniString& prefix) {
  if (prefix.Length() == 0) return name;
  return prefix + name;
}

// Refuses control characters, wildcards and path separators; spaces and characters above 0x7F
// pass.
bool ZnSMBNFSFileSystem::IsPlainMachineName(const ZnUniString& name) {
  if (name.Length() == 0 || name.Length() > kNameMax) return false;
  for (uint32_t i = 0; i < name.Length(); ++i) {
    const uint16_t c = name.CharAt(i);
    if (c < 0x20 || c == 0x7F || c == '*' || c == '?' || c == '/' || c == '\\') return false;
  }
  return true;
}

// The wire text carries one byte in each character. With UTF-8 as the encoding, the characters C3
// A9 become two bytes and then the single character E9. Encoding the result again must give the
// same bytes, or two different wire names could end as one. The name is assigned even when the
// result is false.
bool ZnSMBNFSFileSystem::FromClientName(const ZnUniString& wire, uint32_t encoding, ZnUniString& name) {
  if (encoding == kWireBytes) {
    name = wire;
    return AllBelow256(wire);
  }
  const ZnByteBuffer bytes = wire.AsEncoding(kWireBytes, 0);
  name = ZnUniString::CreateFrom(bytes, encoding, 0);
  return !HasLoneSurrogate(name) && name.AsEncoding(encoding, 0) == bytes;
}

// The reverse of FromClientName: with UTF-8, E9 becomes the two wire characters C3 A9. When the
// encoding cannot hold the name, the result is false and wire keeps its old value.
bool ZnSMBNFSFileSystem::ToClientName(const ZnUniString& name, uint32_t encoding, ZnUniString& wire) {
  if (encoding == kWireBytes) {
    wire = name;
    return AllBelow256(name);
  }
  ZnByteBuffer bytes;
  if (!RoundTrips(name, encoding, bytes)) return false;
  wire = ZnUniString::CreateFrom(bytes, kWireBytes, 0);
  return true;
}

// Asks only whether the name survives the encoding; the encoded bytes are dropped.
bool ZnSMBNFSFileSystem::Writable(const ZnUniString& name, uint32_t encoding) {
  ZnByteBuffer bytes;
  return RoundTrips(name, encoding, bytes);
}
