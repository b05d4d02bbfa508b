#pragma once
// The argument wrappers of the log events: a Unix path, an errno value, an
// SMB error value and open(2) flags, each written in its own log form.

#include <cstdint>

#include "foundation/ZnCString.h"

class ZnOStream;

// A Unix path, written decoded from the file-system encoding; an absent path
// writes nothing.
class ZnLogPath {
 public:
  explicit ZnLogPath(const ZnCString& path) : path_(path), present_(true) {}
  // A null pointer is an absent path.
  explicit ZnLogPath(const char* path) : path_(path != nullptr ? path : ""), present_(path != nullptr) {}

  const ZnCString& Path() const { return path_; }
  bool Present() const { return present_; }

 private:
  ZnCString path_;
  bool present_;
};

// "(errno) system text".
class ZnLogUnixError {
 public:
  explicit ZnLogUnixError(int error) : error_(error) {}
  int Errno() const { return error_; }

 private:
  int error_;
};

// "(value) name": the value in decimal and its SMB error name. The whole
// value is kept, since codes above 0xFF make values wider than 16 bits.
class ZnLogSMBError {
 public:
  explicit ZnLogSMBError(uint32_t value) : value_(value) {}
  uint32_t Value() const { return value_; }

 private:
  uint32_t value_;
};

// The access mode, then " | FLAG" for each flag set.
class ZnLogOpenMode {
 public:
  explicit ZnLogOpenMode(int flags) : flags_(flags) {}
  int Flags() const { return flags_; }

 private:
  int flags_;
};

ZnOStream& operator<<(ZnOStream& stream, const ZnLogPath& path);
ZnOStream& operator<<(ZnOStream& stream, const ZnLogUnixError& error);
ZnOStream& operator<<(ZnOStream& stream, const ZnLogSMBError& error);
ZnOStream& operator<<(ZnOStream& stream, const ZnLogOpenMode& mode);
