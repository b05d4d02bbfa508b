#pragma once
// The record pattern over a field list: the visitors that size, write and
// read a field list little-endian, and the record template that keeps the
// fields with their packed image and valid and out-of-date flags.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnPacket.h"
#include "foundation/ZnStructUniString.h"
#include "lockd/ZnLockProtocol.h"

// A string field as the record classes hold it: UTF-16LE, two zero bytes.
using ZnLockString = ZnStructUniStringT<terminator::zero>;

// A string field as the daemon sees it: the UTF-16LE bytes inside the
// datagram, without the terminator. Valid only while the datagram is.
struct ZnLockText {
  const unsigned char* data = nullptr;
  uint32_t bytes = 0;
};

// Bytes a field list takes.
class ZnLockSizer {
 public:
  template <class T>
  void Num(const T&) {
    bytes += sizeof(T);
  }
  void Text(const ZnLockString& s) { bytes += s.HowBig(); }
  void Text(const ZnLockText& t) { bytes += t.bytes + 2; }
  void Ranges(const ZnLockRangeList& r) { bytes += 4 + static_cast<uint32_t>(r.size()) * kLockWaitRangeBytes; }
  void Ranges(const ZnLockRangeView& r) { bytes += 4 + r.count * kLockWaitRangeBytes; }

  uint32_t bytes = 0;
};

// Writes a field list; the caller has made room for what the sizer counted.
class ZnLockWriter {
 public:
  explicit ZnLockWriter(unsigned char* at) : cursor(at) {}

  template <class T>
  void Num(const T& value) {
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    for (uint32_t i = 0; i < sizeof(T); ++i) *cursor++ = static_cast<unsigned char>(v >> (8 * i));
  }
  void Text(const ZnLockString& s) { s.Write(cursor); }
  void Text(const ZnLockText& t) {
    if (t.bytes != 0) std::memcpy(cursor, t.data, t.bytes);
    cursor += t.bytes;
    *cursor++ = 0;
    *cursor++ = 0;
  }
  void Ranges(const ZnLockRangeList& r) {
    Num(static_cast<uint32_t>(r.size()));
    for (const ZnLockWaitRange& range : r) {
      Num(range.pid);
      Num(range.offset);
      Num(range.length);
    }
  }
  void Ranges(const ZnLockRangeView& r) {
    Num(r.count);
    if (r.count != 0) std::memcpy(cursor, r.data, size_t{r.count} * kLockWaitRangeBytes);
    cursor += size_t{r.count} * kLockWaitRangeBytes;
  }

  unsigned char* cursor;
};

// Reads a field list from a bounded run of bytes; the first field that does
// not fit stops it, and nothing beyond the run is ever touched.
class ZnLockReader {
 public:
  ZnLockReader(const unsigned char* at, uint32_t remaining) : cursor(at), remaining(remaining) {}

  template <class T>
  void Num(T& value) {
    using U = std::make_unsigned_t<T>;
    if (!ok || remaining < sizeof(T)) {
      ok = false;
      return;
    }
    U v = 0;
    for (uint32_t i = 0; i < sizeof(T); ++i) v = static_cast<U>(v | static_cast<U>(U{cursor[i]} << (8 * i)));
    value = static_cast<T>(v);
    cursor += sizeof(T);
    remaining -= static_cast<uint32_t>(sizeof(T));
  }
  void Text(ZnLockString& s) {
    if (!ok) return;
    ok = s.Read(cursor, remaining, kUTF16LE, 0);
  }
  // The text ends at the first zero pair at an even offset.
  void Text(ZnLockText& t) {
    if (!ok) return;
    uint32_t n = 0;
    while (n + 1 < remaining && (cursor[n] != 0 || cursor[n + 1] != 0)) n += 2;
    if (n + 1 >= remaining) {
      ok = false;
      return;
    }
    t.data = cursor;
    t.bytes = n;
    cursor += n + 2;
    remaining -= n + 2;
  }
  // A count, then that many ranges; a count above the cap, or more ranges
  // than the bytes left, is no record.
  void Ranges(ZnLockRangeList& r) {
    ZnLockRangeView view;
    Ranges(view);
    if (!ok) return;
    r.resize(view.count);
    for (uint32_t i = 0; i < view.count; ++i) r[i] = view.At(i);
  }
  void Ranges(ZnLockRangeView& r) {
    uint32_t count = 0;
    Num(count);
    if (!ok) return;
    if (count > kLockMaxWaitRanges || remaining / kLockWaitRangeBytes < count) {
      ok = false;
      return;
    }
    r.data = cursor;
    r.count = count;
    cursor += count * kLockWaitRangeBytes;
    remaining -= count * kLockWaitRangeBytes;
  }

