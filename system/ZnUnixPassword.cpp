/*
 * Checks a password by hashing candidates with crypt and comparing each result with the stored
 * string. ZnUnixPasswordMatch chooses the base spellings and how many letters may change,
 * TryVariants finds the changeable positions, and TryChanges walks their combinations. One Trials
 * object counts hashes across the whole check, so its limit covers all variants together. The
 * terminal functions are separate and only read a password.
 */
#include "system/ZnUnixPassword.h"

#include <crypt.h>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "foundation/ZnSysEncoding.h"

namespace {

// Each crypt costs milliseconds, and the number of variants grows with the
// password's length, not only with the level; a long password must not buy
// a client minutes of the server's time.
constexpr unsigned int kMostTrials = 4096;

class Trials {
 public:
  explicit Trials(const char* encrypted) : encrypted_(encrypted) {}

  bool Exhausted() const { return count_ >= kMostTrials; }

  // Once the limit is reached this returns false without hashing, so false can also mean untested.
  bool Test(const ZnUniString& candidate) {
    if (Exhausted()) return false;
    ++count_;
    ZnByteBuffer bytes = candidate.AsEncoding(ZnSysEncoding::passwordcrypt, ZnSysEncoding::passwordcryptopt);
    const char* phrase = bytes.Data() != nullptr ? reinterpret_cast<const char*>(bytes.Data()) : "";
    static crypt_data work;
    const char* result = crypt_rn(phrase, encrypted_, &work, sizeof(work));
    // A failed hash begins with "*" and must never compare equal.
    bool match = result != nullptr && result[0] != '*' && std::strcmp(result, encrypted_) == 0;
    // result may point into work, so the wipe has to follow the comparison.
    explicit_bzero(&work, sizeof(work));
    if (bytes.Length() != 0) explicit_bzero(bytes.WritableData(), bytes.Length());
    return match;
  }

 private:
  const char* encrypted_;
  unsigned int count_ = 0;
};

uint16_t Mapped(uint16_t c, bool upper) { return upper ? ZnUniString::Upper(c) : ZnUniString::Lower(c); }

ZnUniString MapAll(ZnUniString text, bool upper) {
  for (uint32_t i = 0; i < text.Length(); ++i) text.Set(i, Mapped(text.CharAt(i), upper));
  return text;
}

// Every variant of candidate with exactly k more of the positions from
// index first on mapped, chosen depth-first in increasing position order.
bool TryChanges(ZnUniString& candidate, const std::vector<uint32_t>& positions, size_t first, unsigned int k,
                bool upper, Trials& trials) {
  if (k == 0) return trials.Test(candidate);
  // The bound leaves enough positions for the remaining changes: with 3 positions and k = 2, the
  // first pick is index 0 or 1, giving pairs 01, 02 and 12.
  for (size_t i = first; i + k <= positions.size() && !trials.Exhausted(); ++i) {
    uint32_t p = positions[i];
    uint16_t original = candidate.CharAt(p);
    candidate.Set(p, Mapped(original, upper));
    bool found = TryChanges(candidate, positions, i + 1, k - 1, upper, trials);
    // Restored before the result is examined, so the next combination starts from the unchanged
    // base.
    candidate.Set(p, original);
    if (found) return true;
  }
  return false;
}

bool TryVariants(const ZnUniString& base, unsigned int k, bool upper, Trials& trials) {
  std::vector<uint32_t> positions;
  for (uint32_t i = 0; i < base.Length(); ++i) {
    // Characters the mapping leaves alone, such as digits, are skipped; otherwise trials would be
    // spent on identical spellings.
    if (Mapped(base.CharAt(i), upper) != base.CharAt(i)) positions.push_back(i);
  }
  ZnUniString candidate = base;
  return TryChanges(candidate, positions, 0, k, upper, trials);
}

}  // namespace

bool ZnUnixPasswordMatch(const ZnUniString& password, const char* encrypted, unsigned int level) {
  if (encrypted == nullptr) return false;
  Trials trials(encrypted);
  if (level == 0) return trials.Test(password);

  ZnUniString upper = MapAll(password, true);
  ZnUniString lower = MapAll(password, false);
  unsigned int differing = 0;
  for (uint32_t i = 0; i < password.Length(); ++i) {
    if (upper.CharAt(i) != lower.CharAt(i)) ++differing;
  }
  // A mixed-case password, or one without cased letters, is tried only as typed. All-upper or
  // all-lower input goes on to the variants, where k = 0 covers the typed spelling.
  if (differing == 0 || (!(password == upper) && !(password == lower))) return trials.Test(password);

  unsigned int bounded = differing < level ? differing : level;
  // With 5 or more letters, level 5 gives most = 3 and evenMost = 2: up to 3 letters raised in the
  // lower-case form, up to 2 lowered in the upper-case form. Level 1 gives 0 for both, so just the
  // two uniform spellings are tried.
  unsigned int most = bounded == 1 ? 0 : (bounded + 1) / 2;
  unsigned int evenMost = most & ~1u;
  for (unsigned int k = 0; k <= most && !trials.Exhausted(); ++k) {
    if (TryVariants(lower, k, true, trials)) return true;
    if (k <= evenMost && TryVariants(upper, k, false, trials)) return true;
  }
  return false;
}

bool ZnPassword::use_bigcrypt = false;

bool ZnPassword::InitialiseCryptType(unsigned int type) {
  if (type == 0) use_bigcrypt = false;
  if (type == 1) use_bigcrypt = true;
  return true;
}

ZnUniString ZnPassword::Prompt(ZnUniString prompt, bool) {
  ZnUniString password;
  // The result is dropped, so a failed read and an empty password look alike to the caller.
  PromptForPassword(prompt, password);
  return password;
}

bool ZnPassword::PromptForPassword(ZnUniString prompt, ZnUniString& password) {
  ZnByteBuffer text = prompt.AsEncoding(ZnSysEncoding::shell, ZnSysEncoding::shellopt);
  char* typed = getpass(text.Data() != nullptr ? reinterpret_cast<const char*>(text.Data()) : "");
  if (typed == nullptr) return false;
  size_t length = std::strlen(typed);
  password =
      ZnUniString::CreateFrom(typed, static_cast<unsigned int>(length), ZnSysEncoding::shell, ZnSysEncoding::shellopt);
  // getpass returns a static buffer that outlives this call, so it is wiped once the text has been
  // converted.
  explicit_bzero(typed, length);
  return true;
}
