/*
 * Test data travels as vectors of unsigned int, one element per byte or per 16-bit unit, and
 * becomes a library buffer or string just before a call and a vector again just after it, so tests
 * can compare plain vectors. Decode and Encode wrap one conversion each, while ValidateFrom and
 * ValidateTo pass their result to Collect, which flattens it into a Validation. RunPython, Lines
 * and the two hex parsers bring a script's printed output into the same vector types.
 * RecoverCharGuard covers shared state, the converter's static recovery character.
 */
#pragma once
// Helpers of the encoding tests: byte and character literals, printing, and
// running Debian's Python as an independent converter.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnUniString.h"

using Bytes = std::vector<unsigned int>;
using Chars = std::vector<unsigned int>;

inline ZnByteBuffer Buf(const Bytes& bytes) {
  ZnByteBuffer b;
  for (unsigned int v : bytes) b.Append(static_cast<unsigned char>(v));
  return b;
}

inline ZnByteBuffer Buf(const std::string& text) {
  return ZnByteBuffer(text.data(), static_cast<uint32_t>(text.size()));
}

// Each value is cut to 16 bits, so a character above 0xFFFF must be given as its two surrogates;
// 0x1F600 would arrive as 0xF600.
inline ZnUniString Str(const Chars& chars) {
  ZnUniString s;
  for (unsigned int c : chars) s.Append(static_cast<uint16_t>(c));
  return s;
}

inline Bytes BytesOf(const ZnByteBuffer& b) { return Bytes(b.Data(), b.Data() + b.Length()); }

inline Chars CharsOf(const ZnUniString& s) {
  Chars out;
  for (uint32_t i = 0; i < s.Length(); ++i) out.push_back(s.CharAt(i));
  return out;
}

// The text must be ASCII: where char is signed, a byte such as 0xE9 would widen to 0xFFFFFFE9.
inline Chars Text(const std::string& ascii) { return Chars(ascii.begin(), ascii.end()); }

inline Bytes Raw(const std::string& ascii) { return Bytes(ascii.begin(), ascii.end()); }

inline Chars Decode(const Bytes& bytes, unsigned int encoding, unsigned int options = 0) {
  return CharsOf(ZnUniString::CreateFrom(Buf(bytes), encoding, options));
}

inline Bytes Encode(const Chars& chars, unsigned int encoding, unsigned int options = 0) {
  return BytesOf(Str(chars).AsEncoding(encoding, options));
}

struct Validation {
  bool ok = false;
  unsigned int characters = 0;
  unsigned int bytes = 0;
  // position, value, kind of each error in order
  std::vector<std::vector<unsigned int>> errors;
};

inline Validation Collect(bool ok, ZnCodesetConverter::ValidationInfo& info) {
  Validation v;
  v.ok = ok;
  v.characters = info.characters;
  v.bytes = info.bytes;
  // A new iterator stands before the first error, so it++ has to come before Current().
  ZnDListIterator<ZnCodesetConverter::ValidationError> it(info.errors);
  while (it++) v.errors.push_back({it.Current()->position, it.Current()->value, it.Current()->kind});
  return v;
}

inline Validation ValidateFrom(const Bytes& bytes, unsigned int encoding, unsigned int options = 0) {
  ZnCodesetConverter::ValidationInfo info;
  ZnByteBuffer b = Buf(bytes);
  bool ok = ZnCodesetConverter::ValidateFrom(b, info, encoding, options);
  return Collect(ok, info);
}

inline Validation ValidateTo(const Chars& chars, unsigned int encoding, unsigned int options = 0) {
  ZnCodesetConverter::ValidationInfo info;
  bool ok = ZnCodesetConverter::ValidateTo(Str(chars), info, encoding, options);
  return Collect(ok, info);
}

// Restores the recovery character when a test changed it.
class RecoverCharGuard {
 public:
  // The old value is read in the initializer list, before the body overwrites it. Nested guards
  // unwind correctly because they are destroyed in reverse order.
  explicit RecoverCharGuard(unsigned char c) : saved_(ZnCodesetConverter::recoverchar) {
    ZnCodesetConverter::recoverchar = c;
  }
  ~RecoverCharGuard() { ZnCodesetConverter::recoverchar = saved_; }

 private:
  unsigned char saved_;
};

// Runs a script under /usr/bin/python3 and returns what it printed; empty
// when it could not run.
inline std::string RunPython(const std::string& script) {
  // mkstemp overwrites the X's in place, so this must be a writable array; afterwards it holds the
  // real file name.
  char path[] = "/tmp/zn-converter-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::string();
  // A short write counts as a failure, so a truncated script is not run.
  bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  std::string out;
  if (written) {
    std::string command = std::string("/usr/bin/python3 ") + path;
    if (FILE* p = popen(command.c_str(), "r")) {
      char chunk[65536];
      size_t n;
      while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
      // A non-zero exit status discards the output, so a script that fails halfway yields nothing
      // rather than a partial result.
      if (pclose(p) != 0) out.clear();
    }
  }
  unlink(path);
  return out;
}

// Splits text into lines and each line into fields at single spaces.
inline std::vector<std::vector<std::string>> Lines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    size_t f = start;
    // Running up to and including end keeps empty fields: "a  b" with two spaces gives "a", "" and
    // "b", and an empty line gives one empty field.
    while (f <= end) {
      size_t space = text.find(' ', f);
      if (space == std::string::npos || space > end) space = end;
      fields.push_back(text.substr(f, space - f));
      f = space + 1;
    }
    lines.push_back(fields);
    start = end + 1;
  }
  return lines;
}

// "41c3a9" -> {0x41, 0xC3, 0xA9}
inline Bytes HexBytes(const std::string& hex) {
  Bytes out;
  // An odd last digit is ignored, so "41c" gives just 0x41; std::stoul throws when a pair does not
  // start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// "0041e9" in groups of four -> {0x0041, 0x00E9}
inline Chars HexChars(const std::string& hex) {
  Chars out;
  for (size_t i = 0; i + 3 < hex.size(); i += 4) out.push_back(std::stoul(hex.substr(i, 4), nullptr, 16));
  return out;
}
