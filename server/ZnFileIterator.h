#pragma once
// Reads the records of an authentication file one by one, opening it as root
// on first use; each record type supplies its own Read.

#include <cerrno>
#include <cstdio>

#include "foundation/ZnUniString.h"

class ZnFileIteratorBase {
 public:
  // Opens name (file-system encoding) for reading, without following a
  // symbolic link and closed on exec. An open that fails for want of
  // descriptors is retried once after the saved directory searches are
  // released. Null with errno set on failure.
  static FILE* OpenForReading(const ZnUniString& name);
  // The same for reading and writing; the file is created with mode 0600
  // when create is set.
  static int OpenForUpdate(const ZnUniString& name, bool create);
  // The bytes of name as the file system takes them; false when the name
  // holds a NUL and so cannot name a file.
  static bool PathBytes(const ZnUniString& name, ZnByteBuffer& path);
  // Reports a file that cannot be opened (Log8450).
  static void ReportOpenFailure(const ZnUniString& name, int error);
};

// Switches the effective user id to root for its lifetime.
class ZnAsRoot {
 public:
  ZnAsRoot();
  ~ZnAsRoot();
  ZnAsRoot(const ZnAsRoot&) = delete;
  ZnAsRoot& operator=(const ZnAsRoot&) = delete;

 private:
  long previous_;
};

template <class T>
class ZnFileIterator : public ZnFileIteratorBase {
 public:
  explicit ZnFileIterator(const ZnUniString& name) : filename(name) {}
  virtual ~ZnFileIterator() { Close(); }
  ZnFileIterator(const ZnFileIterator&) = delete;
  ZnFileIterator& operator=(const ZnFileIterator&) = delete;

  // Reads one record from stream into current: 1, or 0 at the end.
  virtual int Read() = 0;

  // 1 when one more record was read into the current one, 0 at the end or
  // on any failure.
  int Next();
  int operator++() { return Next(); }
  void Reset() {
    if (stream != nullptr) std::rewind(stream);
  }
  const T& Current() const { return current; }
  void Close() {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
  }

 protected:
  // Whether the open stream may be used; a file kind may refuse one.
  virtual bool Acceptable() { return true; }

  ZnUniString filename;
  FILE* stream = nullptr;
  T current;
};

template <class T>
int ZnFileIterator<T>::Next() {
  ZnAsRoot root;
  if (stream == nullptr) {
    stream = OpenForReading(filename);
    if (stream == nullptr) {
      ReportOpenFailure(filename, errno);
      return 0;
    }
    if (!Acceptable()) {
      Close();
      return 0;
    }
  }
  if (std::feof(stream) || std::ferror(stream)) return 0;
  return Read();
}
