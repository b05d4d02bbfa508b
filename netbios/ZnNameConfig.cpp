/*
 * Fills the name server's settings from configuration keys under one prefix. Load goes through the
 * keys with small helpers: flags, numbers and text lists are stored only after a successful read,
 * so a failed one leaves what the member already held, while address lists are emptied first and
 * rebuilt by resolving each item. A failed read does not stop the rest of Load. NameInfo and Match
 * use none of the loaded members: NameInfo asks the configuration for the names list on each call,
 * and Match hands its arguments on to the configuration's pattern matching.
 */
#include "netbios/ZnNameConfig.h"

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "system/ZnDNSCache.h"
#include "system/ZnSysInfo.h"

// Constructed during static initialisation, and every key is built from it, so a static object in
// another source file must not load settings in its constructor: the order between files is not
// fixed.
const ZnUniString ZnNameConfig::kPrefix("smbserver/netbios/ip/naming/");

namespace {

constexpr int kMaxItems = 999;

ZnUniString Key(const char* rest) { return ZnNameConfig::kPrefix + ZnUniString(rest); }

// A flag of 0 or 1; false when the key cannot be read.
bool ReadFlag(const ZnUniString& key, bool& flag) {
  // The flag is written only after a good read, so callers can set their default beforehand.
  unsigned int value = 0;
  if (!ZnSMBConfig::GetValue(key, value, 0, 1)) return false;
  flag = value != 0;
  return true;
}

void Flag(const char* key, bool& flag) {
  if (!ReadFlag(Key(key), flag)) Log9300(ZnSMBConfig::lasterror);
}

// On failure the value stays as it was: in the first Load that is the initialiser in the class,
// such as 5000 for namereg/refreshinterval.
void Number(const char* key, uint32_t& value, int minimum, int maximum) {
  unsigned int read = 0;
  if (!ZnSMBConfig::GetValue(Key(key), read, minimum, maximum)) {
    Log9300(ZnSMBConfig::lasterror);
    return;
  }
  value = read;
}

// Replaces the whole list or nothing; items are never merged with the former ones.
void Texts(const char* key, ZnDList<ZnUniString>& list) {
  ZnDList<ZnUniString> read(4);
  if (!ZnSMBConfig::GetValue(Key(key), read, 1, kMaxItems)) {
    Log9300(ZnSMBConfig::lasterror);
    return;
  }
  list = read;
}

// Resolves every item of the key into the list: the first address of each,
// or all of them; an item that does not resolve is logged and skipped.
void Addresses(const char* key, ZnDList<ZnInetAddr>& list, bool every,
               void (*log)(const ZnUniString&, const ZnUniString&)) {
  // Emptied before the read, so unlike in Texts a failure leaves no addresses rather than the
  // former ones.
  list.Flush();
  const ZnUniString name = Key(key);
  ZnDList<ZnUniString> items(4);
  if (!ZnSMBConfig::GetValue(name, items, 0, kMaxItems)) {
    Log9300(ZnSMBConfig::lasterror);
    return;
  }
  ZnDListIterator<ZnUniString> it(items);
  while (it++) {
    ZnDList<ZnInetAddr> found(4);
    // A lookup that reports success but brings no address counts as unresolved too.
    if (ZnDNS::GetAddressList(*it.Current(), found, false) != ZnDNSCache::kFound || found.Length() == 0) {
      log(name + ZnUniString("\n"), *it.Current());
      continue;
    }
    ZnDListIterator<ZnInetAddr> at(found);
    while (at++) {
      list.Insert(*at.Current());
      // Leaves only the inner loop, so the next item still adds its own: two items with three
      // addresses each give 2 entries, or 6 when every is set.
      if (!every) break;
    }
  }
}

}  // namespace

ZnNameConfig::ZnNameConfig() { Load(); }

