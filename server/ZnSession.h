#pragma once
// The server side of one SMB session: the NetBIOS circuit's messages parsed
// and answered through one request, queued while a handler waits, parked
// while a lock is awaited; the negotiated values, the users by UID and the
// connected trees by TID; the session's own command handlers and its child
// processes.

#include <cstdint>
#include <list>
#include <memory>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCallback.h"
#include "foundation/ZnDictionary.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnISparseArray.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "ipc/ZnIPCAdminHost.h"
#include "ipc/ZnIPCHost.h"
#include "msrpc/ZnDomainInfo.h"
#include "msrpc/ZnNetlogonHost.h"
#include "server/ZnNetBIOSController.h"
#include "server/ZnConnectionProvider.h"
#include "server/ZnEngineHandOff.h"
#include "server/ZnSMBUser.h"
#include "server/ZnShareSession.h"
#include "shares/ZnDiskShareHost.h"
#include "smb/ZnNetBIOSMessage.h"
#include "smb/ZnSMBRecords.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnMachine.h"
#include "system/ZnUnixProcess.h"

class ZnConnectionTree;
class ZnLockManager;
class ZnPrintConnectionTree;
class ZnUnixConnectionTree;
class ZnNetBIOSCircuit;

class ZnSession : public ZnSessionServices,
                  public ZnShareSession,
                  public ZnDiskShareHost,
                  public ZnIPCHost,
                  public ZnIPCAdminHost,
                  public ZnNetlogonHost,
                  public ZnDomainHost {
 public:
  // The limits and options negotiated with the client.
  class Values {
   public:
    // Reloads every field but the client buffer size from the
    // configuration, and the session's time-zone override.
    void LoadValues(ZnSession* session);

    uint8_t securityMode = 0;  // bit 0 user-level security, bit 1 encrypted passwords
    uint16_t maxTransmit = 65535;
    uint16_t maxMultiplex = 64;
    uint16_t maxVirtualCircuits = 1;
    uint32_t maxBuffer = 4356;
    uint16_t clientBufferSize = 1024;
    uint32_t maxRawSize = 65536;
    uint8_t rawMode = 0;  // bit 0 read raw, bit 1 write raw
    uint32_t sessionKey = 0xFFFFFFFF;
    ZnUniString domain;
    ZnByteBuffer challenge;
    ZnUniString nativeLanMan;
    ZnUniString nativeOS;
    uint32_t unicode = 1;
    uint32_t ntSMBs = 0;
    uint32_t failToGuest = 0;
    uint32_t msrpc = 0;
    uint32_t unixExtensions = 0;
    uint32_t unixExtensionsAtSetup = 0;
    uint32_t ipInClientName = 0;

    // LoadValues calls in this process.
    static uint32_t sessionCounter;

   private:
    // The fields the configuration gives.
    void ReadConfigured(ZnSession* session);

    // The configuration they were read from: its database and serial.
    const void* loadedFrom = nullptr;
    uint32_t loadedSerial = 0;
    bool zoneConfigured = false;
    int16_t zone = 0;
  };

  // The server's dialects in its order of preference, by SMB_DIALECTTYPE.
  static const char* const dialectstrings[SMB_DialectNone];

  // One entry of a share list.
  using ShareInfo = ZnShareInfo;

  // What a waited child left behind.
  using ChildInfo = ZnUnixProcess::child_info;

  // Takes ownership of both machines.
  ZnSession(const ZnMachine* client, const ZnMachine* server, ZnNetBIOSCircuit& circuit);
  ~ZnSession() override;
  ZnSession(const ZnSession&) = delete;
  ZnSession& operator=(const ZnSession&) = delete;

  // Every SMB message of the circuit. 0 refuses the message, which then
  // stays the caller's: before the first negotiate only a negotiate is
  // taken. Otherwise the session owns it and the result is 1.
  int Request(ZnNetBIOSMessage* message, ZnCallback<ZnEvent::cbdispatch>* ignored);
  // Processes one message now; 0 when the session was aborted.
  int InternalRequest(std::unique_ptr<ZnNetBIOSMessage> message, unsigned int key);
  // Runs the request in hand and acts on the engine's result.
  int DoRequest(ZnSMBRequest& request);
  // Ends a block: runs the blocked request again, then what queued up.
  int DoPendingRequest();
  bool IsNetBIOSMessageNegotiateProtocol(const ZnNetBIOSMessage* message) const;
  // Whether the message carries an SMB1 header at all (an SMB2 one does not).
  static bool IsSMB1Message(const ZnNetBIOSMessage* message);
  // Asks the controller to shut this session's circuit down at once.
  void Abort();
  // Ends the session on behalf of the circuit, which then destroys it.
  void Shutdown(ZnNetBIOSController::shutdownMethod method);
  // Files opened under an exiting PID stay open.
  void Exit(unsigned short pid);

  // The lowest UID below (highest UID + 10) that names no user; 0, or
  // ERRSRV/ERRtoomanyuids with uid unchanged.
  uint32_t GetNextFreeUID(unsigned short& uid);

  // Lock-daemon notices; each is ignored unless the key is the session's.
  void BreakOplock(unsigned int key, unsigned int device, unsigned int inode, unsigned int descriptor);
  void AddFilter(unsigned int key, unsigned int filter, unsigned short tid, unsigned int descriptor);
  void LockWakeup(unsigned int key, unsigned int waitKey);

  // Files a tree under its TID; false (the tree stays the caller's) when
  // the TID is taken.
  bool AddTree(ZnConnectionTree* tree);
  // The UID a request acts under; a command chained behind a successful
  // session setup carries the UID that setup created (the engine puts it in).
  uint16_t RequestUID(const ZnSMBRequest& request) const;
  ZnSMBUser* RequestUser(const ZnSMBRequest& request) const;
  ZnSMBUser* User(unsigned short uid) const { return users[uid]; }
  uint16_t HighestUID() const { return highestUID; }
  uint16_t LastCreatedUID() const { return lastCreatedUID; }

  // The request engine's view of the session.
  uint8_t SecurityMode() const override { return values.securityMode; }
  SMB_DIALECTTYPE Dialect() const override { return dialect; }
  bool Unicode() const override { return unicode != 0; }
  unsigned int ClientEncoding() const override { return codeSet; }
  bool NTStatusRequested() const override { return ntStatus != 0; }
  void ClearNTStatusRequest() override { ntStatus = 0; }
  bool AuthServerChecksPasswords() const override;
  bool AuthServerEncryptsPasswords() const override;
  uint16_t ClientMaxBuffer() const override { return values.clientBufferSize; }
  const ZnTimeZone& TimeZone() const override { return timeZone; }
  bool UnixExtensions() const override { return unixExtensions != 0; }
  bool IsUser(uint16_t uid) const override { return users[uid] != nullptr; }
  ZnConnectionTree* ConnectionTree(uint16_t tid) override;
  void Send(std::unique_ptr<ZnNetBIOSMessage> message) override;
  ZnUniString ClientName() const override { return client->TrimmedName(); }
  uint32_t SessionKey() const override { return values.sessionKey; }

  // Negotiate.
  unsigned int smbnegprot(ZnSMBRequest& request, const SMB_StringArray<SMB_DataBuffer<2>, 2>& dialects) override;
  unsigned int AuthServerConnect(ZnSMBRequest& request);
  unsigned int ConnectNextAuthServer(ZnSMBRequest& request);

  // Session setup and logoff.
  unsigned int smbsesssetupx_nt_lm(ZnSMBRequest& request, SMB_UINT16 maxBufferSize, SMB_UINT16 maxMpxCount,
                                   SMB_UINT16 vcNumber, SMB_UINT32 sessionKey, SMB_UINT32 capabilities,
                                   const SMB_DataBuffer<6>& caseInsensitivePassword,
                                   const SMB_NT_UNICODE_PASSWORD& caseSensitivePassword,
                                   const SMB_DataBuffer<0>& account, const SMB_DataBuffer<0>& domain,
                                   const SMB_DataBuffer<0>& nativeOS, const SMB_DataBuffer<0>& nativeLanMan) override;
  unsigned int smbsesssetupx(ZnSMBRequest& request, SMB_UINT16 maxBufferSize, SMB_UINT16 maxMpxCount,
                             SMB_UINT16 vcNumber, SMB_UINT32 sessionKey, const SMB_DataBuffer<6>& password,
                             const SMB_DataBuffer<0>& account, const SMB_DataBuffer<0>& domain,
                             const SMB_DataBuffer<0>& nativeOS, const SMB_DataBuffer<0>& nativeLanMan) override;
  unsigned int smbuloggoffx(ZnSMBRequest& request) override;
  // 0 or an SMB error value. password: the case-insensitive field;
  // ntResponse: the case-sensitive (NT) response, empty when none is to be
  // checked.
  uint32_t SessionSetupGeneric(ZnSMBRequest& request, unsigned int sessionKey, ZnUniString account,
                               ZnByteBuffer password, const ZnByteBuffer& ntResponse, unsigned short& uid,
                               unsigned short clientMaxBuffer, ZnUniString domain, ZnUniString nativeLanMan);
  uint32_t GimmeUserAsciiPassword(ZnUniString account, ZnByteBuffer password, const ZnByteBuffer& ntResponse,
                                  unsigned short& uid);
  // Logs a refused logon of either form of session setup.
  void LogRefusedLogon(const ZnUniString& account, uint32_t result);
  // Passthrough logons: the question to the authentication server, then
  // its answer when the request runs again; an SMB error value.
  uint32_t PassthruAuthentication(ZnByteBuffer response, ZnUniString name, ZnUniString domain,
                                  ZnByteBuffer ntResponse = ZnByteBuffer());
  // The probe's answers that mean the server checked the random response
  // and refused it: the logon is a user logon.
  static bool IsProbeRefusal(uint32_t answer);
  // True when the connection or the logon question is under way.
  bool GetPassthruKey(const ZnMachine& authServer);
  bool GetPassthruAuth(const ZnUniString& name, const ZnUniString& domain, const ZnByteBuffer& lmResponse,
                       const ZnByteBuffer& ntResponse);
  // The passthrough client's answer (0 done, else failed): runs the
  // waiting request again.
  void PassthruCB(int result);
  uint32_t CreateNewUser(unsigned short& uid, ZnUniString account, ZnUniString unixName, bool authenticated);

  // Tree connect and disconnect, echo, exit.
  unsigned int smbtcon(ZnSMBRequest& request, const SMB_DataBuffer<4>& path, const SMB_DataBuffer<4>& password,
                       const SMB_DataBuffer<7>& service) override;
  unsigned int smbtconx(ZnSMBRequest& request, SMB_ADDITIONAL flags, const SMB_DataBuffer<6>& password,
                        const SMB_DataBuffer<0>& path, const SMB_DataBuffer<8>& service) override;
  unsigned int smbtdis(ZnSMBRequest& request) override;
  unsigned int smbexit(ZnSMBRequest& request) override;
  unsigned int smbecho(ZnSMBRequest& request, SMB_UINT16 echoCount) override;
  unsigned int TreeDisconnect(const unsigned short& tid);
  // How many trees one session may hold when the profile does not say.
  static constexpr int kDefaultMaxTrees = 500;
  // Whether one more tree stays within smbserver/session/maxtrees.
  bool TreeRoom() const;
  // The connected disk or printer share of that name (any case), or null;
  // a printer share not connected yet is connected when asked to.
  ZnUnixConnectionTree* GetUnixConntree(ZnUniString name);
  ZnPrintConnectionTree* GetPrintConntree(ZnUniString name, bool connect);
  ZnPrintConnectionTree* PipePrintTree(const ZnUniString& name) override { return GetPrintConntree(name, true); }
  // The shares a client may list: the providers' and the users' home
  // shares, appended without repeats; 0 or the failing provider's error.
  unsigned int GetShareList(ZnSMBRequest& request, ZnDList<ShareInfo>& list);
  unsigned int GetAutoShares(ZnDList<ShareInfo>& list);

  // Netlogon names and scripts.
  bool GetNetlogonNames();
  void NetlogonPath(const ZnUniString& user, ZnUniString& path);
  void NetlogonScript(const ZnUniString& user, ZnUniString& script);
  bool AllowMachineNetlogon(const ZnUniString& machine);
  // 0 when nothing was started, 0xFF00 while the pre-script runs.
  unsigned int process_prescript(const ZnSMBRequest& request, const ZnUniString& user, const ZnUniString& secondName,
                                 bool flag);

  // Child processes: 1 when the child was started. With wait the request
  // in hand is run again when the child ends or its time-out stops it.
  int RunProcess(ZnUnixProcess::ForkParams& params, const ZnTimeVal& timeout, bool wait) override;
  void RunProcessCB(ZnCallback<ChildInfo>* callback, ChildInfo info);
  void TimeoutProcessCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);

  const ZnMachine& Client() const { return *client; }
  const ZnMachine& Server() const { return *server; }
  ZnNetBIOSCircuit& Circuit() { return circuit; }
  ZnEventLoopBase& EventLoop();
  ZnLockManager* LockManager() const { return lockManager; }
  bool Negotiated() const { return negotiated != 0; }
  bool Established() const { return established != 0; }
  // A session setup or a tree connect has succeeded at least once; the
  // circuit closes a session that has not within its request time-out.
  bool LoggedOn() const { return loggedOn; }
  // Logged on, and no user of it with a password (guests and anonymous
  // users alone, or none left after their logoffs): such a session holds
  // nothing a password logon would, share connections included.
  bool GuestOnly() const;
  // The move to an engine forked ahead (ZnSessionHandOff.cpp): whether
  // the session may move now (nothing of it runs, waits or is queued), its
  // state, and the session rebuilt from that state in the engine (null
  // when the state does not read whole).
  bool CanMove() const;
  void Save(ZnEngineHandOff::Writer& out) const;
  static ZnSession* Restore(ZnEngineHandOff::Reader& in, ZnNetBIOSCircuit& circuit);
  // Another engine carries the session on: deleting it here frees what it
  // holds, and ends, logs and releases nothing of what moved.
  void MovedAway();
  bool Blocked() const { return blocked != 0; }
  size_t PendingCount() const { return pending.size(); }
  uint32_t ParkedCount() const { return parked.Length(); }
  const Values& GetValues() const { return values; }
  uint32_t CodeSet() const { return codeSet; }
  const ZnUniString& NetlogonDomain() const { return netlogonDomain; }
  const ZnUniString& NetlogonServerName() const { return netlogonServerName; }
  const ZnByteBuffer& PolicyHandle() const { return policyHandle; }
  bool PrescriptStarted() const { return prescriptStarted != 0; }
  void ClearPrescriptStarted() { prescriptStarted = 0; }
  bool ChildTimedOut() const override { return timedOut != 0; }
  bool ChildFinished() const { return finished != 0; }
  bool ChildRunning() const { return childRunning != 0; }
  ChildInfo LastChild() const override { return lastChild; }

  // The share providers' and the trees' view of the session.
  ZnSessionServices& TreeServices() override { return *this; }
  ZnConnectionTree* TreeAt(unsigned short tid) override { return ConnectionTree(tid); }
  void FileTree(ZnConnectionTree* tree) override;
  bool ConnectingUser(ZnDiskShareHost::UserFacts& facts) const override;
  unsigned short ConnectingUid() const override { return RequestUID(request); }
  uint64_t ConnectingRequest() const override { return requestNumber; }
  unsigned short UsersHighestUid() const override { return highestUID; }
  bool UserAccount(unsigned short uid, ZnUniString& account) const override;
  bool ShareUser(uint16_t uid, ZnDiskShareHost::UserFacts& facts) const override;
  uint16_t HighestUid() const override { return highestUID; }
  unsigned int LockSessionNumber() const override { return values.sessionKey; }

  // The pipe services' view of the session.
  ZnSMBRequest& PipeRequest() override { return request; }
  unsigned int PipeShareList(ZnSMBRequest& request, ZnDList<ZnIPCHost::Share>& list) override;
  void RequestNTStatus() override { ntStatus = 1; }
  ZnUniString CallingName() const override { return client->TrimmedName(); }
  const ZnMachine* CalledMachine() const override { return server.get(); }
  ZnUniString PrimaryDomain() const override { return values.domain; }

  // The administration pipe's view (ZnSessionAdmin.cpp).
  ZnUniString AdminClientAddress() const override;
  ZnConnectionTree* AdminDiskTree(const ZnUniString& share) override;
  void AdminRestart(uint32_t delay) override;
  int AdminAuthMethod() const override;
  bool AdminAuthfileMember(const ZnUniString& name) override;
  bool AdminAuthfileList(ZnDList<ZnUniString>& names) override;
  bool AdminAuthfileRemove(const ZnUniString& name) override;
  bool AdminAuthfileWrite(const ZnUniString& name, const unsigned char* first, const unsigned char* second,
                          bool forced) override;
  ZnUniString NetlogonDomainName() const override { return netlogonDomain; }
  ZnUniString NetlogonServer() const override { return netlogonServerName; }
  ZnUniString UserNetlogonPath(const ZnUniString& user) override;
  ZnUniString UserNetlogonScript(const ZnUniString& user) override;
  bool MachineMayLogon(const ZnUniString& machine) override { return AllowMachineNetlogon(machine); }
  bool PrescriptDone() const override { return prescriptStarted != 0; }
  int ProbeUser(const ZnUniString& user, ZnUniString& unixName) override;
  unsigned int RunPrescript(const ZnSMBRequest& request, const ZnUniString& user,
                            const ZnUniString& unixName) override {
    return process_prescript(request, user, unixName, false);
  }

  // The netlogon service's view of the session; its secure channel is kept
  // for the connection, shared by every netlogon pipe opened on it.
  Channel& NetlogonChannel() override { return netlogonChannel; }
  bool MachineSecret(const ZnUniString& account, ZnByteBuffer& ntHash) override;
  bool StoreMachineSecret(const ZnUniString& account, const ZnByteBuffer& ntHash) override;
  int AuthenticateUser(const ZnUniString& user, ZnUniString& unixName, ZnUniString& authName,
                       const ZnByteBuffer& response, const ZnByteBuffer& challenge) override;
  bool UserNTHash(const ZnUniString& authName, ZnByteBuffer& ntHash) override;
  unsigned int LogonPrescript(ZnSMBRequest& request, const ZnUniString& user, const ZnUniString& unixName) override;
  bool PrescriptPending() const override { return prescriptStarted != 0; }
  void ClearPrescriptPending() override { prescriptStarted = 0; }
  ZnUniString LogonPath(const ZnUniString& user) override;
  ZnUniString LogonScript(const ZnUniString& user) override;

  // The domain services' view of the session.
  bool DomainNames(ZnUniString& server, ZnUniString& domain) override {
    if (!GetNetlogonNames()) return false;
    server = netlogonServerName;
    domain = netlogonDomain;
    return true;
  }
  ZnByteBuffer DomainPolicyHandle() override { return policyHandle; }

 private:
  class ChildWatch;
  friend class ChildWatch;
  using TimeoutCallback = ZnSimpleCallback<ZnEvent::cbdispatch, ZnSession>;
  using TreeAssoc = ZnDIAssocOwnsMemory<unsigned short, ZnConnectionTree>;
  using TreeTable = ZnDictionary<TreeAssoc>;
  using ParkedAssoc = ZnDIAssocOwnsMemory<unsigned int, ZnNetBIOSMessage>;
  using ParkedTable = ZnDictionary<ParkedAssoc>;

  ZnConnectionTree* FindTree(const ZnUniString& name, uint32_t type);
  void ChooseCodeSet();
  // Processes queued messages while the session is not blocked.
  void DrainPending();
  // The handler waited for has finished: runs its request again, then the
  // messages that queued up meanwhile.
  void Resume();
  // Stops the waited child (its process group), leaving its reaping and
  // the escalation to SIGKILL to its watch.
  void StopChild(int signal);
  void CancelChildTimeout();
  // The three words of a LAN Manager or NT negotiate response and the rest.
  unsigned int NegotiateResponse(ZnSMBRequest& request, uint32_t chosen, uint16_t position);
  void NegotiateFailure(ZnSMBRequest& request);
  // The authentication server's challenge, domain and encryption flag, for
  // the negotiate answer.
  bool PassthruNegotiate(ZnByteBuffer& challenge, ZnByteBuffer& domain, bool& encrypted) const;
  // Why the passthrough client's last operation failed.
  ZnUniString PassthruReason() const;
  uint32_t PassthruLogon(unsigned short& uid, const ZnUniString& account, const ZnByteBuffer& password,
                         const ZnUniString& domain);
  unsigned int SessionSetupReply(ZnSMBRequest& request, uint16_t uid);
  bool PrescriptAllowed(const ZnUniString& path, ZnByteBuffer& resolved);
  ZnUniString GuestAccount() const;

  ZnNetBIOSCircuit& circuit;
  std::unique_ptr<const ZnMachine> client;
  std::unique_ptr<const ZnMachine> server;
  uint32_t established = 0;
  ZnLockManager* lockManager = nullptr;
  ZnSMBRequest request;
  // A list: an empty deque already holds half a kilobyte.
  std::list<std::unique_ptr<ZnNetBIOSMessage>> pending;
  ParkedTable parked;
  uint32_t blocked = 0;
  ZnTimeZone timeZone;
  Values values;
  ZnISparseArray<ZnSMBUser> users;
  uint16_t highestUID = 1;
  uint16_t lastCreatedUID = 0;
  TreeTable trees;
  SMB_DIALECTTYPE dialect = SMB_DialectNone;
  uint32_t negotiated = 0;
  uint32_t serverConnectStarted = 0;
  // Passthrough: the client to the authentication server and the marks
  // that carry a negotiate or session setup across its runs.
  struct Passthru;
  struct PassthruDeleter {
    void operator()(Passthru* passthru) const;
  };
  std::unique_ptr<Passthru, PassthruDeleter> passthru;
  uint32_t passthruPending = 0;
  uint32_t passthruAnswered = 0;
  uint32_t passthruUser = 0;
  uint32_t passthruFirstTry = 1;
  // The case-sensitive response of an NT session setup, forwarded with the
  // case-insensitive one.
  ZnByteBuffer passthruNTResponse;
  uint32_t ntStatus = 0;
  ZnByteBuffer policyHandle;
  ZnUniString netlogonDomain;
  ZnUniString netlogonServerName;
  Channel netlogonChannel;
  uint32_t unixExtensions = 0;
  uint32_t prescriptStarted = 0;
  uint32_t codeSet = 16;
  uint32_t unicode = 1;
  uint32_t unicodePasswords = 0;
  // Counts the messages taken into the request; a rerun keeps its number.
  uint64_t requestNumber = 0;
  // Set once the circuit ended the session: nothing more is processed.
  bool ending = false;
  // Carried on by another engine.
  bool moved = false;
  // The user a tree rebuilt after a move is connected for; -1 otherwise.
  int restoringUid = -1;
  bool loggedOn = false;

  // The waited child.
  uint32_t timedOut = 0;
  uint32_t finished = 0;
  uint32_t stopping = 0;
  uint32_t childRunning = 0;
  long childPid = 0;
  ChildInfo lastChild;
  ChildWatch* childWatch = nullptr;
  TimeoutCallback* childTimeout = nullptr;
  ZnTimeVal childTimeoutDue;
};
