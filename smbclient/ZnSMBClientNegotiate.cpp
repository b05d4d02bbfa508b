// The messages that bring a client session up and down: NEGOTIATE,
// SESSION_SETUP_ANDX, LOGOFF_ANDX, TREE_CONNECT, TREE_CONNECT_ANDX and
// TREE_DISCONNECT.

#include "smbclient/ZnSMBCSession.h"
#include "smbclient/ZnSMBClient.h"
#include "system/ZnEncrypt.h"
#include "system/ZnSysInfo.h"

namespace {

using V = ZnSMBClientValues;

constexpr uint32_t kAscii = 0;
// Below this a server cannot take a WRITE of M - 48 bytes, and M - 48
// would wrap.
constexpr uint32_t kMinBufferSize = 1024;
// Equal to kMinBufferSize, so a core server passes the size check in RecvNegotiate.
constexpr uint16_t kCoreBufferSize = 1024;

// The NT reply's sizes can exceed the 16-bit members that keep them: 70000 is stored as 65535,
// where a cast would leave 4464.
uint16_t Saturate16(uint32_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

// Overwrites a secret in place, in every handle that shares its storage.
void Wipe(const ZnByteBuffer& b) {
  // The writes go through a volatile pointer so the compiler cannot drop them as stores nobody
  // reads. Since other handles see the zeros too, call this only when no holder needs the bytes
  // any more.
  if (b.Length() == 0) return;
  volatile unsigned char* p = const_cast<unsigned char*>(b.Data());
  for (uint32_t i = 0; i < b.Length(); ++i) p[i] = 0;
}

// Wraps raw bytes in the packet type the data blocks' setters take, without encoding them.
ZnPacket Block(const ZnByteBuffer& bytes) {
  ZnPacket p;
  p.data = bytes;
  return p;
}

// The password's US-ASCII bytes, without the terminator AsEncoding adds.
ZnByteBuffer AsciiBytes(const ZnUniString& password) { return password.AsEncoding(kAscii, 0); }

// The 24-byte response of the LAN Manager hash of the password.
ZnByteBuffer LMResponse(const ZnUniString& password, const ZnByteBuffer& challenge) {
  // The password bytes and the hash are both wiped before returning, as either is enough to
  // compute a response to any challenge.
  const ZnByteBuffer ascii = AsciiBytes(password);
  const ZnByteBuffer hash = ZnEncrypt::MSHash(ascii, true);
  ZnByteBuffer response;
  ZnEncrypt::Encrypt_hash(hash, challenge, response);
  Wipe(ascii);
  Wipe(hash);
  return response;
}

// The 24-byte response of the NT hash: MD4 of the UTF-16LE password.
ZnByteBuffer NTResponse(const ZnUniString& password, const ZnByteBuffer& challenge) {
  ZnByteBuffer unicode = password.AsEncoding(kUTF16LE, 0);
  // Cuts off the terminator AsEncoding adds, which would change the hash: 8 characters must give
  // exactly 16 bytes.
  unicode.SetLength(2 * password.Length());
  const ZnByteBuffer hash = ZnEncrypt::UNIHash(unicode);
  ZnByteBuffer response;
  ZnEncrypt::Encrypt_hash(hash, challenge, response);
  Wipe(unicode);
  Wipe(hash);
  return response;
}

// The clear-text form: the US-ASCII bytes and one zero byte.
ZnByteBuffer ClearText(const ZnUniString& password) {
  // The zero byte counts towards the length sent: a password of 3 characters gives 4 bytes, an
  // empty one gives 1.
  ZnByteBuffer bytes = AsciiBytes(password);
  bytes.Append(static_cast<unsigned char>(0));
  return bytes;
}

// The domain an NT LM 0.12 reply names after its key: UTF-16LE, after a
// pad byte when the block is odd or starts with a zero byte, up to its
// first zero character (servers follow it with their own name).
ZnUniString DecodeDomain(const ZnByteBuffer& bytes) {
  const unsigned char* p = bytes.Data();
  uint32_t n = bytes.Length();
  if (n == 0) return ZnUniString();
  // An odd block of 11 bytes loses its first and leaves 10. An even block of 8 that starts with
  // zero leaves 7, which the rounding below makes 6.
  if (n % 2 != 0 || p[0] == 0) {
    ++p;
    --n;
  }
  // An even n lets the loop read p[end + 1] without passing the end. With no zero character in the
  // block, the whole of it is the name.
  n &= ~uint32_t{1};
  uint32_t end = 0;
  while (end < n && (p[end] != 0 || p[end + 1] != 0)) end += 2;
  return ZnUniString::CreateFrom(p, end, kUTF16LE, 0);
}

}  // namespace

ZnSMBClient::Result ZnSMBClient::SendNegotiate() {
  if (State() != NBTEstablished) return Reason(V::ErrNotConnected);
  header_.command(V::CmdNegotiate);
  ZnSMBCNegotiate_ReqWords words;
  ZnSMBCNegotiate_ReqData data;
  // The server answers with an index into this list, and RecvNegotiate reads that index as a
  // V::Dialect, so the order of kDialects must follow the enum.
  for (const char* name : ZnSMBCNegotiate_ReqData::kDialects) data.Offer(name);
  return SendRequest(words, data, true);
}

ZnSMBClient::Result ZnSMBClient::RecvNegotiate() {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCNegotiate_RespWords words(decode_.words());
  if (!words.IsValid()) return Reason(V::ErrRead);
  const uint32_t index = words.index();
  // Also catches 0xFFFF, the index a server returns when it accepts none of the dialects offered.
  if (index > V::DialectNT) return Reason(V::ErrNegprot);

  // The defaults describe a core server. Results gather in locals and reach the members only after
  // the last check, so a refused reply leaves the earlier settings in place.
  uint32_t maxBuffer = kCoreBufferSize;
  uint32_t maxRaw = 0;
  ZnSMBCCapabilities capabilities;
  ZnPacket challenge;
  ZnUniString domain;
  uint8_t securityLevel = V::SecLevelShare;
  uint8_t encrypted = 0;
  uint16_t maxMpx = 1;
  uint16_t maxVCs = 1;
  uint32_t sessionKey = 0;
  uint16_t zone = 0;
  if (index == V::DialectWfWg) {
    // Here the whole data block is handed over to find the key; the NT reply gives the key's
    // length in its words and may name a domain after it.
    ZnSMBCNegotiateWfWg_RespData data(decode_.data(), decode_.data().data.Length());
    if (!data.IsValid()) return Reason(V::ErrNegprot);
    maxBuffer = words.wfwgmaxbufsize();
    // Raw mode needs both directions; a server offering just one of them is treated as having
    // none.
    capabilities.raw_mode(words.readraw() != 0 && words.writeraw() != 0 ? 1 : 0);
    challenge = data.key();
  } else if (index == V::DialectNT) {
    ZnSMBCNegotiate_RespData data(decode_.data(), words.keylength());
    if (!data.IsValid()) return Reason(V::ErrNegprot);
    maxBuffer = words.maxbufsize();
    maxRaw = words.maxrawsize();
    capabilities = words.capabilities();
    challenge = data.key();
    domain = DecodeDomain(data.oemdomain().data);
  }
  // A core reply carries the index alone: 1024 bytes, share level, clear
  // text, 8-bit strings.
  if (index != V::DialectCORE) {
    securityLevel = words.security_level();
    encrypted = words.encrypted_passwords();
    maxMpx = words.maxmpxcount();
    maxVCs = words.maxvcs();
    sessionKey = words.sesskey();
    zone = words.timezone();
  }
  // Checked before anything is stored, because later code subtracts up to 200 from this size
  // without a test: 1024 leaves 824 for a READ and 976 for a WRITE.
  if (maxBuffer < kMinBufferSize) return Reason(V::ErrNegprot);

  dialect_ = static_cast<V::Dialect>(index);
  maxBufferSize_ = Saturate16(maxBuffer);
  maxRawSize_ = Saturate16(maxRaw);
  capabilities_ = capabilities;
  challenge_ = challenge;
  negotiateDomain_ = domain;
  securityLevel_ = static_cast<V::SecurityLevel>(securityLevel);
  encryptedPasswords_ = encrypted != 0;
  // Can only switch Unicode off: it stays on if it was on before, the reply's header has the flag
  // and the server lists the capability.
  unicode_ = unicode_ && decode_.header().flag_unicode() != 0 && capabilities.unicode() != 0;
  maxMpxCount_ = maxMpx;
  maxVCs_ = maxVCs;
  sessionKey_ = sessionKey;
  timeZone_ = zone;
  caseInsensitive_ = decode_.header().flag_caseinsensitive() != 0;
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendSessionSetup(const ZnUniString& user, const ZnUniString& password,
                                                  const ZnByteBuffer* lmResponse, const ZnByteBuffer* ntResponse) {
  // RecvNegotiate stores no dialect above DialectNT, so a higher value means none has been agreed.
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  const uint32_t out = UnicodeOut();
  ZnByteBuffer pwd;
  ZnByteBuffer ntpwd;
  bool clear = false;
  // Responses handed in come first, then the anonymous case, then responses computed from the
  // challenge, and clear text last. An ntResponse without an lmResponse is ignored.
  if (lmResponse != nullptr) {
    pwd = *lmResponse;
    if (ntResponse != nullptr) ntpwd = *ntResponse;
  } else if (user.Length() == 0 && password.Length() == 0) {
    // Anonymous: both fields empty.
  } else if (encryptedPasswords_) {
    pwd = LMResponse(password, challenge_.data);
    if (dialect_ == V::DialectNT) ntpwd = NTResponse(password, challenge_.data);
  } else {
    // Refused before the header or any buffer is touched, so the password goes nowhere unless
    // clear text was allowed.
    if (!allowClearText_) return Reason(V::ErrNotSupported);
    pwd = ClearText(password);
    clear = true;
  }
  // Drops an NT response the caller passed in when the agreed dialect is not NT.
  if (dialect_ != V::DialectNT) ntpwd = ZnByteBuffer();

  header_.command(V::CmdSessionSetupX);
  ZnSMBCSessionSetupX_ReqWords words(dialect_);
  words.maxbufsize(maxBufferSize_);
  words.maxmpxcount(maxMpxCount_);
  words.vcnumber(0);
  words.sesskey(sessionKey_);
  // The server splits the password bytes by these two lengths, so they must describe the same
  // buffers that go into the data block below.
  words.pwdlength(Saturate16(pwd.Length()));
  words.ntpwdlength(Saturate16(ntpwd.Length()));
  ZnSMBCCapabilities capabilities;
  capabilities.unicode(tryUnicode_ ? 1 : 0);
  words.capabilities(capabilities);

  ZnSMBCSessionSetupX_ReqData data(dialect_, out);
  data.password(Block(pwd));
  data.ntpassword(Block(ntpwd));
  data.name(ZnSMBCWireString(user, out));
  // The domain is either the one the server named in its negotiate reply or the configured one.
  data.domain(ZnSMBCWireString(useServerDomain_ ? negotiateDomain_ : configuredDomain_, out));
  const ZnUniString blank(" ");
  data.nativeos(ZnSMBCWireString(ZnSysInfoProcessor() + blank + ZnSysInfoHostName() + blank + ZnSysInfoOSRelease() +
                                     blank + ZnSysInfoOSVersion() + blank + ZnSysInfoHardware(),
                                 out));
  data.nativelanman(ZnSMBCWireString(nativeLanman_, out));
  // The result is held so that the wiping below also happens when the send fails. The encoded
  // block has its own copy of the password and is wiped as well.
  const Result result = SendRequest(words, data, true);
  if (clear) {
    Wipe(pwd);
    Wipe(data.data);
  }
  return result;
}

ZnSMBClient::Result ZnSMBClient::RecvSessionSetup() {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCSessionSetupX_RespWords words(decode_.words());
  ZnSMBCSessionSetupX_RespData data(decode_.data(), UnicodeIn());
  if (!words.IsValid() || !data.IsValid()) return Reason(V::ErrRead);
  // Stored in the header that requests are built from, so later ones carry this uid. It is set
  // only once both blocks have proved valid.
  header_.uid(decode_.header().uid());
  guest_ = words.guest() != 0;
  serverNativeOS_ = data.nativeos().Value();
  serverNativeLanman_ = data.nativelanman().Value();
  serverDomain_ = data.domain().Value();
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendUserLogoffX() {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  // The request has no data; the session it ends is the one named by the uid in header_.
  header_.command(V::CmdLogoffX);
  ZnSMBCUserLogoffX_ReqWords words;
  ZnSMBCNoData data;
  return SendRequest(words, data, true);
}

ZnSMBClient::Result ZnSMBClient::RecvUserLogoffX() {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCUserLogoffX_RespWords words(decode_.words());
  return words.IsValid() ? kDone : Reason(V::ErrRead);
}

ZnSMBClient::Result ZnSMBClient::SendTreeConnect(const ZnUniString& path, const ZnUniString& password,
                                                 const ZnUniString& service) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  // This message has no form for a hashed password, so one that is not empty needs clear text to
  // be allowed; an empty one may always go.
  if (password.Length() != 0 && !allowClearText_) return Reason(V::ErrNotSupported);
  const uint32_t out = UnicodeOut();
  header_.command(V::CmdTreeConnect);
  ZnSMBCNoWords words;
  ZnSMBCTreeConnect_ReqData data(out);
  data.path(ZnSMBCWireString(path, out));
  data.password(ZnSMBCWireString(password, out));
  // The service is sent as an 8-bit string whatever the session uses, while path and password
  // follow the negotiated encoding.
  data.service(ZnSMBCAnsiString(service));
  const Result result = SendRequest(words, data, true);
  // Wiped without a condition, since the encoded block holds the password as text.
  Wipe(data.data);
  return result;
}

ZnSMBClient::Result ZnSMBClient::RecvTreeConnect(uint16_t& tid) {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCTreeConnect_RespWords words(decode_.words());
  if (!words.IsValid()) return Reason(V::ErrRead);
  // This reply carries the new tid in its words; the ANDX form returns it in the header, as
  // RecvTreeConnectX shows.
  tid = words.tid();
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendTreeConnectX(const ZnUniString& path, const ZnUniString& password,
                                                  const ZnUniString& service, bool disconnect,
                                                  const ZnByteBuffer* lmResponse) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  // The core dialect has no ANDX messages; SendTreeConnect serves it.
  if (dialect_ == V::DialectCORE) return Reason(V::ErrNotSupported);
  ZnByteBuffer pwd;
  bool clear = false;
  // With user-level security the session setup has already identified the user, so the password
  // argument is ignored and a single zero byte fills the field.
  if (securityLevel_ == V::SecLevelUser) {
    pwd.Append(static_cast<unsigned char>(0));
  } else if (encryptedPasswords_) {
    pwd = lmResponse != nullptr ? *lmResponse : LMResponse(password, challenge_.data);
  } else {
    // An empty password gives nothing away, so it passes without permission for clear text and
    // goes out as one zero byte.
    if (password.Length() != 0 && !allowClearText_) return Reason(V::ErrNotSupported);
    pwd = ClearText(password);
    clear = true;
  }
  const uint32_t out = UnicodeOut();
  header_.command(V::CmdTreeConnectX);
  ZnSMBCTreeConnectX_ReqWords words;
  words.disconnect(disconnect ? 1 : 0);
  words.pwdlength(Saturate16(pwd.Length()));
  ZnSMBCTreeConnectX_ReqData data;
  data.password(Block(pwd));
  data.path(ZnSMBCWireString(path, out));
  data.service(ZnSMBCAnsiString(service));
  const Result result = SendRequest(words, data, true);
  // Only the clear-text form is wiped; a response is bound to the server's challenge and does not
  // hold the password itself.
  if (clear) {
    Wipe(pwd);
    Wipe(data.data);
  }
  return result;
}

ZnSMBClient::Result ZnSMBClient::RecvTreeConnectX(uint16_t& tid, ZnUniString& service) {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCTreeConnectX_RespWords words(decode_.words(), decode_.wordcount());
  ZnSMBCTreeConnectX_RespData data(decode_.data(), UnicodeIn());
  if (!words.IsValid() || !data.IsValid()) return Reason(V::ErrRead);
  // tid and service are written only after both blocks are valid, so on failure the caller's
  // variables keep their values.
  tid = decode_.header().tid();
  service = data.service().Value();
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendTreeDisconnect() {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  // No words and no data: the tid in header_ says which tree to leave, so it must be set before
  // this call.
  header_.command(V::CmdTreeDisconnect);
  ZnSMBCNoWords words;
  ZnSMBCNoData data;
  return SendRequest(words, data, true);
}

ZnSMBClient::Result ZnSMBClient::RecvTreeDisconnect() {
  // The reply has no content to read, so its status decides; anything but kDone is turned into
  // kFailed.
  return DecodeResponse(ReadMessage()) == kDone ? kDone : kFailed;
}
