#pragma once
// What the IPC share and its pipe services need of their session: the
// request in hand (a pipe write runs its service inside it), the share list
// and the one-shot NT-status mark of a cut pipe reply. The session
// implements it next to ZnSessionServices; an IPC tree finds it on the
// session it is connected through.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"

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

  // The request the session is serving now.
  virtual ZnSMBRequest& PipeRequest() = 0;
  // Appends the shares a client may list; 0 or an SMB error.
  virtual unsigned int PipeShareList(ZnSMBRequest& request, ZnDList<Share>& list) = 0;
  // Makes the next reply carry NT status codes (FLAGS2 0x4000).
  virtual void RequestNTStatus() = 0;
};
