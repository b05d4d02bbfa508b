/*
 * Answers a copy request for the WINS database with a length header and one response. Dispatch
 * decides whether the caller may have the data, loads the dump file only then, and hands request
 * bytes and dump to Answer, which filters the entries and builds the reply without touching the
 * pipe. A refusal, an unreadable file and a malformed request take the same path and end in a
 * response of kind 1, so the client gets an answer in each case.
 */
#include "ipc/ZnIPCWinsPipe.h"

#include "config/ZnSMBConfig.h"
#include "foundation/ZnFileDump.h"
#include "foundation/ZnPacket.h"
#include "foundation/ZnSmbEncoding.h"
#include "foundation/ZnTimeVal.h"
#include "ipc/ZnIPCAdminHost.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnIPCHost.h"
#include "ipc/ZnIPCPipeTable.h"
#include "netbios/ZnWINSDump.h"
#include "netbios/ZnWinsServerLimits.h"
#include "shares/ZnDiskShareHost.h"
#include "smb/ZnSMBRequest.h"
#include "system/ZnDNSCache.h"
#include "system/ZnInetAddr.h"
#include "system/ZnSysInfo.h"

namespace {

// Fails when the profile names no directory or when all three reads fail; the caller treats both
// like a refusal.
bool ReadDump(ZnPacket& dump) {
  ZnUniString dir;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/dir"), dir)) return false;
  ZnFileDump file(dir + ZnUniString("/winsdbase"));
  // A concurrent rewrite fails a read; the next one sees the new file.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (file.Undump(dump)) return true;
  }
  return false;
}

// Static entries and those without addresses are not copied, nor are expired ones; with now at
// 1000, a time of 1000 still passes and 999 does not. The request's flags then choose by origin:
// an entry without a sync source counts as this server's own, any other as copied. An entry
// lacking a source needs with_nosource as well.
bool Selected(ZnWINSEntryDump& entry, const ZnWINSSyncRequest& request, uint32_t now) {
  if (entry.IsStatic() || entry.addresses().Length() == 0) return false;
  if (entry.time() < now) return false;
  const bool noSource = entry.source().AsUint32() == 0;
  const bool noSync = entry.syncsource().AsUint32() == 0;
  if (noSource && request.with_nosource() == 0) return false;
  if (noSync && request.with_own() == 0) return false;
  if (!noSync && request.with_copied() == 0) return false;
  return true;
}

}  // namespace

ZnIPCWINSDatabaseFile::ZnIPCWINSDatabaseFile(ZnIPCConnectionTree& tree, const ZnUniString& smbName,
                                             const ZnCString& unixName, const ZnDirectoryEntry& entry,
                                             SMB_FILEMODE mode, SMB_ACCESSMASK access, SMB_OPENFUNCTION openFunction)
    : ZnSMBIPCFile(tree, smbName, unixName, entry, mode, access, openFunction) {}

ZnSMBIPCFile* ZnIPCWINSDatabaseFile::Make(ZnIPCConnectionTree& tree, const ZnIPCPipeOpen& open) {
  return new ZnIPCWINSDatabaseFile(tree, open.smbName, open.unixName, open.entry, open.mode, open.access,
                                   open.openFunction);
}

// Leaves room for the largest response plus its header, because Answer tests the limit against the
// response alone.
uint32_t ZnIPCWINSDatabaseFile::Cap() const { return ZnWinsLimits::kMaxPullBytes + ZnWINSSyncResponseHeader::kSize; }

