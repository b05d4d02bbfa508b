#pragma once
// The administration pipe's message protocol: framing, dispatch and the
// commands, over a services interface so that identity, session facts and
// the file system can be stood in for.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"
#include "system/ZnInterface.h"

namespace ZnHXTB {

constexpr uint32_t kHeaderSize = 16;

enum Result : uint32_t { kDone = 0, kFailed = 2, kBadArgument = 5, kAccessDenied = 6, kNoShare = 7 };

// The caller as the session knows it.
struct Caller {
  bool passwordAccepted = false;
  ZnUniString unixName;
  ZnUniString smbName;  // lower case
};

// One entry of a disk share as the share's own search or lookup gives it.
struct ShareEntry {
  uint32_t mode = 0, uid = 0, gid = 0;
  ZnUniString shortName, longName, unixName;
};

class Services {
 public:
  // Held while a command runs; its end gives the process back the
  // identity it had before.
  class Identity {
   public:
    virtual ~Identity() = default;
  };

  virtual ~Services() = default;
  virtual Caller SessionCaller() = 0;
  virtual ZnUniString ClientName() = 0;
  virtual ZnUniString ClientAddress() = 0;
  // The caller's Unix identity from the IPC tree, taken; null when there is
  // none or the process cannot take it.
  virtual std::unique_ptr<Identity> TakeIdentity() = 0;
  virtual bool IsAdministrator(const ZnUniString& smbName) = 0;
  virtual void Restart(uint32_t delay) = 0;
  virtual int AuthMethod() = 0;
  virtual bool AuthfileMember(const ZnUniString& name) = 0;
  virtual bool AuthfileList(ZnDList<ZnUniString>& names) = 0;
  virtual bool AuthfileRemove(const ZnUniString& name) = 0;
  virtual bool AuthfileWrite(const ZnUniString& name, const unsigned char* first, const unsigned char* second,
                             bool forced) = 0;
  // The file system, as errno-setting calls.
  virtual int LStat(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st); }
  virtual int Stat(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st); }
  // The names of a directory, "." and ".." included; false with errno set.
  virtual bool ListDirectory(const std::string& path, std::vector<std::string>& names);

  // A path inside a disk share the caller's session connected, resolved by
  // the share as a client's path is; each gives 0, or kNoShare,
  // kAccessDenied or kBadArgument. With listDirectory the path names a
  // directory and up to maximum of its entries are given, else the entry
  // itself.
  virtual uint32_t ShareEntries(const ZnUniString& share, const ZnUniString& path, bool listDirectory, uint32_t maximum,
                                std::vector<ShareEntry>& entries) = 0;
  // The Unix path of the file the share path names.
  virtual uint32_t ShareUnixPath(const ZnUniString& share, const ZnUniString& path, ZnUniString& unixPath) = 0;

  // The profile's substitutions: token, value, token, value...
  virtual ZnDList<ZnUniString> Substitutions();
  // The host's interfaces, asked afresh; false when the query fails.
  virtual bool Interfaces(std::vector<ZnNetworkInterface>& out);
  // The directory of the name server's dump files; empty when not set.
  virtual ZnUniString NamingDirectory();
  // Whole seconds since 1970.
  virtual uint32_t Now();
};

// Answers the request at the front of data into reply and returns the
// bytes it took; 0 when the request has not fully arrived. A request
// larger than cap is answered with kBadArgument and takes all of data.
// outputRoom bounds the reply: listings stop before passing it.
uint32_t Answer(const unsigned char* data, uint32_t length, uint32_t cap, uint32_t outputRoom, Services& services,
                std::vector<unsigned char>& reply);

}  // namespace ZnHXTB
