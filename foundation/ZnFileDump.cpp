/*
 * Writes one record to a named file and reads it back. Both directions first turn the name into a
 * path. Dump puts an eight-byte header and the data into a temporary file and renames it into
 * place; Undump checks the header against the file's size, reads the data, then compares the
 * header a second time.
 */
#include "foundation/ZnFileDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/ZnCString.h"
#include "foundation/ZnPacket.h"
#include "foundation/ZnSysEncoding.h"

uint32_t ZnFileDump::sequence = 0;

namespace {

// The name in the file-system encoding; false when it cannot be a path.
bool PathOf(const ZnUniString& name, ZnCString& path) {
  ZnByteBuffer bytes = name.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  // An embedded zero byte would end the path early in the system calls and name another file.
  if (bytes.Length() == 0 || std::memchr(bytes.Data(), 0, bytes.Length()) != nullptr) return false;
  path = ZnCString(bytes.Data(), bytes.Length());
  return true;
}

// The mode of the file being replaced, never world-writable; 0644 for a new
// one so that readers running as other users can read it.
mode_t ModeFor(const char* path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link gives 0644. The mask also drops the set-id
  // and sticky bits: 04666 becomes 0664.
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0644;
  return st.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH);
}

bool ReadFull(int fd, void* into, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(into);
  while (n != 0) {
    // read may return fewer bytes than asked, so the loop goes on until n are in; end of file
    // before that is a failure.
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool ReadHeader(int fd, uint32_t& length, uint32_t& seq) {
  uint32_t words[2];
  if (!ReadFull(fd, words, sizeof words)) return false;
  length = words[0];
  seq = words[1];
  return true;
}

}  // namespace

bool ZnFileDump::Dump(const void* data, uint32_t n) {
  ZnCString path;
  if (!PathOf(name_, path)) return false;
  mode_t mode = ModeFor(path.Data());

  ZnCString temporary = path;
  temporary.Append(".XXXXXX", 7);
  int fd = mkostemp(temporary.WritableData(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600, hence fchmod. Once fdopen succeeds the stream owns
  // fd, and fclose closes it.
  FILE* file = fchmod(fd, mode) == 0 ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    close(fd);
    unlink(temporary.Data());
    return false;
  }

  uint32_t header[2] = {n, sequence};
  bool ok = fwrite(header, sizeof header, 1, file) == 1 && ferror(file) == 0;
  if (ok) ++sequence;
  ok = ok && (n == 0 || fwrite(data, n, 1, file) == 1) && fflush(file) == 0 && ferror(file) == 0;
  // fclose stands first so that it runs even after a failed write; the rename needs its success
  // too, as it may still report a write error.
  ok = fclose(file) == 0 && ok;
  ok = ok && rename(temporary.Data(), path.Data()) == 0;
  if (!ok) unlink(temporary.Data());
  return ok;
}

bool ZnFileDump::Undump(ZnPacket& packet) {
  ZnCString path;
  if (!PathOf(name_, path)) return false;
  int fd = open(path.Data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;

  bool ok = false;
  struct stat st;
  uint32_t length = 0, seq = 0, length2 = 0, seq2 = 0;
  // The length word is believed only as far as the file really reaches.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadHeader(fd, length, seq) &&
      static_cast<uint64_t>(length) + 8 <= static_cast<uint64_t>(st.st_size)) {
    packet.data.SetLength(length);
    ok = ReadFull(fd, packet.data.WritableData(), length) && lseek(fd, 0, SEEK_SET) == 0 &&
         ReadHeader(fd, length2, seq2) && length2 == length && seq2 == seq;
  }
  close(fd);
  return ok;
}
