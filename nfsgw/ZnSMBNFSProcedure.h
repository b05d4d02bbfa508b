#pragma once
// The NFS version 2 procedure numbers (RFC 1094), and the number a command
// carries for a control request.

#include <cstdint>

enum ZnSMBNFSProcedure : uint32_t {
  kNfsNull = 0,
  kNfsGetattr = 1,
  kNfsSetattr = 2,
  kNfsRoot = 3,
  kNfsLookup = 4,
  kNfsReadlink = 5,
  kNfsRead = 6,
  kNfsWritecache = 7,
  kNfsWrite = 8,
  kNfsCreate = 9,
  kNfsRemove = 10,
  kNfsRename = 11,
  kNfsLink = 12,
  kNfsSymlink = 13,
  kNfsMkdir = 14,
  kNfsRmdir = 15,
  kNfsReaddir = 16,
  kNfsStatfs = 17,
  kNfsControl = 101,
};
