#include "server/ZnIPCConnectionProvider.h"

#include "config/ZnSMBConfig.h"
#include "server/ZnIPCTree.h"
#include "server/ZnShareSession.h"

namespace {

const ZnUniString kPrefix("smbserver/server/shares/ipc/bass");

}  // namespace

unsigned int ZnIPCConnectionProvider::Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer,
                                              ZnUniString& service, ZnConnectionTree*& tree) {
  tree = nullptr;
  if (!(service == ZnUniString("IPC")) && !(service == ZnUniString("?????"))) {
    return ZnShareErr::ERRSRV_ERRinvnetname;
  }
  ZnUniString name;
  ZnConfiguredShareName(kPrefix, ZnShareNameOf(share), name);
  int active = 0;
  if (!ZnSMBConfig::GetValue(kPrefix + ZnUniString("/") + name + ZnUniString("/active"), active, 0, 1) ||
      active == 0) {
    return ZnShareErr::ERRSRV_ERRinvnetname;
  }
  unsigned short tid = 0;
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
    int active = 0;
    int browsable = 0;
    ZnShareInfo info;
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/active"), active, 0, 1) || active == 0) continue;
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/browsable"), browsable, 0, 1) || browsable == 0) continue;
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/comment"), info.comment)) continue;
    info.name = *name.Current();
    info.path = ZnUniString("$$ipc$$");
    info.type = ZnShareInfo::IPC;
    info.readable = 1;
    info.writable = 1;
    list.Insert(info);
  }
  return 0;
}
