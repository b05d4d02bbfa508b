#pragma once
// The gateway's tree of NFS handles over SMB paths: the 32-byte handle, one
// node of the tree (root, user, machine, share, then files and directories),
// the handle tables that own the nodes, and the file system with its steps.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "nfsgw/ZnSMBNFSConfig.h"
#include "oncrpc/ZnNFSRecords.h"
#include "smbclient/ZnSMBCObjects.h"

class ZnSMBNFSCommand;
class ZnEventLoopBase;
class ZnUnixProcess;
class ZnSMBNFSServer;
class ZnSMBNFSSession;
class ZnSMBNFSTree;
class ZnSMBNFSFile;
class ZnSMBNFSUser;

// The handle as eight big-endian words: a 64-bit top that tells the levels
// 0 to 3 apart, a 192-bit bottom that is zero for them and drawn from the
// machine's counter for files and directories.
class ZnSMBNFSHandle {
public:
  using Bytes = std::array<uint8_t, 32>;

  ZnSMBNFSHandle() { bytes_.fill(0); }
  explicit ZnSMBNFSHandle(const Bytes& bytes) : bytes_(bytes) {}
  // The 32 bytes of a wire handle; a short one is padded with zeros.
  static ZnSMBNFSHandle FromWire(const ZnNFSFileHandle& handle);
  ZnNFSFileHandle ToWire() const;

  void IncBottom();
  void IncTop();
  void ClearBottom();
  bool BottomIsZero() const;

  const Bytes& Raw() const { return bytes_; }
  bool operator==(const ZnSMBNFSHandle& other) const = default;

private:
  Bytes bytes_;
};

uint32_t HashValue(const ZnSMBNFSHandle& handle);

struct ZnSMBNFSHandleHash {
  size_t operator()(const ZnSMBNFSHandle& handle) const { return HashValue(handle); }
};

class ZnSMBNFSNode;

// The nodes of one handle table, which owns them.
using ZnSMBNFSHandleTable = std::unordered_map<ZnSMBNFSHandle, std::unique_ptr<ZnSMBNFSNode>, ZnSMBNFSHandleHash>;

// The children of a directory by exact name, kept in the order they came:
// READDIR pages resume by position, so the order must not move as it grows.
class ZnSMBNFSChildren {
public:
  ZnSMBNFSNode* Find(const ZnUniString& name) const;
  void Insert(const ZnUniString& name, ZnSMBNFSNode* node);
  void Remove(const ZnSMBNFSNode* node);
  bool Empty() const { return order_.empty(); }
  size_t Size() const { return order_.size(); }
  const std::vector<ZnSMBNFSNode*>& InOrder() const { return order_; }

private:
  std::unordered_map<std::u16string, ZnSMBNFSNode*> byName_;
  std::vector<ZnSMBNFSNode*> order_;
};

class ZnSMBNFSNode {
public:
  ZnSMBNFSNode();
  ~ZnSMBNFSNode();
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

// A gateway user: the configuration and the error log (opened on demand).
class ZnSMBNFSUser {
public:
  ZnSMBNFSUser() = default;
  ~ZnSMBNFSUser();
  ZnSMBNFSUser(const ZnSMBNFSUser&) = delete;
  ZnSMBNFSUser& operator=(const ZnSMBNFSUser&) = delete;

  // Appends one entry to the user's error log, opened as the user's own
  // account; a log that cannot be had safely is reported and skipped.
  void WriteLog(ZnUnixProcess* process, const ZnUniString& text);

  ZnSMBNFSNode* node = nullptr;
  ZnSMBNFSUserConfig config;
  ZnUniString logName;

private:
  int logFd_ = -1;
};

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
  void Done(ZnSMBNFSCommand* command);
  void Fail(ZnSMBNFSCommand* command, uint32_t status);
  // The session of a file operation's node, or a failure with
  // NFSERR_ACCES when the node is not where the operation may act.
  ZnSMBNFSSession* SessionFor(ZnSMBNFSCommand* command, bool shareNodeToo);
  // The end of a file operation's exchange: the SMB failure as an NFS
  // status, else success.
  void Finish(ZnSMBNFSCommand* command);
  // A share or directory listing could not be had.
  void ListingFailed(ZnSMBNFSCommand* command);
  // After an asynchronous step: the command's node again from its handle,
  // or a stale failure when it was pruned meanwhile.
  bool Reattach(ZnSMBNFSCommand* command);
  ZnSMBNFSNode* MakeLevelNode(ZnSMBNFSNode* directory, uint32_t level, const ZnUniString& name,
                              const ZnUniString& user, const ZnUniString& machine, const ZnUniString& share);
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
