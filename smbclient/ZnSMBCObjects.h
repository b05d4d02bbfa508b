#pragma once
// The small values the client names its work with: a share on a server (tree
// object), a share as listed (share object), a print queue, a server as
// listed, a file or directory on a share, a queued print job, and a server's
// time. Plain values: copied member by member, strings shared.

#include <cstdint>

#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"
#include "wire/ZnSMBCFields.h"

// The values of ZnSMBClientValues::Service that the objects hold.
enum : uint32_t {
  kZnSMBCServiceDisk = 0,
  kZnSMBCServicePrinter = 1,
  kZnSMBCServiceDevice = 2,
  kZnSMBCServiceIPC = 3,
  kZnSMBCServiceUnknown = 4,
};

class ZnSMBCTreeObject {
 public:
  static constexpr uint16_t kNoTid = 0xFFFF;

  ZnSMBCTreeObject() = default;
  // The share name is kept upper-cased.
  ZnSMBCTreeObject(const ZnMachine& server, const ZnUniString& sharename);

  // The tree-connect service string: "A:", "LPT1:", "COMM", "IPC", else "?????".
  static ZnUniString ServiceString(uint32_t service);
  // The reverse, by exact comparison; anything else is unknown (4).
  static uint32_t ServiceType(const ZnUniString& text);
  // \\SERVER\SHARE with the server's name without trailing blanks.
  ZnUniString UNCShare() const;

  uint16_t tid = kNoTid;
  ZnMachine server;
  ZnUniString sharename;
  uint32_t service = kZnSMBCServiceUnknown;  // a ZnSMBClientValues::Service
};

// A share as a server lists it.
class ZnSMBCShareObject : public ZnSMBCTreeObject {
 public:
  using ZnSMBCTreeObject::ZnSMBCTreeObject;
  ZnUniString comment;
};

// A remote print queue.
class ZnSMBCPrinterObject : public ZnSMBCShareObject {
 public:
  using ZnSMBCShareObject::ZnSMBCShareObject;
  // "<Active>" for status 0, "<Paused>" for 1, else empty.
  ZnUniString PrinterStatusString() const;

  uint32_t status = 0;  // a ZnSMBClientValues::PrinterStatus
  ZnUniString queuename;
  ZnUniString destinations;
  ZnUniString separatorfile;
  ZnUniString printprocessor;
};

// A server as a browse list names it.
class ZnSMBCServerObject {
 public:
  ZnUniString name;
  ZnUniString comment;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t type = 0;  // the server-type mask
  ZnInetAddr address;
};

// A file on a share: the tree it lies on and what the engine learns when it
// opens the file. Sizes are 64-bit; a 32-bit size from the wire is
// zero-extended.
class ZnSMBCBaseFileObject : public ZnSMBCTreeObject {
 public:
  static constexpr uint16_t kNoFid = 0xFFFF;

  ZnSMBCBaseFileObject() = default;
  // Not open; the modification time is now.
  ZnSMBCBaseFileObject(const ZnSMBCTreeObject& tree, const ZnUniString& path);

  ZnUniString path;
  uint16_t fid = kNoFid;
  uint64_t size = 0;
  ZnTimeVal modtime;
  uint32_t open = 0;
};

class ZnSMBCFileObject : public ZnSMBCBaseFileObject {
 public:
  ZnSMBCFileObject() = default;
  // All attribute bits clear; creation and access times now.
  ZnSMBCFileObject(const ZnSMBCTreeObject& tree, const ZnUniString& path, uint32_t access);

  ZnUniString shortname;
  uint32_t access = 0;  // a ZnSMBClientValues::Access
  ZnSMBCFileAttributes attribs;
  ZnTimeVal createtime;
  ZnTimeVal accesstime;
};

// A directory: a file object with its directory attribute set.
class ZnSMBCDirectoryObject : public ZnSMBCFileObject {
 public:
  ZnSMBCDirectoryObject() { attribs.directory(1); }
  ZnSMBCDirectoryObject(const ZnSMBCTreeObject& tree, const ZnUniString& path, uint32_t access)
      : ZnSMBCFileObject(tree, path, access) {
    attribs.directory(1);
  }
};

// A queued print job: the path is the document name, the modification time
// the time it was submitted.
class ZnSMBCSpoolFileObject : public ZnSMBCBaseFileObject {
 public:
  using ZnSMBCBaseFileObject::ZnSMBCBaseFileObject;

  uint32_t status = 0;  // a ZnSMBClientValues::SpoolFileStatus
  ZnUniString username;
  uint16_t jobid = 0;
};

// A user as a server rates it.
class ZnSMBCUserObject {
 public:
  ZnUniString name;
  uint32_t privilege = 0;  // a ZnSMBClientValues::Privilege
};

// A server's time and its zone's offset in seconds (west of UTC).
class ZnSMBCTimeObject {
 public:
  ZnTimeVal time;
  int32_t zone = 0;
};
