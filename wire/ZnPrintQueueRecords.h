#pragma once
// The records of a printer's queue as qlnprint dumps them and qlnd reads them
// back: one job, the queue-wide description, and the queue dump file itself.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnPacket.h"
#include "foundation/ZnStructPaddedString.h"
#include "foundation/ZnUniString.h"

// 8-bit text with one zero byte after it, free length.
using ZnPrintText = ZnStructPaddedString<terminator::zero, 0, 0>;

// The visitors over a field list: little-endian numbers and zero-terminated texts.
class ZnPrintFieldSizer {
 public:
  template <class T>
  void Num(const T&) {
    bytes += sizeof(T);
  }
  void Text(const ZnPrintText& t) { bytes += t.HowBig(); }
  uint32_t bytes = 0;
};

class ZnPrintFieldWriter {
 public:
  explicit ZnPrintFieldWriter(unsigned char* at) : cursor(at) {}
  template <class T>
  void Num(const T& value) {
    for (uint32_t i = 0; i < sizeof(T); ++i) *cursor++ = static_cast<unsigned char>(value >> (8 * i));
  }
  void Text(const ZnPrintText& t) { t.Write(cursor); }
  unsigned char* cursor;
};

// Stops at the first field that is not all there; never reads past remaining.
class ZnPrintFieldReader {
 public:
  ZnPrintFieldReader(const unsigned char* at, uint32_t left) : cursor(at), remaining(left) {}
  template <class T>
  void Num(T& value) {
    if (!ok || remaining < sizeof(T)) {
      ok = false;
      return;
    }
    T v = 0;
    for (uint32_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(T{cursor[i]} << (8 * i)));
    value = v;
    cursor += sizeof(T);
    remaining -= static_cast<uint32_t>(sizeof(T));
  }
  void Text(ZnPrintText& t) {
    if (ok) ok = t.Read(cursor, remaining);
  }
  const unsigned char* cursor;
  uint32_t remaining;
  bool ok = true;
};

// The record pattern: fields, packed image, valid and out-of-date flags.
// Fields change through Edit, which marks the image out of date.
template <class Fields>
class ZnPrintRecord {
 public:
  ZnPrintRecord() = default;
  ZnPrintRecord(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); }
  explicit ZnPrintRecord(const ZnPacket& packet) {
    const unsigned char* cursor = packet.data.Data();
    uint32_t remaining = packet.data.Length();
    Read(cursor, remaining);
  }
  ZnPrintRecord(const ZnPrintRecord&) = default;
  ZnPrintRecord& operator=(const ZnPrintRecord& other) {
    fields_ = other.fields_;
    valid_ = other.valid_;
    dirty_ = true;
    return *this;
  }

  const Fields* operator->() const { return &fields_; }
  const Fields& Get() const { return fields_; }
  Fields& Edit() {
    dirty_ = true;
    return fields_;
  }

  // A record cut short consumes nothing and leaves the record invalid.
  bool Read(const unsigned char*& cursor, uint32_t& remaining) {
    Fields fields;
    ZnPrintFieldReader reader(cursor, remaining);
    Fields::Visit(fields, reader);
    dirty_ = true;
    if (!reader.ok) {
      valid_ = false;
      return false;
    }
    fields_ = fields;
    image_ = ZnByteBuffer(cursor, static_cast<uint32_t>(reader.cursor - cursor));
    cursor = reader.cursor;
    remaining = reader.remaining;
    valid_ = true;
    dirty_ = false;
    return true;
  }

  void Pack() const {
    ZnPrintFieldSizer sizer;
    Fields::Visit(fields_, sizer);
    image_.SetLength(sizer.bytes);
    unsigned char* out = image_.WritableData();
    if (sizer.bytes != 0) std::memset(out, 0, sizer.bytes);
    ZnPrintFieldWriter writer(out);
    Fields::Visit(fields_, writer);
    dirty_ = false;
  }
  uint32_t HowBig() const {
    if (dirty_) Pack();
    return image_.Length();
  }
  unsigned char* Where() {
    if (dirty_) Pack();
    return image_.WritableData();
  }
  const ZnByteBuffer& Image() const {
    if (dirty_) Pack();
    return image_;
  }

  bool IsValid() const { return valid_; }
  bool operator==(const ZnPrintRecord& other) const { return Image() == other.Image(); }

 private:
  Fields fields_;
  mutable ZnByteBuffer image_;
  bool valid_ = true;
  mutable bool dirty_ = true;
};

