// RAP: the server's time of day, its shares, its workstation view and its
// server information.

#include <ctime>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnTimeVal.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnIPCHost.h"
#include "ipc/ZnRAP.h"
#include "ipc/ZnRAPRecords.h"
#include "netbios/ZnBrowseList.h"
#include "netbios/ZnNameConfig.h"
#include "shares/ZnDiskShareHost.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRecords.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnMachine.h"

namespace {

// Goes out in the NetServerGetInfo answer only; the workstation answer sends its own literals, so
// a change here does not reach it.
constexpr uint8_t kServerMajor = 3;
constexpr uint8_t kServerMinor = 51;
// Server, domain controller, print-queue server.
constexpr uint32_t kServerType = 0x0000020A;

// The name, workgroup and comment under which the client called us.
struct CalledFacts {
  ZnUniString name;
  // Without a host or a called name the client gets this default and the next, with an empty name.
  ZnUniString workgroup = ZnUniString("Unknown");
  ZnUniString comment = ZnUniString("Ryk Quillfen 3.0");
};

// A workgroup of "*" is the first of the workgroups the master browser
// lists, when it lists any.
CalledFacts Called(const ZnIPCHost* host, const ZnRAPCall& call) {
  CalledFacts facts;
  const ZnMachine* called = host != nullptr ? host->CalledMachine() : nullptr;
  if (called == nullptr) return facts;
  facts.name = called->TrimmedName();
  if (ZnNameConfig::NameInfo(*called, facts.name, facts.workgroup, facts.comment) != 1) return facts;
  if (!(facts.workgroup == ZnUniString("*"))) return facts;
  ZnUniString directory;
  // From here on each failure hands back the facts with the workgroup still "*": no directory, a
  // list that cannot be read, or an empty one.
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/dir"), directory) || directory.Length() == 0) {
    return facts;
  }
  ZnBrowseListDump list;
  if (BrowseListIn(directory, ZnUniString("all_the_workgroups"), list, kBrowseWorkgroups, 7) != 1) return facts;
  ZnDListIterator<ZnBrowseEntryDump> first(list.entries());
  // The iterator starts ahead of the first entry, so the increment both steps onto it and tells
  // whether there is one.
  if (first++) facts.workgroup = call.FromSession(first.Current()->name().Value());
  return facts;
}

// Lets a changed profile take effect before shares are listed.
void ReloadProfile() {
  // The number itself goes unused. A failure is logged without stopping the caller, which lists
  // the shares all the same.
  unsigned int serial = 0;
  if (!ZnSMBConfig::Serial(serial)) Log0110(ZnSMBConfig::lasterror);
}

// Reading adds 1 and writing adds 6, with no bit in common: a read-only share gives 1, a
// write-only one 6, both together 7, neither 0.
uint16_t Permissions(const ZnIPCHost::Share& share) {
  return static_cast<uint16_t>((share.readable ? 1 : 0) + (share.writable ? 6 : 0));
}

// A share record as both share functions send it.
void FillShare(ZnLANMANIPCNetShareEnum& record, const ZnIPCHost::Share& share, const ZnRAPCall& call) {
  record.servicename(call.ToSession(share.name));
  record.pad(0);
  record.type(static_cast<uint16_t>(share.type));
  record.permissions(Permissions(share));
  record.max_uses(0xFFFF);
  record.current_uses(1);
}

// Notes the share's path and comment and appends the record.
bool AppendShare(ZnLANMANIPCNetShareEnum& record, const ZnIPCHost::Share& share, ZnRAPCall& call) {
  // Has to be read before Append, while the length is still the offset at which this record will
  // start. With 20-byte records in a buffer that began empty, the third one has base 40. The
  // strings are only noted here; the caller must run FillStrings after its last record.
  const uint32_t base = call.data.Length();
  call.Point(base, record.PointerAt(ZnLANMANIPCNetShareEnum::path), share.path);
  call.Point(base, record.PointerAt(ZnLANMANIPCNetShareEnum::remark), share.comment);
  return call.Append(record);
}

// Clamps instead of truncating: 70000 goes out as 65535, where a bare cast would give 4464.
uint16_t Saturated16(uint32_t n) { return n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n); }

}  // namespace

