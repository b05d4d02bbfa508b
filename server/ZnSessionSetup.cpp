// SESSION SETUP ANDX and LOGOFF ANDX: the password check, the users of the
// session by UID, and the replies.

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnWildcard.h"
#include "server/ZnAuthServer.h"
#include "server/ZnAuthentication.h"
#include "server/ZnSMBPassthru.h"
#include "server/ZnSessionReply.h"
#include "server/ZnServerProcess.h"
#include "server/ZnSession.h"
#include "server/ZnSessionErrors.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBRequest.h"
#include "system/ZnEncrypt.h"
#include "system/ZnScopedIdentity.h"

namespace {

constexpr uint32_t CAP_UNICODE = 0x0004;
constexpr uint32_t CAP_STATUS32 = 0x0040;
constexpr uint32_t CAP_UNIX = 0x80000000;
// Sent in the action word of the session setup reply when the UID belongs to a guest, so the
// client learns that its password did not count.
constexpr uint16_t kGuestAction = 1;

// A field of length zero becomes an empty buffer without its data pointer being used.
ZnByteBuffer Bytes(const ZnSMBDataBuffer& field) {
  return field.length != 0 ? ZnByteBuffer(field.data, field.length) : ZnByteBuffer();
}

// A clear-text UTF-16 password in the form the password check reads Unicode
// passwords in: one leading byte, the characters, one trailing byte. The
// field counts the pad byte that aligns it to the SMB header, when there is
// one, and its terminator or part of it.
ZnByteBuffer FramedUnicodePassword(const ZnSMBRequest& request, const ZnSMBDataBuffer& field) {
  // Example: the password "ab" at an odd offset arrives as 00 61 00 62 00 00 00, seven bytes. The
  // pad goes, the terminator pair goes, and the framed result is 00 61 00 62 00 00.
  const unsigned char* text = field.data;
  uint32_t length = field.length;
  // Alignment is counted from the SMB header and not from the address in memory, so the parity of
  // the offset tells whether a pad byte is there.
  if (length != 0 && (text - request.Header()) % 2 != 0) {
    ++text;
    --length;
  }
  // An odd last byte is half a character, such as a terminator cut short. Dropping it keeps the
  // loop below on whole characters.
  length &= ~uint32_t{1};
  while (length >= 2 && text[length - 1] == 0 && text[length - 2] == 0) length -= 2;
  ZnByteBuffer framed;
  framed.Append(static_cast<unsigned char>(0));
  if (length != 0) framed.Append(text, length);
  framed.Append(static_cast<unsigned char>(0));
  return framed;
}

}  // namespace

// The client to the authentication server and the callback of its
// operation in progress.
struct ZnSession::Passthru {
  explicit Passthru(ZnSession& owner) : client(&owner.EventLoop()), session(owner) {}
  // A callback still held here belongs to an operation that did not reach Done, which would have
  // deleted it.
  ~Passthru() { delete callback; }
  Passthru(const Passthru&) = delete;
  Passthru& operator=(const Passthru&) = delete;

  // The pointer is cleared before the session hears of the result: PassthruCB resumes the waiting
  // request, which may call Begin again, and Begin deletes whatever callback still points to. The
  // call to the session therefore comes last.
  void Done(ZnCallback<ZnSMBClient::Result>* done, ZnSMBClient::Result result) {
    if (done == callback) callback = nullptr;
    delete done;
    session.PassthruCB(result == ZnSMBClient::kDone ? 0 : 1);
  }
  // Starts one operation with a fresh callback; true when it is under way.
  template <class Start>
  bool Begin(Start start) {
    delete callback;
    callback = new ZnSimpleCallback<ZnSMBClient::Result, Passthru>(this, &Passthru::Done);
    // Any result but kPending counts as not started: the callback is deleted here and the caller
    // gets false.
    if (start(callback) == ZnSMBClient::kPending) return true;
    delete callback;
    callback = nullptr;
    return false;
  }

  // Owned by this object from Begin until Done; null while no operation is in progress.
  ZnCallback<ZnSMBClient::Result>* callback = nullptr;
  ZnSMBPassthru client;
  ZnSession& session;
};

