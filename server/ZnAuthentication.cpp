/*
 * Decides whether a client's password is accepted, by the Unix user database, the SMB password
 * file or, through kPassthrough, a check left to the caller. AuthenticateKnownUser maps the client
 * name through the configured entries to a Unix name and a checking name, then calls Authenticate,
 * which picks the check by method. A name such as #500 that this leaves unknown can go through
 * NumberedUser and back into the mapping. AuthenticateUnknownUser instead searches for a name that
 * fits the password. The settings are static and shared by all calls; using_unicode must be set
 * before ConvertPassword runs.
 */
#include "server/ZnAuthentication.h"

#include <string.h>
#include <unistd.h>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnSmbEncoding.h"
#include "foundation/ZnSysEncoding.h"
#include "server/ZnPasswordIterator.h"
#include "system/ZnEncrypt.h"
#include "system/ZnHXTBHide.h"
#include "system/ZnUnixPassword.h"
#include "system/ZnUserDatabase.h"

int ZnAuthentication::authmethod = 0;
ZnUniString ZnAuthentication::authfile;
ZnDList<ZnAuthentication::ConfigEntry> ZnAuthentication::entries(10);
int ZnAuthentication::nummangles = 0;
int ZnAuthentication::cyclemode = 0;
int ZnAuthentication::using_unicode = 0;
// Stays at -1 until a learning logon finds no record for the name but a matching Unix password; it
// then takes the offset the search reports for a removed record.
long ZnAuthentication::overwritepos = -1;

