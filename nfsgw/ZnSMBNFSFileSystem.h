#pragma once
// The gateway's file system: the tree of nodes under the root, the handle
// table that owns them, name mapping, and the steps the state machine runs.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ZnUniString.h"
#include "nfsgw/ZnSMBNFSConfig.h"
#include "nfsgw/ZnSMBNFSHandle.h"
#include "nfsgw/ZnSMBNFSNode.h"
#include "oncrpc/ZnNFSRecords.h"
#include "smbclient/ZnSMBCObjects.h"

class ZnSMBNFSCommand;
class ZnEventLoopBase;
class ZnUnixProcess;
class ZnSMBNFSServer;
class ZnSMBNFSSession;
class ZnSMBNFSTree;

class ZnSMBNFSFileSystem {
 public:
  ZnSMBNFSFileSystem(ZnSMBNFSServer* server, const ZnSMBNFSServerConfig& config);
  ~ZnSMBNFSFileSystem();
  ZnSMBNFSFileSystem(const ZnSMBNFSFileSystem&) = delete;
  ZnSMBNFSFileSystem& operator=(const ZnSMBNFSFileSystem&) = delete;

  // Tree.
  void _init(const ZnNFSFileHandle& handle);
  bool Initialised() const { return initialised_ != 0; }
  ZnSMBNFSNode* Root() const { return root_.get(); }
  uint32_t NextId(ZnSMBNFSNode* node);
  ZnSMBNFSNode* AddNode(ZnSMBNFSNode* parent, const ZnSMBCFileObject& object);
  // The path prefix of the parent's children ("\\" below a share's node).
  static ZnUniString ChildPath(const ZnSMBNFSNode* parent, const ZnSMBNFSShareConfig& config);
  void UpdateNode(ZnSMBNFSNode* node, const ZnSMBCFileObject& object, bool isNew);
  // UpdateNode's attribute rules under a given share configuration.
  void ApplyFileAttributes(ZnSMBNFSNode* node, const ZnSMBCFileObject& object, bool isNew,
                           const ZnSMBNFSShareConfig& config);
  void Prune(ZnSMBNFSNode* node, uint32_t level);
  void ClearNode(ZnSMBNFSNode* node);
  void OutOfDate(ZnSMBNFSNode* node, bool contents);
  ZnSMBNFSSession* GetSession(ZnSMBNFSNode* node);
  // The loop the SMB sessions run in.
  ZnEventLoopBase* Loop() const;
  ZnUnixProcess* Process() const;
  ZnSMBNFSTree* GetTree(ZnSMBNFSNode* node);
  // The node of a handle anywhere in the tree, or null.
  ZnSMBNFSNode* Resolve(const ZnSMBNFSHandle& handle);
  // The user node at or above the node; null at the root.
  static ZnSMBNFSNode* UserOf(ZnSMBNFSNode* node);

  // Names.
  static ZnUniString InternalToWindowsName(const ZnUniString& name, const ZnSMBNFSShareConfig& config);
  static ZnUniString WindowsToInternalName(const ZnUniString& name, const ZnSMBNFSShareConfig& config);
  static bool ValidateName(const ZnSMBNFSNode* directory, const ZnUniString& name, const ZnSMBNFSShareConfig& config);
  static bool IsLinkName(const ZnUniString& name, const ZnUniString& prefix);
  static ZnUniString FromLinkName(const ZnUniString& name, const ZnUniString& prefix);
  static ZnUniString ToLinkName(const ZnUniString& name, const ZnUniString& prefix);
  // Names on the NFS side: the wire text carries each byte as one
  // character, the name is those bytes read in the client-name encoding.
  // A name that does not come back unchanged from the round trip has no form
  // on the other side, and false says so: it is never shown as another name.
  static bool FromClientName(const ZnUniString& wire, uint32_t encoding, ZnUniString& name);
  static bool ToClientName(const ZnUniString& name, uint32_t encoding, ZnUniString& wire);
  // Whether the name comes back unchanged from the encoding (an SMB
  // server's 8-bit one, say).
  static bool Writable(const ZnUniString& name, uint32_t encoding);
  uint32_t NameEncoding() const { return config_.nameencoding; }
  void NameEncoding(uint32_t encoding) { config_.nameencoding = encoding; }
  // A looked-up name that may become a machine: no wildcard, separator or
  // control character.
  static bool IsPlainMachineName(const ZnUniString& name);
  // Machines a user's directory holds at most before lookups add no more:
  // every looked-up name would otherwise cost memory for good.
  static constexpr size_t kMaxMachines = 1024;

  // Steps.
  void NBFindByHandle(ZnSMBNFSCommand* command);
  ZnSMBNFSNode* FindByName(ZnSMBNFSNode* directory, const ZnUniString& name);
  void NBFindByName(ZnSMBNFSCommand* command);
  void BUpdateNode(ZnSMBNFSCommand* command);
  void CBUpdateNode(ZnSMBNFSCommand* command);
  void BUpdateNodeContents(ZnSMBNFSCommand* command);
  // Largest READDIR reply body; larger counts are cut to it.
  static constexpr uint32_t kMaxTransfer = 8192;
  void FillContents(ZnSMBNFSCommand* command, ZnSMBNFSNode* directory, uint32_t cookie, uint32_t limit,
                    ZnNFSList<ZnNFSDirEntry>& entries, uint32_t& eof);
  void NBStatFileSystem(ZnSMBNFSCommand* command);

