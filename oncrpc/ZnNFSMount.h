/*
 * Describes the arguments and results of the mount calls as records that can be turned into wire
 * form and back. Each class hands itself to ZnXdrRecord as the template argument, which gives that
 * base access to its Layout. The order of fields in a Layout is the order on the wire, so
 * reordering them changes the protocol.
 */
#pragma once
// MOUNT protocol version 1 records (RFC 1094 appendix A).

#include <cstdint>

#include "oncrpc/ZnNFSRecords.h"
#include "oncrpc/ZnXdr.h"

// The argument of MNT and UMNT: the directory path.
class ZnNFSMountargs : public ZnXdrRecord<ZnNFSMountargs> {
  ZNREC_MEMBER(ZnRPCString, dir)
 public:
  ZNREC_READERS(ZnNFSMountargs)
  using Layout = ZnFields<ZnF<&ZnNFSMountargs::dir_>>;
};

// The MNT result: the root handle, on the wire only for status 0.
class ZnNFSMountres : public ZnXdrRecord<ZnNFSMountres> {
  ZNREC_MEMBER(ZnNFSFileHandle, handle)
 public:
  ZNREC_READERS(ZnNFSMountres)
  ZNREC_SCALAR(uint32_t, status)
 public:
  using R = ZnNFSMountres;
  using Layout = ZnFields<ZnX<&R::status_>, ZnXdrIfOk<&R::status_, ZnF<&R::handle_>>>;
};

class ZnNFSMountEntry : public ZnXdrRecord<ZnNFSMountEntry> {
  ZNREC_MEMBER(ZnRPCString, hostname)
  ZNREC_MEMBER(ZnRPCString, dirpath)
 public:
  ZNREC_READERS(ZnNFSMountEntry)
  using Layout = ZnFields<ZnF<&ZnNFSMountEntry::hostname_>, ZnF<&ZnNFSMountEntry::dirpath_>>;
};

class ZnNFSMountGroup : public ZnXdrRecord<ZnNFSMountGroup> {
  ZNREC_MEMBER(ZnRPCString, name)
 public:
  ZNREC_READERS(ZnNFSMountGroup)
  using Layout = ZnFields<ZnF<&ZnNFSMountGroup::name_>>;
};

// The group list sits inside its export and ends before the next export starts.
class ZnNFSMountExport : public ZnXdrRecord<ZnNFSMountExport> {
  ZNREC_MEMBER(ZnRPCString, dirpath)
  ZNREC_MEMBER(ZnNFSList<ZnNFSMountGroup>, groups)
 public:
  ZNREC_READERS(ZnNFSMountExport)
  using Layout = ZnFields<ZnF<&ZnNFSMountExport::dirpath_>, ZnF<&ZnNFSMountExport::groups_>>;
};

// Wraps the list in a record of its own, so the reply is handled like the others.
class ZnNFSMountExports : public ZnXdrRecord<ZnNFSMountExports> {
  ZNREC_MEMBER(ZnNFSList<ZnNFSMountExport>, exports)
 public:
  ZNREC_READERS(ZnNFSMountExports)
  using Layout = ZnFields<ZnF<&ZnNFSMountExports::exports_>>;
};
