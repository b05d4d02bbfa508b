// NEGOTIATE: the dialect chosen from the client's list by the server's
// preference, and the core, LAN Manager or NT LM 0.12 response.

#include <climits>
#include <cstring>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "server/ZnAuthServer.h"
#include "server/ZnAuthentication.h"
#include "server/ZnSessionReply.h"
#include "server/ZnSession.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

const char* const ZnSession::dialectstrings[SMB_DialectNone] = {
    "NT LM 0.12",
    "Windows for Workgroups 3.1a",
    "DOS LANMAN2.1",
    "LANMAN2.1",
    "DOS LM1.2X002",
    "LM1.2X002",
    "LANMAN1.0",
    "MICROSOFT NETWORKS 3.0",
    "MICROSOFT NETWORKS 1.03",
    "XENIX CORE",
    "PC NETWORK PROGRAM 1.0",
};

namespace {

constexpr uint16_t kNoDialect = 0xFFFF;

// Capabilities of the NT response (CIFS names).
constexpr uint32_t CAP_RAW_MODE = 0x0001;
constexpr uint32_t CAP_UNICODE = 0x0004;
constexpr uint32_t CAP_LARGE_FILES = 0x0008;
constexpr uint32_t CAP_NT_SMBS = 0x0010;
constexpr uint32_t CAP_RPC_REMOTE_APIS = 0x0020;
constexpr uint32_t CAP_LOCK_AND_READ = 0x0100;
constexpr uint32_t CAP_NT_FIND = 0x0200;
constexpr uint32_t CAP_UNIX = 0x80000000;

// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDifference = 116444736000000000ULL;

bool Listed(const ZnDList<ZnUniString>& allowed, const ZnUniString& name) {
  ZnDListIterator<ZnUniString> it(const_cast<ZnDList<ZnUniString>&>(allowed));
  while (it++) {
    if (*it.Current() == name) return true;
  }
  return false;
}

// A dialect string is 8-bit text read as ISO 8859-1, so it names the
// server's dialect exactly when its bytes are the name's.
bool SameDialect(const ZnSMBDataBuffer& offered, const char* name) {
  const size_t length = std::strlen(name);
  return offered.length == length && (length == 0 || std::memcmp(offered.data, name, length) == 0);
}

ZnTimeVal Now() {
  ZnTimeVal now;
  now.now();
  return now;
}

}  // namespace

unsigned int ZnSession::smbnegprot(ZnSMBRequest& request, const SMB_StringArray<SMB_DataBuffer<2>, 2>& dialects) {
  uint32_t chosen = SMB_DialectNone;
  uint16_t position = kNoDialect;
  // Read once for the whole list: a client may repeat its negotiate as
  // often as it likes, each one served in its connection's turn.
  ZnDList<ZnUniString> allowed(10);
  bool known = false;
  if (dialects.Count() != 0) {
    known = ZnSMBConfig::GetValue(ZnUniString("smbserver/session/dialects"), allowed, 0, INT_MAX) != 0;
    if (!known) Log0140(ZnSMBConfig::lasterror);
  }
  for (uint32_t index = 0; known && index < SMB_DialectNone && chosen == SMB_DialectNone; ++index) {
    if (index == SMB_DialectMSNET103 || index == SMB_DialectXENIXCORE) continue;
    if (!Listed(allowed, ZnUniString(dialectstrings[index]))) continue;
    for (uint32_t i = dialects.Count(); i-- > 0;) {
      if (!SameDialect(dialects[i], dialectstrings[index])) continue;
      chosen = index;
      position = static_cast<uint16_t>(i);
      dialect = static_cast<SMB_DIALECTTYPE>(index);
      break;
    }
  }

  values.LoadValues(this);

  if (ZnAuthentication::authmethod == ZnAuthentication::kAuthServer) {
    if (serverConnectStarted == 0) return AuthServerConnect(request);
    // The run after the authentication server's negotiate answer. A server
    // that refused the connection or never answered is a failed connection
    // like one refused at once: the next server of the cycle is tried.
    if (passthruAnswered == 0) {
      Log8120(ZnAuthServer::authserver, PassthruReason());
      serverConnectStarted = 0;
      if (ZnAuthServer::AuthserverCycle()) return ConnectNextAuthServer(request);
      Log8110(ZnAuthServer::authservernamelist);
      ZnAuthServer::endcycle = ZnUniString();
      NegotiateFailure(request);
      return 1;
    }
    ZnAuthServer::endcycle = ZnUniString();
  }
  return NegotiateResponse(request, chosen, position);
}

unsigned int ZnSession::AuthServerConnect(ZnSMBRequest& request) {
  ZnAuthServer::endcycle = ZnUniString();
  if (!ZnAuthServer::LookForAServer()) {
    Log8110(ZnAuthServer::authservernamelist);
    NegotiateFailure(request);
    return 1;
  }
  return ConnectNextAuthServer(request);
}