  // File operations.
  void BOpenFile(ZnSMBNFSCommand* command);
  void CBOpenFile(ZnSMBNFSCommand* command);
  void BReadFromFile(ZnSMBNFSCommand* command);
  void CBReadFromFile(ZnSMBNFSCommand* command);
  void BWriteToFile(ZnSMBNFSCommand* command);
  void CBWriteToFile(ZnSMBNFSCommand* command);
  void BCreateFile(ZnSMBNFSCommand* command);
  void CBCreateFile(ZnSMBNFSCommand* command);
  void BMakeDirectory(ZnSMBNFSCommand* command);
  void CBMakeDirectory(ZnSMBNFSCommand* command);
  void BRemoveFile(ZnSMBNFSCommand* command);
  void CBRemoveFile(ZnSMBNFSCommand* command);
  void BRemoveDirectory(ZnSMBNFSCommand* command);
  void CBRemoveDirectory(ZnSMBNFSCommand* command);
  void BRename(ZnSMBNFSCommand* command);
  void CBRename(ZnSMBNFSCommand* command);
  void KeepRecasedNode(ZnSMBNFSNode* node, ZnSMBNFSNode* directory, const ZnUniString& name);
  void BSetAttributes(ZnSMBNFSCommand* command);
  void CBSetAttributes(ZnSMBNFSCommand* command);
  void BSetTimes(ZnSMBNFSCommand* command);
  void CBSetTimes(ZnSMBNFSCommand* command);
  void BSetAllAttributes(ZnSMBNFSCommand* command);
  void CBSetAllAttributes(ZnSMBNFSCommand* command);
  void NBCreateLink(ZnSMBNFSCommand* command);
  bool SetAttrNeedOpen(ZnSMBNFSCommand* command);
  static bool SetAttrNeedTruncate(const ZnSMBNFSCommand* command);
  void CheckCreateFile(ZnSMBNFSCommand* command);
  void CheckMakeDirectory(ZnSMBNFSCommand* command);
  void CheckCreateLink(ZnSMBNFSCommand* command);
  void CheckCreateSymLink(ZnSMBNFSCommand* command);
  static void CheckReadFromFile(ZnSMBNFSCommand* command);
  static void CheckWriteToFile(ZnSMBNFSCommand* command);
  static void CheckRemoveDirectory(ZnSMBNFSCommand* command);
  void CheckRename(ZnSMBNFSCommand* command);
  // A name for moving an existing entry of the directory out of the way.
  ZnUniString AsideName(ZnSMBNFSNode* directory);

  // Control requests.
  void BClientCommand(ZnSMBNFSCommand* command);

  // Population.
  void NBUpdateUserList(ZnSMBNFSCommand* command);
  void NBUpdateMachineList(ZnSMBNFSCommand* command, const ZnUniString& name);
  void BUpdateShareList(ZnSMBNFSCommand* command);
  void CBUpdateShareList(ZnSMBNFSCommand* command);
  void BUpdateDirList(ZnSMBNFSCommand* command);
  void CBUpdateDirList(ZnSMBNFSCommand* command);

  ZnSMBNFSHandleTable& Handles() { return handles_; }
  const ZnSMBNFSServerConfig& Config() const { return config_; }
  std::vector<ZnSMBNFSSession*>& Sessions() { return sessions_; }
  const ZnNFSFattr& BaseAttribs() const { return baseattribs_; }
  // For tests: the last id given out.
  void IdCounter(uint32_t value) { idCounter_ = value; }

 private:
  // Ends a step: the command goes back to the state machine.
  void ResumeCommand(ZnSMBNFSCommand* command);
  void FailStep(ZnSMBNFSCommand* command, uint32_t status);
  // The session of a file operation's node, or a failure with
  // NFSERR_ACCES when the node is not where the operation may act.
  ZnSMBNFSSession* SessionFor(ZnSMBNFSCommand* command, bool shareNodeToo);
  // The end of a file operation's exchange: the SMB failure as an NFS
  // status, else success.
  void FinishExchange(ZnSMBNFSCommand* command);
  // A share or directory listing could not be had.
  void ListingFailed(ZnSMBNFSCommand* command);
  // After an asynchronous step: the command's node again from its handle,
  // or a stale failure when it was pruned meanwhile.
  bool Reattach(ZnSMBNFSCommand* command);
  ZnSMBNFSNode* MakeLevelNode(ZnSMBNFSNode* directory, uint32_t level, const ZnUniString& name, const ZnUniString& user,
                              const ZnUniString& machine, const ZnUniString& share);
  void SetLevelAttributes(ZnSMBNFSNode* node, int uid, int gid, uint32_t perms);
  void PruneBy(ZnSMBNFSNode* directory, const std::vector<ZnUniString>& keep);
  void PruneAll(ZnSMBNFSNode* directory);
  // Whether a client can see the child under its own name; LogUnlisted
  // reports a directory whose entries it cannot.
  bool Listable(ZnSMBNFSNode* directory, const ZnSMBNFSNode* child);
  void LogUnlisted(const ZnSMBNFSNode* directory);

  ZnSMBNFSServer* server_;
  ZnSMBNFSServerConfig config_;
  std::unique_ptr<ZnSMBNFSNode> root_;
  uint32_t initialised_ = 0;
  std::vector<ZnSMBNFSSession*> sessions_;
  ZnSMBNFSHandleTable handles_;
  uint32_t idCounter_ = 0;
  uint32_t fsid_ = 0;
  ZnNFSFattr baseattribs_;
  ZnSMBNFSHandle inchandle_;
};
