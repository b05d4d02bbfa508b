// Closing files on a disk share: on-close processing, writing a shadow file
// back, and the line-end conversions.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "config/ZnLogArgument.h"
#include "config/generated/logevents.h"
#include "shares/ZnUnixConnectionTree.h"
#include "shares/ZnUnixDirectory.h"
#include "shares/ZnUnixFile.h"
#include "smb/ZnErrnoMap.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnFile.h"

namespace {

constexpr size_t kBlock = 8192;
const char* const kEndOfLine = "%%ENDOFLINE%%";

// Scans back from the end for a slash: "/a/b.txt" finds it at index 2 and yields "b.txt". A path
// with no slash, or one that ends in a slash, gives an empty name, which FileClose takes as
// nothing to process.
ZnUniString LastComponent(const ZnCString& path) {
  const ZnUniString whole = ZnUnixPath::Decode(path);
  for (uint32_t i = whole.Length(); i > 0; --i) {
    if (whole.CharAt(i - 1) == '/') return whole.SubString(i, 0xFFFFFFFF);
  }
  return ZnUniString();
}

// Writes all of n bytes at the offset; 0 or errno.
int WriteAll(int fd, const unsigned char* data, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = pwrite(fd, data + done, n - done, at + static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress would repeat forever, so it counts as an I/O error.
    if (put == 0) return EIO;
    done += static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace

// To DOS, a bare LF becomes CR LF, while a CR is copied together with the byte after it, so
// "a\nb\r\n" becomes "a\r\nb\r\n" and existing pairs are not doubled. From DOS, every CR is
// dropped, even one without an LF.
ZnByteBuffer ZnUnixConnectionTree::LFConvert(const ZnByteBuffer& buffer, bool toDos) {
  const unsigned char* in = buffer.Data();
  const uint32_t n = buffer.Length();
  std::unique_ptr<unsigned char[]> out(new unsigned char[2 * static_cast<size_t>(n) + 1]);
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    if (!toDos) {
      if (c != '\r') out[w++] = c;
      continue;
    }
    if (c == '\n') {
      out[w++] = '\r';
      out[w++] = '\n';
    } else if (c == '\r') {
      out[w++] = c;
      if (i + 1 < n) out[w++] = in[++i];
    } else {
      out[w++] = c;
    }
  }
  return ZnByteBuffer(out.get(), w);
}

// Rewrites the destination from offset 0 and returns 0 or an errno. Both sides use explicit
// offsets, so the descriptors' own positions neither matter nor move. A failure part way leaves
// the blocks already written in the destination.
int ZnUnixConnectionTree::CopyInto(int source, int destination, Conversion conversion) {
  auto block = std::make_unique<unsigned char[]>(kBlock);
  // A block of nothing but LFs doubles to DOS: 8192 bytes become 16384.
  auto converted = std::make_unique<unsigned char[]>(2 * kBlock);
  off_t in = 0;
  off_t out = 0;
  // To DOS, a CR at the end of one block passes the next block's first byte.
  bool passNext = false;
  for (;;) {
    const ssize_t got = pread(source, block.get(), kBlock, in);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    in += got;
    const unsigned char* data = block.get();
    size_t n = static_cast<size_t>(got);
    if (conversion != Plain) {
      size_t w = 0;
      for (size_t i = 0; i < n; ++i) {
        const unsigned char c = block[i];
        if (conversion == FromDos) {
          if (c != '\r') converted[w++] = c;
          continue;
        }
        // If one block ends in CR and the next begins with LF, that LF is copied as it is; without
        // the flag the pair would come out as CR CR LF.
        if (passNext) {
          converted[w++] = c;
          passNext = false;
        } else if (c == '\n') {
          converted[w++] = '\r';
          converted[w++] = '\n';
        } else if (c == '\r') {
          converted[w++] = c;
          if (i + 1 < n) {
            converted[w++] = block[++i];
          } else {
            passNext = true;
          }
        } else {
          converted[w++] = c;
        }
      }
      data = converted.get();
      n = w;
    }
    if (const int failed = WriteAll(destination, data, n, out); failed != 0) return failed;
    // The two offsets drift apart when a conversion changes the length: 10 bytes with two bare LFs
    // advance in by 10 and out by 12.
    out += static_cast<off_t>(n);
  }
  // Cuts off what remains of longer old content: 90 new bytes over a file of 100 would otherwise
  // keep the last 10.
  if (ftruncate(destination, out) != 0) return errno;
  // Callers drop the shadow file after a success, so delayed write errors must show up here.
  // EINVAL means the descriptor does not support syncing and is let pass.
  if (fsync(destination) != 0 && errno != EINVAL) return errno;
  return 0;
}

// Tries an exclusive create first, to tell a new file from an existing one. When descriptors run
// out, cached directories are expired and the whole sequence is tried once more.
int ZnUnixConnectionTree::OpenDestination(const char* destination, bool beneathRoot) {
  const ZnCString path(destination);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = beneathRoot ? paths_.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600, false)
                         : open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Only a new file gets the share's mode, and fchmod sets it regardless of the umask; an
      // existing file keeps the mode it has.
      fchmod(fd, static_cast<mode_t>(values_.filemode));
      return fd;
    }
    if (errno == EEXIST) {
      // Written in place: the file keeps its inode.
      fd = beneathRoot ? paths_.Open(path, O_WRONLY, 0, false) : open(destination, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 || errno != EMFILE) return fd;
    }
    if (errno != EMFILE) return -1;
    ZnUnixDirectory::ExpireDirs();
  }
  return -1;
}

