#pragma once
// The authentication servers of passthrough logons: located by NetBIOS name
// query, broadcast, DNS and node status at start-up, probed before each
// logon, and cycled through after a failed connection. Every network wait
// runs in a private event loop within one call.

#include <cstdint>

#include "foundation/ZnCallback.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"
#include "system/ZnMachine.h"

class ZnEventLoop;
class ZnNBTNameQuery;

class ZnAuthServer {
 public:
  ZnAuthServer() = delete;

  // One located server and the configured name it was found under ("1"
  // appended when it answered only with the domain-group name).
  struct AuthMachine {
    uint32_t mark = 0;
    ZnUniString name;
    ZnMachine machine;
    bool operator==(const AuthMachine& other) const {
      return name == other.name && machine.Address() == other.machine.Address();
    }
  };

  // Locates every configured name (a domain, a server name or a dotted
  // address); 1 when at least one server was found.
  static int LocateAll(const ZnDList<ZnUniString>& names);
  // Locates authserver (name and type set, address empty) and records what
  // it finds; the address's port is 139 afterwards when something was found.
  static void LookupAuthServer();
  static void AddToAuthMachineList();
  // Moves the server that answers first to the head of the list.
  static void FindFirstServer();
  // 1 after making the first answering server of the list current, else 0.
  static int LookForAServer();
  // 1 after making the next server current, 0 when the cycle is over.
  static int AuthserverCycle();

  static ZnMachine authserver;
  static ZnUniString authservername;
  static ZnDList<AuthMachine> authserverlist;
  static ZnUniString authservernamelist;
  static ZnMachine firstserver;
  static ZnUniString firstservername;
  static ZnUniString endcycle;

 private:
  static void LookupAuthServerCB(ZnCallback<bool>* callback, bool answered);
  static void LookupAuthServerNSCB(ZnCallback<bool>* callback, bool answered);
  static void LookupAuthServerFFCB(ZnCallback<bool>* callback, bool answered);
  static void LookForAServerCB(ZnCallback<bool>* callback, bool answered);
  static bool StartLoop();
  static void EndLoop();
  static bool NextNodeStatus();

  static ZnNBTNameQuery* query;
  static ZnEventLoop* eventloop;
};
