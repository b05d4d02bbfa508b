/*
 * Runs the WINS server from start to shutdown and ties its database to the name server. Initialise
 * copies the settings, fills the database from the profile and then from the dump, and starts
 * timers for expiry, dumping and partner discovery. Packets go to `requests`, which works on the
 * same database and calls back here to send answers, look up this host's own names and start owner
 * checks. Pulled databases are merged in ReplicationResult. Whatever brings in dynamic entries
 * must see that AddExpiry is called, or the expiry pass could run too late for them.
 */
#include "netbios/ZnWinsServer.h"

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnFileDump.h"
#include "foundation/ZnPacket.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnNBTNSManager.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnReplicationWINS.h"
#include "netbios/ZnWINSDump.h"
#include "netbios/ZnWinsServerLimits.h"
#include "system/ZnDNSCache.h"

namespace {

const char kStaticKey[] = "smbserver/netbios/ip/naming/wins/server/static";
const char kDelayKey[] = "smbserver/netbios/ip/naming/wins/server/firstsyncdelay";

// Gives at least one part and keeps empty ones: "a::b" split at ':' yields "a", "" and "b".
// Callers can therefore count fields, but must expect empty ones.
std::vector<ZnUniString> Split(const ZnUniString& text, uint16_t separator) {
  std::vector<ZnUniString> parts;
  uint32_t start = 0;
  for (;;) {
    const uint32_t at = text.SearchFrom(start, separator);
    if (at == 0xFFFFFFFF || at >= text.Length()) {
      parts.push_back(text.SubString(start, text.Length() - start));
      return parts;
    }
    parts.push_back(text.SubString(start, at - start));
    start = at + 1;
  }
}

int Hex(uint16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A static name as users write it: "FOO<1C>" is FOO of type 0x1C whatever
// the length of FOO (read as one escaped text, a short FOO would swallow the
// type into its text, and <00> would end it), "FOO" alone keeps type 0x20.
bool StaticName(const ZnUniString& field, ZnName& name) {
  const uint32_t n = field.Length();
  // The length is tested first, so n - 4 cannot wrap below zero.
  if (n >= 4 && field.CharAt(n - 4) == '<' && Hex(field.CharAt(n - 3)) >= 0 && Hex(field.CharAt(n - 2)) >= 0 &&
      field.CharAt(n - 1) == '>') {
    if (!name.FromPrettiestName(field.SubString(0, n - 4))) return false;
    // For "FOO<1C>" the digits give 1 * 16 + 12 = 28, which is 0x1C.
    name.NameType(static_cast<ZnMachine::nameType>(Hex(field.CharAt(n - 3)) * 16 + Hex(field.CharAt(n - 2))));
    return true;
  }
  return name.FromPrettiestName(field);
}

}  // namespace

ZnWinsServer::ZnWinsServer(ZnNameServer* server)
    : ZnNameServerHandler(server),
      groupName(ZnUniString("QUILLFEN WINS"), static_cast<ZnMachine::nameType>(0x42), true) {}

ZnWinsServer::~ZnWinsServer() = default;

void ZnWinsServer::Initialise() {
  ZnNameConfig& config = Config();
  if (!config.wins_server_run) return;
  // Set before the ticks at the end, since DumpTick and SyncTick return at once while it is false.
  running_ = true;
  requests.settings.refreshMinutes = config.namereg_refreshinterval;
  requests.settings.broadcastQueryBehaviour = config.wins_server_broadcastquerybehaviour;
  requests.settings.maxEntries = ZnWinsLimits::kMaxEntries;
  requests.settings.maxOwnerChecks = ZnWinsLimits::kMaxOwnerChecks;
  dumpInterval = ZnWINSStore::Interval(config.wins_server_dumpinterval_min, config.wins_server_dumpinterval_inc,
                                       config.wins_server_dumpinterval_max);
  unsigned int delay = 0;
  // Has to be known before the partner loop below, because ReplicationAvailable hands it to each
  // pull it creates.
  if (ZnSMBConfig::GetValue(ZnUniString(kDelayKey), delay, 0, 99999)) firstPullDelay = delay;
  dumpFile = server->namingDir + ZnUniString("/winsdbase");

  ZnName group(groupName);
  group.subnets = server->broadcastSubnets;
  server->NameRegister().AddName(group, false, true, true);

  ZnDListIterator<ZnInetAddr> partner(config.wins_server_sync);
  while (partner++) ReplicationAvailable(*partner.Current());

  LoadStatic();
  Reload();

  // Until this timer exists AddExpiry does nothing, so the earliest expiry among the loaded
  // entries is armed explicitly afterwards.
  expiryTimer_ = std::make_unique<ZnNameServerTimer>(Circuit(), [this] { ExpiryPass(); });
  dumpTimer_ = std::make_unique<ZnNameServerTimer>(Circuit(), [this] { DumpTick(); });
  syncTimer_ = std::make_unique<ZnNameServerTimer>(Circuit(), [this] { SyncTick(); });
  ZnTimeVal earliest;
  if (database.Earliest(earliest)) AddExpiry(earliest);
  // Both ticks run once right away and then arm their own timers for the next round.
  DumpTick();
  SyncTick();
}

// Each item has the form name:group:nodetype:hosts, with the hosts separated by commas.
// "FOO<1C>:1:0:hostA,hostB" gives the group FOO of type 0x1C with the addresses of both hosts. No
// source is set on the entry, which is how IsStatic later tells it from a registered one.
void ZnWinsServer::LoadStatic() {
  ZnDList<ZnUniString> items(8);
  if (!ZnSMBConfig::GetValue(ZnUniString(kStaticKey), items, 0, 999)) {
    // An absent key is no error: there are simply no static names.
    if (ZnSMBConfig::lasterror.SearchFrom(0, ZnUniString("No such configuration")) != 0) {
      Log9300(ZnSMBConfig::lasterror);
    }
    return;
  }
  const ZnUniString key(kStaticKey);
  ZnDListIterator<ZnUniString> it(items);
  while (it++) {
    const ZnUniString& item = *it.Current();
    const std::vector<ZnUniString> fields = Split(item, ':');
    // The count must match exactly, so a host written with a colon in it makes the whole item
    // invalid.
    if (fields.size() != 4) {
      Log9005(key, item);
      continue;
    }
    ZnName name(ZnUniString(), ZnMachine::kServer, false);
    if (!StaticName(fields[0], name)) {
      Log9004(key, fields[0]);
      continue;
    }
    name.group = fields[1].AsInt32() != 0;
    ZnWINSEntry entry(name);
    entry.nodetype = static_cast<uint32_t>(fields[2].AsInt32()) & 7;
    for (const ZnUniString& host : Split(fields[3], ',')) {
      ZnDList<ZnInetAddr> found(4);
      if (host.Length() == 0 || ZnDNS::GetAddressList(host, found, false) != ZnDNSCache::kFound) {
        Log9250(key, host);
        continue;
      }
      ZnDListIterator<ZnInetAddr> a(found);
      while (a++) {
        ZnInetAddr address(*a.Current());
        address.Port(0);
        entry.addresses.Insert(address);
      }
    }
    // One host that fails to resolve is only logged; the item is dropped when none of them gave an
    // address.
    if (entry.addresses.Empty()) continue;
    // The first item for a text and type wins, and later ones are not merged into it. A group
    // repeated over a group is passed over without a log, a group over a unique name logs 9007,
    // and a later unique item logs 9008.
    const ZnWINSEntry* held = database.First(entry);
    if (held == nullptr) {
      database.Append(entry);
    } else if (entry.group) {
      if (!held->group) Log9007(key, item);
    } else {
      Log9008(key, item);
    }
  }
}

// Tries the read up to three times and then gives up without a log, leaving the database with its
// static names. Only a dump that was read but could not be loaded is logged.
void ZnWinsServer::Reload() {
  ZnFileDump file(dumpFile);
  ZnPacket bytes;
  bool read = false;
  for (int attempt = 0; attempt < 3 && !read; ++attempt) read = file.Undump(bytes);
  if (!read) return;
  if (!ZnWINSStore::Reload(database, bytes, ZnWinsLimits::kMaxEntries)) Log9009();
}

void ZnWinsServer::ShutDown() {
  // A server that never started holds no names and must not write a dump; a second call ends here
  // as well.
  if (!running_) return;
  // Pulls, lookups and timers go first, so the last dump is written after this background work has
  // been dropped.
  replications.clear();
  lookups.clear();
  discoveries.clear();
  expiryTimer_.reset();
  dumpTimer_.reset();
  syncTimer_.reset();
  WriteDump();
  running_ = false;
}

uint32_t ZnWinsServer::IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                                  const ZnNetworkInterface& iface) {
  if (!running_) return 0;
  return requests.Incoming(packet, sender, iface);
}

