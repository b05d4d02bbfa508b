/*
 * Wraps the system calls on one descriptor and turns their outcomes into IOResult or 1 and 0. Open
 * fills fd_, the transfer methods use it, and Close sets it back to -1. A failing call leaves its
 * reason in errno, which must survive until the error object is set; building the argument text
 * comes in between, so errno is saved and put back around it. The static path helpers ask the
 * system anew on each call, and the whole-file helpers use a local object that closes itself.
 */
#include "system/ZnFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/ZnOStream.h"
#include "system/ZnUserDatabase.h"

namespace {

// The STREAMS request numbers that name descriptor passing in error texts.
constexpr int kISendFD = 21265;
constexpr int kIRecvFD = 21262;

// Argument text for an error line: descriptor 5 and length 512 give "5,<address>,512".
ZnUniString ReadWriteArgs(int fd, long length) {
  ZnOSStream s;
  s << fd << ZnUniString(",<address>,") << length;
  return s;
}

}  // namespace

ZnFile::ZnFile() : closeOnDestruct_(true), fd_(-1) {}

// A negative number means nothing is borrowed, so a descriptor opened later is owned and closed by
// the destructor.
ZnFile::ZnFile(int descriptor) : closeOnDestruct_(descriptor < 0), fd_(descriptor) {}

ZnFile::~ZnFile() {
  if (closeOnDestruct_) Close();
}

int ZnFile::Open(const char* path, int flags, int mode) {
  Close();
  // Close-on-exec is set by the open itself, so a program started by another thread cannot inherit
  // the descriptor in between. The error text below shows only the caller's flags.
  fd_ = open(path, flags | O_CLOEXEC, mode);
  if (fd_ < 0) {
    GenerateOpenError(error_, path, flags, mode);
    return 0;
  }
  return 1;
}

int ZnFile::Close() {
  // Having nothing to close is a success, so Open and the destructor can call this without
  // checking.
  if (fd_ < 0) return 1;
  if (close(fd_) != 0) {
    error_.Set("close", ZnUniString());
    return 0;
  }
  // With -1 a second Close does nothing, instead of closing a number the system may have given out
  // again.
  fd_ = -1;
  return 1;
}

ZnFile::IOResult ZnFile::Read(void* buffer, long length, long& count) {
  return ReadResult(read(fd_, buffer, static_cast<size_t>(length)), length, length, "read", count);
}

ZnFile::IOResult ZnFile::ReadVector(const struct iovec* parts, int partCount, long& count) {
  long length = 0;
  for (int i = 0; i < partCount; ++i) length += static_cast<long>(parts[i].iov_len);
  // The summed length judges the result, while the error line shows the number of parts, as readv
  // was given it. With parts of 4 and 8 bytes, 12 bytes read are ioComplete and 5 are ioPartial.
  return ReadResult(readv(fd_, parts, partCount), length, partCount, "readv", count);
}

// What a read of `length` bytes that returned n means; `shown` is the
// size its error line names.
ZnFile::IOResult ZnFile::ReadResult(ssize_t n, long length, long shown, const char* call, long& count) {
  // Must run straight after the read, while errno is still that call's. Having no data yet is not
  // an error but ioPartial with count 0.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    count = 0;
    return ioPartial;
  }
  count = n;
  // Tested before the zero case, so a read of length 0 counts as complete and not as end of file.
  // On a real error count has become -1.
  if (n == length) return ioComplete;
  if (n == 0) return ioEOF;
  if (n > 0) return ioPartial;
  int saved = errno;
  ZnUniString args = ReadWriteArgs(fd_, shown);
  errno = saved;
  error_.Set(call, args);
  return ioError;
}

ZnFile::IOResult ZnFile::Write(const void* buffer, long length, long& count) {
  ssize_t n = write(fd_, buffer, static_cast<size_t>(length));
  // count is written only together with ioPartial; after ioComplete the number of bytes written is
  // length itself.
  if (n == length) return ioComplete;
  if (n == 0) return ioEOF;
  if (n > 0) {
    count = n;
    return ioPartial;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    count = 0;
    return ioPartial;
  }
  int saved = errno;
  ZnUniString args = ReadWriteArgs(fd_, length);
  errno = saved;
  error_.Set("write", args);
  return ioError;
}

