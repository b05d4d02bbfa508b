#pragma once
// Where the fields of the 32-byte SMB header sit, for code that reads or
// writes a message in place (the server's request engine, the client's reply
// matching, the name server's mailslot intake), and a record field that
// packs the header of a message built on the record template. The header
// record (ZnSMBCHeader) declares the same layout field by field.

#include <cstdint>

#include "foundation/ZnEndian.h"
#include "foundation/ZnRecord.h"

struct ZnSMBHeader {
  static constexpr uint32_t kSize = 32;

  static constexpr uint32_t kCommand = 4;
  // The error class, a reserved byte and the 16-bit error code; with NT
  // status codes negotiated the four bytes are one 32-bit status.
  static constexpr uint32_t kErrorClass = 5;
  static constexpr uint32_t kErrorCode = 7;
  static constexpr uint32_t kFlags = 9;
  static constexpr uint32_t kFlags2 = 10;
  static constexpr uint32_t kTid = 24;
  static constexpr uint32_t kPid = 26;
  static constexpr uint32_t kUid = 28;
  static constexpr uint32_t kMid = 30;

  // 0xFF 'S' 'M' 'B' in the first four of at least length bytes.
  static bool HasMagic(const unsigned char* m, uint32_t length) {
    return length >= 4 && m[0] == 0xFF && m[1] == 'S' && m[2] == 'M' && m[3] == 'B';
  }
  // The magic and the command byte, whatever follows them.
  static bool StartsWith(const unsigned char* m, uint32_t length, uint8_t command) {
    return length > kCommand && HasMagic(m, length) && m[kCommand] == command;
  }
  static uint16_t Word(const unsigned char* m, uint32_t at) { return ZnLoad<uint16_t>(m + at); }
};

// The header as one fixed field of a record: magic and Command, with the
// record's tree, process, user and multiplex ids (members Ids..., none for
// zeros); the error, flags and reserved bytes are zero. Read requires the
// magic and the command.
template <uint8_t Command, auto... Ids>
struct ZnSMBHeaderField : ZnFixedWidth<ZnSMBHeader::kSize> {
  static_assert(sizeof...(Ids) == 0 || sizeof...(Ids) == 4, "tid, pid, uid and mid, or none");

  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    cursor[0] = 0xFF;
    cursor[1] = 'S';
    cursor[2] = 'M';
    cursor[3] = 'B';
    cursor[ZnSMBHeader::kCommand] = Command;
    if constexpr (sizeof...(Ids) == 4) {
      uint32_t at = ZnSMBHeader::kTid;
      ((zn_record_detail::Store(cursor + at, r.*Ids, 2), at += 2), ...);
    }
    cursor += ZnSMBHeader::kSize;  // the image is zero-filled
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const bool ok = ZnSMBHeader::StartsWith(cursor, ZnSMBHeader::kSize, Command);
    if constexpr (sizeof...(Ids) == 4) {
      uint32_t at = ZnSMBHeader::kTid;
      if (ok) ((r.*Ids = ZnSMBHeader::Word(cursor, at), at += 2), ...);
    }
    cursor += ZnSMBHeader::kSize;
    remaining -= ZnSMBHeader::kSize;
    return ok;
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return ((a.*Ids == b.*Ids) && ...);
  }
};
