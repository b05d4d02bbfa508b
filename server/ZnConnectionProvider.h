#pragma once
// The interface of the share providers (disk, printer, IPC): each turns the
// share name of a tree connect into a connected tree and lists its shares.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"

#include "smb/ZnSMBError.h"

class ZnConnectionTree;
class ZnSMBRequest;
class ZnShareSession;

// The refusals of the share providers.
namespace ZnShareErr {
inline constexpr uint32_t ERRSRV_ERRaccess = ZnSMBErr::Value(ZnSMBErr::ERRSRV, 4);
inline constexpr uint32_t ERRSRV_ERRinvnetname = ZnSMBErr::Value(ZnSMBErr::ERRSRV, 6);
inline constexpr uint32_t ERRSRV_ERRbadpermits = ZnSMBErr::Value(ZnSMBErr::ERRSRV, 69);
}  // namespace ZnShareErr

// One entry of a share list.
struct ZnShareInfo {
  enum ShareType : uint32_t { Disk = 0, PrintQueue = 1, IPC = 3 };

  ZnUniString name;
  ZnUniString comment;
  ZnUniString path;  // empty for printers
  uint32_t type = Disk;
  uint32_t readable = 1;
  uint32_t writable = 0;

  bool operator==(const ZnShareInfo& other) const {
    return name == other.name && comment == other.comment && path == other.path && type == other.type &&
           readable == other.readable && writable == other.writable;
  }
};

class ZnConnectionProvider {
 public:
  // The SMB error of a connect: 0 with the tree already filed in the
  // session; ERRSRV/ERRinvnetname when the share is not this provider's (the
  // next provider is asked); ZnSMBErr::Pending when a child runs and the request is
  // to be run again when it ends; anything else refuses the connect.
  // `service` is replaced on success; `tree` is non-null exactly on 0.
  virtual unsigned int Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer password, ZnUniString& service,
                               ZnConnectionTree*& tree) = 0;
  // Appends the provider's listable shares; 0 or an SMB error.
  virtual unsigned int GetShareList(ZnSMBRequest& request, ZnShareSession& session, ZnDList<ZnShareInfo>& list) = 0;
  // Reads the names its shares are configured under, so that an engine
  // forked from this process finds them read at its first tree connect.
  virtual void ListShareNames() {}

 protected:
  ZnConnectionProvider() = default;
  ~ZnConnectionProvider() = default;
};

// The share name of a share path as a client sent it: what follows the
// last backslash.
ZnUniString ZnShareNameOf(const ZnUniString& share);
// The spelling under which the profile configures the share below prefix
// (a case-insensitive match of the configured names), else the name
// lower-cased; false when no configured name matched.
bool ZnConfiguredShareName(const ZnUniString& prefix, const ZnUniString& name, ZnUniString& configured);
// The lowest TID from 0 to 0xFFFE under which the session holds no tree;
// false when all are taken.
bool ZnFreeTid(ZnShareSession& session, unsigned short& tid);
// Whether the client asked for service or for any service ("?????").
bool ZnServiceAsked(const ZnUniString& asked, const char* service);
// Whether the share configured at key (prefix/name) is active.
bool ZnShareActive(const ZnUniString& key);
// Whether the share configured at key belongs in a share list (active and
// browsable, with a comment, which goes into info).
bool ZnShareListable(const ZnUniString& key, ZnShareInfo& info);