// Connects to the current server, or to the next ones of the cycle while a
// connection cannot even be started. The cycle stays open while the
// session waits, so that a later failure goes on from where it stands.
unsigned int ZnSession::ConnectNextAuthServer(ZnSMBRequest& request) {
  for (;;) {
    if (GetPassthruKey(ZnAuthServer::authserver)) {
      serverConnectStarted = 1;
      return 2;
    }
    Log8120(ZnAuthServer::authserver, PassthruReason());
    if (!ZnAuthServer::AuthserverCycle()) break;
  }
  Log8110(ZnAuthServer::authservernamelist);
  ZnAuthServer::endcycle = ZnUniString();
  NegotiateFailure(request);
  return 1;
}

void ZnSession::NegotiateFailure(ZnSMBRequest& request) {
  ZnSessionReply block(1);
  block.Word(0, kNoDialect);
  if (!block.AppendTo(request)) request.SetError(ZnSMBErr::ERRSRV_ERRerror);
}

unsigned int ZnSession::NegotiateResponse(ZnSMBRequest& request, uint32_t chosen, uint16_t position) {
  if (chosen == SMB_DialectNone) {
    NegotiateFailure(request);
    return 1;
  }
  uint8_t securityMode = values.securityMode;
  ZnByteBuffer challenge = (securityMode & 2) != 0 ? values.challenge : ZnByteBuffer();
  ZnByteBuffer domain = values.domain.AsEncoding(kUTF16LE, 0);
  uint32_t domainLength = domain.Length();
  while (domainLength >= 2 && domain.Data()[domainLength - 1] == 0 && domain.Data()[domainLength - 2] == 0)
    domainLength -= 2;
  // With passthrough the client answers the authentication server's
  // challenge, in that server's domain.
  bool serverEncrypts = false;
  if (serverConnectStarted != 0 && PassthruNegotiate(challenge, domain, serverEncrypts)) {
    securityMode = static_cast<uint8_t>((securityMode & ~2u) | 1u | (serverEncrypts ? 2u : 0u));
    if (!serverEncrypts) challenge = ZnByteBuffer();
    domainLength = domain.Length();
  }
  const ZnTimeVal now = Now();

  if (chosen == SMB_DialectPCNET10) {
    ZnSessionReply block(1);
    block.Word(0, position);
    if (!block.AppendTo(request)) {
      request.SetError(ZnSMBErr::ERRSRV_ERRerror);
      return 1;
    }
    established = 1;
  } else if (chosen == SMB_DialectNTLM012) {
    timeZone.UserOverRide(0);
    // Files are served with 64-bit offsets; a client not told so sends
    // 32-bit ones that wrap at 4 GiB and overwrite the start of the file.
    uint32_t capabilities = CAP_LOCK_AND_READ | CAP_NT_FIND | CAP_LARGE_FILES;
    if (values.rawMode == 3) capabilities |= CAP_RAW_MODE;
    if (values.unicode != 0) capabilities |= CAP_UNICODE;
    if (values.ntSMBs != 0) capabilities |= CAP_NT_SMBS;
    if (values.msrpc != 0) capabilities |= CAP_RPC_REMOTE_APIS;
    if (values.unixExtensions != 0) capabilities |= CAP_UNIX;
    const uint64_t systemTime =
        uint64_t{now.Seconds()} * 10000000ULL + uint64_t{now.Micro()} * 10ULL + kEpochDifference;

    ZnSessionReply block(17);
    block.Word(0, position);
    block.Byte(2, securityMode);
    block.Word(3, values.maxMultiplex);
    block.Word(5, values.maxVirtualCircuits);
    block.Long(7, values.maxBuffer);
    block.Long(11, values.maxRawSize);
    block.Long(15, values.sessionKey);
    block.Long(19, capabilities);
    block.Quad(23, systemTime);
    block.Word(31, static_cast<uint16_t>(timeZone.Minutes()));
    block.Byte(33, static_cast<uint8_t>(challenge.Length()));
    block.Bytes().Append(challenge);
    block.Bytes().Append(domain.Data(), domainLength);
    if (!block.AppendTo(request)) {
      request.SetError(ZnSMBErr::ERRSRV_ERRerror);
      return 1;
    }
  } else {
    ZnSessionReply block(13);
    block.Word(0, position);
    block.Word(2, securityMode);
    block.Word(4, values.maxTransmit);
    block.Word(6, values.maxMultiplex);
    block.Word(8, values.maxVirtualCircuits);
    block.Word(10, values.rawMode);
    block.Long(12, values.sessionKey);
    block.Word(16, SMB_TIME_1980(now, timeZone).Value());
    block.Word(18, SMB_DATE_1980(now, timeZone).Value());
    block.Word(20, static_cast<uint16_t>(timeZone.Minutes()));
    block.Word(22, static_cast<uint16_t>(challenge.Length()));
    block.Bytes().Append(challenge);
    if (!block.AppendTo(request)) {
      request.SetError(ZnSMBErr::ERRSRV_ERRerror);
      return 1;
    }
  }
  negotiated = 1;
  serverConnectStarted = 0;
  return 1;
}
