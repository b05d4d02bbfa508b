/*
 * Words the failure reports: each Reason builds its text afresh from the stored parts, and the
 * stream operator writes whatever the object's own Reason returns.
 */
#include "foundation/ZnError.h"

#include <cerrno>
#include <cstring>

#include "foundation/ZnOStream.h"

ZnUnixError::ZnUnixError() : errno_(errno) {}

ZnUnixError::ZnUnixError(ZnUniString call, ZnUniString args) : errno_(errno), args_(args) { reason_ = call; }

void ZnUnixError::Set(ZnUniString call, ZnUniString args) {
  // Taken before the string assignments, which may themselves change errno.
  errno_ = errno;
  reason_ = call;
  args_ = args;
}

ZnUniString ZnUnixError::Reason() const {
  ZnOSStream text;
  // With open, /x and errno 2 on Linux the text is open(/x): (2) No such file or directory.
  if (reason_.Length() != 0 || args_.Length() != 0) text << reason_ << "(" << args_ << "): ";
  text << "(" << errno_ << ") " << ZnUniString(std::strerror(errno_));
  return text;
}

void ZnConfigurationError::Set(ZnUniString key, ZnUniString list, ZnUniString failure, Modifiers*) {
  key_ = key;
  list_ = list;
  reason_ = failure;
}

ZnUniString ZnConfigurationError::Reason() const {
  ZnOSStream text;
  text << "Key " << key_ << " gave list " << list_ << ": Failure: " << reason_;
  return text;
}

ZnOStream& operator<<(ZnOStream& stream, const ZnError& error) {
  stream.WriteString(error.Reason());
  return stream;
}
