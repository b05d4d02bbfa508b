/*
 * Turns the raw bytes of a request into typed handler arguments, and converts between DOS dates,
 * seconds since 1970 and local time. The decoders share a cursor and a count of remaining bytes,
 * passed by reference, so fields must be read in wire order. A buffer field only points into the
 * message, while word lists and lock ranges hold copies. A field that does not fit comes out
 * empty, and no error is raised.
 */
#include "smb/ZnSMBRecords.h"

#include <cstring>

#include "config/ZnSMBConfig.h"
#include "foundation/ZnEndian.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "wire/ZnSMBCTimes.h"

namespace {

// Does no check of its own: n must not exceed remaining, or the unsigned count wraps.
void Take(const unsigned char*& cursor, uint32_t& remaining, uint32_t n) {
  cursor += n;
  remaining -= n;
}

}  // namespace

// An unterminated 8-bit string is an empty field that consumed nothing, its
// format byte included.
void ZnSMBDataBuffer::Restore(const unsigned char* start, uint32_t available, const unsigned char*& cursor,
                              uint32_t& remaining) {
  // The format byte found may already be stored, so it is put back along with the position.
  format = expected;
  length = 0;
  data = start;
  cursor = start;
  remaining = available;
}

ZnSMBWordList::ZnSMBWordList(const unsigned char* p, uint32_t count) {
  words_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) words_.push_back(ZnLoad<uint16_t>(p + 2 * i));
}

void ZnSMBDataBuffer::Decode(const ZnSMBRequest& request, uint8_t k, const unsigned char*& cursor, uint32_t& remaining,
                             uint32_t count, const unsigned char* origin) {
  if (origin == nullptr) origin = request.Header();
  const unsigned char* const start = cursor;
  const uint32_t available = remaining;
  kind = k;
  expected = Expected(k);
  format = expected;
  length = 0;
  data = cursor;
  wide = 0;
  switch (static_cast<ZnSMBBufferKind>(k)) {
    case kBufRaw:
      // All or nothing: a count beyond the remaining bytes leaves the field empty and the cursor
      // in place.
      if (count > remaining) return;
      length = count;
      Take(cursor, remaining, count);
      return;
    case kBufDataBlock:
    case kBufVariable: {
      if (remaining < 3) return;
      uint32_t n = ZnLoad<uint16_t>(cursor + 1);
      // The check above keeps remaining - 3 from wrapping. With 10 bytes left, a length word of 5
      // consumes 8; a length word of 8 exceeds the 7 available and consumes nothing.
      if (n > remaining - 3) return;
      format = cursor[0];
      data = cursor + 3;
      length = n;
      Take(cursor, remaining, 3 + n);
      return;
    }
    case kBufString:
      if (remaining == 0) return;
      if (request.Unicode()) {
        DecodeWide(origin, cursor, remaining);
      } else if (!DecodeNarrow(request, cursor, remaining)) {
        Restore(start, available, cursor, remaining);
      }
      return;
    case kBufFormatString:
    case kBufASCII:
      if (remaining == 0) return;
      format = cursor[0];
      // The format byte goes first because alignment is judged at the text: a format byte at
      // offset 60 puts the text at 61, and DecodeWide skips a pad byte to reach 62.
      Take(cursor, remaining, 1);
      data = cursor;
      if (request.Unicode()) {
        DecodeWide(origin, cursor, remaining);
        return;
      }
      // A field that ends right after its format byte is empty but keeps that byte consumed; only
      // an unterminated string is rolled back.
      if (remaining != 0 && !DecodeNarrow(request, cursor, remaining)) Restore(start, available, cursor, remaining);
      return;
    case kBufDialect:
    case kBufFormat8Bit:
      if (remaining == 0) return;
      format = cursor[0];
      Take(cursor, remaining, 1);
      data = cursor;
      if (remaining != 0 && !DecodeNarrow(request, cursor, remaining)) Restore(start, available, cursor, remaining);
      return;
    case kBuf8Bit:
      if (!DecodeNarrow(request, cursor, remaining)) Restore(start, available, cursor, remaining);
      return;
  }
}

bool ZnSMBDataBuffer::DecodeNarrow(const ZnSMBRequest& request, const unsigned char*& cursor, uint32_t& remaining) {
  data = cursor;
  const void* zero = remaining != 0 ? std::memchr(cursor, 0, remaining) : nullptr;
  if (zero != nullptr) {
    length = static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - cursor);
    Take(cursor, remaining, length + 1);
    return true;
  }
  // A client may leave the terminator out of the byte count: accept the zero
  // byte right behind the field when the message really holds it.
  const unsigned char* behind = cursor + remaining;
  if (behind >= request.MessageEnd() || *behind != 0) return false;
  // The cursor ends one past the counted bytes: four counted characters with the zero behind them
  // move it by five.
  length = remaining;
  cursor = behind + 1;
  remaining = 0;
  return true;
}

