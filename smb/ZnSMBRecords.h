#pragma once
// The typed arguments that the request dispatch hands to SMB command handlers:
// scalar records taken from parameter words, byte-area fields that point into
// the request message, and DOS dates and times with the zone they are kept in.

#include <cstdint>
#include <ctime>
#include <type_traits>
#include <vector>

#include "foundation/ZnEndian.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"

class ZnSMBRequest;

// A value copied raw (little-endian) from the parameter words; Tag keeps the
// record types apart in handler signatures.
template <class T, class Tag>
class ZnSMBScalar {
 public:
  using value_type = T;
  static constexpr uint32_t kWidth = sizeof(T);

  constexpr ZnSMBScalar() = default;
  constexpr ZnSMBScalar(T value) : value_(value) {}
  constexpr operator T() const { return value_; }
  constexpr T Value() const { return value_; }

  // Reads kWidth bytes, least significant first; the caller has checked them.
  static ZnSMBScalar FromWire(const unsigned char* p) {
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (uint32_t i = 0; i < kWidth; ++i) v = static_cast<U>(v | static_cast<U>(U{p[i]} << (8 * i)));
    return ZnSMBScalar(static_cast<T>(v));
  }

 private:
  T value_{};
};

using SMB_UINT8 = ZnSMBScalar<uint8_t, struct SMB_UINT8_tag>;
using SMB_UINT16 = ZnSMBScalar<uint16_t, struct SMB_UINT16_tag>;
using SMB_UINT32 = ZnSMBScalar<uint32_t, struct SMB_UINT32_tag>;
using SMB_INT32 = ZnSMBScalar<int32_t, struct SMB_INT32_tag>;
// Seconds since 1970-01-01 00:00 UTC.
using SMB_TIME_1970 = ZnSMBScalar<uint32_t, struct SMB_TIME_1970_tag>;
// The DOS attribute word: 0x01 read-only, 0x02 hidden, 0x04 system, 0x08
// volume, 0x10 directory, 0x20 archive.
using SMB_FILEATTRIBUTE = ZnSMBScalar<uint16_t, struct SMB_FILEATTRIBUTE_tag>;
// The access-mode word: access in bits 0-3, sharing in bits 4-6.
using SMB_FILEMODE = ZnSMBScalar<uint16_t, struct SMB_FILEMODE_tag>;
using SMB_ACCESSMASK = ZnSMBScalar<uint32_t, struct SMB_ACCESSMASK_tag>;
using SMB_OPENFUNCTION = ZnSMBScalar<uint8_t, struct SMB_OPENFUNCTION_tag>;
using SMB_SEEK_MODE = ZnSMBScalar<uint8_t, struct SMB_SEEK_MODE_tag>;
using SMB_PRINT_MODE = ZnSMBScalar<uint8_t, struct SMB_PRINT_MODE_tag>;
using SMB_ADDITIONAL = ZnSMBScalar<uint8_t, struct SMB_ADDITIONAL_tag>;
using SMB_WRITE_MODE = ZnSMBScalar<uint8_t, struct SMB_WRITE_MODE_tag>;
using SMB_FINDFLAGS = ZnSMBScalar<uint8_t, struct SMB_FINDFLAGS_tag>;
using SMB_IOFLAG = ZnSMBScalar<uint8_t, struct SMB_IOFLAG_tag>;
using SMB_COPYMOVEFLAGS = ZnSMBScalar<uint8_t, struct SMB_COPYMOVEFLAGS_tag>;

// The lock-type byte and the oplock-level byte of LOCKING_ANDX.
class SMB_LOCKING_TYPE {
 public:
  static constexpr uint32_t kWidth = 2;
  static constexpr uint8_t kLargeFiles = 0x10;

  constexpr SMB_LOCKING_TYPE() = default;
  constexpr SMB_LOCKING_TYPE(uint8_t type, uint8_t oplockLevel) : type_(type), oplockLevel_(oplockLevel) {}
  static SMB_LOCKING_TYPE FromWire(const unsigned char* p) { return SMB_LOCKING_TYPE(p[0], p[1]); }

  constexpr uint8_t Type() const { return type_; }
  constexpr uint8_t OplockLevel() const { return oplockLevel_; }

 private:
  uint8_t type_ = 0;
  uint8_t oplockLevel_ = 0;
};

// A count of 16-bit setup words; the EXACT form is NT_TRANSACT's.
class ZnSMBWordList {
 public:
  ZnSMBWordList() = default;
  // The caller has checked that count words lie at p.
  ZnSMBWordList(const unsigned char* p, uint32_t count);
  uint32_t Count() const { return static_cast<uint32_t>(words_.size()); }
  uint16_t operator[](uint32_t i) const { return words_[i]; }

