// What the netlogon service learns from the session: machine accounts and
// user hashes of the password file, the pre-logon script, logon paths.

#include "server/ZnAuthentication.h"
#include "server/ZnPasswordIterator.h"
#include "server/ZnSession.h"
#include "system/ZnRandom.h"

namespace {

// The NT hash of a live record, when it has one.
bool StoredNTHash(const ZnUniString& name, ZnByteBuffer& ntHash) {
  ZnAsRoot root;
  ZnAuthentication::PasswordIterator search(ZnAuthentication::authfile);
  if (!search.Find(name.Lowered())) return false;
  ntHash = search.Current().pwdnt().data;
  return ntHash.Length() == ZnSMBPasswordEntry::kHashSize;
}

}  // namespace

bool ZnSession::MachineSecret(const ZnUniString& account, ZnByteBuffer& ntHash) {
  return AllowMachineNetlogon(account) && StoredNTHash(account, ntHash);
}

bool ZnSession::StoreMachineSecret(const ZnUniString& account, const ZnByteBuffer& ntHash) {
  // A machine account logs on by its NT hash alone: its LAN Manager hash is
  // random, so no password matches it.
  const ZnByteBuffer lmHash = ZnRandom::RndBuffer(ZnSMBPasswordEntry::kHashSize);
  return ZnAuthentication::AuthfileStoreHashes(account.Lowered(), lmHash, ntHash) == 1;
}

int ZnSession::AuthenticateUser(const ZnUniString& user, ZnUniString& unixName, ZnUniString& authName,
                                const ZnByteBuffer& response, const ZnByteBuffer& challenge) {
  return ZnAuthentication::AuthenticateKnownUser(user, unixName, authName, response, challenge, false, false);
}

bool ZnSession::UserNTHash(const ZnUniString& authName, ZnByteBuffer& ntHash) {
  if (ZnAuthentication::authmethod != ZnAuthentication::kPasswordFile &&
      ZnAuthentication::authmethod != ZnAuthentication::kLearning) {
    return false;
  }
  return StoredNTHash(authName, ntHash);
}

unsigned int ZnSession::LogonPrescript(ZnSMBRequest& in, const ZnUniString& user, const ZnUniString& unixName) {
  return process_prescript(in, user, unixName, true);
}

ZnUniString ZnSession::LogonPath(const ZnUniString& user) {
  GetNetlogonNames();
  ZnUniString path;
  NetlogonPath(user, path);
  return path;
}

ZnUniString ZnSession::LogonScript(const ZnUniString& user) {
  ZnUniString script;
  NetlogonScript(user, script);
  return script;
}
