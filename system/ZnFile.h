#pragma once
// The owner of a Unix descriptor: non-blocking reads and writes with one
// result convention, the last failure as a ZnUnixError, and static helpers on
// paths and whole files.

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnError.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"

struct iovec;

class ZnFile {
 public:
  // Result of Read, Write, SendFD, RecvFD and the datagram operations.
  enum IOResult {
    ioError = 0,     // the failure is in Error()
    ioPartial = 1,   // fewer bytes than asked, or would block (count 0)
    ioComplete = 2,  // exactly the bytes asked for
    ioEOF = 3,       // read gave 0 bytes, or write wrote none
  };

  // What RecvFD fills in.
  struct RecvFDInfo {
    int fd = -1;
  };

  // No descriptor; one opened later is closed by the destructor.
  ZnFile();
  // Borrows the descriptor (not closed on destruction) unless it is negative.
  explicit ZnFile(int descriptor);
  ZnFile(const ZnFile&) = delete;
  ZnFile& operator=(const ZnFile&) = delete;
  virtual ~ZnFile();

  virtual IOResult Read(void* buffer, long length, long& count);
  // One read into several buffers in turn (readv); results as Read, for
  // the buffers' lengths summed.
  IOResult ReadVector(const struct iovec* parts, int partCount, long& count);
  virtual IOResult Write(const void* buffer, long length, long& count);
  // Passes a descriptor over this Unix-domain socket.
  virtual IOResult SendFD(int descriptor);
  virtual IOResult RecvFD(RecvFDInfo& info);

  void SetCloseOnDestruct(bool close) { closeOnDestruct_ = close; }
  // Does not close the descriptor held before.
  void SetFileDescriptor(int descriptor, bool closeOnDestruct) {
    fd_ = descriptor;
    closeOnDestruct_ = closeOnDestruct;
  }
  int FileDescriptor() const { return fd_; }
  const ZnUnixError& Error() const { return error_; }
  int ErrorErrno() const { return error_.Errno(); }

  // 1 on success; 0 with Error() set. Every descriptor is close-on-exec.
  int Open(const char* path, int flags, int mode);
  // On failure the descriptor number is kept.
  int Close();
  // Bytes readable now; 8192 when the kernel will not say.
  long AmountAvailable() const;
  int SetBlocking(bool blocking);
  int SetCloseOnExec();
  static int SetCloseOnExec(int descriptor, bool on);

  static void GenerateOpenError(ZnUnixError& error, const char* path, int flags, int mode);
  // Bytes 0x20..0x7F as themselves, every other byte as \xhh.
  static ZnUniString GeneratePrintableName(const char* name);
  static bool DoesPathExist(const char* path);
  static bool IsDirectory(const char* path);
  static long Length(const char* path);
  static ZnTimeVal AccessTime(const char* path);
  // The status-change time.
  static ZnTimeVal CreateTime(const char* path);
  static ZnTimeVal ModTime(const char* path);
  static bool ReadFile(const char* path, ZnByteBuffer& contents);
  // Creates with mode 0600 or truncates; an existing file keeps its mode.
  static bool WriteFile(const char* path, ZnByteBuffer contents);
  // "~user/rest" becomes the user's home directory followed by "/rest".
  static void PathnameExpand(ZnUniString& path);

 protected:
  IOResult ReadResult(ssize_t n, long length, long shown, const char* call, long& count);
  bool closeOnDestruct_;
  ZnUnixError error_;
  int fd_;
};