// Passthru is complete only in this file, so the deletion has to be compiled here.
void ZnSession::PassthruDeleter::operator()(Passthru* gone) const { delete gone; }

// A setting that is missing or empty falls back to "nobody", so the result is not an empty name.
ZnUniString ZnSession::GuestAccount() const {
  ZnUniString name;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/server/authentication/guestaccount"), name) && name.Length() != 0)
    return name;
  return ZnUniString("nobody");
}

// Returns 2 while the authentication server's answer is awaited, and 1 once the request holds a
// reply or an error. After a 2 the handler runs again from the top on the same request, so
// everything before SessionSetupGeneric must give the same values each time.
unsigned int ZnSession::smbsesssetupx_nt_lm(ZnSMBRequest& request, SMB_UINT16 maxBufferSize, SMB_UINT16, SMB_UINT16,
                                            SMB_UINT32 sessionKey, SMB_UINT32 capabilities,
                                            const SMB_DataBuffer<6>& caseInsensitivePassword,
                                            const SMB_NT_UNICODE_PASSWORD& caseSensitivePassword,
                                            const SMB_DataBuffer<0>& account, const SMB_DataBuffer<0>& domain,
                                            const SMB_DataBuffer<0>& nativeOS, const SMB_DataBuffer<0>& nativeLanMan) {
  // Both switches need two sides to agree: the configuration must allow the feature and the client
  // must announce it in its capabilities.
  unixExtensions = values.unixExtensionsAtSetup != 0 && (capabilities & CAP_UNIX) != 0 ? 1 : 0;
  unicode = values.unicode != 0 && (capabilities & CAP_UNICODE) != 0 ? 1 : 0;
  unicodePasswords = unicode;

  ZnByteBuffer password = Bytes(caseInsensitivePassword);
  const ZnUniString accountName = account.AsUniString(request);
  const ZnUniString domainName = domain.AsUniString(request);
  const ZnUniString os = nativeOS.AsUniString(request);
  const ZnUniString lanMan = nativeLanMan.AsUniString(request);

  // A clear-text password may come in the case-sensitive field alone, as
  // UTF-16, with the case-insensitive field empty.
  const bool passthrough = ZnAuthentication::authmethod == ZnAuthentication::kAuthServer;
  // The authentication server gets both responses as they came.
  passthruNTResponse = passthrough ? Bytes(caseSensitivePassword) : ZnByteBuffer();
  const bool encrypted = SMB_NT_UNICODE_PASSWORD::Encrypted(request);
  if (!passthrough && !encrypted && unicode != 0 && caseInsensitivePassword.length == 0 &&
      caseSensitivePassword.length != 0) {
    password = FramedUnicodePassword(request, caseSensitivePassword);
  }
  // With encrypted passwords the check gets the case-sensitive (NT)
  // response too, which decides wherever it is given (ZnAuthentication).
  const ZnByteBuffer ntResponse = !passthrough && encrypted ? Bytes(caseSensitivePassword) : ZnByteBuffer();

  // The prefix is ten characters long, hence the length test before the cut. Passwords of these
  // clients are checked as non-Unicode even when the session's strings are Unicode.
  if (os.Length() > 9 && os.SubString(0, 10) == ZnUniString("Windows 4.")) {
    unicodePasswords = 0;
    // Only a clear-text password ends at a zero byte; a response may hold one anywhere.
    const bool clearText = !encrypted;
    // The cut keeps the zero byte itself: 61 62 63 00 78 becomes the four bytes 61 62 63 00.
    for (uint32_t i = 0; clearText && i < password.Length(); ++i) {
      if (password.Data()[i] != 0) continue;
      password.SetLength(i + 1);
      break;
    }
  }

  unsigned short uid = 0;
  const uint32_t result = SessionSetupGeneric(request, sessionKey, accountName, password, ntResponse, uid,
                                              maxBufferSize, domainName, lanMan);
  // A zero result with a question pending means that the question is out, not that the logon
  // succeeded. No user exists yet and uid is still 0, so this test must come before uid is used.
  if (passthrough && result == 0 && passthruPending != 0) return 2;
  if (result != 0) {
    LogRefusedLogon(accountName, result);
    request.SetError(result);
    return 1;
  }

  const uint32_t length = accountName.Length();
  // A trailing "$" marks a machine account. The NT status is sent only to a client that announced
  // 32-bit status codes; when AllowMachineNetlogon says no, the logon goes on as an ordinary one.
  if (length != 0 && accountName.CharAt(length - 1) == '$' && (capabilities & CAP_STATUS32) != 0) {
    if (AllowMachineNetlogon(accountName)) {
      ntStatus = 1;
      request.SetNTError(ZnSessionErr::NoLogonWorkstationTrustAccount);
      return 1;
    }
    Log3703(accountName);
  }

  const unsigned int replied = SessionSetupReply(request, uid);
  const ZnSMBUser* user = users[uid];
  Log8400(accountName, ZnUniString(user != nullptr && user->IsAuthenticated() ? "user" : "guest"), client->Address());
  return replied;
}

