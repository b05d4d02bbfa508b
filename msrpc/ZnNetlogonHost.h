#pragma once
// What the netlogon service needs of its session: the secure channel kept
// for the connection, the machine accounts and users of the password file,
// the pre-logon script, and the user's logon paths. The session
// implements it beside ZnIPCHost.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"

class ZnSMBRequest;

class ZnNetlogonHost {
 public:
  // The secure channel: all empty until a challenge exchange.
  struct Channel {
    ZnByteBuffer session_key;
    ZnByteBuffer credential;
    ZnByteBuffer server_challenge;
    // The computer that asked for the challenge, and the flags granted.
    ZnUniString computer;
    uint32_t flags = 0;
  };

  virtual ~ZnNetlogonHost() = default;

  virtual Channel& NetlogonChannel() = 0;

  // The stored NT hash of the machine account ("NAME$"); false when there
  // is no such record or the machine may not log on.
  virtual bool MachineSecret(const ZnUniString& account, ZnByteBuffer& ntHash) = 0;
  // Stores a new NT hash for the machine account, under the file's lock.
  virtual bool StoreMachineSecret(const ZnUniString& account, const ZnByteBuffer& ntHash) = 0;

  // Maps a user and checks a 24-byte challenge response; the results of
  // the server's user authentication (5 accepted, 0 wrong password,
  // 1 unknown, 2 locked, 3 another server decides).
  virtual int AuthenticateUser(const ZnUniString& user, ZnUniString& unixName, ZnUniString& authName,
                               const ZnByteBuffer& response, const ZnByteBuffer& challenge) = 0;
  // The stored NT hash of a user's authentication name; false when the
  // configured method keeps no hashes or the user has none.
  virtual bool UserNTHash(const ZnUniString& authName, ZnByteBuffer& ntHash) = 0;

  // Starts the pre-logon script: 0 when none was started, else the pending
  // mark (the request is run again when it has ended).
  virtual unsigned int LogonPrescript(ZnSMBRequest& request, const ZnUniString& user, const ZnUniString& unixName) = 0;
  // Set while the script of a parked logon has run; the rerun clears it.
  virtual bool PrescriptPending() const = 0;
  virtual void ClearPrescriptPending() = 0;

  // The user's profile path and logon script.
  virtual ZnUniString LogonPath(const ZnUniString& user) = 0;
  virtual ZnUniString LogonScript(const ZnUniString& user) = 0;
};
