#pragma once
// Text output: ZnOStream takes ZnUniString values; ZnOFStream writes them to
// a C stream in an encoding, ZnOSStream appends them to a string, and
// ZnOBufferedStream collects them for another stream until Flush.

#include <cstdio>

#include "foundation/ZnUniString.h"

class ZnOStream {
 public:
  // Virtual so that a stream deleted through this interface is destroyed whole.
  virtual ~ZnOStream() = default;

  virtual void spacesaver() {}
  virtual void Truncate() = 0;
  virtual void Flush() = 0;
  virtual void WriteString(const ZnUniString& text) = 0;

  ZnOStream& operator<<(int value);
  ZnOStream& operator<<(unsigned int value);
  ZnOStream& operator<<(long value);
  ZnOStream& operator<<(unsigned long value);
  ZnOStream& operator<<(unsigned long long value);
  ZnOStream& operator<<(const ZnUniString& text);
};

// Writes to a C stream, converting each string into the chosen encoding.
// The stream never closes its file.
class ZnOFStream : public ZnOStream {
 public:
  // fdopen(descriptor, "w"); File() is null when that fails.
  ZnOFStream(int descriptor, unsigned int encoding, unsigned int options);
  ZnOFStream(FILE* file, unsigned int encoding, unsigned int options);

  void Truncate() override {}
  void Flush() override;
  void WriteString(const ZnUniString& text) override;

  void SetEncoding(unsigned int encoding, unsigned int options) {
    encoding_ = encoding;
    options_ = options;
  }
  FILE* File() const { return file_; }

 private:
  unsigned int encoding_;
  unsigned int options_;
  FILE* file_;
};

// Appends to a string: its own (deleted with the stream) or the caller's.
class ZnOSStream : public ZnOStream {
 public:
  ZnOSStream();
  explicit ZnOSStream(ZnUniString* target);
  ZnOSStream(const ZnOSStream&) = delete;
  ZnOSStream& operator=(const ZnOSStream&) = delete;
  ~ZnOSStream() override;

  void Truncate() override { target_->Truncate(0); }
  void Flush() override {}
  void WriteString(const ZnUniString& text) override;

  operator ZnUniString() const { return *target_; }

 private:
  ZnUniString* target_;
  bool owns_;
};

// Collects text and hands it to the destination on Flush and on destruction.
class ZnOBufferedStream : public ZnOSStream {
 public:
  explicit ZnOBufferedStream(ZnOStream* destination) : destination_(destination) {}
  ~ZnOBufferedStream() override;

  void Flush() override;
  ZnOStream* Stream() const { return destination_; }

 private:
  ZnOStream* destination_;
};