unsigned int ZnIPCConnectionTree::ipcLANMAN_NetRemoteTOD(ZnRAPCall& call) {
  ZnLANMANIPCNetRemoteTOD record(call.in.dataDesc);
  ZnTimeVal now;
  // One clock reading feeds both forms of the time, so the seconds count and the broken-down
  // fields cannot disagree.
  now.now();
  // The elapsed time is UTC; the broken-down fields are the host's local
  // time and the zone the session's.
  const time_t seconds = static_cast<time_t>(now.Seconds());
  struct tm local {};
  // The reentrant call fills the caller's struct, not the static buffer that localtime shares
  // between threads.
  localtime_r(&seconds, &local);
  record.time(now.Seconds());
  record.msecs(0);
  record.hours(static_cast<uint8_t>(local.tm_hour));
  record.mins(static_cast<uint8_t>(local.tm_min));
  record.secs(static_cast<uint8_t>(local.tm_sec));
  record.hunds(0);
  // A negative number of minutes goes out in two's complement: -60 becomes 0xFFC4.
  record.timezone(static_cast<uint16_t>(Session().TimeZone().Minutes()));
  record.tinterval(10000);
  record.day(static_cast<uint8_t>(local.tm_mday));
  // struct tm counts months from 0 and years from 1900, so a tm_mon of 0 is sent as 1 and a
  // tm_year of 124 as 2024. The weekday needs no shift.
  record.month(static_cast<uint8_t>(local.tm_mon + 1));
  record.year(static_cast<uint16_t>(local.tm_year + 1900));
  record.weekday(static_cast<uint8_t>(local.tm_wday));
  // The client's descriptor shapes the record. When its size comes out as zero, nothing is
  // appended and the status stays as the caller set it.
  if (record.HowBig() == 0) return 0;
  call.Append(record);
  call.reply.status(ZnRAPStatus::kSuccess);
  return 0;
}

unsigned int ZnIPCConnectionTree::ipcLANMAN_NetShareEnum(ZnRAPCall& call) {
  // Zeroed first, so that every early return below leaves an empty listing in the reply.
  call.reply.share_enum_returned(0);
  call.reply.share_enum_available(0);
  if (!call.ParamDescIs(ZnRAPDesc::kEnum) || host_ == nullptr) return 0;
  ReloadProfile();
  ZnDList<ZnIPCHost::Share> shares(16);
  if (const unsigned int error = host_->PipeShareList(call.request, shares); error != 0) return error;

  uint32_t total = 0;
  uint32_t returned = 0;
  uint32_t available = 0;
  ZnDListIterator<ZnIPCHost::Share> it(shares);
  while (it++) {
    const ZnIPCHost::Share& share = *it.Current();
    ZnLANMANIPCNetShareEnum record(call.in.dataDesc, call.in.level);
    FillShare(record, share, call);
    // Records appended in earlier rounds are dropped as well, so the not-supported status travels
    // without data.
    if (record.HowBig() == 0) {
      call.data.Clear();
      call.reply.status(ZnRAPStatus::kNotSupported);
      return 0;
    }
    // The 2 covers the terminators of the path and the comment: a 20-byte record with a path of 8
    // and a comment of 5 adds 35.
    total += 2 + record.HowBig() + share.path.Length() + share.comment.Length();
    // Counted before the size check, so a cut listing shows as fewer shares returned than
    // available.
    ++available;
    // Once a share does not fit, no later one is sent: the total only grows.
    if (total >= call.in.bufferSize) continue;
    if (!AppendShare(record, share, call)) return ZnSMBErr::ERRDOS_ERRnomem;
    ++returned;
  }
  call.FillStrings(call.encoding);
  call.reply.status(ZnRAPStatus::kSuccess);
  call.reply.share_enum_returned(Saturated16(returned));
  call.reply.share_enum_available(Saturated16(available));
  return 0;
}

