/*
 * Turns a password record into fields and back. Read consumes bytes from a cursor and fills the
 * fields; Pack lays them out again at fixed offsets in image_, and HowBig and Where run it first
 * whenever ImageIsStale says so. The setters, assignment and Read raise outofdate_ themselves,
 * while the public fields can change without it, so their packed bytes are compared instead.
 */
#include "system/ZnSMBPasswordEntry.h"

#include <cstring>

#include "foundation/ZnEndian.h"

namespace {

// Offsets of the fields in a user record.
constexpr uint32_t kNameAt = 2;
constexpr uint32_t kLmAt = kNameAt + ZnSMBPasswordEntry::kNameWidth;
constexpr uint32_t kNtAt = kLmAt + ZnSMBPasswordEntry::kHashSize;
constexpr uint32_t kNumber1At = kNtAt + ZnSMBPasswordEntry::kHashSize;
constexpr uint32_t kNumber2At = kNumber1At + 4;
constexpr uint32_t kReservedAt = kNumber2At + 4;
constexpr uint32_t kReserved = 62;
// 2 + 24 + 16 + 16 + 4 + 4 puts the reserved bytes at 66, and 62 more make 128; a width changed on
// its own stops the build here.
static_assert(kReservedAt + kReserved == ZnSMBPasswordEntry::kRecordSize);

// Copies a hash into its 16-byte slot; an unset hash stays zero.
void PutHash(const ZnPacket& hash, unsigned char* slot) {
  uint32_t n = hash.data.Length() < ZnSMBPasswordEntry::kHashSize ? hash.data.Length() : ZnSMBPasswordEntry::kHashSize;
  if (n != 0) std::memcpy(slot, hash.data.Data(), n);
}

}  // namespace

ZnSMBPasswordEntry::ZnSMBPasswordEntry(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); }

ZnSMBPasswordEntry::ZnSMBPasswordEntry(const ZnPacket& packet) {
  const unsigned char* cursor = packet.data.Data();
  uint32_t remaining = packet.data.Length();
  Read(cursor, remaining);
}

ZnSMBPasswordEntry& ZnSMBPasswordEntry::operator=(const ZnSMBPasswordEntry& other) {
  if (this == &other) return *this;
  kind = other.kind;
  removed = other.removed;
  number1 = other.number1;
  number2 = other.number2;
  name_ = other.name_;
  lmhash_ = other.lmhash_;
  nthash_ = other.nthash_;
  valid_ = other.valid_;
  // image_ is not copied, so the flag makes the next HowBig or Where pack this entry's own bytes
  // from the new fields.
  outofdate_ = 1;
  return *this;
}

bool ZnSMBPasswordEntry::name(const Name& value) {
  const ZnCString& text = value.Value();
  if (text.Length() > kNameWidth) return false;
  if (text.Length() != 0 && text.Data()[text.Length() - 1] == ' ') return false;
  name_ = value;
  outofdate_ = 1;
  return true;
}

bool ZnSMBPasswordEntry::pwdansi(const ZnPacket& hash) {
  if (hash.data.Length() != kHashSize) return false;
  lmhash_ = hash;
  outofdate_ = 1;
  return true;
}

bool ZnSMBPasswordEntry::pwdnt(const ZnPacket& hash) {
  if (hash.data.Length() != kHashSize) return false;
  nthash_ = hash;
  outofdate_ = 1;
  return true;
}

// A false return can leave some fields already replaced and the cursor partway through the record;
// valid_ then stays 0.
bool ZnSMBPasswordEntry::Read(const unsigned char*& cursor, uint32_t& remaining) {
  valid_ = 0;
  outofdate_ = 1;
  if (remaining == 0) return false;
  kind = *cursor++;
  --remaining;
  if (kind != 0) {
    valid_ = 1;
    return true;
  }
  if (remaining == 0) return false;
  removed = *cursor++;
  --remaining;
  if (!name_.Read(cursor, remaining)) return false;
  if (!lmhash_.Read(cursor, remaining, kHashSize)) return false;
  if (!nthash_.Read(cursor, remaining, kHashSize)) return false;
  // What must remain is 128 - 58 = 70 bytes: the two numbers and the 62 reserved ones, which are
  // stepped over without being looked at.
  if (remaining < kRecordSize - kNumber1At) return false;
  number1 = ZnLoad<uint32_t>(cursor);
  number2 = ZnLoad<uint32_t>(cursor + 4);
  cursor += kRecordSize - kNumber1At;
  remaining -= kRecordSize - kNumber1At;
  valid_ = 1;
  return true;
}

void ZnSMBPasswordEntry::Pack() {
  // Rewritten in place: a pointer that Where gave out stays good.
  ZnByteBuffer& image = image_.data;
  image.SetLength(kind != 0 ? 1 : kRecordSize);
  unsigned char* p = image.WritableData();
  // Clears the reserved bytes and the slots of unset hashes, which nothing below writes.
  std::memset(p, 0, image.Length());
  p[0] = kind;
  if (kind == 0) {
    p[1] = removed;
    unsigned char* at = p + kNameAt;
    name_.Write(at);
    PutHash(lmhash_, p + kLmAt);
    PutHash(nthash_, p + kNtAt);
    ZnStore(p + kNumber1At, uint32_t{number1});
    ZnStore(p + kNumber2At, uint32_t{number2});
  }
  outofdate_ = 0;
}

bool ZnSMBPasswordEntry::ImageIsStale() const {
  if (outofdate_ != 0) return true;
  const unsigned char* p = image_.data.Data();
  uint32_t n = image_.data.Length();
  // Testing the length first keeps p[0] from being read in an empty image.
  if (n == 0 || p[0] != kind) return true;
  if (kind != 0) return n != 1;
  return n != kRecordSize || p[1] != removed || ZnLoad<uint32_t>(p + kNumber1At) != number1 ||
         ZnLoad<uint32_t>(p + kNumber2At) != number2;
}

uint32_t ZnSMBPasswordEntry::HowBig() {
  if (ImageIsStale()) Pack();
  return image_.data.Length();
}

unsigned char* ZnSMBPasswordEntry::Where() {
  if (ImageIsStale()) Pack();
  return image_.data.WritableData();
}

// Compares the fields alone: the valid and out-of-date flags and the packed image play no part, so
// a packed entry equals an unpacked one with the same contents.
bool ZnSMBPasswordEntry::operator==(const ZnSMBPasswordEntry& other) const {
  const ZnCString& a = name_.Value();
  const ZnCString& b = other.name_.Value();
  return kind == other.kind && removed == other.removed && a.Length() == b.Length() &&
         std::strcmp(a.Data(), b.Data()) == 0 && lmhash_ == other.lmhash_ && nthash_ == other.nthash_ &&
         number1 == other.number1 && number2 == other.number2;
}
