/*
 * Turns a connect to a printer share into a connection tree on the share's configured spool
 * directory, and builds the list of printers a client sees. Both connect entry points run through
 * Open and differ only in whether the connecting user must be admitted by the access list. Listing
 * merges two configuration sources, the printer list and the share nodes, and reports those marked
 * listable.
 */
#include "server/ZnPrintConnectionProvider.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnCString.h"
#include "foundation/ZnError.h"
#include "foundation/ZnSysEncoding.h"
#include "server/ZnShareSession.h"
#include "shares/ZnPrintConnectionTree.h"
#include "system/ZnFile.h"

namespace {

const ZnUniString kPrefix("smbserver/server/shares/unix/printer");

}  // namespace

unsigned int ZnPrintConnectionProvider::Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer,
                                                ZnUniString& service, ZnConnectionTree*& tree) {
  return Open(session, share, service, tree, true);
}

unsigned int ZnPrintConnectionProvider::ConnectForServices(ZnShareSession& session, const ZnUniString& share,
                                                           ZnUniString& service, ZnConnectionTree*& tree) {
  return Open(session, share, service, tree, false);
}

unsigned int ZnPrintConnectionProvider::Open(ZnShareSession& session, const ZnUniString& share, ZnUniString& service,
                                             ZnConnectionTree*& tree, bool admittedOnly) {
  // Cleared first, so a caller sees a null tree after every refusal below.
  tree = nullptr;
  if (!ZnServiceAsked(service, "LPT1:")) return ZnShareErr::ERRSRV_ERRinvnetname;
  ZnUniString name;
  // The configured name found here, not the client's text, builds the key for all settings; the
  // tree receives both forms.
  ZnConfiguredShareName(kPrefix, ZnShareNameOf(share), name);
  const ZnUniString key = kPrefix + ZnUniString("/") + name;

  if (!ZnShareActive(key)) return ZnShareErr::ERRSRV_ERRinvnetname;
  ZnUniString spool;
  if (!ZnSMBConfig::GetValue(key + ZnUniString("/spool/dir"), spool)) {
    Log3600(ZnSMBConfig::lasterror);
    return ZnShareErr::ERRSRV_ERRbadpermits;
  }
  // Expands in place, so it must precede the conversion to the bytes that stat and the tree use.
  ZnFile::PathnameExpand(spool);
  const ZnByteBuffer bytes = spool.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  const ZnCString directory(bytes.Data(), bytes.Length());
  struct stat status {};
  if (stat(directory.Data(), &status) != 0) {
    Log3550(name, ZnUnixError(ZnUniString("stat"), spool));
    return ZnShareErr::ERRSRV_ERRinvnetname;
  }

  unsigned short tid = 0;
  if (!ZnFreeTid(session, tid)) return ZnSMBErr::ERRSRV_ERRerror;
  // Held by the unique_ptr until the access check has passed, so a refused user's tree is freed
  // and never filed with the session.
  std::unique_ptr<ZnPrintConnectionTree> made(
      new ZnPrintConnectionTree(session.TreeServices(), tid, share, name, directory));
  // Must run before UserOf below, which looks the connecting user up in the tree.
  made->PopulateUsers(nullptr);
  // As on a disk share, a user whom no entry of the access list admits is
  // refused at the connect rather than on every request after it.
  if (admittedOnly && made->UserOf(session.ConnectingUid()) == nullptr) return ZnShareErr::ERRSRV_ERRaccess;
  tree = made.release();
  session.FileTree(tree);
  service = ZnUniString("LPT1:");
  return 0;
}

unsigned int ZnPrintConnectionProvider::GetShareList(ZnSMBRequest&, ZnShareSession&, ZnDList<ZnShareInfo>& list) {
  ZnDList<ZnUniString> printers(10);
  // Either lookup failing ends the call before anything is inserted into the caller's list.
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/printers"), printers, 0, INT_MAX)) {
    return ZnSMBErr::ERRSRV_ERRerror;
  }
  ZnDList<ZnUniString> names(10);
  if (!ZnSMBConfig::GetNodes(kPrefix, names)) return ZnSMBErr::ERRSRV_ERRerror;
  ZnDListIterator<ZnUniString> printer(printers);
  while (printer++) {
    // Adds only printers without a share node of their own: nodes b, c and printers a, b give b, c
    // and a, with b listed once.
    if (!names.IsMember(*printer.Current())) names.Insert(*printer.Current());
  }
  ZnDListIterator<ZnUniString> name(names);
  while (name++) {
    const ZnUniString key = kPrefix + ZnUniString("/") + *name.Current();
    ZnShareInfo info;
    // An unlisted share is skipped without failing the rest; the fields set below apply only to
    // listed ones.
    if (!ZnShareListable(key, info)) continue;
    info.name = *name.Current();
    info.type = ZnShareInfo::PrintQueue;
    info.readable = 1;
    info.writable = 0;
    list.Insert(info);
  }
  return 0;
}

void ZnPrintConnectionProvider::ListShareNames() {
  ZnDList<ZnUniString> names(10);
  ZnSMBConfig::GetNodes(kPrefix, names);
}
