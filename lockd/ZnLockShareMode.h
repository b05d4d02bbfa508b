#pragma once
// The SMB1 share-mode rules: the access and deny mode of an open as the open
// request carries them, and whether two opens of one file may coexist.

#include <cstdint>

struct ZnLockShareMode {
  enum Access : uint8_t { NoData, Read, Write, ReadWrite };
  enum Deny : uint8_t { Compatibility, DenyAll, DenyWrite, DenyRead, DenyNone, Fcb };

  Access access = Read;
  Deny deny = Compatibility;
  // Whether the open lets others delete or rename the file, and whether it
  // has data or delete access at all.
  bool sharesDelete = false;
  bool dataAccess = true;

  // The open request's mode: an access code in bits 0-3 (0 read, 1 write,
  // 2 both, 3 execute, 4 no data, 15 FCB) and the deny mode in bits 4-6
  // (7 FCB); 255 is an FCB open. Unknown access codes read, unknown deny
  // modes are taken as compatibility mode. The bits above the byte carry
  // the delete sharing and the lack of data access.
  static ZnLockShareMode FromWire(uint32_t mode);

  // The bits above the mode byte for an open: it shares delete only when it
  // is an NT open whose share access allows delete; it has data or delete
  // access when its NT access mask asks for read, write, append or execute
  // data, DELETE, the maximum allowed or a generic right, or, without a
  // mask, when its DOS access code is other than attributes only (4).
  static uint32_t DeleteBits(uint32_t ntAccess, uint8_t dosAccess, bool ntSharesDelete);

  bool Reads() const { return access == Read || access == ReadWrite; }
  bool Writes() const { return access == Write || access == ReadWrite; }
  // Compatibility and FCB opens follow the DOS rules.
  bool IsDosMode() const { return deny == Compatibility || deny == Fcb; }

  // Whether opens in the two modes may be open at once. DOS-mode opens of
  // one session always may; otherwise each open's access must be allowed by
  // the other's deny mode, a compatibility open denying writes when it only
  // reads and everything when it writes, an FCB open denying everything.
  static bool Compatible(const ZnLockShareMode& a, const ZnLockShareMode& b, bool sameSession);

  // Whether the open keeps others from renaming the file or deleting it on
  // close (both share everything), and from deleting it by name (which
  // shares nothing).
  bool HoldsAgainstRename() const { return dataAccess && !sharesDelete; }
  bool HoldsAgainstDelete() const { return dataAccess; }
};