ZnFile::IOResult ZnFile::SendFD(int descriptor) {
  // One byte of data carries the descriptor; a stream socket needs it.
  char byte = 0;
  iovec iov{&byte, 1};
  // The buffer needs the alignment of the header placed in it. CMSG_SPACE includes the padding
  // after the descriptor, while CMSG_LEN below leaves it out.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
  // Success is 1, the single data byte sent. MSG_NOSIGNAL makes a closed peer show up as an error
  // instead of a SIGPIPE. The receiver gets a duplicate, so the caller still has its own
  // descriptor to close.
  if (sendmsg(fd_, &msg, MSG_NOSIGNAL) == 1) return ioComplete;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ioPartial;
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",I_SENDFD(") << kISendFD << ZnUniString("), ") << descriptor;
  ZnUniString args = s;
  errno = saved;
  error_.Set("ioctl", args);
  return ioError;
}

ZnFile::IOResult ZnFile::RecvFD(RecvFDInfo& info) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  // The received descriptor is close-on-exec from the start, like those from Open.
  ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ioPartial;
  if (n > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // Skips a control message too short to hold a whole descriptor.
      if (c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
      // Copied bytewise, since the data need not be aligned for an int. From here the caller owns
      // the descriptor; with other results info.fd keeps its earlier value.
      std::memcpy(&info.fd, CMSG_DATA(c), sizeof(int));
      return ioComplete;
    }
    // A message without a descriptor, as the STREAMS call reports it.
    errno = EBADMSG;
  } else if (n == 0) {
    // The other end hung up.
    errno = ENXIO;
  }
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",I_RECVFD(") << kIRecvFD << ZnUniString("), struct strrecvfd *");
  ZnUniString args = s;
  errno = saved;
  error_.Set("ioctl", args);
  return ioError;
}

long ZnFile::AmountAvailable() const {
  int n = 0;
  if (ioctl(fd_, FIONREAD, &n) != 0) return 8192;
  return n;
}

int ZnFile::SetBlocking(bool blocking) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0) {
    int saved = errno;
    ZnOSStream s;
    s << fd_ << ZnUniString(",F_GETFL");
    ZnUniString args = s;
    errno = saved;
    error_.Set("fcntl", args);
    return 0;
  }
  // Changes just the one bit in the flags read above, so others such as O_APPEND survive F_SETFL.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd_, F_SETFL, flags) != 0) {
    int saved = errno;
    ZnOSStream s;
    s << fd_ << ZnUniString(",F_SETFL,") << flags;
    ZnUniString args = s;
    errno = saved;
    error_.Set("fcntl", args);
    return 0;
  }
  return 1;
}

int ZnFile::SetCloseOnExec() { return SetCloseOnExec(fd_, true); }

// Being static, this has no error object to fill; after a 0 the reason is only in errno.
int ZnFile::SetCloseOnExec(int descriptor, bool on) {
  return fcntl(descriptor, F_SETFD, on ? FD_CLOEXEC : 0) == 0 ? 1 : 0;
}

// Call it straight after the failed open, as it takes the reason from errno. Write-only, create
// and truncate with mode 0600 on /tmp/a gives: "/tmp/a", WRONLY | CREAT | TRUNC, 0600.
void ZnFile::GenerateOpenError(ZnUnixError& error, const char* path, int flags, int mode) {
  int saved = errno;
  static const struct {
    int bit;
    const char* text;
  } kFlags[] = {
      {O_CREAT, " | CREAT"},   {O_TRUNC, " | TRUNC"},   {O_EXCL, " | EXCL"},     {O_NONBLOCK, " | NONBLOCK"},
      {O_APPEND, " | APPEND"}, {O_NDELAY, " | NDELAY"}, {O_NOCTTY, " | NOCTTY"},
  };
  ZnOSStream s;
  s << ZnUniString("\"") << GeneratePrintableName(path) << ZnUniString("\", ");
  // The access mode is a small number and not a set of bits: RDONLY is 0 and could not be found by
  // testing a bit.
  int access = flags & O_ACCMODE;
  s << ZnUniString(access == 0 ? "RDONLY" : access == 1 ? "WRONLY" : "RDWR");
  // Where O_NDELAY is the same bit as O_NONBLOCK, as on Linux, both names are written.
  for (const auto& f : kFlags) {
    if ((flags & f.bit) != 0) s << ZnUniString(f.text);
  }
  char octal[16];
  // A leading 0, and 0 alone for mode 0.
  std::snprintf(octal, sizeof(octal), mode == 0 ? "0" : "0%o", static_cast<unsigned int>(mode));
  s << ZnUniString(", ") << ZnUniString(octal);
  ZnUniString args = s;
  errno = saved;
  error.Set("open", args);
}