// The older request form carries no capabilities and no second password, so the Unicode switches
// are turned off. The stored NT response is cleared too, or one from an earlier request would go
// to the authentication server with this password.
unsigned int ZnSession::smbsesssetupx(ZnSMBRequest& request, SMB_UINT16 maxBufferSize, SMB_UINT16, SMB_UINT16,
                                      SMB_UINT32 sessionKey, const SMB_DataBuffer<6>& password,
                                      const SMB_DataBuffer<0>& account, const SMB_DataBuffer<0>& domain,
                                      const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>& nativeLanMan) {
  unicode = 0;
  unicodePasswords = 0;
  passthruNTResponse = ZnByteBuffer();
  unsigned short uid = 0;
  const ZnUniString accountName = account.AsUniString(request);
  const uint32_t result =
      SessionSetupGeneric(request, sessionKey, accountName, Bytes(password), ZnByteBuffer(), uid, maxBufferSize,
                          domain.AsUniString(request), nativeLanMan.AsUniString(request));
  if (result == 0 && passthruPending != 0) return 2;
  if (result != 0) {
    LogRefusedLogon(accountName, result);
    request.SetError(result);
    return 1;
  }
  return SessionSetupReply(request, uid);
}

void ZnSession::LogRefusedLogon(const ZnUniString& account, uint32_t result) {
  // The authentication server's refusals are its own to log; one it let
  // through as a guest is logged where that is found out.
  if (ZnAuthentication::authmethod == ZnAuthentication::kAuthServer) return;
  Log8410(account, ZnUniString(result == ZnSessionErr::ERRSRV_ERRaccess ? "invalid password" : "account locked"),
          client->Address());
}

// Checks that hold for both request forms, then the choice between the authentication server and
// the local password check. A return of 0 means a user was created under uid or, with
// passthruPending set, that an answer is awaited.
uint32_t ZnSession::SessionSetupGeneric(ZnSMBRequest&, unsigned int sessionKey, ZnUniString account,
                                        ZnByteBuffer password, const ZnByteBuffer& ntResponse, unsigned short& uid,
                                        unsigned short clientMaxBuffer, ZnUniString domain, ZnUniString nativeLanMan) {
  const bool passthrough = ZnAuthentication::authmethod == ZnAuthentication::kAuthServer;
  // Another server of this kind passing a logon through would loop.
  if (passthrough &&
      ZnWildcardMatch(ZnUniString("*Quillfen* Server*"), nativeLanMan, true, 0, '?', '*', ZnUniString(), 0, 0))
    return ZnSMBErr::ERRSRV_ERRerror;
  // The key must match the one from the negotiate until one setup has passed this line; a key of 0
  // is accepted as not given. Since established is set before the password is checked, a refused
  // logon also ends the comparison.
  if (sessionKey != 0 && established == 0 && sessionKey != values.sessionKey) return ZnSMBErr::ERRSRV_ERRerror;
  established = 1;
  values.clientBufferSize = clientMaxBuffer;
  uid = 0;
  if (passthrough) return PassthruLogon(uid, account, password, domain);
  const uint32_t result = GimmeUserAsciiPassword(account, password, ntResponse, uid);
  // A wrong password leaves as ERRaccess, the code that LogRefusedLogon reports as an invalid
  // password.
  return result == ZnSMBErr::ERRSRV_ERRbadpw ? ZnSessionErr::ERRSRV_ERRaccess : result;
}

