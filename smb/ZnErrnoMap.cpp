/*
 * Translates Unix errno values into SMB error values through one switch, which the other two
 * functions build on. Both read the global errno, so they must be called before another library
 * call can change it. The path variant does extra work just for ENOENT, where it probes the
 * directory part to tell a missing file from a missing directory.
 */
#include "smb/ZnErrnoMap.h"

#include <sys/stat.h>

#include <cerrno>

#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"

uint32_t ZnErrnoToSMBError(int error) {
  using namespace ZnSMBErr;
  switch (error) {
    case 0: return 0;
    case EPERM:
    case EBADF:
    case EACCES:
    case ELOOP:  // a link the share refuses to follow
    case ETXTBSY:
    case EROFS: return ERRDOS_ERRnoaccess;
    case ENOENT: return ERRDOS_ERRbadfile;
    case EINTR: return ERRSRV_ERRtimeout;
    case EIO:
    case EMLINK: return ERRHRD_ERRgeneral;
    case ENXIO:
    case ENOTBLK: return ERRHRD_ERRbadunit;
    case EAGAIN: return ERRSRV_ERRnoresource;
    case ENOMEM: return ERRDOS_ERRnomem;
    case EBUSY: return ERRHRD_ERRnotready;
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case ENOTEMPTY: return ERRDOS_ERRfilexists;
    case EXDEV:
    case EMULTIHOP: return ERRDOS_ERRdiffdevice;
    case ENODEV:
    case ENOTTY: return ERRSRV_ERRinvdevice;
    case ENFILE:
    case EMFILE: return ERRDOS_ERRnofids;
    case EFBIG:
    case ENOSPC: return ERRDOS_ERRdiskfull;
    case ESPIPE: return ERRHRD_ERRseek;
    case EPIPE:
    case EREMOTE: return ERRDOS_ERRnotconnected;
    case EDEADLK:
    case ENOLCK: return ERRDOS_ERRlock;
    case ENAMETOOLONG: return ERRSRV_ERRfilespecs;
    case EBADFD:
    case ESTALE: return ERRDOS_ERRbadfid;
    case ENOSYS: return ERRSRV_ERRnosupport;
    // An errno without a case of its own still yields an error, so a failure is not reported as 0.
    default: return ERRDOS_ERRbadfunc;
  }
}

uint32_t ZnConvertErrnoToSMBError(SMB_DIALECTTYPE) { return ZnErrnoToSMBError(errno); }

uint32_t ZnConvertErrnoToSMBErrorUnixPath(SMB_DIALECTTYPE dialect, ZnCString path, ZnConnectionTree* tree, bool flag) {
  if (errno != ENOENT) return ZnConvertErrnoToSMBError(dialect);
  // The directory part keeps its trailing '/'; a path without one is tested whole.
  uint32_t cut = path.Length();
  while (cut > 0 && path.Data()[cut - 1] != '/') --cut;
  // For "/srv/a/b.txt" cut is 7 and "/srv/a/" is what gets tested.
  if (cut != 0) path.SetLength(cut);
  bool exists = false;
  if (tree != nullptr) {
    exists = tree->Stat(path, flag) != nullptr;
  } else if (path.Length() != 0) {
    struct stat status;
    exists = stat(path.Data(), &status) == 0;
  }
  // The probe may have changed errno; ENOENT is the value it had on entry, given the test at the
  // top.
  errno = ENOENT;
  return exists ? ZnSMBErr::ERRDOS_ERRbadfile : ZnSMBErr::ERRDOS_ERRbadpath;
}
