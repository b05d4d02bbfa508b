/*
 * Implements growth, editing and unsharing for the reference-counted byte block. Handles unshare
 * first and then edit the rep, whose area is resized with realloc, so a write may move the bytes
 * and invalidate earlier data pointers.
 */
#include "foundation/ZnByteBuffer.h"

#include <cstdlib>
#include <cstring>

void ZnByteBufferRep::_extend(uint32_t n) {
  length = n;
  // For n = 100 this is 132 rounded down to 128; for n = 0 it is 16, so even an empty buffer gets
  // an area.
  capacity = GrownCapacity(n);
  data = static_cast<unsigned char*>(std::realloc(data, capacity));
}

void ZnByteBufferRep::_append(unsigned char b) {
  SetLength(length + 1);
  data[length - 1] = b;
}

void ZnByteBufferRep::Insert(uint32_t position, uint32_t n, const void* source) {
  uint32_t old = length;
  SetLength(old + n);
  if (n == 0) return;
  // The ranges may overlap, hence memmove. With length 10, position 4 and n 3, six bytes move from
  // offset 4 to 7.
  std::memmove(data + position + n, data + position, old - position);
  std::memcpy(data + position, source, n);
}

void ZnByteBufferRep::Remove(uint32_t position, uint32_t n) {
  if (n == 0) return;
  std::memmove(data + position, data + position + n, length - position - n);
  length -= n;
}

void ZnByteBufferRep::PreAllocate(uint32_t n) {
  capacity = GrownCapacity(n);
  data = static_cast<unsigned char*>(std::realloc(data, capacity));
}

void ZnByteBufferRep::_delme() {
  std::free(data);
  delete this;
}

ZnByteBuffer::ZnByteBuffer(const void* source, uint32_t n) {
  rep_ = new ZnByteBufferRep;
  rep_->_extend(n);
  if (n != 0) std::memcpy(rep_->data, source, n);
}

bool ZnByteBuffer::_equal(const ZnByteBuffer& other) const {
  uint32_t n = Length();
  if (n == 0) return true;
  return std::memcmp(Data(), other.Data(), n) == 0;
}

// Bytes 1 and 2 give 1 * 9 + 2 = 11; larger values wrap modulo 2^32.
uint32_t ZnByteBuffer::HashValue() const {
  uint32_t h = 0;
  const unsigned char* p = Data();
  for (uint32_t i = 0, n = Length(); i < n; ++i) h = h * 9 + p[i];
  return h;
}

void ZnByteBuffer::Append(const void* source, uint32_t n) {
  MakePrivate();
  uint32_t old = rep_->length;
  rep_->SetLength(old + n);
  if (n != 0) std::memcpy(rep_->data + old, source, n);
}

void ZnByteBuffer::Append(const ZnByteBuffer& other) {
  // Appending a buffer to itself: hold the bytes alive across the unsharing.
  ZnByteBuffer keep(other);
  Append(keep.Data(), keep.Length());
}

void ZnByteBuffer::_unique() {
  ZnByteBufferRep* old = rep_;
  rep_ = new ZnByteBufferRep;
  if (old == nullptr) return;
  // No release is needed: a rep that gets here is shared, so another handle keeps it alive for the
  // copy below.
  --old->refs;
  if (old->length == 0) return;
  rep_->_extend(old->length);
  std::memcpy(rep_->data, old->data, old->length);
}