void ZnNameConfig::Load() {
  interfaces.Flush();
  ZnDList<ZnUniString> patterns(4);
  // A failed read is not logged here; like an empty list it ends in the single pattern "*".
  if (ZnSMBConfig::GetValue(Key("interfaces"), patterns, 0, kMaxItems)) interfaces = patterns;
  if (interfaces.Length() == 0) interfaces.Insert(ZnUniString("*"));

  // The servers must be resolved before the run flag is looked at: with none in the list the key
  // is not read and the client stays off. An unreadable flag also leaves it off, without a log
  // entry.
  wins_client_run = false;
  Addresses("wins/client/servers", wins_client_servers, false, Log9250);
  if (wins_client_servers.Length() != 0) {
    bool run = false;
    if (ReadFlag(Key("wins/client/run"), run)) wins_client_run = run;
  }

  wins_server_run = false;
  Flag("wins/server/run", wins_server_run);

  ZnUniString bind;
  behaviour_bind = false;
  // Read as text first, so that an empty setting simply means off and is not tried as a number. No
  // failure of this key is logged.
  if (ZnSMBConfig::GetValue(Key("behaviour/bind"), bind) && bind.Length() != 0) {
    bool flag = false;
    if (ReadFlag(Key("behaviour/bind"), flag)) behaviour_bind = flag;
  }

  Flag("behaviour/namereg/respond", behaviour_namereg_respond);
  Number("behaviour/joingroup/respond", behaviour_joingroup_respond, 0, 5);

  Texts("election/filter", election_filter);
  Texts("election/os", election_os);
  Texts("election/version", election_version);
  Texts("election/desire", election_desire);
  Texts("election/aggressive", election_aggressive);
  Texts("aliases/filter", aliases_filter);
  Addresses("internet/workgroups/import", internet_workgroups_import, true, Log9302);
  Texts("servers/filter", servers_filter);
  Addresses("wins/server/sync", wins_server_sync, false, Log9250);

  // Intervals and counts below take 1 as their minimum, which puts zero out of range for them.
  constexpr int kMost = 99999;
  Number("namereg/refreshinterval", namereg_refreshinterval, 1, kMost);
  Number("namereg/broadcastinterval", namereg_broadcastinterval, 1, kMost);
  Number("namereg/broadcastcount", namereg_broadcastcount, 1, kMost);
  Number("namereg/nodetype", namereg_nodetype, 0, 4);
  Number("joingroup/annreqinterval", joingroup_annreqinterval, 1, kMost);
  Number("joingroup/forceelectioninterval", joingroup_forceelectioninterval, 1, kMost);
  Number("joingroup/namereginterval", joingroup_namereginterval, 1, kMost);
  Number("joingroup/annreqretries", joingroup_annreqretries, 1, kMost);
  Number("wins/server/syncperiod", wins_server_syncperiod, 1, kMost);
  Number("wins/server/dumpinterval/min", wins_server_dumpinterval_min, 1, kMost);
  Number("wins/server/dumpinterval/inc", wins_server_dumpinterval_inc, 1, kMost);
  Number("wins/server/dumpinterval/max", wins_server_dumpinterval_max, 1, kMost);
  Number("wins/server/querytimeout", wins_server_querytimeout, 1, kMost);
  Number("wins/server/broadcastquerybehaviour", wins_server_broadcastquerybehaviour, 0, 2);
  Number("servers/entriesperpacket", servers_entriesperpacket, 1, 99);
  Number("servers/announceinterval/min", servers_announceinterval_min, 1, kMost);
  Number("servers/announceinterval/inc", servers_announceinterval_inc, 1, kMost);
  Number("servers/announceinterval/max", servers_announceinterval_max, 1, kMost);
  Number("election/broadcastinterval", election_broadcastinterval, 1, kMost);
  Number("election/reannounceinterval", election_reannounceinterval, 1, kMost);
  Number("election/domainqueryinterval", election_domainqueryinterval, 1, kMost);
  Number("election/desirembttl", election_desirembttl, 1, kMost);
  Number("election/lostttl", election_lostttl, 1, kMost);
  Number("election/badretryinterval", election_badretryinterval, 1, kMost);
  Number("lists/dumpperiod", lists_dumpperiod, 1, kMost);
  Number("merge/maxtries", merge_maxtries, 1, kMost);
  Number("merge/delay", merge_delay, 1, kMost);
  Number("merge/syncmaxtime", merge_syncmaxtime, 1, kMost);
}

int ZnNameConfig::NameInfo(const ZnMachine& machine, ZnUniString& name, ZnUniString& workgroup, ZnUniString& comment) {
  ZnDList<ZnUniString> values(4);
  if (!ZnSMBConfig::GetValue(Key("names"), values, 0, kMaxItems)) return 0;
  ZnDListIterator<ZnUniString> it(values);
  while (it++) {
    ZnDList<ZnUniString> fields(8);
    Split(*it.Current(), fields, ':');
    // Fields 0, 1 and 5 are used below, so a shorter entry is passed over instead of ending the
    // search.
    if (fields.Length() < 6) continue;
    ZnUniString field = *Member(0, fields);
    // An empty field or one starting with "*" stands for this host, and the caller then receives
    // the host name, not the star.
    if (field.Length() == 0 || field.CharAt(0) == '*') field = ZnSysInfoHostName();
    // The field goes through ZnMachine so that both sides are compared in the same padded form.
    if (!(ZnMachine(field, machine.Type()).PaddedName() == machine.PaddedName())) continue;
    ZnUniString group = *Member(1, fields);
    // Whatever follows the star is dropped: "*X" is handed out as "*".
    if (group.Length() != 0 && group.CharAt(0) == '*') group = ZnUniString("*");
    ZnUniString text = *Member(5, fields);
    // The comment may itself contain colons, so the pieces after field 5 are joined again:
    // "SRV:GRP:a:b:c:Room 1:2" splits into seven fields and gives the comment "Room 1:2".
    for (uint32_t i = 6; i < fields.Length(); ++i) text = text + ZnUniString(":") + *Member(i, fields);
    name = field;
    workgroup = group;
    comment = text;
    return 1;
  }
  return 0;
}

int ZnNameConfig::Match(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, ZnDList<ZnUniString>& result,
                        char separator) {
  // The cast keeps a separator above 0x7F from turning negative where char is signed.
  return ZnSMBConfig::Match(values, subjects, result, static_cast<unsigned char>(separator), false);
}

int ZnNameConfig::Match(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, ZnDList<int>& result,
                        char separator) {
  return ZnSMBConfig::Match(values, subjects, result, static_cast<unsigned char>(separator), false);
}