struct ZnPrintQueueItemFields {
  uint16_t job_id = 0;
  uint16_t status = 0;  // 0: queued
  uint32_t size = 0;
  uint32_t time_submitted = 0;  // seconds since 1970-01-01 UTC
  ZnPrintText user_name;
  ZnPrintText status_string;
  ZnPrintText comment;  // the print system's own job identifier

  template <class Self, class Visitor>
  static void Visit(Self& r, Visitor& v) {
    v.Num(r.job_id);
    v.Num(r.status);
    v.Num(r.size);
    v.Num(r.time_submitted);
    v.Text(r.user_name);
    v.Text(r.status_string);
    v.Text(r.comment);
  }
};

struct ZnPrinterGlobalFields {
  uint16_t status = 0;
  ZnPrintText queue_name;
  ZnPrintText device_name;
  ZnPrintText print_processor_name;
  ZnPrintText comment;

  template <class Self, class Visitor>
  static void Visit(Self& r, Visitor& v) {
    v.Num(r.status);
    v.Text(r.queue_name);
    v.Text(r.device_name);
    v.Text(r.print_processor_name);
    v.Text(r.comment);
  }
};

using ZnPrintQueueItemInfo = ZnPrintRecord<ZnPrintQueueItemFields>;
using ZnPrinterGlobalInfo = ZnPrintRecord<ZnPrinterGlobalFields>;

// Builds the payload of a queue dump from the helper's job lines.
class ZnPrintQueueBuilder {
 public:
  // A field of a job line may hold at most this many bytes.
  static constexpr uint32_t kMaxField = 255;
  // Most jobs one dump holds: every job keeps an id of its own.
  static constexpr uint32_t kMaxJobs = 65536;

  // One line of blank-separated fields: job id, file name, owner, size, month,
  // day, hour, minute (more are ignored). False when the line adds no job: fewer
  // fields, a field too long, a size or a day, hour or minute not a number, or
  // no job id left.
  bool AddJobLine(std::string_view line, uint32_t now);

  uint32_t Count() const { return count_; }
  // The count in host order, then the records.
  ZnByteBuffer Payload() const;
  // Writes the payload as the queue dump file `path` (replacing it whole).
  bool Write(const ZnUniString& path) const;

 private:
  bool Taken(uint16_t id) const;

  ZnByteBuffer records_;
  uint32_t count_ = 0;
  ZnByteBuffer used_;  // one bit per job id
};

// A walk over the jobs of one queue dump.
class ZnPrintQueue {
 public:
  // Dumps larger than this are taken as damaged and show no jobs.
  static constexpr uint32_t kMaxDump = 8u << 20;

  ZnPrintQueue() = default;
  explicit ZnPrintQueue(const ZnByteBuffer& payload) : payload_(payload) { Rewind(); }

  // Reads the dump file; false (and an empty queue) when it is missing,
  // damaged, too large or was replaced while being read.
  bool Load(const ZnUniString& path);

  // Jobs the dump holds whole, at most as many as its count says.
  uint32_t Count() const;
  void Rewind();
  // The next job in listing order; false at the end or at a record cut short.
  bool Next(ZnPrintQueueItemInfo& job);
  // The first job in listing order with this id.
  bool Find(uint16_t jobId, ZnPrintQueueItemInfo& job) const;

 private:
  uint32_t Declared() const;

  ZnByteBuffer payload_;
  const unsigned char* cursor_ = nullptr;
  uint32_t remaining_ = 0;
  uint32_t yielded_ = 0;
};
