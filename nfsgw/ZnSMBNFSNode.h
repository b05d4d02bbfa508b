/*
 * Holds the names, NFS attributes, SMB state and tree links of one node as plain public data, with
 * no logic of its own. A node owns its user and session; the raw pointers, such as parent, share
 * and handleTable, are not deleted with it.
 */
#pragma once
// One node of the gateway's tree: the root, a user, a machine, a share, then
// the files and directories below it.

#include <cstdint>
#include <memory>

#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "nfsgw/ZnSMBNFSChildren.h"
#include "nfsgw/ZnSMBNFSHandle.h"
#include "oncrpc/ZnNFSRecords.h"
#include "smbclient/ZnSMBCObjects.h"

class ZnSMBNFSSession;
class ZnSMBNFSTree;
class ZnSMBNFSFile;
class ZnSMBNFSUser;

class ZnSMBNFSNode {
 public:
  ZnSMBNFSNode();
  ~ZnSMBNFSNode();
  // Nodes can be neither copied nor moved, so pointers to one stay valid for as long as it lives.
  ZnSMBNFSNode(const ZnSMBNFSNode&) = delete;
  ZnSMBNFSNode& operator=(const ZnSMBNFSNode&) = delete;

  ZnUniString name;
  ZnUniString path;
  ZnNFSFattr attributes;
  ZnSMBCFileObject fileObject;
  ZnUniString userName;
  ZnUniString machineName;
  ZnUniString shareName;
  ZnSMBNFSHandle handle;
  uint32_t id = 0;
  ZnSMBNFSNode* parent = nullptr;
  ZnSMBNFSNode* machine = nullptr;
  ZnSMBNFSNode* share = nullptr;
  std::unique_ptr<ZnSMBNFSUser> user;
  std::unique_ptr<ZnSMBNFSSession> session;
  ZnSMBNFSTree* tree = nullptr;
  ZnSMBNFSFile* file = nullptr;
  ZnSMBNFSHandleTable* handleTable = nullptr;
  ZnSMBNFSChildren children;
  ZnTimeVal attributesTime;
  ZnTimeVal contentsTime;
};