// Runs up to three times for one request: the question, the probe of the
// other domain, and the final run that creates the user.
uint32_t ZnSession::PassthruLogon(unsigned short& uid, const ZnUniString& account, const ZnByteBuffer& password,
                                  const ZnUniString& domain) {
  const ZnUniString name = account.Lowered();
  ZnUniString unixName;
  ZnUniString authName;
  // Called with an empty password and challenge to map the names and to find unknown accounts. Its
  // other verdicts are ignored, since the password is for the authentication server to judge.
  const int code = ZnAuthentication::AuthenticateKnownUser(name, unixName, authName, ZnByteBuffer(), ZnByteBuffer(),
                                                           unicodePasswords != 0, false);
  // An account unknown here becomes a guest without any question to the server.
  if (code == ZnAuthentication::kUnknownUser) return CreateNewUser(uid, name, unixName, false);
  // No negotiate reached an authentication server on this session.
  if (passthru == nullptr) return ZnSMBErr::ERRSRV_ERRerror;

  // In the first run this call sends the question and returns with passthruPending set. In the
  // second run the same call collects the answer and clears passthruPending, and control goes on
  // below. A refusal returns with passthruFirstTry still set, ready for the next request.
  if (passthruFirstTry != 0) {
    const uint32_t asked = PassthruAuthentication(password, authName, domain, passthruNTResponse);
    if (asked != 0 || passthruPending != 0) return asked;
    passthruFirstTry = 0;
  }

  // A server that takes any password for an account of another domain
  // logs such accounts on as guests: a random response tells.
  const bool probeAnswer = passthruPending != 0;
  const ZnUniString serverDomain = passthru->client.OEMDomain();
  const bool realGuest = passthru->client.RealGuest();
  // The probe needs two known domain names that differ; if either is empty, the server's first
  // answer stands.
  if (probeAnswer || (serverDomain.Length() != 0 && domain.Length() != 0 && !(serverDomain == domain) && !realGuest)) {
    if (!probeAnswer) {
      ZnByteBuffer probe;
      // One random block repeated four times. It is drawn again if it equals the client's own
      // response, because its acceptance would then prove nothing.
      do {
        const ZnByteBuffer block = ZnEncrypt::Set_C8key();
        probe = ZnByteBuffer();
        for (int i = 0; i < 4; ++i) probe.Append(block);
      } while (probe == password);
      const uint32_t asked = PassthruAuthentication(probe, authName, domain, ZnByteBuffer());
      // If the probe cannot be sent, the state goes back to the start, so that the next logon
      // begins with its own question.
      if (asked != 0) passthruFirstTry = 1;
      return asked;
    }
    // The arguments are not used in this call, which collects the answer to the probe.
    const uint32_t answer = PassthruAuthentication(ZnByteBuffer(), authName, domain, ZnByteBuffer());
    if (answer == 0) {
      // The server took a random response, so its yes to the real one proves nothing and the user
      // becomes a guest.
      passthruUser = 0;
    } else if (IsProbeRefusal(answer)) {
      // The refusal shows that the server does check passwords, so its earlier yes to the real
      // response counts.
      passthru->client.SetAsUser();
      passthruUser = 1;
    } else {
      passthruFirstTry = 1;
      return answer;
    }
  } else if (realGuest) {
    // The server checked no password: as a wrong one with the local methods.
    passthruUser = 0;
    if (values.failToGuest == 0) {
      passthruFirstTry = 1;
      Log8410(name, ZnUniString("invalid password"), client->Address());
      return ZnSessionErr::ERRSRV_ERRaccess;
    }
  }
  // Without a probe or a real guest, passthruUser still holds what PassthruCB took from the
  // server's answer.
  passthruFirstTry = 1;
  return CreateNewUser(uid, name, unixName, passthruUser != 0);
}

