/*
 * Formats numbers as decimal text and sends them, like strings, through the virtual WriteString,
 * so the concrete stream decides where text goes: to a C stream after encoding, or to the end of a
 * string. The buffered stream builds on the string form and forwards its collected text when
 * flushed.
 */
#include "foundation/ZnOStream.h"

ZnOStream& ZnOStream::operator<<(int value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%d", value);
  WriteString(ZnUniString(digits));
  return *this;
}

ZnOStream& ZnOStream::operator<<(unsigned int value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%u", value);
  WriteString(ZnUniString(digits));
  return *this;
}

ZnOStream& ZnOStream::operator<<(long value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%ld", value);
  WriteString(ZnUniString(digits));
  return *this;
}

ZnOStream& ZnOStream::operator<<(unsigned long value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%lu", value);
  WriteString(ZnUniString(digits));
  return *this;
}

ZnOStream& ZnOStream::operator<<(unsigned long long value) {
  char digits[32];
  char* p = digits + sizeof digits;
  *--p = '\0';
  // Digits come out last to first, so the text grows backwards from the end of the array: 305
  // stores 5, 0, 3 and p ends on the 3. Testing after the body lets zero yield one digit.
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  WriteString(ZnUniString(p));
  return *this;
}

ZnOStream& ZnOStream::operator<<(const ZnUniString& text) {
  WriteString(text);
  return *this;
}

ZnOFStream::ZnOFStream(int descriptor, unsigned int encoding, unsigned int options)
    : encoding_(encoding), options_(options), file_(fdopen(descriptor, "w")) {}

ZnOFStream::ZnOFStream(FILE* file, unsigned int encoding, unsigned int options)
    : encoding_(encoding), options_(options), file_(file) {}

void ZnOFStream::Flush() {
  // fflush(nullptr) would flush every stream of the process.
  if (file_ == nullptr) return;
  std::fflush(file_);
}

void ZnOFStream::WriteString(const ZnUniString& text) {
  if (file_ == nullptr) return;
  ZnByteBuffer bytes = text.AsEncoding(encoding_, options_);
  if (bytes.Length() == 0) return;
  std::fwrite(bytes.Data(), 1, bytes.Length(), file_);
}

ZnOSStream::ZnOSStream() : target_(new ZnUniString), owns_(true) {}

ZnOSStream::ZnOSStream(ZnUniString* target) : target_(target), owns_(false) {}

ZnOSStream::~ZnOSStream() {
  if (owns_) delete target_;
}

void ZnOSStream::WriteString(const ZnUniString& text) { target_->Insert(target_->Length(), text); }

// The collected text still exists here, as the base destructor deletes it afterwards; the
// destination must outlive this stream.
ZnOBufferedStream::~ZnOBufferedStream() { Flush(); }

void ZnOBufferedStream::Flush() {
  destination_->WriteString(*this);
  destination_->Flush();
  // Emptied last, or the next Flush would send the same text again.
  Truncate();
}