unsigned int ZnIPCConnectionTree::ipcLANMAN_NetShareGetInfo(ZnRAPCall& call) {
  call.reply.share_info_total(0);
  if (!call.ParamDescIs(ZnRAPDesc::kNamedInfo) || host_ == nullptr) return 0;
  ReloadProfile();
  ZnDList<ZnIPCHost::Share> shares(16);
  if (const unsigned int error = host_->PipeShareList(call.request, shares); error != 0) return error;
  // Both sides are lowered, which makes the match ignore case. The client's name must leave the
  // session's character set before it can be compared.
  const ZnUniString wanted = call.FromSession(call.in.name).Lowered();
  ZnDListIterator<ZnIPCHost::Share> it(shares);
  while (it++) {
    const ZnIPCHost::Share& share = *it.Current();
    if (!(share.name.Lowered() == wanted)) continue;
    ZnLANMANIPCNetShareEnum record(call.in.dataDesc, call.in.level);
    FillShare(record, share, call);
    if (record.HowBig() == 0) return 0;
    if (!AppendShare(record, share, call)) return ZnSMBErr::ERRDOS_ERRnomem;
    call.FillStrings(call.encoding);
    call.reply.status(ZnRAPStatus::kSuccess);
    call.reply.share_info_total(static_cast<uint16_t>(record.HowBig()));
    return 0;
  }
  // No share has the wanted name: the total is still zero and the status untouched.
  return 0;
}

unsigned int ZnIPCConnectionTree::ipcLANMAN_NetWkstaGetInfo(ZnRAPCall& call) {
  if (call.in.level != 10 || !call.ParamDescIs(ZnRAPDesc::kInfo)) return 0;
  ZnLANMANIPCNetWkstaGetInfo record(call.in.dataDesc);
  record.major(2);
  record.minor(2);
  // Checked ahead of the lookups below, which an unusable descriptor would waste.
  if (record.HowBig() == 0) return 0;
  const CalledFacts called = Called(host_, call);
  ZnDiskShareHost::UserFacts user;
  // The reset discards whatever a failed lookup may have left behind, so the user goes out as an
  // empty string.
  if (users_host_ == nullptr || !users_host_->ShareUser(call.request.Uid(), user)) user = {};
  using W = ZnLANMANIPCNetWkstaGetInfo;
  // The base is 0 because this reply holds a single record at the start of the data. Facts that
  // are missing are still pointed at an empty string.
  call.Point(0, record.PointerAt(W::computer), host_ != nullptr ? host_->CallingName() : ZnUniString());
  call.Point(0, record.PointerAt(W::user), user.smbName);
  call.Point(0, record.PointerAt(W::langroup), called.workgroup);
  call.Point(0, record.PointerAt(W::logon_domain), host_ != nullptr ? host_->PrimaryDomain() : ZnUniString());
  call.Point(0, record.PointerAt(W::other_domains), ZnUniString());
  if (!call.Append(record)) return ZnSMBErr::ERRDOS_ERRnomem;
  call.FillStrings(call.encoding);
  call.reply.status(ZnRAPStatus::kSuccess);
  call.reply.wksta_info_total(static_cast<uint16_t>(record.HowBig()));
  return 0;
}

unsigned int ZnIPCConnectionTree::ipcLANMAN_NetServerGetInfo(ZnRAPCall& call) {
  call.reply.server_info_total(0);
  if (!call.ParamDescIs(ZnRAPDesc::kInfo)) return 0;
  // The level is not tested here; it goes to the record with the descriptor, and a size of zero
  // below ends the call before anything is appended.
  ZnLANMANIPCNetServerGetInfo record(call.in.dataDesc, call.in.level);
  const CalledFacts called = Called(host_, call);
  record.netbios_name(call.ToSession(called.name));
  record.major(kServerMajor);
  record.minor(kServerMinor);
  record.type(kServerType);
  if (record.HowBig() == 0) return 0;
  using S = ZnLANMANIPCNetServerGetInfo;
  call.Point(0, record.PointerAt(S::comment), called.comment);
  call.Point(0, record.PointerAt(S::p0), ZnUniString());
  call.Point(0, record.PointerAt(S::p4), host_ != nullptr ? host_->PrimaryDomain() : ZnUniString());
  call.Point(0, record.PointerAt(S::p8), called.workgroup);
  call.Point(0, record.PointerAt(S::p14), ZnUniString());
  // The name is sent twice: converted to the session's character set in the record's own field,
  // and here as a string that FillStrings encodes.
  call.Point(0, record.PointerAt(S::p18), called.name);
  if (!call.Append(record)) return ZnSMBErr::ERRDOS_ERRnomem;
  call.FillStrings(call.encoding);
  call.reply.status(ZnRAPStatus::kSuccess);
  call.reply.server_info_total(static_cast<uint16_t>(record.HowBig()));
  return 0;
}