// One function for both halves of a question. With nothing pending it sends and returns 0; with a
// question pending it ignores its arguments and returns the verdict. Zero can thus mean sent or
// accepted, and callers tell the two apart by passthruPending.
uint32_t ZnSession::PassthruAuthentication(ZnByteBuffer response, ZnUniString name, ZnUniString domain,
                                           ZnByteBuffer ntResponse) {
  if (passthruPending == 0) {
    if (!GetPassthruAuth(name, domain, response, ntResponse)) return ZnSMBErr::ERRSRV_ERRerror;
    passthruPending = 1;
    return 0;
  }
  passthruPending = 0;
  if (passthruAnswered != 0) return 0;
  if (passthru != nullptr && passthru->client.Reason() == ZnSMBClientValues::ErrSMB)
    return uint32_t{passthru->client.SMBErrorClass()} | uint32_t{passthru->client.SMBErrorCode() & 0xFFu} << 8;
  return ZnSMBErr::ERRSRV_ERRerror;
}

// These two errors mean that the password was looked at and refused. Any other error leaves the
// probe undecided and goes back to the client.
bool ZnSession::IsProbeRefusal(uint32_t answer) {
  return answer == ZnSessionErr::ERRSRV_ERRaccess || answer == ZnSMBErr::ERRDOS_ERRnoaccess;
}

// Starts the connection and returns true when it is under way; the outcome arrives through
// PassthruCB. An existing client is disconnected and used again, and passthruAnswered is cleared
// so that an old answer cannot count for the new connection.
bool ZnSession::GetPassthruKey(const ZnMachine& authServer) {
  if (passthru == nullptr) {
    passthru.reset(new Passthru(*this));
  } else {
    passthru->client.Disconnect();
  }
  passthruAnswered = 0;
  return passthru->Begin([&](ZnCallback<ZnSMBClient::Result>* cb) { return passthru->client.Connect(authServer, cb); });
}

bool ZnSession::GetPassthruAuth(const ZnUniString& name, const ZnUniString& domain, const ZnByteBuffer& lmResponse,
                                const ZnByteBuffer& ntResponse) {
  if (passthru == nullptr) return false;
  passthruAnswered = 0;
  return passthru->Begin([&](ZnCallback<ZnSMBClient::Result>* cb) {
    return passthru->client.Setup(name, domain, lmResponse, ntResponse, cb);
  });
}

// Both the connect and the logon end here. Resume is called after a failure as well, since the
// held request needs its error reply, and it comes last because the resumed run reads the fields
// set above.
void ZnSession::PassthruCB(int result) {
  if (result == 0) {
    passthruAnswered = 1;
    passthruUser = passthru->client.Guest() ? 0 : 1;
  } else {
    passthruAnswered = 0;
  }
  Resume();
}

// Passes on the authentication server's challenge, because the client's responses must be computed
// over it for that server to check them. On false the outputs are left as they were.
bool ZnSession::PassthruNegotiate(ZnByteBuffer& challenge, ZnByteBuffer& domain, bool& encrypted) const {
  if (passthru == nullptr) return false;
  challenge = passthru->client.Key();
  domain = passthru->client.Oemdomain();
  encrypted = passthru->client.Encrypted_passwords();
  return true;
}

ZnUniString ZnSession::PassthruReason() const {
  return passthru != nullptr ? passthru->client.ReasonAsString() : ZnUniString("no connection was started");
}

uint32_t ZnSession::GimmeUserAsciiPassword(ZnUniString account, ZnByteBuffer password, const ZnByteBuffer& ntResponse,
                                           unsigned short& uid) {
  uid = 0;
  const ZnUniString name = account.Lowered();
  ZnUniString unixName;
  ZnUniString authName;
  int code = ZnAuthentication::kWrongPassword;
  {
    // The password and map files are read as root; the identity in force
    // before comes back as soon as the check is done.
    ZnScopedIdentity root(*the_smbserver_process, RootUser());
    // Without root the password files cannot be read, so the logon is refused as a wrong password;
    // failToGuest does not apply here.
    if (!root.IsHeld()) {
      Log8200(name, the_smbserver_process->Error());
      return ZnSMBErr::ERRSRV_ERRbadpw;
    }
    code = ZnAuthentication::AuthenticateKnownUser(name, unixName, authName, password, values.challenge,
                                                   unicodePasswords != 0, unixExtensions != 0, ntResponse);
  }
  switch (code) {
    case ZnAuthentication::kUidAccepted:
    case ZnAuthentication::kAccepted: return CreateNewUser(uid, name, unixName, true);
    case ZnAuthentication::kUnknownUser: return CreateNewUser(uid, name, unixName, false);
    case ZnAuthentication::kWrongPassword:
      // With failToGuest set, a wrong password still logs on, but as a guest. A locked account has
      // no such way in.
      if (values.failToGuest != 0) return CreateNewUser(uid, name, unixName, false);
      return ZnSMBErr::ERRSRV_ERRbadpw;
    case ZnAuthentication::kLocked: return ZnSessionErr::ERRSRV_ERRbadpermits;
    default: return ZnSMBErr::ERRSRV_ERRerror;
  }
}

