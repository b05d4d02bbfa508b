/*
 * Turns the print helper's job lines into the payload of a queue dump, and reads such a dump back
 * job by job. The builder checks a line, gives the job a 16-bit id and appends its packed record;
 * the payload is the job count followed by those records. The reader keeps a cursor into its
 * payload, so the cursor is set again whenever the payload changes. Both the declared count and
 * the bytes left bound a walk.
 */
#include "wire/ZnPrintQueueRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/ZnCString.h"
#include "foundation/ZnCheckSum.h"
#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnFileDump.h"
#include "foundation/ZnSysEncoding.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Splits off up to `want` blank-separated words.
std::vector<std::string_view> Words(std::string_view line, size_t want) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (words.size() < want) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !Blank(line[i])) ++i;
    // The words are views into the line, so they must not outlive its buffer.
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A decimal number with an optional sign; saturates instead of wrapping.
bool Number(std::string_view word, bool& negative, uint64_t& value) {
  negative = false;
  value = 0;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  // A lone sign is no number either.
  if (word.empty()) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    // Above 1844674407370955160 another digit might not fit, so the value becomes UINT64_MAX and
    // stays there, while later characters are still checked.
    value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Helper texts arrive as UTF-8 and are stored in ISO-8859-1.
ZnPrintText Latin1(std::string_view utf8) {
  const ZnUniString text =
      ZnUniString::CreateFrom(utf8.data(), static_cast<unsigned int>(utf8.size()), ZnCodesetConverter::kUTF8, 0);
  const ZnByteBuffer bytes = text.AsEncoding(kLatin1, 0);
  // A zero byte would end the text early on reading: keep what is before it.
  const void* zero = bytes.Length() != 0 ? std::memchr(bytes.Data(), 0, bytes.Length()) : nullptr;
  const uint32_t n =
      zero != nullptr ? static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - bytes.Data()) : bytes.Length();
  return ZnPrintText(ZnCString(bytes.Data(), n));
}

}  // namespace

bool ZnPrintQueueBuilder::Taken(uint16_t id) const {
  // Id 10 is bit 2 of byte 1. The bitmap is empty until the first job is accepted.
  return used_.Length() != 0 && (used_.Data()[id >> 3] & (1u << (id & 7))) != 0;
}

bool ZnPrintQueueBuilder::AddJobLine(std::string_view line, uint32_t now) {
  const std::vector<std::string_view> w = Words(line, 8);
  if (w.size() < 8) return false;
  for (const std::string_view& word : w) {
    if (word.size() > kMaxField) return false;
  }
  bool negative = false;
  uint64_t size = 0;
  if (!Number(w[3], negative, size)) return false;
  // This must come before the loop below, which reuses the sign flag.
  if (negative) size = 0;
  // Day, hour and minute only have to be numeric; the job is stamped with the caller's time
  // instead.
  for (size_t i = 5; i < 8; ++i) {
    uint64_t ignored = 0;
    if (!Number(w[i], negative, ignored)) return false;
  }
  // Each accepted job sets one bit, so below this limit an id is free and the search further down
  // ends, wrapping from 65535 to 0.
  if (count_ >= kMaxJobs) return false;

  if (used_.Length() == 0) {
    used_.SetLength(kMaxJobs / 8);
    std::memset(used_.WritableData(), 0, kMaxJobs / 8);
  }
  const ZnUniString identifier =
      ZnUniString::CreateFrom(w[0].data(), static_cast<unsigned int>(w[0].size()), ZnCodesetConverter::kUTF8, 0);
  // Ids stay unique within a dump, or a cancel could reach another job.
  uint16_t id = static_cast<uint16_t>(ZnCheckSum::Sum(identifier) & 0xFFFF);
  while (Taken(id)) id = static_cast<uint16_t>(id + 1);
  used_.WritableData()[id >> 3] = static_cast<unsigned char>(used_.Data()[id >> 3] | (1u << (id & 7)));

  ZnPrintQueueItemInfo job;
  ZnPrintQueueItemFields& f = job.Edit();
  f.job_id = id;
  f.status = 0;
  f.size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  f.time_submitted = now;
  f.user_name = Latin1(w[2]);
  f.status_string = ZnPrintText(ZnCString("Queued"));
  f.comment = Latin1(w[0]);
  records_.Append(job.Image());
  ++count_;
  return true;
}

ZnByteBuffer ZnPrintQueueBuilder::Payload() const {
  ZnByteBuffer payload(&count_, sizeof count_);
  payload.Append(records_);
  return payload;
}

bool ZnPrintQueueBuilder::Write(const ZnUniString& path) const {
  const ZnByteBuffer payload = Payload();
  return ZnFileDump(path).Dump(payload.Data(), payload.Length());
}

bool ZnPrintQueue::Load(const ZnUniString& path) {
  // Emptied first, so that a failed load shows no jobs from an earlier dump.
  payload_ = ZnByteBuffer();
  Rewind();
  const ZnByteBuffer name = path.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  const ZnCString file(name.Data(), name.Length());
  struct stat st {};
  // A dump too large to be a real queue is not read at all.
  if (lstat(file.Data(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxDump) + 8) {
    return false;
  }
  ZnPacket packet;
  // The size is checked again on the data actually read, as the file may have changed since lstat.
  if (!ZnFileDump(path).Undump(packet) || packet.data.Length() > kMaxDump) return false;
  payload_ = packet.data;
  Rewind();
  return true;
}

uint32_t ZnPrintQueue::Declared() const {
  if (payload_.Length() < sizeof(uint32_t)) return 0;
  uint32_t count = 0;
  std::memcpy(&count, payload_.Data(), sizeof count);
  return count;
}

void ZnPrintQueue::Rewind() {
  yielded_ = 0;
  if (payload_.Length() < sizeof(uint32_t)) {
    cursor_ = nullptr;
    remaining_ = 0;
    return;
  }
  cursor_ = payload_.Data() + sizeof(uint32_t);
  remaining_ = payload_.Length() - static_cast<uint32_t>(sizeof(uint32_t));
}

bool ZnPrintQueue::Next(ZnPrintQueueItemInfo& job) {
  if (remaining_ == 0 || yielded_ >= Declared()) return false;
  if (!job.Read(cursor_, remaining_)) {
    // A failed read leaves the cursor where it was; clearing the byte count keeps later calls
    // false until a rewind. With a count of 5 but three whole records, the walk yields 3.
    remaining_ = 0;
    return false;
  }
  ++yielded_;
  return true;
}

uint32_t ZnPrintQueue::Count() const {
  // A separate walk leaves this queue's own position alone.
  ZnPrintQueue walk(payload_);
  ZnPrintQueueItemInfo job;
  uint32_t n = 0;
  while (walk.Next(job)) ++n;
  return n;
}

bool ZnPrintQueue::Find(uint16_t jobId, ZnPrintQueueItemInfo& job) const {
  ZnPrintQueue walk(payload_);
  // Each step overwrites the caller's job, so after a miss it may hold some other job.
  while (walk.Next(job)) {
    if (job->job_id == jobId) return true;
  }
  return false;
}
