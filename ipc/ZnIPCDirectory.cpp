/*
 * Resolves names in the IPC share's virtual tree from two process-wide lists, one for the root and
 * one for the pipe directory. InitDirs fills them once, reading the WINS and RPC settings, so
 * later changes to these show only after ResetDirs. Find chooses the lists by the directory's
 * current path and builds the entry from the stored spelling.
 */
#include "ipc/ZnIPCDirectory.h"

#include <cstring>

#include "config/ZnSMBConfig.h"
#include "foundation/ZnSysEncoding.h"
#include "smb/ZnSMBError.h"

namespace {

struct Lists {
  bool done = false;
  ZnDList<ZnCString> root{10};
  ZnDList<ZnCString> pipe{20};
};

Lists& TheLists() {
  // Allocated and never freed, so the lists outlive every static destructor at process exit.
  static Lists* lists = new Lists;
  return *lists;
}

constexpr SMB_FILEATTRIBUTE kDirectoryBit = 0x10;

// A setting that cannot be read counts as off.
bool Enabled(const char* key) {
  unsigned int value = 0;
  return ZnSMBConfig::GetValue(ZnUniString(key), value, 0, 1) && value == 1;
}

bool Lookup(ZnDList<ZnCString>& list, const ZnUniString& name, ZnCString& found) {
  ZnDListIterator<ZnCString> it(list);
  while (it++) {
    const ZnCString& entry = *it.Current();
    const ZnUniString text =
        ZnUniString::CreateFrom(entry.Data(), entry.Length(), ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
    if (text == name) {
      found = entry;
      return true;
    }
  }
  return false;
}

}  // namespace

ZnIPCDirectory::ZnIPCDirectory(ZnConnectionTree* tree, const ZnNameGen::FNConfig* fnconfig)
    : ZnDirectory(tree, fnconfig) {
  InitDirs();
}

void ZnIPCDirectory::InitDirs() {
  Lists& lists = TheLists();
  if (lists.done) return;
  lists.done = true;
  for (const char* name : {".", "..", "PIPE", "RYKHXTB"}) lists.root.Insert(ZnCString(name));
  for (const char* name : {".", "..", "/", "RYKHXTB"}) lists.pipe.Insert(ZnCString(name));
  if (Enabled("smbserver/netbios/ip/naming/wins/server/run")) lists.pipe.Insert(ZnCString("RURURIR"));
  if (Enabled("smbserver/server/msrpc/enable")) {
    // Both spellings are listed because Lookup compares exactly.
    for (const char* name :
         {"SAMR", "SRVSVC", "WKSSVC", "LSARPC", "NETLOGON", "samr", "srvsvc", "wkssvc", "lsarpc", "netlogon"}) {
      lists.pipe.Insert(ZnCString(name));
    }
  }
}

void ZnIPCDirectory::ResetDirs() {
  Lists& lists = TheLists();
  lists.done = false;
  lists.root.Flush();
  lists.pipe.Flush();
}

const ZnDList<ZnCString>& ZnIPCDirectory::RootDir() {
  InitDirs();
  return TheLists().root;
}

const ZnDList<ZnCString>& ZnIPCDirectory::PipeDir() {
  InitDirs();
  return TheLists().pipe;
}

uint32_t ZnIPCDirectory::Find(const ZnUniString& name, unsigned int, ZnDirectoryEntry& entry) {
  const ZnCString& path = Path();
  const bool atRoot = path.Length() == 1 && path.Data()[0] == '/';
  const bool inPipe = path.Length() == 6 && std::memcmp(path.Data(), "//PIPE", 6) == 0;
  ZnCString found;
  bool directory = false;
  // The root list is tried first and a hit there is marked as a directory, RYKHXTB included. A
  // pipe such as srvsvc, found only in the second list, resolves from the root too and gets
  // attributes 0.
  if (atRoot && Lookup(TheLists().root, name, found)) {
    directory = true;
  } else if (!((atRoot || inPipe) && Lookup(TheLists().pipe, name, found))) {
    return ZnSMBErr::ERRDOS_ERRnofiles;
  }
  entry = ZnDirectoryEntry();
  entry.name.unixname = found;
  ZnNameGen::SetNames(found, FilenameConfig(), entry.name.shortname, entry.name.longname);
  entry.attributes = directory ? kDirectoryBit : SMB_FILEATTRIBUTE(0);
  return 0;
}
