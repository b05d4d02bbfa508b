#pragma once
// What the administration pipe needs of its session beyond the IPC tree:
// the client's address, its connected disk shares, the SMB password file and the server restart. The
// session implements it; a session without it answers as a server that has
// no password file and cannot restart.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"

class ZnConnectionTree;

class ZnIPCAdminHost {
 public:
  virtual ~ZnIPCAdminHost() = default;
  // The client machine's IPv4 address as dotted text.
  virtual ZnUniString AdminClientAddress() const = 0;
  // The disk share of that name (any case) the session has connected, or null.
  virtual ZnConnectionTree* AdminDiskTree(const ZnUniString& share) = 0;
  // Asks the controller to end the engine for a restart in delay seconds.
  virtual void AdminRestart(uint32_t delay) = 0;
  // 0 Unix passwords, 1 password file, 2 domain, 3 authentication server.
  virtual int AdminAuthMethod() const = 0;
  virtual bool AdminAuthfileMember(const ZnUniString& name) = 0;
  virtual bool AdminAuthfileList(ZnDList<ZnUniString>& names) = 0;
  virtual bool AdminAuthfileRemove(const ZnUniString& name) = 0;
  // Both halves enciphered; forced skips the proof of the old password.
  virtual bool AdminAuthfileWrite(const ZnUniString& name, const unsigned char* first, const unsigned char* second,
                                  bool forced) = 0;
};
