/*
 * Writes the log argument wrappers to a stream: a path decoded from the file-system encoding, an
 * errno or SMB value in parentheses before its text, and open flags by name. Each operator returns
 * the stream it was given, so calls can be chained.
 */
#include "config/ZnLogArgument.h"

#include <fcntl.h>

#include <cstring>

#include "foundation/ZnOStream.h"
#include "foundation/ZnSysEncoding.h"
#include "foundation/generated/smberrors.h"

ZnOStream& operator<<(ZnOStream& stream, const ZnLogPath& path) {
  if (!path.Present()) return stream;
  const ZnCString& bytes = path.Path();
  stream.WriteString(
      ZnUniString::CreateFrom(bytes.Data(), bytes.Length(), ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt));
  return stream;
}

ZnOStream& operator<<(ZnOStream& stream, const ZnLogUnixError& error) {
  stream << ZnUniString("(") << error.Errno() << ZnUniString(") ") << ZnUniString(std::strerror(error.Errno()));
  return stream;
}

ZnOStream& operator<<(ZnOStream& stream, const ZnLogSMBError& error) {
  stream << ZnUniString("(") << static_cast<unsigned int>(error.Value()) << ZnUniString(") ")
         << ZnSMBErrorToString(error.Value());
  return stream;
}

ZnOStream& operator<<(ZnOStream& stream, const ZnLogOpenMode& mode) {
  static const char* const kAccess[] = {"RDONLY", "WRONLY", "RDWR"};
  static const struct {
    int flag;
    const char* text;
  } kFlags[] = {
      {O_CREAT, " | CREAT"},   {O_TRUNC, " | TRUNC"},   {O_EXCL, " | EXCL"},     {O_NONBLOCK, " | NONBLOCK"},
      {O_APPEND, " | APPEND"}, {O_NDELAY, " | NDELAY"}, {O_NOCTTY, " | NOCTTY"},
  };
  const int flags = mode.Flags();
  const int access = flags & O_ACCMODE;
  // Access bits beyond the three names would index past kAccess, so they write no name. O_WRONLY |
  // O_CREAT | O_TRUNC gives "WRONLY | CREAT | TRUNC", in the table's order.
  if (access < 3) stream << ZnUniString(kAccess[access]);
  for (const auto& f : kFlags) {
    if ((flags & f.flag) != 0) stream << ZnUniString(f.text);
  }
  return stream;
}
