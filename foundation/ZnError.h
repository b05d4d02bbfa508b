#pragma once
// Failure reports by value: a plain reason text, a failed system call with
// its errno, or a failed configuration lookup, each explained by Reason().

#include "foundation/ZnUniString.h"

class ZnOStream;

class ZnError {
 public:
  ZnError() = default;
  virtual ~ZnError() = default;

  void Set(ZnUniString text) { reason_ = text; }
  virtual ZnUniString Reason() const { return reason_; }

 protected:
  ZnUniString reason_;
};

// A failed system call: the call, what it worked on, and the errno captured
// when the object was made or last Set (right after the failing call).
class ZnUnixError : public ZnError {
 public:
  ZnUnixError();
  ZnUnixError(ZnUniString call, ZnUniString args);
  ~ZnUnixError() override = default;

  void Set(ZnUniString call, ZnUniString args);
  int Errno() const { return errno_; }
  // "call(args): (errno) message", or "(errno) message" without call and args.
  ZnUniString Reason() const override;

 private:
  int errno_;
  ZnUniString args_;
};

// A configuration lookup that failed: "Key k gave list l: Failure: f".
class ZnConfigurationError : public ZnError {
 public:
  struct Modifiers;

  ZnConfigurationError() = default;
  ~ZnConfigurationError() override = default;

  // The modifiers are not used.
  void Set(ZnUniString key, ZnUniString list, ZnUniString failure, Modifiers* modifiers);
  ZnUniString Reason() const override;

 private:
  ZnUniString key_;
  ZnUniString list_;
};

// Writes error.Reason(), the derived form for a derived error.
ZnOStream& operator<<(ZnOStream& stream, const ZnError& error);