void ZnSMBDataBuffer::DecodeWide(const unsigned char* origin, const unsigned char*& cursor, uint32_t& remaining) {
  data = cursor;
  if (((cursor - origin) & 1) != 0) {
    if (remaining == 0) return;
    Take(cursor, remaining, 1);
    data = cursor;
  }
  wide = 1;
  uint32_t n = 0;
  // Compares whole pairs, so a single zero byte inside a character does not end the text. Without
  // a terminator all whole pairs are text: of 5 bytes, 4 are taken and 1 stays unread.
  for (; remaining - n >= 2; n += 2) {
    if (cursor[n] == 0 && cursor[n + 1] == 0) {
      length = n;
      Take(cursor, remaining, n + 2);
      return;
    }
  }
  length = n;
  Take(cursor, remaining, n);
}

ZnUniString ZnSMBDataBuffer::AsUniString(const ZnSMBRequest& request) const {
  switch (static_cast<ZnSMBBufferKind>(kind)) {
    case kBufString:
    case kBufASCII:
      // The width the field was decoded with, whatever the reply has set since.
      return ZnUniString::CreateFrom(data, length, wide ? kUTF16LE : request.Session().ClientEncoding(), 0);
    case kBufDialect:
    case kBufFormat8Bit:
    case kBuf8Bit: return ZnUniString::CreateFrom(data, length, kLatin1, 0);
    case kBufDataBlock:
    case kBufFormatString:
    case kBufVariable:
    case kBufRaw: return ZnUniString();
  }
  return ZnUniString();
}

SMB_Array<SMB_LOCKSTRUCT>::SMB_Array(const ZnSMBRequest&, const unsigned char*& cursor, uint32_t& remaining,
                                     uint32_t count, uint8_t lockType) {
  const uint32_t size = (lockType & SMB_LOCKING_TYPE::kLargeFiles) != 0 ? 20 : 10;
  bool consumed = true;
  while (remaining != 0 && consumed && ranges_.size() < count) {
    SMB_LOCKSTRUCT range;
    consumed = remaining >= size;
    if (consumed) {
      range.pid = ZnLoad<uint16_t>(cursor);
      if (size == 10) {
        range.offset = ZnLoad<uint32_t>(cursor + 2);
        uint32_t length = ZnLoad<uint32_t>(cursor + 6);
        // All ones in the 32-bit form becomes the 64-bit maximum, so both forms express the
        // largest length alike.
        range.length = length == 0xFFFFFFFF ? UINT64_MAX : length;
      } else {
        // The high half comes first: halves 1 and 0x10 give offset 0x100000010. Bytes 2 and 3,
        // behind the pid, are skipped.
        range.offset = uint64_t{ZnLoad<uint32_t>(cursor + 4)} << 32 | ZnLoad<uint32_t>(cursor + 8);
        range.length = uint64_t{ZnLoad<uint32_t>(cursor + 12)} << 32 | ZnLoad<uint32_t>(cursor + 16);
      }
      Take(cursor, remaining, size);
    }
    // A range cut short is still added, as zeros, and ends the loop: 25 bytes with a count of 3
    // give two 10-byte ranges and a zero one, with 5 bytes unread.
    ranges_.push_back(range);
  }
}

bool SMB_NT_UNICODE_PASSWORD::Encrypted(const ZnSMBRequest& request) {
  const ZnSessionServices& session = request.Session();
  // The configured setting counts only when no authentication server checks the passwords.
  if (session.AuthServerChecksPasswords()) return session.AuthServerEncryptsPasswords();
  return ZnSMBConfig::isencrypted != 0;
}

SMB_NT_UNICODE_PASSWORD::SMB_NT_UNICODE_PASSWORD(const ZnSMBRequest& request, const unsigned char*& cursor,
                                                 uint32_t& remaining, uint32_t length) {
  Decode(request, kBufRaw, cursor, remaining, length);
}

ZnTimeZone::ZnTimeZone() {
  tzset();
  // tzset must run first, as it fills the global timezone with seconds west of UTC; an hour east
  // gives -60 here.
  minutes_ = static_cast<int32_t>(::timezone / 60);
}

void ZnTimeZone::ConvertFromGMT(const ZnTimeVal& t, struct tm& local) const {
  // The zone is applied by hand and gmtime_r adds none. The 64-bit signed sum lets times near 1970
  // go below zero instead of wrapping.
  const time_t shifted = static_cast<time_t>(int64_t{t.Seconds()} - int64_t{minutes_} * 60);
  gmtime_r(&shifted, &local);
}

uint32_t ZnTimeZone::ConvertToGMT(const SMB_DATE_1980& date, const SMB_TIME_1980& time) const {
  return ZnDosTime::ToSeconds(ZnDosTime::FromWords(date.Value(), time.Value()), minutes_);
}

SMB_DATE_1980::SMB_DATE_1980(uint32_t seconds, const ZnTimeZone& zone) {
  value_ = ZnDosTime::DateWord(ZnDosTime::FromSeconds(seconds, zone.Minutes()));
}

SMB_TIME_1980::SMB_TIME_1980(uint32_t seconds, const ZnTimeZone& zone) {
  // Two-second steps lose the odd second: 13:45:31 local is 13 << 11 | 45 << 5 | 15, or 0x6DAF.
  value_ = ZnDosTime::TimeWord(ZnDosTime::FromSeconds(seconds, zone.Minutes()));
}