 private:
  std::vector<uint16_t> words_;
};
using SMB_WORDLIST = ZnSMBWordList;
using SMB_WORDLISTEXACT = ZnSMBWordList;

// The byte-area field kinds. The number is the kind in SMB_DataBuffer<T>.
enum ZnSMBBufferKind : uint8_t {
  kBufString = 0,        // no format byte, zero-terminated, 16-bit when Unicode
  kBufDataBlock = 1,     // format byte, 16-bit length, bytes
  kBufDialect = 2,       // format byte, zero-terminated 8-bit string
  kBufFormatString = 3,  // format byte, zero-terminated, 16-bit when Unicode
  kBufASCII = 4,         // as 3, and converted in the request's encoding
  kBufVariable = 5,      // format byte, 16-bit length, bytes
  kBufRaw = 6,           // a block of a count given by the caller
  kBufFormat8Bit = 7,    // format byte 4, zero-terminated 8-bit string
  kBuf8Bit = 8,          // no format byte, zero-terminated 8-bit string
};

// One decoded byte-area field: a view into the request message, valid as long
// as the message is. A field that did not fit is empty (length 0).
class ZnSMBDataBuffer {
 public:
  uint32_t length = 0;                  // content bytes, without format, length or terminator
  const unsigned char* data = nullptr;  // first content byte
  uint8_t format = 0;                   // the buffer-format byte found
  uint8_t expected = 0;                 // the buffer-format code the kind stands for
  uint8_t kind = kBufString;
  uint8_t wide = 0;  // decoded as a 16-bit string

  ZnSMBDataBuffer() = default;
  explicit ZnSMBDataBuffer(uint8_t k) : format(Expected(k)), expected(Expected(k)), kind(k) {}

  // Decodes kind k at the cursor; advances the cursor and lowers remaining by
  // what the field consumed. count is used by kind 6 only. A 16-bit string
  // starts on an even offset from origin: the SMB header (null) for the byte
  // area, the block's first byte for a transaction parameter block.
  void Decode(const ZnSMBRequest& request, uint8_t k, const unsigned char*& cursor, uint32_t& remaining, uint32_t count,
              const unsigned char* origin = nullptr);
  // The text of a string kind (0, 2, 4, 7, 8): a 16-bit field as UTF-16LE,
  // an 8-bit one in the client's encoding (kinds 0 and 4) or ISO 8859-1.
  ZnUniString AsUniString(const ZnSMBRequest& request) const;
  bool Empty() const { return length == 0; }

  static constexpr uint8_t Expected(uint8_t k) { return k == kBufFormat8Bit ? 4 : k; }

 private:
  bool DecodeNarrow(const ZnSMBRequest& request, const unsigned char*& cursor, uint32_t& remaining);
  void Restore(const unsigned char* start, uint32_t available, const unsigned char*& cursor, uint32_t& remaining);
  void DecodeWide(const unsigned char* origin, const unsigned char*& cursor, uint32_t& remaining);
};

template <unsigned T>
class SMB_DataBuffer : public ZnSMBDataBuffer {
  static_assert(T <= 8, "byte-area kinds are 0 to 8");

 public:
  SMB_DataBuffer() : ZnSMBDataBuffer(T) {}
  SMB_DataBuffer(const ZnSMBRequest& request, const unsigned char*& cursor, uint32_t& remaining, uint32_t count = 0)
      : ZnSMBDataBuffer(T) {
    Decode(request, T, cursor, remaining, count);
  }
  // A field the dispatch decoded as kind T.
  explicit SMB_DataBuffer(const ZnSMBDataBuffer& decoded) : ZnSMBDataBuffer(decoded) {}
};

// The dialect list of NEGOTIATE, in request order.
template <class E, unsigned K>
class SMB_StringArray {
 public:
  SMB_StringArray() = default;
  SMB_StringArray(const ZnSMBRequest& request, const unsigned char*& cursor, uint32_t& remaining) {
    uint32_t before = remaining + 1;
    while (remaining != 0 && remaining < before) {
      before = remaining;
      E entry(request, cursor, remaining);
      total_ += entry.length + 2;
      entries_.push_back(entry);
    }
  }
  uint32_t Count() const { return static_cast<uint32_t>(entries_.size()); }
  const E& operator[](uint32_t i) const { return entries_[i]; }
  // The entries' lengths plus 2 each (format byte and terminator).
  uint32_t Total() const { return total_; }

 private:
  std::vector<E> entries_;
  uint32_t total_ = 0;
};

