#pragma once
// qlnmount's settings: the built-in defaults, the user profile, the gateway
// profile and the command-line text merged into one profile database, looked
// up along the user / machine / share key hierarchy below
// "nfsserver/shares/smb/" with "*" for any; the server-wide, user, machine
// and share records built from it (cached until the next load); the stored
// server passwords; and the two control requests by which users read and
// replace their own entries in the user profile.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/ZnDList.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "nfsgw/ZnSMBNFSConfigRecords.h"
#include "system/ZnInetAddr.h"

class ZnDatabase;
class ZnUnixUser;

// The built-in default text (UTF-8 profile text).
extern const char* config_clidef;

class ZnSMBNFSConfig {
 public:
  ZnSMBNFSConfig() = delete;

  // Each returns an empty text on success, else the reason.
  static ZnUniString Initialise(const ZnUniString& profile, const ZnUniString& userprofile, const ZnUniString& cmdline);
  // Reloads when the gateway profile's modification time changed; a failed
  // reload keeps the settings in force and is tried again next time.
  static ZnUniString Refresh(bool& changed);
  static ZnUniString LoadConfig();
  static void CleanUp();

  // The first existing key among the candidates for the levels given (user,
  // machine, share; "*" for any) decides, even with no values.
  static bool GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                       const ZnUniString& share, const ZnUniString& key, ZnDList<ZnUniString>& out, unsigned min,
                       unsigned max);
  static bool GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                       const ZnUniString& share, const ZnUniString& key, ZnUniString& out);
  static bool GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                       const ZnUniString& share, const ZnUniString& key, int& out, int min, int max);
  static bool GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                       const ZnUniString& share, const ZnUniString& key, unsigned& out, int min, int max);
  static bool GetValue(const ZnUniString& prefix, const ZnUniString& user, const ZnUniString& machine,
                       const ZnUniString& share, const ZnUniString& key, ZnDList<bool>& out, unsigned min,
                       unsigned max);

  static ZnUniString LoadServer(ZnSMBNFSServerConfig& out);
  // The encoding of the clients' names ("nfsserver/server/encoding/default");
  // out is left alone when the key names none.
  static ZnUniString LoadNameEncoding(uint32_t& out);

  static ZnUniString ListUsers(ZnDList<ZnUniString>& out);
  static ZnUniString LoadUserConfig(const ZnUniString& user, ZnSMBNFSUserConfig& out);
  static ZnUniString LoadMachineConfig(const ZnUniString& user, const ZnUniString& machine, ZnSMBNFSMachineConfig& out);
  static ZnUniString LoadShareConfig(const ZnUniString& user, const ZnUniString& machine, const ZnUniString& share,
                                     ZnSMBNFSShareConfig& out);
  // Deciphers a stored server password for the user, in place.
  static ZnUniString DecryptString(ZnUniString& password, const ZnUniString& user);

  // Replaces the user's entries in the user profile with the text. Only a
  // caller verified as uid 0 (superuser) may set keys outside the user's own
  // subtree or the ownership keys. "S:user:mountpath:logpath" on success.
  static ZnUniString SetClientConfig(const ZnUniString& user, const ZnUniString& text, bool superuser);
  // The user's own entries of the user profile as last loaded.
  static ZnUniString GetClientConfig(const ZnUniString& user, ZnUniString& out);

  // The fixed value mixed into the stored-password key, unless a profile
  // sets "nfsserver/server/passwordkey" (eight hexadecimal digits).
  static constexpr uint32_t kPasswordKey = 0x5E1A7C93u;
  static uint32_t PasswordKey();

 private:
  static ZnDatabase* nfsdb;
  static ZnUniString proffile;
  static ZnUniString userfile;
  static ZnUniString cmdline;
  static ZnUniString defaults;
  static ZnUniString usercontents;
  static ZnTimeVal lastchanged;
  static std::map<std::string, ZnSMBNFSUserConfig> usercache;
  static std::map<std::string, ZnSMBNFSMachineConfig> machcache;
  static std::map<std::string, ZnSMBNFSShareConfig> sharecache;
};