ZnUniString ZnFile::GeneratePrintableName(const char* name) {
  static const char kHex[] = "0123456789abcdef";
  ZnUniString out;
  if (name == nullptr) return out;
  // Read as unsigned, so bytes from 0x80 up compare and index correctly. A null name has already
  // given an empty string.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if (*p >= 0x20 && *p <= 0x7F) {
      out.Append(*p);
      continue;
    }
    out.Append('\\');
    out.Append('x');
    // High half first: 0xC3 gives 12 and 3, written as \xc3. A backslash in the name itself is not
    // escaped.
    out.Append(kHex[*p >> 4]);
    out.Append(kHex[*p & 0xF]);
  }
  return out;
}

bool ZnFile::DoesPathExist(const char* path) { return access(path, F_OK) == 0; }

// stat follows symbolic links, so a link to a directory counts as one.
bool ZnFile::IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

long ZnFile::Length(const char* path) {
  struct stat st;
  // A path that cannot be examined gives 0, the same as an empty file.
  if (stat(path, &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

ZnTimeVal ZnFile::AccessTime(const char* path) {
  struct stat st;
  // Time 0 stands for failure; otherwise the result has whole seconds only.
  if (stat(path, &st) != 0) return ZnTimeVal(0, 0);
  return ZnTimeVal(static_cast<uint32_t>(st.st_atime), 0);
}

ZnTimeVal ZnFile::CreateTime(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return ZnTimeVal(0, 0);
  return ZnTimeVal(static_cast<uint32_t>(st.st_ctime), 0);
}

ZnTimeVal ZnFile::ModTime(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return ZnTimeVal(0, 0);
  return ZnTimeVal(static_cast<uint32_t>(st.st_mtime), 0);
}

bool ZnFile::ReadFile(const char* path, ZnByteBuffer& contents) {
  contents = ZnByteBuffer();
  ZnFile file;
  if (file.Open(path, O_RDONLY, 0) == 0) return false;
  struct stat st;
  // Asks the open descriptor and not the path, so the size belongs to the file being read even if
  // the path is replaced meanwhile.
  if (fstat(file.fd_, &st) != 0) return false;
  // The buffer counts in 32 bits.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > 0xFFFFFF00ull) return false;
  uint32_t size = static_cast<uint32_t>(st.st_size);
  // A file that reports size 0 is not read at all and gives empty contents.
  if (size == 0) return true;
  contents.SetLength(size);
  ssize_t n = read(file.fd_, contents.WritableData(), size);
  // One read must bring everything; if the file shrank after fstat the result is false, with
  // contents still at the full size.
  return n == static_cast<ssize_t>(size);
}

bool ZnFile::WriteFile(const char* path, ZnByteBuffer contents) {
  ZnFile file;
  if (file.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0) return false;
  ssize_t n = write(file.fd_, contents.Data(), contents.Length());
  // A short write gives false, but by then the old contents are already gone through O_TRUNC.
  return n == static_cast<ssize_t>(contents.Length());
}

void ZnFile::PathnameExpand(ZnUniString& path) {
  if (path.Length() < 2 || path.CharAt(0) != '~') return;
  uint32_t slash = path.SearchFrom(1, static_cast<uint16_t>('/'));
  // For "~user/doc" the slash is at 5, so name takes 4 characters from 1 and rest is "/doc".
  // Without a slash the name runs to the end.
  uint32_t end = slash == 0xFFFFFFFF ? path.Length() : slash;
  // "~/doc" names no user and stays as it is, as does a path whose user is not found.
  if (end == 1) return;
  ZnUniString name = path.SubString(1, end - 1);
  ZnUniString rest = slash == 0xFFFFFFFF ? ZnUniString() : path.SubString(slash, 0xFFFFFFFF);
  ZnUserDatabaseIterator users;
  if (!users.Find(name)) return;
  path = users.Current().HomeDirectory() + rest;
}