void ZnWinsServer::Send(ZnNBTNSDatagram& answer, const ZnInetAddr& to) {
  // The answer goes back to the port carried in `to`, so callers must pass the sender with its
  // port intact.
  server->SendUnicast(answer.Where(), answer.HowBig(), server->nsSocket, static_cast<uint16_t>(to.GetPort()), to);
}

bool ZnWinsServer::OnSubnet(const ZnNetworkInterface& iface, const ZnInetAddr& address) const {
  return ZnNameServer::IsIPOnSubnet(ZnNameServer::SubnetOf(iface), address);
}

// Fills the result in stages. A name that is not this host's leaves everything at its defaults, a
// unique one stops at `held`, and only a group gets `answered`, an address and a node type. The
// address is the name's alias if it has one, otherwise that of the interface.
ZnWINSRequests::Env::Own ZnWinsServer::OwnName(const ZnName& name, const ZnNetworkInterface& iface) const {
  Own own;
  ZnNameRegister& names = server->NameRegister();
  const ZnSubnet subnet = ZnNameServer::SubnetOf(iface);
  if (names.CheckName(name, subnet, false) == 0) return own;
  own.held = true;
  const ZnRegisteredName* entry = names.FindName(name);
  own.group = entry != nullptr && entry->group;
  if (!own.group) return own;
  own.answered = names.CheckName(name, subnet, !Config().behaviour_namereg_respond) != 0;
  if (names.CheckAlias(name, subnet, own.address) == 0) own.address = iface.Address();
  own.ont = Config().namereg_nodetype;
  return own;
}