uint32_t ZnUnixConnectionTree::CopyFile(int source, const char* destination) {
  ZnCString relative;
  std::string inside;
  const bool beneath = paths_.Relative(ZnCString(destination), inside);
  const int fd = OpenDestination(destination, beneath);
  if (fd < 0) return ZnConvertErrnoToSMBError(Session().Dialect());
  const int failed = CopyInto(source, fd, Plain);
  close(fd);
  if (failed == 0) return 0;
  // The error mapping reads errno, which close may have changed since the copy failed.
  errno = failed;
  return ZnConvertErrnoToSMBError(Session().Dialect());
}

uint32_t ZnUnixConnectionTree::LFConvertFile(int source, ZnCString destination, bool toDos, bool copy) {
  std::string inside;
  const bool beneath = paths_.Relative(destination, inside);
  const int fd = OpenDestination(destination.Data(), beneath);
  auto mapped = [&]() {
    return ZnConvertErrnoToSMBErrorUnixPath(Session().Dialect(), destination, this, values_.followlinks != 0);
  };
  if (fd < 0) return mapped();
  int failed = 0;
  if (copy) {
    failed = CopyInto(source, fd, toDos ? ToDos : FromDos);
  } else if (ftruncate(fd, 0) != 0) {
    failed = errno;
  }
  close(fd);
  if (failed == 0) return 0;
  errno = failed;
  return mapped();
}

// Returns true once the command has started, not when it has succeeded. On false the shadow is
// still in place, so FileClose goes on to copy it back as for a file without a command.
bool ZnUnixConnectionTree::RunCloseCommand(ZnSMBUnixFile* file, const ZnUniString& action) {
  ZnUniString command = action;
  ZnFile::PathnameExpand(command);
  const ZnCString commandPath = ZnUnixPath::Encode(command);
  struct stat status {};
  if (stat(commandPath.Data(), &status) != 0) {
    Log5609(command, ZnLogPath(file->UnixPathname()));
    return false;
  }
  // Must be read before DropShadow, because Modified also asks about the shadow file.
  const bool modified = file->Modified();
  const char* argv[] = {commandPath.Data(), file->UnixPathname().Data(), file->IsShadow() ? "1" : "0",
                        modified ? "1" : "0", nullptr};
  // The command reads this descriptor as its standard input and would otherwise start wherever the
  // position was left.
  lseek(file->FileHandle(), 0, SEEK_SET);
  // Only a changed file holds the close (and the session) for the command.
  if (StartCommand(argv, file->FileHandle(), modified) != 1) {
    Log5610(command, ZnLogPath(file->UnixPathname()));
    return false;
  }
  // The command has the content on its input; nothing is copied back.
  file->DropShadow();
  if (modified) file->Incomplete();
  return true;
}

