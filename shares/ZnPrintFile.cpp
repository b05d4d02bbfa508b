/*
 * Carries a print job from its spool file to the print system or to its removal. The job is a Unix
 * file set up to be created for writing; Close takes its size, closes the descriptor and either
 * unlinks an empty file or passes the job to the printer tree. The destructor empties and unlinks
 * a job that is still open. Both store -1 once the descriptor is closed, and a negative descriptor
 * tells either of them that nothing is left to do.
 */
#include "shares/ZnPrintFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/generated/logevents.h"
#include "foundation/ZnError.h"
#include "foundation/ZnSysEncoding.h"
#include "shares/ZnPrintConnectionTree.h"
#include "smb/ZnErrnoMap.h"
#include "smb/ZnSessionServices.h"
#include "wire/ZnNameGen.h"

namespace {

// Read and write access, deny write.
constexpr uint16_t kJobMode = 0x0002 | 0x0020 << 8;
// Bit 0x10 allows a missing file to be made; the low two bits stay 0, which asks for neither
// opening nor truncating an existing one.
constexpr uint8_t kCreate = 0x10;

ZnDirectoryEntry SpoolEntry(const ZnConnectionTree& tree, const ZnCString& name) {
  ZnDirectoryEntry entry;
  entry.name.unixname = name;
  entry.linkcount = 1;
  entry.blocksize = 1024;
  ZnNameGen::SetNames(name, tree.FilenameConfig(), entry.name.shortname, entry.name.longname);
  return entry;
}

ZnUniString Decoded(const ZnCString& path) {
  return ZnUniString::CreateFrom(path.Data(), path.Length(), ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
}

}  // namespace

ZnSMBPrintFile::ZnSMBPrintFile(ZnPrintConnectionTree& tree, const ZnCString& spoolDirectory, const ZnCString& spoolName)
    : ZnSMBUnixFile(tree, tree.Writable(), Decoded(spoolName), spoolDirectory, SpoolEntry(tree, spoolName),
                    SMB_FILEMODE(kJobMode), SMB_ACCESSMASK(0), SMB_OPENFUNCTION(kCreate), 0),
      printTree_(tree) {}

ZnSMBPrintFile::~ZnSMBPrintFile() {
  const int fd = FileHandle();
  if (fd < 0) return;
  // Emptied through the descriptor first: the process may act as another
  // user by now, whom the sticky spool directory lets remove nothing.
  if (ftruncate(fd, 0) != 0) {
    // The unlink below is all that is left to try.
  }
  close(fd);
  SetFileHandle(-1);
  unlink(UnixPathname().Data());
}

// A spool path "/spool/j1" gives "j1" for %ji% and %bf%, and "/spool" for %pf%. Without a slash
// all three are empty.
ZnPrintSubstitutions ZnSMBPrintFile::LoadCommandSubstitutions() const {
  const ZnUniString path = Decoded(UnixPathname());
  const uint32_t slash = path.SearchReverseFrom(path.Length(), ZnUniString("/"));
  ZnUniString base, directory;
  if (slash != 0xFFFFFFFF) {
    base = path.SubString(slash + 1, 0xFFFFFFFF);
    directory = path.SubString(0, slash);
  }
  return {
      {"%pn%", printTree_.ConfigValues().lpname},
      {"%un%", userName_},
      {"%sn%", printTree_.ShareName()},
      {"%ji%", base},
      {"%ff%", path},
      {"%bf%", base},
      {"%pf%", directory},
      {"%cn%", clientName_},
      {"%cd%", ZnUniString()},
      {"%pd%", ZnUniString()},
  };
}

uint32_t ZnSMBPrintFile::Close(ZnSMBRequest& request) {
  // An error kept from an earlier command is reported once and cleared. The descriptor stays open,
  // so the job is not finished yet.
  if (const uint32_t pending = ReturnErrorBecauseOfPreviousCommand(); pending != 0) {
    SetReturnErrorOnNextAccess(0);
    return pending;
  }
  const int fd = FileHandle();
  if (fd < 0) return 0;
  // The size has to be read while the descriptor is still open.
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const int saved = errno;
    close(fd);
    SetFileHandle(-1);
    errno = saved;
    return ZnConvertErrnoToSMBError(Tree().Session().Dialect());
  }
  errno = 0;
  const int closed = close(fd);
  // Saved at once, because the calls that follow, logging among them, may change errno before it
  // is converted.
  const int closeErrno = errno;
  SetFileHandle(-1);
  // Nothing written: nothing to print.
  if (status.st_size == 0) {
    unlink(UnixPathname().Data());
    return 0;
  }
  if (closed != 0) {
    errno = closeErrno;
    Log3205(ZnUnixError(ZnUniString("close"), Decoded(UnixPathname())));
    errno = closeErrno;
    return ZnConvertErrnoToSMBError(Tree().Session().Dialect());
  }
  return printTree_.SubmitJob(request, *this);
}