void ZnWinsServer::AddExpiry(const ZnTimeVal& when) {
  if (expiryTimer_ == nullptr) return;
  // Due just after the expiry, so the entry is past it when the pass runs.
  const ZnTimeVal due = when + ZnTimeVal(0, 1);
  // The timer is only ever moved forward in time to an earlier moment. Armed for 500, it is
  // rearmed for an expiry at 300 but left alone for one at 700, which ExpiryPass picks up when it
  // rearms.
  if (!expiryTimer_->Armed() || due < expiryTimer_->Due()) expiryTimer_->Arm(due);
}

void ZnWinsServer::ExpiryPass() {
  if (ZnNameServer::shutDown) return;
  // Running too early is harmless: nothing is removed and the timer is armed again for the
  // earliest entry left.
  database.Expire(Now());
  ZnTimeVal earliest;
  if (database.Earliest(earliest)) AddExpiry(earliest);
}

void ZnWinsServer::WriteDump() {
  ZnWINSDatabaseDump dump;
  ZnWINSStore::DumpOf(database, dump);
  if (!ZnFileDump(dumpFile).Dump(dump.Where(), dump.HowBig())) Log9286(dumpFile);
}

void ZnWinsServer::DumpTick() {
  if (ZnNameServer::shutDown || !running_) return;
  WriteDump();
  // The interval is in minutes: a value of 2 arms the timer 120 seconds ahead. A failed write is
  // only logged, so the next tick tries again.
  dumpTimer_->Arm(Now() + ZnTimeVal(dumpInterval.Next() * 60, 0));
}

void ZnWinsServer::ReplicationAvailable(const ZnInetAddr& partner) {
  // Discovery reports the same partners again and again, so one already pulled from is left as it
  // is.
  for (const auto& r : replications) {
    if (r->partner == partner) return;
  }
  if (replications.size() >= ZnWinsLimits::kMaxPartners) {
    if (!partnerCapReached_) {
      Log9011(ZnUniString("partners"), ZnUniString::CreateFromUnsigned(ZnWinsLimits::kMaxPartners));
    }
    partnerCapReached_ = true;
    return;
  }
  // The callback keeps `this`, so the pulls must not outlive the server; they are owned by this
  // vector and dropped in ShutDown.
  replications.push_back(
      std::make_unique<ZnWINSReplication>(&Circuit(), partner, Config().wins_server_syncperiod, firstPullDelay,
                                          [this](ZnWINSReplication& r, bool ok) { ReplicationResult(r, ok); }));
}

void ZnWinsServer::ReplicationResult(ZnWINSReplication& replication, bool success) {
  // A failed pull leaves the database as it was.
  if (!success) return;
  const ZnTimeVal now = Now();
  ZnWINSStore::Merge(database, replication.Response(), replication.partner, now, Config().namereg_refreshinterval * 60,
                     ZnWinsLimits::kMaxEntries, replication.partnerName);
  ZnTimeVal earliest;
  // Merged entries may expire sooner than what the timer is armed for.
  if (database.Earliest(earliest)) AddExpiry(earliest);
}

bool ZnWinsServer::CheckSync(const ZnInetAddr& address) const { return !server->IsIPAddressMe(address); }
