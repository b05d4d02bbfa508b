/*
 * Builds the text forms and the starting state of the client's share and file values. One table of
 * service codes and strings serves the lookup in both directions. A file object is made in layers:
 * the tree is copied first, then the path and time are set, then the access mode and attributes.
 */
#include "smbclient/ZnSMBCObjects.h"

namespace {

ZnTimeVal Now() {
  ZnTimeVal t;
  t.now();
  return t;
}

struct ServiceName {
  const char* text;
  uint32_t service;
};

// In the order the reverse lookup tests them.
constexpr ServiceName kServices[] = {{"?????", kZnSMBCServiceUnknown},
                                     {"LPT1:", kZnSMBCServicePrinter},
                                     {"A:", kZnSMBCServiceDisk},
                                     {"IPC", kZnSMBCServiceIPC},
                                     {"COMM", kZnSMBCServiceDevice}};

}  // namespace

ZnSMBCTreeObject::ZnSMBCTreeObject(const ZnMachine& server, const ZnUniString& sharename)
    : server(server), sharename(sharename.Uppered()) {}

ZnUniString ZnSMBCTreeObject::ServiceString(uint32_t service) {
  for (const ServiceName& s : kServices) {
    // The unknown code skips its own table entry and falls through to the same text below.
    if (s.service == service && service != kZnSMBCServiceUnknown) return ZnUniString(s.text);
  }
  return ZnUniString("?????");
}

uint32_t ZnSMBCTreeObject::ServiceType(const ZnUniString& text) {
  for (const ServiceName& s : kServices) {
    if (text == ZnUniString(s.text)) return s.service;
  }
  return kZnSMBCServiceUnknown;
}

ZnUniString ZnSMBCTreeObject::UNCShare() const {
  // A server SRV and the share docs, kept as DOCS, give \\SRV\DOCS.
  return ZnUniString("\\\\") + server.TrimmedName() + ZnUniString("\\") + sharename;
}

ZnUniString ZnSMBCPrinterObject::PrinterStatusString() const {
  if (status == 0) return ZnUniString("<Active>");
  if (status == 1) return ZnUniString("<Paused>");
  return ZnUniString();
}

// Copying the whole tree carries its tid and service into the file, so a tree without a tid gives
// a file whose tid is kNoTid too.
ZnSMBCBaseFileObject::ZnSMBCBaseFileObject(const ZnSMBCTreeObject& tree, const ZnUniString& path)
    : ZnSMBCTreeObject(tree), path(path), modtime(Now()) {}

// The base is built before the members, so both times copy its one clock reading and the three
// times of a new object are equal.
ZnSMBCFileObject::ZnSMBCFileObject(const ZnSMBCTreeObject& tree, const ZnUniString& path, uint32_t access)
    : ZnSMBCBaseFileObject(tree, path), access(access), createtime(modtime), accesstime(modtime) {
  attribs.readonly(0);
  attribs.hidden(0);
  attribs.system(0);
  attribs.volume(0);
  attribs.directory(0);
  attribs.archive(0);
}
