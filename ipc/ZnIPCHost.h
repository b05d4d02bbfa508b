#pragma once
// What the IPC share and its pipe services need of their session: the
// request in hand (a pipe write runs its service inside it), the share list
// and the one-shot NT-status mark of a cut pipe reply. The session
// implements it next to ZnSessionServices; an IPC tree finds it on the
// session it is connected through.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"

class ZnMachine;
class ZnPrintConnectionTree;
class ZnSMBRequest;

class ZnIPCHost {
 public:
  // One share as the pipe services report it.
  struct Share {
    enum Type : uint32_t { Disk = 0, PrintQueue = 1, IPC = 3 };
    ZnUniString name;
    ZnUniString comment;
    ZnUniString path;
    uint32_t type = Disk;
    bool readable = true;
    bool writable = false;
    bool operator==(const Share& other) const {
      return name == other.name && comment == other.comment && path == other.path && type == other.type &&
             readable == other.readable && writable == other.writable;
    }
  };

  virtual ~ZnIPCHost() = default;
  // The printer share of that name (any case), connected for the session
  // when it is not yet; null when there is none.
  virtual ZnPrintConnectionTree* PipePrintTree(const ZnUniString&) { return nullptr; }

  // The request the session is serving now.
  virtual ZnSMBRequest& PipeRequest() = 0;
  // Appends the shares a client may list; 0 or an SMB error.
  virtual unsigned int PipeShareList(ZnSMBRequest& request, ZnDList<Share>& list) = 0;
  // Makes the next reply carry NT status codes (FLAGS2 0x4000).
  virtual void RequestNTStatus() = 0;

  // The names of the session request: the client's own name without
  // trailing blanks, and the machine the client called (null: none).
  virtual ZnUniString CallingName() const { return ZnUniString(); }
  virtual const ZnMachine* CalledMachine() const { return nullptr; }
  // The primary domain that the session-setup reply carries.
  virtual ZnUniString PrimaryDomain() const { return ZnUniString(); }

  // Logon-server facts: both names are empty when this server is none.
  virtual ZnUniString NetlogonDomainName() const { return ZnUniString(); }
  virtual ZnUniString NetlogonServer() const { return ZnUniString(); }
  virtual ZnUniString UserNetlogonPath(const ZnUniString&) { return ZnUniString(); }
  virtual ZnUniString UserNetlogonScript(const ZnUniString&) { return ZnUniString(); }
  virtual bool MachineMayLogon(const ZnUniString&) { return false; }
  // The pre-logon script runs once per session: PrescriptDone says it has
  // been started; RunPrescript starts it (0xFF00: the request waits for
  // it) or answers 0.
  virtual bool PrescriptDone() const { return true; }
  // Sorts a user name without a password: the authentication result of a
  // fixed probe value (0 and 5 known, 1 unknown, 2 locked, 3 pending) and
  // the Unix name it maps to. The caller holds the root identity.
  virtual int ProbeUser(const ZnUniString&, ZnUniString& unixName) {
    unixName = ZnUniString();
    return 1;
  }
  virtual unsigned int RunPrescript(const ZnSMBRequest&, const ZnUniString&, const ZnUniString&) { return 0; }
};
