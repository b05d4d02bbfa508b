/*
 * Connects clients to configured IPC shares and adds those shares to the share list. Connect
 * checks the requested service, then the share's configuration, and takes a free tree id before it
 * builds the tree and files it in the session. Both paths look shares up under the same
 * configuration prefix.
 */
#include "server/ZnIPCConnectionProvider.h"

#include "config/ZnSMBConfig.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "msrpc/ZnMSRPCPipes.h"
#include "server/ZnShareSession.h"

namespace {

const ZnUniString kPrefix("smbserver/server/shares/ipc/bass");

}  // namespace

unsigned int ZnIPCConnectionProvider::Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer,
                                              ZnUniString& service, ZnConnectionTree*& tree) {
  // Cleared first, so that every refusal below leaves the caller a null tree.
  tree = nullptr;
  if (!ZnServiceAsked(service, "IPC")) return ZnShareErr::ERRSRV_ERRinvnetname;
  ZnUniString name;
  ZnConfiguredShareName(kPrefix, ZnShareNameOf(share), name);
  if (!ZnShareActive(kPrefix + ZnUniString("/") + name)) return ZnShareErr::ERRSRV_ERRinvnetname;
  ZnMSRPCRegisterPipes();
  unsigned short tid = 0;
  // The id is settled before the tree exists, so a failure here has nothing to undo.
  if (!ZnFreeTid(session, tid)) return ZnSMBErr::ERRSRV_ERRerror;
  ZnIPCConnectionTree* made = new ZnIPCConnectionTree(session.TreeServices(), tid, share, name);
  session.FileTree(made);
  made->PopulateUsers(nullptr);
  service = ZnUniString("IPC");
  tree = made;
  return 0;
}

unsigned int ZnIPCConnectionProvider::GetShareList(ZnSMBRequest&, ZnShareSession&, ZnDList<ZnShareInfo>& list) {
  ZnDList<ZnUniString> names(10);
  if (!ZnSMBConfig::GetNodes(kPrefix, names)) return ZnSMBErr::ERRSRV_ERRerror;
  ZnDListIterator<ZnUniString> name(names);
  while (name++) {
    const ZnUniString key = kPrefix + ZnUniString("/") + *name.Current();
    ZnShareInfo info;
    // The check gets info first; the fields set below then replace whatever it put there.
    if (!ZnShareListable(key, info)) continue;
    info.name = *name.Current();
    info.path = ZnUniString("$$ipc$$");
    info.type = ZnShareInfo::IPC;
    info.readable = 1;
    info.writable = 1;
    list.Insert(info);
  }
  return 0;
}

void ZnIPCConnectionProvider::ListShareNames() {
  ZnDList<ZnUniString> names(10);
  ZnSMBConfig::GetNodes(kPrefix, names);
}
