#pragma once
// The SMB1 share-mode rules: the access and deny mode of an open as the open
// request carries them, and whether two opens of one file may coexist.

#include <cstdint>

struct ZnLockShareMode {
  enum Access : uint8_t { NoData, Read, Write, ReadWrite };
  enum Deny : uint8_t { Compatibility, DenyAll, DenyWrite, DenyRead, DenyNone, Fcb };

  Access access = Read;
  Deny deny = Compatibility;

  // The open request's mode: an access code in bits 0-3 (0 read, 1 write,
  // 2 both, 3 execute, 4 no data, 15 FCB) and the deny mode in bits 4-6
  // (7 FCB); 255 is an FCB open. Unknown access codes read, unknown deny
  // modes are taken as compatibility mode.
  static ZnLockShareMode FromWire(uint32_t mode);

  bool Reads() const { return access == Read || access == ReadWrite; }
  bool Writes() const { return access == Write || access == ReadWrite; }
  // Compatibility and FCB opens follow the DOS rules.
  bool IsDosMode() const { return deny == Compatibility || deny == Fcb; }

  // Whether opens in the two modes may be open at once. DOS-mode opens of
  // one session always may; otherwise each open's access must be allowed by
  // the other's deny mode, a compatibility open denying writes when it only
  // reads and everything when it writes, an FCB open denying everything.
  static bool Compatible(const ZnLockShareMode& a, const ZnLockShareMode& b, bool sameSession);
};
