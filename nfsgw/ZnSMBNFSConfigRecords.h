/*
 * Plain value records with no behaviour of their own. ZnSMBNFSConfig fills one through an out
 * parameter, and the file system keeps copies: one server record for itself, a machine record in
 * each session and a share record in each tree. The user, machine and share records also carry the
 * names they belong to, which AddNode copies into new nodes.
 */
#pragma once
// The gateway's settings as records: server-wide, per user, per machine and
// per share.

#include <cstdint>
#include <memory>

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"

// The declaration is enough for the shared_ptr below, which takes its deleter when it is given the
// object; only code that creates the user needs the full type.
class ZnUnixUser;

// ISO 8859-1, as the built-in profile names it.
constexpr uint32_t kDefaultNameEncoding = kLatin1;

struct ZnSMBNFSServerConfig {
  uint32_t port = 0;
  uint32_t usercachemode = 0;
  ZnUniString timezone;
  uint32_t cleanupdelay = 0;
  bool paranoidupdate = false;
  // The encoding of the names NFS clients send and read.
  uint32_t nameencoding = kDefaultNameEncoding;
  ZnDList<ZnUniString> addresses{10};
  ZnDList<ZnInetAddr> winsservers{10};
};

struct ZnSMBNFSUserConfig {
  ZnUniString user;
  ZnDList<ZnUniString> machinenames{10};
  ZnDList<ZnUniString> notmachines{10};
  ZnUniString logfile;
  // Copies of this record share one user object.
  std::shared_ptr<ZnUnixUser> unixuser;
  int uid = 0;
  int gid = 0;
  uint32_t unixperms = 0;
  bool rootaccess = false;
};

struct ZnSMBNFSMachineConfig {
  ZnUniString user;
  ZnUniString machine;
  ZnUniString nbtname;
  ZnUniString ipaddress;
  uint32_t port = 0;
  ZnUniString winname;
  ZnUniString domain;
  ZnUniString password;
  uint32_t encoding = 0;
  bool hidedollar = false;
  uint32_t dnslookup = 0;
  ZnDList<ZnUniString> sharenames{10};
  uint32_t smbtimeout = 0;
  uint32_t sessiontimeout = 0;
  uint32_t sharesttl = 0;
  uint32_t maxopenfiles = 0;
  int timeoffset = 0;
  bool oldsetattr = false;
  int uid = 0;
  int gid = 0;
  uint32_t unixperms = 0;
  bool rootaccess = false;
};

struct ZnSMBNFSShareConfig {
  ZnUniString user;
  ZnUniString machine;
  ZnUniString share;
  ZnUniString winname;
  ZnUniString password;
  bool showhidden = false;
  bool lowercase = false;
  bool matchlong = false;
  bool matchshort = false;
  bool matchcase = false;
  uint32_t allowednames = 0;
  uint32_t manglechar = 0;
  ZnUniString bannedchars;
  ZnUniString hashchars;
  uint32_t hashchar = 0;
  uint32_t hashmethod = 0;
  ZnUniString linkstring;
  uint32_t attribttl = 0;
  uint32_t contentsttl = 0;
  uint32_t openfilettl = 0;
  bool syncwrites = false;
  int uid = 0;
  int gid = 0;
  uint32_t unixperms = 0;
  // These three are Unix mode bits, set when the file has the attribute and cleared when it does
  // not: with archive 0100, permissions 0644 become 0744 for an archived file.
  uint32_t hidden = 0;
  uint32_t system = 0;
  uint32_t archive = 0;
  bool rootaccess = false;
  bool nosetreadonly = false;
};