// Adds a user under a free UID and makes it known to the trees already connected. If no UID is
// free, nothing has been created.
uint32_t ZnSession::CreateNewUser(unsigned short& uid, ZnUniString account, ZnUniString unixName, bool authenticated) {
  const ZnUniString name = account.Lowered();
  const uint32_t result = GetNextFreeUID(uid);
  if (result != 0) return result;
  std::unique_ptr<ZnSMBUser> user;
  if (authenticated) {
    user = std::make_unique<ZnSMBUser>(unixName, true, name);
    // A password that was accepted for a name without a valid Unix account does not fail the
    // logon: the user is dropped and a guest takes its place.
    if (!user->IsValid()) {
      Log8300(name, unixName);
      user.reset();
    }
  }
  // A guest acts as the configured unprivileged account, never as the
  // account the client named.
  if (user == nullptr) user = std::make_unique<ZnSMBUser>(GuestAccount(), false, name);
  if (user->IsValid()) user->PopulateGroups();
  // From here the users table owns the object, and smbuloggoffx deletes it.
  ZnSMBUser* added = user.release();
  users.Set(uid, added);
  ZnDictionaryIterator<TreeAssoc> it(trees);
  while (it++) it.Current()->Value()->PopulateUser(uid, *added);
  lastCreatedUID = uid;
  return 0;
}

unsigned int ZnSession::SessionSetupReply(ZnSMBRequest& request, uint16_t uid) {
  const ZnSMBUser* user = users[uid];
  ZnSessionReply block(3);
  block.Byte(0, request.AndXCommand());
  // Offsets are in bytes: the AndX command is byte 0 and the action is the third word, at byte 4.
  block.Word(4, user != nullptr && user->IsAuthenticated() ? 0 : kGuestAction);
  const uint32_t bytesStart = block.StartBytes(request);
  const unsigned int encoding = request.EncPacket();
  block.AppendString(values.nativeOS, encoding, bytesStart);
  block.AppendString(values.nativeLanMan, encoding, bytesStart);
  block.AppendString(values.domain, encoding, bytesStart);
  if (!block.AppendTo(request)) {
    request.SetError(ZnSMBErr::ERRSRV_ERRerror);
    return 1;
  }
  // The client takes its UID from the reply header and sends it with later requests.
  ZnSessionReply::SetReplyUid(request, uid);
  request.CompleteAndXBlock();
  loggedOn = true;
  return 1;
}

// The reply is built first, so if that fails the user stays logged on. A UID without a user still
// gets the normal reply.
unsigned int ZnSession::smbuloggoffx(ZnSMBRequest& request) {
  const uint16_t uid = RequestUID(request);
  ZnSessionReply block(2);
  block.Byte(0, request.AndXCommand());
  if (!block.AppendTo(request)) {
    request.SetError(ZnSMBErr::ERRSRV_ERRerror);
    return 1;
  }
  request.CompleteAndXBlock();
  // CreateNewUser handed this user object to the trees, so they drop the UID before the object is
  // deleted.
  ZnDictionaryIterator<TreeAssoc> it(trees);
  while (it++) it.Current()->Value()->RemoveUser(uid);
  ZnSMBUser* user = users[uid];
  if (user != nullptr) {
    users.Set(uid, nullptr);
    delete user;
  }
  return 1;
}
