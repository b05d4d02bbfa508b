/*
 * Implements the zero-terminated counterpart of the byte buffer, plus a registry that keys C
 * strings by their bytes. Edits run on a private rep, and each path that sets a length also
 * restores the zero behind the last byte.
 */
#include "foundation/ZnCString.h"

#include <cstdlib>
#include <cstring>

void ZnCStringRep::_extend(uint32_t n) {
  length = n;
  // For n = 15 this is 34 rounded down to 32, and for n = 0 it is 16, so the terminator always has
  // room.
  capacity = GrownCapacity(n);
  data = static_cast<char*>(std::realloc(data, capacity));
}

void ZnCStringRep::SetLength(uint32_t m) {
  // Setting length 0 on a fresh rep stops here and leaves it without an area; Data() then returns
  // the static empty string.
  if (m == length) return;
  // With capacity 16, length 14 stays in place and length 15 grows the area.
  if (m + 1 >= capacity) {
    _extend(m);
  } else {
    length = m;
  }
  data[m] = 0;
}

void ZnCStringRep::Insert(uint32_t position, uint32_t n, const void* source) {
  if (n == 0) return;
  uint32_t old = length;
  SetLength(old + n);
  std::memmove(data + position + n, data + position, old - position);
  std::memcpy(data + position, source, n);
}

void ZnCStringRep::Remove(uint32_t position, uint32_t n) {
  if (n == 0) return;
  std::memmove(data + position, data + position + n, length - position - n);
  // The move above leaves the old terminator behind, so the shorter length must go through
  // SetLength to write a new one.
  SetLength(length - n);
}

void ZnCStringRep::PreAllocate(uint32_t n) {
  // _extend overwrites the length with n, so the real one is saved and put back.
  uint32_t old = length;
  _extend(n);
  length = old;
  // Written even when n equals the old length: a fresh area has no terminator yet.
  data[old] = 0;
}

void ZnCStringRep::_delme() {
  std::free(data);
  delete this;
}

ZnCString::ZnCString(const char* text) : ZnCString(text, static_cast<uint32_t>(std::strlen(text))) {}

ZnCString::ZnCString(const void* source, uint32_t n) {
  rep_ = new ZnCStringRep;
  rep_->_extend(n);
  if (n != 0) std::memcpy(rep_->data, source, n);
  rep_->data[n] = 0;
}

bool ZnCString::operator==(const ZnCString& other) const {
  return Length() == other.Length() && std::memcmp(Data(), other.Data(), Length()) == 0;
}

void ZnCString::Append(const void* source, uint32_t n) {
  // Returning before MakePrivate keeps an empty append from unsharing or allocating.
  if (n == 0) return;
  MakePrivate();
  uint32_t old = rep_->length;
  rep_->SetLength(old + n);
  std::memcpy(rep_->data + old, source, n);
}

void ZnCString::Append(const ZnCString& other) {
  // Appending a string to itself: hold the bytes alive across the unsharing.
  ZnCString keep(other);
  Append(keep.Data(), keep.Length());
}

void ZnCString::_unique() {
  ZnCStringRep* old = rep_;
  rep_ = new ZnCStringRep;
  if (old == nullptr) return;
  --old->refs;
  if (old->length == 0) return;
  rep_->_extend(old->length);
  std::memcpy(rep_->data, old->data, old->length);
  rep_->data[old->length] = 0;
}

// The name must not be null, as strlen reads it. The qualified call reaches the base method that
// this one hides.
void ZnCStringRegistry::Set(const char* name, unsigned int number) {
  ZnAtomRegistry<ZnByteBuffer>::Set(ZnByteBuffer(name, static_cast<uint32_t>(std::strlen(name))), number);
}

unsigned int ZnCStringRegistry::Get(const char* name, bool create) {
  return ZnAtomRegistry<ZnByteBuffer>::Get(ZnByteBuffer(name, static_cast<uint32_t>(std::strlen(name))), create);
}