// Closes only the files marked delete on close; the others stay in the table. Each removal is
// followed by a fresh iterator, so none is used after the table has changed.
void ZnUnixConnectionTree::CloseFilesAtEnd() {
  using FileAssoc = ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>;
  for (;;) {
    FileAssoc* doomed = nullptr;
    ZnDictionaryIterator<FileAssoc> it(Files());
    while (doomed == nullptr && it++) {
      if (it.Current()->Value()->DeleteOnClose() && dynamic_cast<ZnSMBUnixFile*>(it.Current()->Value()) != nullptr) {
        doomed = it.Current();
      }
    }
    if (doomed == nullptr) return;
    StartProcessing();
    static_cast<ZnSMBUnixFile*>(doomed->Value())->CloseAtEnd();
    // Gone from the table as after a CLOSE: no later delete counts it as
    // another open of the file.
    Files().Remove(doomed);
    delete doomed;
  }
}

// Runs in two stages: on-close processing at most once, then the final close. When a command holds
// the close, the first call returns with the descriptor still open and a second call does the
// final stage. Conversion failures are only logged; the result reports just a failed copy back.
uint32_t ZnUnixConnectionTree::FileClose(ZnSMBUnixFile* file) {
  const ZnCString& path = file->UnixPathname();
  if (file->IsPostProcessed() == 0) {
    // Set before any work, so that the repeated call skips this stage. FileOpen also sets it for
    // read-only opens with on-open processing, which therefore get no on-close processing.
    file->SetPostProcessed();
    const ZnUniString name = LastComponent(path);
    ZnUniString action;
    ZnUniString rest;
    bool process = !file->Deleted() && name.Length() != 0 &&
                   MatchWildcardOption(values_.onclose, name, action, rest, ':') == 1 && action.Length() != 0;
    if (process) {
      struct stat status {};
      // Only a status that was actually read can rule processing out; a failed lookup leaves it
      // on.
      if (paths_.Stat(path, true, status) && !S_ISREG(status.st_mode)) process = false;
    }
    const bool endOfLine = action == ZnUniString(kEndOfLine);
    if (process && !endOfLine) {
      // A close that waits is run again once the command has ended, and
      // then finds the processing done.
      if (RunCloseCommand(file, action) && !file->IsComplete()) return 0;
    } else if (process && file->IsShadow()) {
      // The shadow's content without CRs goes into the Unix file in place.
      int target = file->BackingHandle();
      // The backing descriptor belongs to the file and is closed by ReleaseDescriptor; only one
      // opened here may be closed here.
      const bool own = target < 0;
      if (own) target = paths_.Open(path, O_WRONLY, 0, true);
      const int failed = target < 0 ? errno : CopyInto(file->FileHandle(), target, FromDos);
      if (own && target >= 0) close(target);
      if (failed == 0) {
        // Without this the final close would copy the unconverted shadow over the converted file.
        // After a failure the shadow is kept, and the final close copies it back if it was
        // modified.
        file->DropShadow();
      } else {
        Log5607(ZnLogPath(path), ZnLogUnixError(failed));
      }
    } else if (process) {
      ZnCString temporary;
      const int scratch = MakeShadow(temporary);
      if (scratch < 0) {
        Log5606(ZnLogPath(path));
      } else {
        // The client's descriptor may be write-only, so the file is read through one of its own.
        // The converted text goes to a scratch file first, since rewriting the file directly would
        // truncate it while it is still the source.
        const int source = paths_.Open(path, O_RDONLY, 0, true);
        int failed = source < 0 ? errno : CopyInto(source, scratch, FromDos);
        if (source >= 0) close(source);
        // Only a file the client changed is rewritten, in place.
        if (failed == 0 && file->Modified()) failed = CopyInto(scratch, file->FileHandle(), Plain);
        if (failed != 0) Log5607(ZnLogPath(path), ZnLogUnixError(failed));
        close(scratch);
        unlink(temporary.Data());
      }
    }
  }

  // The final close.
  uint32_t result = 0;
  if (file->IsShadow()) {
    const int failed = file->CopyBack();
    if (failed != 0) {
      // The shadow file stays where it is, with the client's data.
      Log5608(ZnLogPath(path), ZnLogPath(file->ShadowPath()));
      // Clearing the name makes the file object forget the shadow without removing it, unlike
      // DropShadow. The log call above needs the name, so it comes first.
      file->SetShadow(ZnCString());
      errno = failed;
      result = ZnConvertErrnoToSMBError(Session().Dialect());
    } else {
      file->DropShadow();
    }
  }
  // Comes after CopyBack, which writes through the backing descriptor closed here, and runs even
  // when the copy failed.
  file->ReleaseDescriptor();
  file->IsComplete(true);
  return result;
}
