#pragma once
// Checks a clear-text password against a Unix account's encrypted password,
// with the case variants the server allows; reads passwords from the terminal.

#include "foundation/ZnUniString.h"

// True when the password, or one of its case variants allowed by level
// (0: none), encrypts to encrypted with crypt.
bool ZnUnixPasswordMatch(const ZnUniString& password, const char* encrypted, unsigned int level);

class ZnPassword {
 public:
  // Set from the configuration; the check uses crypt whatever it holds.
  static bool use_bigcrypt;

  // 0 clears the flag, 1 sets it, other values leave it; always true.
  static bool InitialiseCryptType(unsigned int type);
  // Reads a password without echo; empty when nothing could be read.
  static ZnUniString Prompt(ZnUniString prompt, bool unused);
  // False, password untouched, when nothing could be read.
  static bool PromptForPassword(ZnUniString prompt, ZnUniString& password);
};