uint32_t ZnIPCWINSDatabaseFile::Answer(const unsigned char* data, uint32_t length, const ZnPacket* dump, uint32_t now,
                                       const ZnCString& host, ZnByteBuffer& out) {
  const unsigned char* cursor = data;
  uint32_t remaining = length;
  ZnWINSSyncRequest request;
  const bool valid = request.Read(cursor, remaining) != 0;
  // A malformed request uses up the whole input, otherwise the same bytes would stay in front and
  // fail again. A valid one takes only its own bytes.
  const uint32_t consumed = valid ? length - remaining : length;

  ZnWINSSyncResponse response;
  // Starts out as a refusal; kind becomes 0 only after the dump has been parsed, even if no entry
  // is then chosen.
  response.kind(1);
  response.name(ZnWINSString(host));
  ZnWINSDatabaseDump database;
  const unsigned char* at = dump != nullptr ? dump->data.Data() : nullptr;
  uint32_t left = dump != nullptr ? dump->data.Length() : 0;
  if (valid && dump != nullptr && database.Read(at, left) != 0) {
    ZnStructList<ZnWINSEntryDump> chosen;
    ZnDListIterator<ZnWINSEntryDump> it(database.entries());
    while (it++) {
      ZnWINSEntryDump entry = *it.Current();
      if (!Selected(entry, request, now)) continue;
      chosen.Insert(entry);
    }
    ZnWINSDatabaseDump copy;
    copy.entries(chosen);
    // The count is derived from the list, so it has to follow the assignment of the entries.
    copy.SetCountFromList();
    response.data(copy);
    response.kind(0);
  }
  uint32_t size = response.HowBig();
  if (size > ZnWinsLimits::kMaxPullBytes) {
    // No partner would take it; say there is nothing rather than cut it.
    response = ZnWINSSyncResponse();
    response.kind(1);
    response.name(ZnWINSString(host));
    size = response.HowBig();
  }
  ZnWINSSyncResponseHeader header;
  // The length covers the response without this header: for a response of 100 bytes it says 100.
  header.length(size);
  out.Append(header.Where(), header.HowBig());
  out.Append(response.Where(), size);
  return consumed;
}

// Either of two proofs is enough. Failing the administrator test does not refuse yet but leads on
// to the comparison of the client's address with the configured partners. With a null host both
// casts give null and the answer is no.
bool ZnIPCWINSDatabaseFile::MayCopy(const ZnSMBRequest& request) const {
  ZnIPCHost* host = IPCTree().Host();
  if (auto* shares = dynamic_cast<ZnDiskShareHost*>(host); shares != nullptr) {
    ZnDiskShareHost::UserFacts facts;
    if (shares->ShareUser(request.Uid(), facts) && facts.authenticated && IPCTree().User(request.Uid()) != nullptr &&
        ZnSMBConfig::IsAdministrator(facts.smbName)) {
      return true;
    }
  }
  auto* admin = dynamic_cast<ZnIPCAdminHost*>(host);
  if (admin == nullptr) return false;
  ZnInetAddr client;
  // An address that cannot be parsed or is zero is refused before it is compared with any partner.
  if (!client.FromString(admin->AdminClientAddress(), false) || client.AsUint32() == 0) return false;
  ZnDList<ZnUniString> partners(4);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/wins/server/sync"), partners, 0, 999)) {
    return false;
  }
  ZnDListIterator<ZnUniString> it(partners);
  while (it++) {
    ZnDList<ZnInetAddr> addresses(4);
    // A partner whose lookup does not yield kFound is passed over in this call; the remaining
    // names are still tried.
    if (ZnDNS::GetAddressList(*it.Current(), addresses, false) != ZnDNSCache::kFound) continue;
    ZnDListIterator<ZnInetAddr> a(addresses);
    while (a++) {
      if (a.Current()->IsAddressEqual(client)) return true;
    }
  }
  return false;
}

void ZnIPCWINSDatabaseFile::Dispatch(ZnSMBRequest& request) {
  if (Input().Length() == 0) return;
  ZnPacket dump;
  // The order matters: the file is not opened for a caller who may not copy.
  const bool have = MayCopy(request) && ReadDump(dump);
  ZnTimeVal now;
  now.now();
  const ZnByteBuffer host = ZnSysInfoHostName().AsEncoding(ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
  ZnByteBuffer out;
  const uint32_t consumed = Answer(Input().Data(), Input().Length(), have ? &dump : nullptr, now.Seconds(),
                                   ZnCString(host.Data(), host.Length()), out);
  // Removed only after Answer has finished reading from the buffer; bytes behind the request stay
  // for a later call.
  Input().Remove(0, consumed);
  QueueOutput(out.Data(), out.Length());
}