// One lock range of LOCKING_ANDX.
struct SMB_LOCKSTRUCT {
  uint16_t pid = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const SMB_LOCKSTRUCT&) const = default;
};

template <class E>
class SMB_Array;

// The unlock or lock ranges of LOCKING_ANDX: 10-byte ranges, or 20-byte ones
// when the lock type has the large-files bit.
template <>
class SMB_Array<SMB_LOCKSTRUCT> {
 public:
  SMB_Array() = default;
  SMB_Array(const ZnSMBRequest& request, const unsigned char*& cursor, uint32_t& remaining, uint32_t count,
            uint8_t lockType);
  uint32_t Count() const { return static_cast<uint32_t>(ranges_.size()); }
  const SMB_LOCKSTRUCT& operator[](uint32_t i) const { return ranges_[i]; }

 private:
  std::vector<SMB_LOCKSTRUCT> ranges_;
};

// The case-sensitive password of the NT session setup, as sent. Encrypted
// tells whether it is a challenge response or clear text.
class SMB_NT_UNICODE_PASSWORD : public SMB_DataBuffer<6> {
 public:
  SMB_NT_UNICODE_PASSWORD() = default;
  SMB_NT_UNICODE_PASSWORD(const ZnSMBRequest& request, const unsigned char*& cursor, uint32_t& remaining,
                          uint32_t length);
  explicit SMB_NT_UNICODE_PASSWORD(const ZnSMBDataBuffer& decoded) : SMB_DataBuffer<6>(decoded) {}
  static bool Encrypted(const ZnSMBRequest& request);
};

class SMB_DATE_1980;
class SMB_TIME_1980;

// A time zone as minutes west of GMT.
class ZnTimeZone {
 public:
  // The host's zone.
  ZnTimeZone();
  explicit ZnTimeZone(int32_t minutesWest) : minutes_(minutesWest) {}
  void UserOverRide(int minutesWest) { minutes_ = minutesWest; }
  int32_t Minutes() const { return minutes_; }

  // The local broken-down time of t.
  void ConvertFromGMT(const ZnTimeVal& t, struct tm& local) const;
  // Seconds since 1970 UTC of a local DOS date and time; a date beyond what
  // 31 bits of seconds hold gives the last second they hold.
  uint32_t ConvertToGMT(const SMB_DATE_1980& date, const SMB_TIME_1980& time) const;

 private:
  int32_t minutes_ = 0;
};

// A 16-bit DOS date or time word as it travels: little-endian on the wire.
template <class D>
class ZnSMBDosWord {
 public:
  static constexpr uint32_t kWidth = 2;
  static D FromWire(const unsigned char* p) { return Raw(ZnLoad<uint16_t>(p)); }
  static constexpr D Raw(uint16_t v) {
    D d;
    d.value_ = v;
    return d;
  }
  constexpr uint16_t Value() const { return value_; }

 protected:
  uint16_t value_ = 0;
};

// (year - 1980) << 9 | month << 5 | day, in local time.
class SMB_DATE_1980 : public ZnSMBDosWord<SMB_DATE_1980> {
 public:
  constexpr SMB_DATE_1980() = default;
  SMB_DATE_1980(const ZnTimeVal& t, const ZnTimeZone& zone) : SMB_DATE_1980(t.Seconds(), zone) {}
  SMB_DATE_1980(uint32_t seconds, const ZnTimeZone& zone);
};

// hour << 11 | minute << 5 | second / 2, in local time.
class SMB_TIME_1980 : public ZnSMBDosWord<SMB_TIME_1980> {
 public:
  constexpr SMB_TIME_1980() = default;
  SMB_TIME_1980(const ZnTimeVal& t, const ZnTimeZone& zone) : SMB_TIME_1980(t.Seconds(), zone) {}
  SMB_TIME_1980(uint32_t seconds, const ZnTimeZone& zone);
};

// The dialects of the server's dialect table, by their index in it.
enum SMB_DIALECTTYPE : uint32_t {
  SMB_DialectNTLM012 = 0,
  SMB_DialectWfW311a = 1,
  SMB_DialectDOSLANMAN21 = 2,
  SMB_DialectLANMAN21 = 3,
  SMB_DialectDOSLM12X002 = 4,
  SMB_DialectLM12X002 = 5,
  SMB_DialectLANMAN10 = 6,
  SMB_DialectMSNET30 = 7,
  SMB_DialectMSNET103 = 8,
  SMB_DialectXENIXCORE = 9,
  SMB_DialectPCNET10 = 10,
  SMB_DialectNone = 11,
};
