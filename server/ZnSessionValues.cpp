#include <unistd.h>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "server/ZnAuthentication.h"
#include "server/ZnSession.h"
#include "system/ZnEncrypt.h"

uint32_t ZnSession::Values::sessionCounter = 0;

namespace {

// A bounded number lookup; a failure is logged and leaves value as it was.
void ReadNumber(const char* key, int& value, int minimum, int maximum) {
  if (!ZnSMBConfig::GetValue(ZnUniString(key), value, minimum, maximum)) Log0120(ZnSMBConfig::lasterror);
}

// A 16-bit field read through a number that starts at its current value.
void ReadShort(const char* key, uint16_t& field, int minimum, int maximum) {
  int value = field;
  ReadNumber(key, value, minimum, maximum);
  field = static_cast<uint16_t>(value);
}

void ReadLong(const char* key, uint32_t& field, int minimum, int maximum) {
  int value = static_cast<int>(field);
  ReadNumber(key, value, minimum, maximum);
  field = static_cast<uint32_t>(value);
}

// A list of exactly one text; the field keeps its value on failure.
void ReadText(const char* key, ZnUniString& field) {
  ZnDList<ZnUniString> items(10);
  if (!ZnSMBConfig::GetValue(ZnUniString(key), items, 1, 1)) {
    Log0120(ZnSMBConfig::lasterror);
    return;
  }
  field = *Member(0, items);
}

// A 0-or-1 switch read through the shared number.
void ReadFlag(const char* key, int& shared, uint32_t& flag) {
  if (!ZnSMBConfig::GetValue(ZnUniString(key), shared, 0, 1)) {
    Log0120(ZnSMBConfig::lasterror);
    return;
  }
  flag = shared != 0 ? 1 : 0;
}

}  // namespace

void ZnSession::Values::LoadValues(ZnSession* session) {
  ++sessionCounter;
  // Locks and oplocks are held under the key, so a session keeps the key
  // its first successful negotiate gave it.
  if (!session->Negotiated()) sessionKey = static_cast<uint32_t>(getpid()) + (sessionCounter << 16);
  // A repeated negotiate under the configuration the fields were read
  // from would read the same again: some twenty lookups, most of the cost
  // of a negotiate, which a client may repeat as often as it likes.
  if (loadedFrom == nullptr || loadedFrom != ZnSMBConfig::db || loadedSerial != ZnSMBConfig::serialno) {
    ReadConfigured(session);
    loadedFrom = ZnSMBConfig::db;
    loadedSerial = ZnSMBConfig::serialno;
  }
  // The NT dialect's answer clears the override: each negotiate sets it.
  if (zoneConfigured) session->timeZone.UserOverRide(zone);
  if ((securityMode & 2) != 0) challenge = ZnEncrypt::Set_C8key();
}

void ZnSession::Values::ReadConfigured(ZnSession* session) {
  securityMode = 0;

  ReadShort("smbserver/session/maxtransmit", maxTransmit, 1024, 65535);
  ReadShort("smbserver/session/maxmultiplex", maxMultiplex, 0, 65535);
  ReadShort("smbserver/session/maxvirtualcircuits", maxVirtualCircuits, 1, 1);
  ReadLong("smbserver/session/maxbuffer", maxBuffer, 1024, 65535);
  ReadLong("smbserver/session/maxrawsize", maxRawSize, 1024, 65536);

  int readRaw = 0;
  int writeRaw = 0;
  int method = 0;
  ReadNumber("smbserver/session/blockmoderead", readRaw, 0, 1);
  ReadNumber("smbserver/session/blockmodewrite", writeRaw, 0, 1);
  ReadNumber("smbserver/server/authentication/method", method, 0, 3);
  rawMode = static_cast<uint8_t>((readRaw != 0 ? 1 : 0) | (writeRaw != 0 ? 2 : 0));

  ZnDList<int> zones(10);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/session/timezone"), zones, -32768, 32767, 0, 1)) {
    Log0120(ZnSMBConfig::lasterror);
    zoneConfigured = false;
  } else {
    zoneConfigured = zones.Length() == 1;
    if (zoneConfigured) zone = static_cast<int16_t>(*Member(0, zones));
  }

  int rpc = static_cast<int>(msrpc);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/msrpc/enable"), rpc, 0, 1)) {
    Log0120(ZnSMBConfig::lasterror);
  } else {
    msrpc = rpc != 0 ? 1 : 0;
  }

  if (session->GetNetlogonNames()) domain = session->NetlogonDomain();

  ReadText("smbserver/session/nativeos", nativeOS);
  ReadText("smbserver/session/nativelm", nativeLanMan);

  securityMode |= 1;
  if (method == ZnAuthentication::kPasswordFile) securityMode |= 2;

  int shared = 1;
  ReadFlag("smbserver/session/unicode", shared, unicode);
  ReadFlag("smbserver/session/ntsmbs", shared, ntSMBs);
  ReadFlag("smbserver/server/authentication/failtoguest", shared, failToGuest);
  ReadFlag("smbserver/server/cifsextunix/supported", shared, unixExtensions);
  ReadFlag("smbserver/server/cifsextunix/sesssetup", shared, unixExtensionsAtSetup);
  ReadFlag("smbserver/server/ipinclientname", shared, ipInClientName);
}