  const unsigned char* cursor;
  uint32_t remaining;
  bool ok = true;
};

// Reads a field list at the cursor. On success the cursor and the remaining
// count move past it; on failure (a truncated record) they stay as they were.
template <class Fields>
bool ZnLockReadFields(Fields& fields, const unsigned char*& cursor, uint32_t& remaining) {
  ZnLockReader reader(cursor, remaining);
  Fields::Visit(fields, reader);
  if (!reader.ok) return false;
  cursor = reader.cursor;
  remaining = reader.remaining;
  return true;
}

template <class Fields>
uint32_t ZnLockFieldsSize(const Fields& fields) {
  ZnLockSizer sizer;
  Fields::Visit(fields, sizer);
  return sizer.bytes;
}

// Writes the field list at out, which has ZnLockFieldsSize bytes of room;
// returns the bytes written.
template <class Fields>
uint32_t ZnLockWriteFields(const Fields& fields, unsigned char* out) {
  ZnLockWriter writer(out);
  Fields::Visit(fields, writer);
  return static_cast<uint32_t>(writer.cursor - out);
}

// A wire record: its fields (read through -> or Get, changed through Edit,
// which marks the packed image out of date), the packed image, a valid flag
// and a read-valid flag that a truncated Read clears.
template <class Fields>
class ZnLockRecord {
 public:
  ZnLockRecord() = default;
  ZnLockRecord(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); }
  // Reads the packet's bytes; the packet itself is not consumed.
  explicit ZnLockRecord(const ZnPacket& packet) : ZnLockRecord(packet.data) {}
  // Reads a received datagram.
  explicit ZnLockRecord(const ZnByteBuffer& bytes) {
    const unsigned char* cursor = bytes.Data();
    uint32_t remaining = bytes.Length();
    Read(cursor, remaining);
  }
  ZnLockRecord(const ZnLockRecord&) = default;
  ZnLockRecord& operator=(const ZnLockRecord& other) {
    fields_ = other.fields_;
    valid_ = other.valid_;
    readValid_ = other.readValid_;
    dirty_ = 1;
    return *this;
  }

  const Fields* operator->() const { return &fields_; }
  const Fields& Get() const { return fields_; }
  Fields& Edit() {
    dirty_ = 1;
    return fields_;
  }

  // The common part, then the tail of the type just read. A record cut
  // short leaves the cursor alone and the record invalid.
  bool Read(const unsigned char*& cursor, uint32_t& remaining) {
    const unsigned char* start = cursor;
    if (!ZnLockReadFields(fields_, cursor, remaining)) {
      readValid_ = 0;
      dirty_ = 1;
      return false;
    }
    image_ = ZnByteBuffer(start, static_cast<uint32_t>(cursor - start));
    readValid_ = 1;
    dirty_ = 0;
    return true;
  }

  void Pack() const {
    uint32_t size = ZnLockFieldsSize(fields_);
    image_.SetLength(size);
    unsigned char* out = image_.WritableData();
    if (size != 0) std::memset(out, 0, size);
    ZnLockWriteFields(fields_, out);
    dirty_ = 0;
  }
  // The image, packed first when out of date; unshared, so it may be written.
  unsigned char* Where() {
    if (dirty_) Pack();
    return image_.WritableData();
  }
  uint32_t HowBig() const {
    if (dirty_) Pack();
    return image_.Length();
  }
  const ZnByteBuffer& Image() const {
    if (dirty_) Pack();
    return image_;
  }

  bool IsValid() const { return valid_ != 0 && readValid_ != 0; }
  // Records are equal when their packed images are.
  bool operator==(const ZnLockRecord& other) const { return Image() == other.Image(); }

 private:
  Fields fields_;
  mutable ZnByteBuffer image_;
  uint32_t valid_ = 1;
  uint32_t readValid_ = 1;
  mutable uint32_t dirty_ = 1;
};