namespace {

constexpr uint32_t kHash = 16;

bool StartsWith(const ZnUniString& text, const char* prefix) {
  ZnUniString p(prefix);
  return text.Length() >= p.Length() && text.SubString(0, p.Length()) == p;
}

// A Unix account whose password field says it may not log on.
bool LockedAccount(const ZnUniString& encrypted) { return StartsWith(encrypted, "*LK*") || StartsWith(encrypted, "!"); }

// "#" followed by one or more decimal digits only.
bool IsNumberedName(const ZnUniString& user) {
  if (user.Length() < 2 || user.CharAt(0) != '#') return false;
  for (uint32_t i = 1; i < user.Length(); ++i) {
    uint16_t c = user.CharAt(i);
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The digits after "#" as a user number; false when they do not fit.
bool UserNumber(const ZnUniString& user, uint32_t& number) {
  uint64_t value = 0;
  for (uint32_t i = 1; i < user.Length(); ++i) {
    // For #42 value goes 0, 4, 42. The limit is tested after each digit, so value is at most
    // 0xFFFFFFFF before the next one and the 64-bit product cannot overflow; #4294967296 is
    // refused at its last digit.
    value = value * 10 + (user.CharAt(i) - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  number = static_cast<uint32_t>(value);
  return true;
}

ZnUniString TrimBlanks(ZnUniString text) {
  uint32_t n = text.Length();
  while (n != 0 && text.CharAt(n - 1) == ' ') --n;
  text.Truncate(n);
  return text;
}

bool SameBytes(const ZnByteBuffer& a, const ZnByteBuffer& b) {
  if (a.Length() != b.Length()) return false;
  unsigned char diff = 0;
  // The differences are gathered over the full length instead of stopping at the first, so the
  // time taken does not tell how many leading bytes agree. Two empty buffers count as equal.
  for (uint32_t i = 0; i < a.Length(); ++i) diff |= static_cast<unsigned char>(a.Data()[i] ^ b.Data()[i]);
  return diff == 0;
}

// A record written from a LAN Manager hash alone holds, in place of the NT
// hash, the MD4 digest of its LM hash: no NT hash of the password.
bool KnowsNTHash(const ZnSMBPasswordEntry& record) {
  const ZnByteBuffer& lm = record.pwdansi().data;
  if (lm.Length() != kHash) return true;
  ZnByteBuffer derived = ZnEncrypt::MD4_Encode(lm);
  const bool known = !SameBytes(derived, record.pwdnt().data);
  explicit_bzero(derived.WritableData(), derived.Length());
  return known;
}

ZnByteBuffer Bytes(const ZnUniString& text, unsigned int encoding, unsigned int options) {
  ZnByteBuffer b = text.AsEncoding(encoding, options);
  return ZnByteBuffer(b.Data(), b.Length());
}

}  // namespace

long ZnAuthentication::Seteuid(long uid) {
  long previous = static_cast<long>(::geteuid());
  (void)!::seteuid(static_cast<uid_t>(uid));
  return previous;
}

ZnUniString ZnAuthentication::ConvertPassword(ZnByteBuffer password) {
  if (using_unicode && password.Length() > 1) {
    // The first and the last byte are left out: 10 bytes give the 8 from offset 1, four UTF-16
    // units. The length must exceed 1 or the subtraction would wrap round; a shorter password is
    // decoded below.
    return ZnUniString::CreateFrom(password.Data() + 1, password.Length() - 2, kUTF16LE, 0);
  }
  return ZnUniString::CreateFrom(password, ZnSmbEncoding::windowsenc, 0);
}

int ZnAuthentication::UnixPasswordCheck(const ZnUniString& user, const ZnByteBuffer& password) {
  ZnUserDatabaseIterator users;
  if (!users.Find(user)) return kUnknownUser;
  ZnUniString encrypted = users.Current().EncryptedPassword();
  // Tested before the password, so a locked account gives kLocked even when the password is right.
  if (LockedAccount(encrypted)) return kLocked;
  ZnUniString plain = ConvertPassword(password);
  ZnByteBuffer crypted = encrypted.AsEncoding(ZnSysEncoding::passwordcrypt, ZnSysEncoding::passwordcryptopt);
  bool match =
      ZnUnixPasswordMatch(plain, reinterpret_cast<const char*>(crypted.Data()), static_cast<unsigned int>(nummangles));
  return match ? kAccepted : kWrongPassword;
}

// Hashes the clear-text password both ways and stores the pair as a live record for user. It
// compares nothing itself: AuthenticateKnownUser asks for it only after the Unix password has
// matched. A failed store counts as kWrongPassword.
int ZnAuthentication::Learn(const ZnUniString& user, const ZnByteBuffer& password) {
  ZnByteBuffer lm;
  ZnByteBuffer nt;
  ZnSMBPasswordFile::Hashes(ConvertPassword(password), lm, nt);
  int stored = StoreEntry(user, lm, nt, false, true);
  return stored ? kAccepted : kWrongPassword;
}

int ZnAuthentication::FileCheck(const ZnUniString& user, const ZnByteBuffer& password, const ZnByteBuffer& challenge,
                                bool plaintext, const ZnByteBuffer& ntResponse) {
  PasswordIterator search(authfile);
  if (!search.Find(user)) return kUnknownUser;
  const ZnSMBPasswordEntry& record = search.Current();
  if (!plaintext) {
    // The NT response, when given, alone decides, matched against the NT
    // hash only: a right LAN Manager response beside it, or one in its
    // place, is the password in any case; NTLM-only clients fill the other
    // field with zeros or random bytes. A record whose password was set
    // from its LAN Manager hash alone keeps no NT hash of the password, and
    // there the LAN Manager response decides as before.
    if (ntResponse.Length() != 0 && KnowsNTHash(record)) {
      const ZnByteBuffer noHash;
      return ZnEncrypt::compare_pwd(noHash, record.pwdnt().data, ntResponse, challenge) ? kAccepted : kWrongPassword;
    }
    // Reached without an NT response, or when the record has no NT hash to check one with;
    // password is then the client's response to challenge.
    bool match = ZnEncrypt::compare_pwd(record.pwdansi().data, record.pwdnt().data, password, challenge);
    return match ? kAccepted : kWrongPassword;
  }
  // A clear-text password matches through its LAN Manager hash, or through
  // its NT hash where the record holds the one learned from it.
  ZnUniString plain = ConvertPassword(password);
  ZnByteBuffer bytes;
  if (ZnSMBPasswordFile::LanManBytes(plain, bytes) &&
      ZnEncrypt::compare_pwd_low(record.pwdansi().data, record.pwdnt().data, bytes)) {
    return kAccepted;
  }
  // An NT hash is the MD4 digest of the UTF-16LE password, hence this encoding whatever form the
  // client sent.
  ZnByteBuffer nt = ZnEncrypt::MD4_Encode(Bytes(plain, kUTF16LE, 0));
  return SameBytes(nt, record.pwdnt().data) ? kAccepted : kWrongPassword;
}

int ZnAuthentication::Authenticate(const ZnUniString& user, const ZnByteBuffer& password, const ZnByteBuffer& challenge,
                                   int method, const ZnByteBuffer& ntResponse) {
  if (method < 0) method = authmethod;
  switch (method) {
    case kUnixPassword: return UnixPasswordCheck(user, password);
    case kLearning: return Learn(user, password);
    case kPasswordFile: return FileCheck(user, password, challenge, false, ntResponse);
    case kAuthServer: return kPassthrough;
    case kPlaintextFile: return FileCheck(user, password, challenge, true, ntResponse);
  }
  return kWrongPassword;
}

int ZnAuthentication::AuthenticateKnownUser(ZnUniString user, ZnUniString& unixname, ZnUniString& authname,
                                            const ZnByteBuffer& password, const ZnByteBuffer& challenge, bool unicode,
                                            bool allowuid, const ZnByteBuffer& ntResponse) {
  using_unicode = unicode ? 1 : 0;
  user = user.Lowered();
  if (user.Length() == 0) {
    unixname = ZnUniString();
    return kUnknownUser;
  }

  bool mapped = false;
  ZnDListIterator<ConfigEntry> it(entries);
  // An entry counts only when it yields both names; otherwise the search goes on to the next
  // match. An entry that fails on the second name may already have set unixname, which a later
  // entry overwrites or the end of the method clears.
  while (FindMatch(it, user)) {
    if (!it.Current()->GetUnixName(user, unixname)) continue;
    if (!it.Current()->GetAuthName(user, authname)) continue;
    mapped = true;
    break;
  }

  int code = kUnknownUser;
  if (mapped) {
    if (authmethod == kLearning) {
      // A name with a record is checked against its stored hashes. For any other, the password
      // must first pass the Unix check and is stored only then, so a wrong password does not
      // become the learned one.
      PasswordIterator search(authfile);
      if (search.Find(authname)) {
        code = Authenticate(authname, password, challenge, kPlaintextFile);
      } else {
        code = Authenticate(unixname, password, challenge, kUnixPassword);
        if (code == kAccepted) {
          overwritepos = search.RemovedUserFileOffset();
          code = Authenticate(authname, password, challenge, kLearning);
        }
      }
    } else if (authmethod == kUnixPassword) {
      // The NT response is not passed on, since the Unix check compares a clear-text password.
      code = Authenticate(unixname, password, challenge, -1);
    } else {
      code = Authenticate(authname, password, challenge, -1, ntResponse);
    }
    // kUnknownUser has no case here: it leaves the switch and goes on to the numbered-name test,
    // as does a name that no entry mapped.
    switch (code) {
      case kLocked: unixname = ZnUniString("LOCKED"); return kLocked;
      case kWrongPassword:
      case kPassthrough: return code;
      case kAccepted: {
        ZnUserDatabaseIterator users;
        if (!users.Find(unixname)) {
          Log8430(user, ZnUniString(" : Mapped to non-existent unix user "), unixname);
          Log8310(user, unixname);
        }
        return kAccepted;
      }
    }
  }

  unixname = ZnUniString();
  if (!allowuid || !IsNumberedName(user)) return kUnknownUser;
  return NumberedUser(user, unixname, authname, password, challenge, unicode, ntResponse);
}

int ZnAuthentication::NumberedUser(const ZnUniString& user, ZnUniString& unixname, ZnUniString& authname,
                                   const ZnByteBuffer& password, const ZnByteBuffer& challenge, bool unicode,
                                   const ZnByteBuffer& ntResponse) {
  uint32_t number = 0;
  // A number too big for a user id names nobody (it must not wrap round).
  if (!UserNumber(user, number)) return kUnknownUser;
  // Number 0 is root on Unix, so #0 and #000 are both refused, with a log entry.
  if (number == 0) {
    Log8420(user.SubString(1, 0xFFFFFFFF), ZnUniString(" is a disallowed userid"));
    return kUnknownUser;
  }
  ZnUserDatabaseIterator users;
  if (!users.Find(number)) return kUnknownUser;
  ZnUniString name = users.Current().Name();
  if (name.Length() == 0) return kUnknownUser;
  // The name found goes through the mapping and the password check like any other. Passing false
  // for allowuid ends the recursion: an account itself named like #500 cannot lead back here.
  int code = AuthenticateKnownUser(name, unixname, authname, password, challenge, unicode, false, ntResponse);
  return code == kAccepted ? kUidAccepted : code;
}

// Finds a user from the password alone: the first account or record that matches wins, and its
// name replaces user. Without a match user is left as it was. Methods that have no case here give
// kUnknownUser.
int ZnAuthentication::AuthenticateUnknownUser(ZnUniString& user, const ZnByteBuffer& password,
                                              const ZnByteBuffer& challenge) {
  switch (authmethod) {
    case kUnixPassword:
    case kLearning: {
      ZnUniString plain = ZnUniString::CreateFrom(password, kLatin1, 0);
      ZnUserDatabaseIterator users;
      while (users++) {
        ZnUniString encrypted = users.Current().EncryptedPassword();
        ZnByteBuffer crypted = encrypted.AsEncoding(kLatin1, 0);
        if (!ZnUnixPasswordMatch(plain, reinterpret_cast<const char*>(crypted.Data()),
                                 static_cast<unsigned int>(nummangles))) {
          continue;
        }
        user = users.Current().Name();
        return kAccepted;
      }
      return kUnknownUser;
    }
    case kPasswordFile: {
      ZnAsRoot root;
      PasswordIterator records(authfile);
      while (records.Next()) {
        const ZnSMBPasswordEntry& record = records.Current();
        // A removed record keeps meaningless, publicly known hashes.
        if (record.removed != 0) continue;
        if (!ZnEncrypt::compare_pwd(record.pwdansi().data, record.pwdnt().data, password, challenge)) continue;
        user = TrimBlanks(ZnAuthFileNames::Text(record));
        return kAccepted;
      }
      return kUnknownUser;
    }
  }
  return kUnknownUser;
}

// Recovers two values sent enciphered. The key is the LAN Manager hash in the user's record or,
// when forced, a hash made from the configured transferkey phrase.
int ZnAuthentication::DecipherTransmitedPwd(ZnUniString user, const ZnByteBuffer& first, const ZnByteBuffer& second,
                                            ZnByteBuffer& firstresult, ZnByteBuffer& secondresult, bool forced) {
  ZnByteBuffer key;
  if (!forced) {
    PasswordIterator search(authfile);
    if (search.Find(user)) key = search.Current().pwdansi().data;
  } else {
    ZnUniString phrase;
    if (ZnSMBConfig::GetValue(ZnUniString("smbserver/server/authentication/transferkey"), phrase) &&
        phrase.Length() != 0) {
      key = ZnEncrypt::MSHash(Bytes(phrase, kLatin1, 0), true);
    }
  }
  // A user without a record, or a missing or empty phrase, leaves key empty. The values then pass
  // through unchanged and the result is 0; the cipher runs only with at least 16 bytes of key.
  if (key.Length() < kHash) {
    firstresult = first;
    secondresult = second;
    return 0;
  }
  ZnHXTBHide::DeCipher(key, first, second, firstresult, secondresult);
  return 1;
}
