#pragma once
// The name server's settings (the keys under smbserver/netbios/ip/naming/),
// read once when the name server is made, with the lookup of a NetBIOS name
// in the names list and the front of the configuration's pattern matching.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"

class ZnNameConfig {
 public:
  // The fallbacks, then Load.
  ZnNameConfig();
  // Every lookup once; a key that cannot be read keeps its fallback and is
  // logged as its table says.
  void Load();

  // The first names entry whose name field names the machine (ignoring
  // case): its name, workgroup and comment; 0 with the outputs untouched
  // when the key cannot be read or nothing matches.
  static int NameInfo(const ZnMachine& machine, ZnUniString& name, ZnUniString& workgroup, ZnUniString& comment);
  // The result fields of the first pattern whose leading fields match the
  // subjects, without regard to case (the subjects are upper-case names).
  static int Match(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, ZnDList<ZnUniString>& result,
                   char separator);
  static int Match(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, ZnDList<int>& result, char separator);

  static const ZnUniString kPrefix;

  // Patterns of the interfaces to serve; never empty ("*" at least).
  ZnDList<ZnUniString> interfaces{4};
  // The first address of every WINS server that resolved.
  ZnDList<ZnInetAddr> wins_client_servers{4};
  // On only with a WINS server and wins/client/run 1.
  bool wins_client_run = false;
  bool wins_server_run = false;
  bool behaviour_bind = false;
  bool behaviour_namereg_respond = true;
  uint32_t behaviour_joingroup_respond = 1;
  ZnDList<ZnUniString> election_filter{4};
  ZnDList<ZnUniString> election_os{4};
  ZnDList<ZnUniString> election_version{4};
  ZnDList<ZnUniString> election_desire{4};
  ZnDList<ZnUniString> election_aggressive{4};
  ZnDList<ZnUniString> aliases_filter{4};
  // Every address of every item.
  ZnDList<ZnInetAddr> internet_workgroups_import{4};
  ZnDList<ZnUniString> servers_filter{4};
  // The first address of every synchronisation partner that resolved.
  ZnDList<ZnInetAddr> wins_server_sync{4};

  // Numbers as read; the handlers know their units.
  uint32_t namereg_refreshinterval = 5000;   // minutes
  uint32_t namereg_broadcastinterval = 400;  // milliseconds
  uint32_t namereg_broadcastcount = 3;
  uint32_t namereg_nodetype = 0;
  uint32_t joingroup_annreqinterval = 3;
  uint32_t joingroup_forceelectioninterval = 5;
  uint32_t joingroup_namereginterval = 10;
  uint32_t joingroup_annreqretries = 3;
  uint32_t wins_server_syncperiod = 20;        // minutes
  uint32_t wins_server_dumpinterval_min = 1;   // minutes
  uint32_t wins_server_dumpinterval_inc = 2;   // minutes
  uint32_t wins_server_dumpinterval_max = 12;  // minutes
  uint32_t wins_server_querytimeout = 400;
  uint32_t wins_server_broadcastquerybehaviour = 1;
  uint32_t servers_entriesperpacket = 8;
  uint32_t servers_announceinterval_min = 1;
  uint32_t servers_announceinterval_inc = 3;
  uint32_t servers_announceinterval_max = 30;
  uint32_t election_broadcastinterval = 300;
  uint32_t election_reannounceinterval = 10;   // minutes
  uint32_t election_domainqueryinterval = 20;  // minutes
  uint32_t election_desirembttl = 4;
  uint32_t election_lostttl = 10;
  uint32_t election_badretryinterval = 15;  // minutes
  uint32_t lists_dumpperiod = 120;
  uint32_t merge_maxtries = 3;
  uint32_t merge_delay = 10;
  uint32_t merge_syncmaxtime = 10;
};
