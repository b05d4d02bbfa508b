#include "lockd/ZnLockShareMode.h"

#include "lockd/ZnLockProtocol.h"

namespace {

struct Sharing {
  bool read;
  bool write;
};

// What the other opens of the file may do while this one is open.
Sharing Allows(const ZnLockShareMode& m) {
  switch (m.deny) {
    case ZnLockShareMode::DenyAll: return {false, false};
    case ZnLockShareMode::DenyWrite: return {true, false};
    case ZnLockShareMode::DenyRead: return {false, true};
    case ZnLockShareMode::DenyNone: return {true, true};
    case ZnLockShareMode::Compatibility: return {!m.Writes(), false};
    case ZnLockShareMode::Fcb: return {false, false};
  }
  return {false, false};
}

// Whether b's access is allowed by a's deny mode.
bool Admits(const ZnLockShareMode& a, const ZnLockShareMode& b) {
  Sharing allowed = Allows(a);
  if (b.Reads() && !allowed.read) return false;
  if (b.Writes() && !allowed.write) return false;
  return true;
}

}  // namespace

ZnLockShareMode ZnLockShareMode::FromWire(uint32_t mode) {
  ZnLockShareMode m;
  m.sharesDelete = (mode & kLockModeSharesDelete) != 0;
  m.dataAccess = (mode & kLockModeNoDataAccess) == 0;
  uint32_t byte = mode & 0xff;
  if (byte == 0xff) {
    m.access = ReadWrite;
    m.deny = Fcb;
    return m;
  }
  switch (byte & 0x0f) {
    case 1: m.access = Write; break;
    case 2: m.access = ReadWrite; break;
    case 4: m.access = NoData; break;
    case 15:
      m.access = ReadWrite;
      m.deny = Fcb;
      return m;
    default:  // 0 read, 3 execute, the rest read as well
      m.access = Read;
      break;
  }
  switch ((byte >> 4) & 0x07) {
    case 1: m.deny = DenyAll; break;
    case 2: m.deny = DenyWrite; break;
    case 3: m.deny = DenyRead; break;
    case 4: m.deny = DenyNone; break;
    case 7: m.deny = Fcb; break;
    default:  // 0 and the undefined 5 and 6
      m.deny = Compatibility;
      break;
  }
  return m;
}

uint32_t ZnLockShareMode::DeleteBits(uint32_t ntAccess, uint8_t dosAccess, bool ntSharesDelete) {
  // READ_DATA, WRITE_DATA, APPEND_DATA, EXECUTE, DELETE, MAXIMUM_ALLOWED and
  // the four generic rights; attributes, EAs and security are not data.
  constexpr uint32_t kDataOrDelete = 0xF2010027;
  constexpr uint8_t kAttributesOnly = 4;
  const bool data = ntAccess != 0 ? (ntAccess & kDataOrDelete) != 0 : (dosAccess & 0x0f) != kAttributesOnly;
  return (ntSharesDelete ? kLockModeSharesDelete : 0u) | (data ? 0u : kLockModeNoDataAccess);
}

bool ZnLockShareMode::Compatible(const ZnLockShareMode& a, const ZnLockShareMode& b, bool sameSession) {
  if (a.access == NoData || b.access == NoData) return true;
  if (sameSession && a.IsDosMode() && b.IsDosMode()) return true;
  return Admits(a, b) && Admits(b, a);
}
