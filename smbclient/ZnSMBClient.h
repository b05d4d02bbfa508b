#pragma once
// The asynchronous SMB client: one object, one remote server over one NetBIOS
// session, one operation at a time. Each operation reports to a callback, or
// waits in a nested event loop when the callback is null.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCallback.h"
#include "foundation/ZnPacket.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "smbclient/ZnNBTSession.h"
#include "smbclient/ZnSMBCObjects.h"
#include "smbclient/generated/smbclientvalues.h"
#include "wire/ZnSMBCFields.h"
#include "wire/ZnSMBCHeader.h"
#include "wire/ZnSMBCPacket.h"

template <class T>
class ZnDList;
class ZnEventLoopBase;

// A transaction reply gathered piece by piece: each piece lands at its
// displacement; the totals may shrink, never grow.
struct ZnSMBCTransGather {
  bool active = false;
  uint32_t totalParams = 0;
  uint32_t totalData = 0;
  uint32_t paramBase = 0;
  uint32_t dataBase = 0;
  uint32_t gotParams = 0;
  uint32_t gotData = 0;
  // The furthest byte any piece reached, and which bytes came (one flag a
  // byte, so a piece over another is found without a search).
  uint32_t paramEnd = 0;
  uint32_t dataEnd = 0;
  std::vector<uint8_t> paramSeen;
  std::vector<uint8_t> dataSeen;
};

class ZnSMBClient : public ZnNBTSession {
 public:
  // 0 done, 1 pending (the callback follows), 2 failed (see Reason()).
  enum Result { kDone = 0, kPending = 1, kFailed = 2 };

  using V = ZnSMBClientValues;

  static constexpr uint16_t kFirstMid = 0x4000;
  static constexpr uint32_t kDefaultTimeout = 10;
  static constexpr uint16_t kMaxbufsizeCap = 4096;

  // What an operation keeps between its steps. Pointers are to the caller's
  // objects, which must outlive the operation.
  class Storage {
   public:
    Storage();

    ZnUniString username;
    ZnUniString password;
    ZnSMBCTreeObject* tree = nullptr;
    ZnSMBCUserObject* user = nullptr;
    ZnSMBCTimeObject* time = nullptr;
    ZnSMBCFileObject* file = nullptr;
    uint16_t fid = 0xFFFF;
    ZnSMBCFileAttributes attribs;
    ZnTimeVal filetime;
    uint32_t offset = 0;
    uint32_t count = 0;
    uint32_t done = 0;
    V::Access access = V::AccessRead;
    uint32_t chunk = 0;
    ZnDList<ZnSMBCSpoolFileObject>* joblist = nullptr;
    ZnSMBCPrinterObject* printer = nullptr;
    uint32_t infolevel = 0;
    ZnSMBCSpoolFileObject* job = nullptr;
    V::LanmanIPC function = V::IPCNetShareEnum;
    bool askJobId = false;
    ZnDList<ZnSMBCShareObject>* sharelist = nullptr;
    ZnDList<ZnSMBCFileObject>* filelist = nullptr;
    ZnDList<ZnSMBCServerObject>* serverlist = nullptr;
    ZnSMBCDirectoryObject directory;
    V::Trans2Command trans2command = V::Trans2FindFirst2;
    uint16_t sid = 0;
    uint32_t resumeKey = 0;
    ZnByteBuffer* setupOut = nullptr;
    ZnByteBuffer* paramsOut = nullptr;
    ZnByteBuffer* dataOut = nullptr;
    ZnByteBuffer scratch;
    ZnUniString serverdomain;
    uint32_t servertype = 0;
    bool detail = false;
    ZnUniString domain;
    ZnUniString oemdomain;
  };

  explicit ZnSMBClient(ZnEventLoopBase* loop);
  ZnSMBClient(const ZnSMBClient&) = delete;
  ZnSMBClient& operator=(const ZnSMBClient&) = delete;
  ~ZnSMBClient() override;

  // Called when an operation ends without a callback, and for events of an
  // idle connection. The default leaves a synchronous wait.
  virtual void AsynchronousEvent(Result result);

  // Sets every default: no operation, nothing negotiated, header reset.
  void Initialise();
  // Drops the trees and the connection; no logoff is sent. An operation
  // still running ends with ErrDisconnect.
  void Disconnect();

  // ---- Operations (the callback may be null: synchronous) ----
  using Callback = ZnCallback<Result>;

  Result OpenSession(const ZnMachine& server, const ZnUniString& calling, const ZnUniString& user,
                     const ZnUniString& password, Callback* cb);
  Result OpenSessionRetry(const ZnUniString& user, const ZnUniString& password, Callback* cb);
  Result PassthruConnect(const ZnMachine& server, const ZnUniString& calling, Callback* cb);
  Result PassthruSetup(ZnSMBCUserObject& user, const ZnByteBuffer& lmResponse, const ZnByteBuffer& ntResponse,
                       Callback* cb);
  Result TreeConnect(ZnSMBCTreeObject& tree, const ZnUniString& password, Callback* cb);

  Result OpenFile(ZnSMBCFileObject& file, V::Sharing sharing, bool create, bool truncate, Callback* cb);
  Result ReadFile(const ZnSMBCFileObject& file, uint16_t count, uint32_t offset, ZnByteBuffer& destination,
                  Callback* cb);
  Result DownloadFile(ZnSMBCFileObject& file, ZnByteBuffer* destination, Callback* cb);
  Result CloseFile(ZnSMBCFileObject& file, const ZnTimeVal& lastWrite, Callback* cb);
  Result FlushFile(const ZnSMBCFileObject& file, Callback* cb);
  Result WriteFile(const ZnSMBCFileObject& file, uint32_t offset, const ZnByteBuffer& data, Callback* cb);
  Result SetFileInfo(const ZnSMBCFileObject& file, Callback* cb);
  Result MoveFile(const ZnSMBCFileObject& source, const ZnSMBCFileObject& destination, Callback* cb);
  Result RenameFile(const ZnSMBCFileObject& file, const ZnUniString& newPath, Callback* cb);
  Result DeleteFile(const ZnSMBCFileObject& file, Callback* cb);
  Result SetAttributes(const ZnSMBCFileObject& file, Callback* cb);
  Result SetTimes(const ZnSMBCFileObject& file, Callback* cb);
  Result CreateDir(const ZnSMBCFileObject& dir, Callback* cb);
  Result DeleteDir(const ZnSMBCFileObject& dir, Callback* cb);

  Result ListDirectory(const ZnSMBCDirectoryObject& dir, ZnDList<ZnSMBCFileObject>& files, ZnUniString pattern,
                       Callback* cb);
  Result GetFileInfo(ZnSMBCFileObject& file, V::FileInfoLevel level, Callback* cb);

  Result GetPrintQueue(ZnSMBCPrinterObject& printer, ZnDList<ZnSMBCSpoolFileObject>& jobs, Callback* cb);
  Result ModifyPrintJob(ZnSMBCSpoolFileObject& job, V::LanmanIPC function, bool askJobId, Callback* cb);
  Result GetServerTime(ZnSMBCTimeObject& time, Callback* cb);
  Result GetUserInfo(ZnSMBCUserObject& user, Callback* cb);
  Result ListShares(ZnDList<ZnSMBCShareObject>& shares, Callback* cb);
  // bufferSize 0 asks with the usual 4096 bytes.
  Result ListServers(const ZnUniString& domain, ZnDList<ZnSMBCServerObject>& servers, uint32_t typeMask, bool detail,
                     Callback* cb, uint16_t bufferSize = 0);
  Result Transaction(const ZnSMBCTreeObject& tree, const ZnUniString& name, const ZnByteBuffer& setup,
                     const ZnByteBuffer& params, const ZnByteBuffer& data, ZnByteBuffer& setupOut,
                     ZnByteBuffer& paramsOut, ZnByteBuffer& dataOut, Callback* cb);

  // The synchronous wait that ends an operation call; 1 at once with a
  // callback.
  Result ReturnFromAPI();

  // ---- Accessors ----
  ZnUniString OEMDomain() const { return storage_.oemdomain; }
  ZnUniString Domain() const { return storage_.domain; }
  void NativeDomain(bool useServerDomain) { useServerDomain_ = useServerDomain; }
  void NativeDomain(const ZnUniString& domain) {
    configuredDomain_ = domain;
    useServerDomain_ = false;
  }
  void NativeLanman(const ZnUniString& lanman) { nativeLanman_ = lanman; }
  // A non-zero delay becomes the reply time-out in seconds; returns the one
  // in force.
  uint32_t TimeoutDelay(uint32_t seconds);
  void Encoding8Bit(uint32_t encoding) { encoding8Bit_ = encoding; }
  bool CaseInsensitive() const { return caseInsensitive_; }
  void TryUnicode(bool on) {
    tryUnicode_ = on;
    unicode_ = on;
  }
  bool Encrypted_passwords() const { return encryptedPasswords_; }
  V::SecurityLevel Seclevel() const { return securityLevel_; }
  V::Dialect Dialect() const { return dialect_; }
  uint16_t Uid() const { return header_.uid(); }
  bool Guest() const { return guest_; }
  bool Unicode() const { return unicode_; }
  const ZnSMBCTreeObject* IPCTree() const { return ipcTree_.get(); }
  uint32_t IPCError() const { return ipcError_; }
  // Class in the low byte, the whole 16-bit code above it.
  uint32_t SMBError() const { return uint32_t{smbErrorClass_} | uint32_t{smbErrorCode_} << 8; }
  uint16_t SMBErrorCode() const { return smbErrorCode_; }
  uint8_t SMBErrorClass() const { return smbErrorClass_; }
  V::Reason Reason() const { return reason_; }
  Result Reason(V::Reason reason) {
    reason_ = reason;
    return reason == V::ErrNone ? kDone : kFailed;
  }
  V::State OperationState() const { return state_; }
  uint16_t Maxbufsize() const { return maxBufferSize_ < kMaxbufsizeCap ? maxBufferSize_ : kMaxbufsizeCap; }
  uint32_t UnicodeOut() const { return unicode_ ? kUTF16LE : encoding8Bit_; }
  uint32_t UnicodeIn() const;
  bool UnicodeResp() const { return UnicodeIn() == kUTF16LE; }
  ZnUniString From8Bit(const ZnPacket& packet) const;
  // "Error: " and the reason's name, with the SMB or RAP error explained.
  ZnUniString ReasonAsString() const;
  const ZnSMBCHeader& Header() const { return header_; }

  // ---- Core: requests, replies, trees ----
  // Sends header, words and data; arms the reply time-out. 0 or 2.
  Result SendRequest(ZnSMBCWords& words, ZnSMBCPacket& data, bool newRequest);
  int _SendRequest(ZnSMBCWords& words, ZnSMBCPacket& data);
  // Takes a reply apart into decode_; 0, or 2 with the reason set.
  Result DecodeResponse(const ZnByteBuffer& message);
  Result SetTreeContext(uint16_t tid);
  Result GetTreeContext(ZnSMBCTreeObject& tree, uint16_t tid);
  Result DecodeStringOffset(ZnUniString& text, const ZnByteBuffer& data, uint16_t offset, uint16_t converter);
  int AddTimeout(const ZnTimeVal& due);
  int RemoveTimeout();
  void TimeoutCB(ZnCallback<ZnEvent::cbdispatch>* cb, ZnEvent::cbdispatch value);
  void EventCB(ZnCallback<ZnNBTSession::cbdispatch>* cb, ZnNBTSession::cbdispatch event);
  // Whether a received message answers the request outstanding.
  bool IsAwaitedReply(const unsigned char* message, uint32_t length) const;

  // ---- Messages: session and trees ----
  Result SendNegotiate();
  Result RecvNegotiate();
  Result SendSessionSetup(const ZnUniString& user, const ZnUniString& password, const ZnByteBuffer* lmResponse,
                          const ZnByteBuffer* ntResponse);
  Result RecvSessionSetup();
  Result SendUserLogoffX();
  Result RecvUserLogoffX();
  Result SendTreeConnect(const ZnUniString& path, const ZnUniString& password, const ZnUniString& service);
  Result RecvTreeConnect(uint16_t& tid);
  Result SendTreeConnectX(const ZnUniString& path, const ZnUniString& password, const ZnUniString& service,
                          bool disconnect, const ZnByteBuffer* lmResponse);
  Result RecvTreeConnectX(uint16_t& tid, ZnUniString& service);
  Result SendTreeDisconnect();
  Result RecvTreeDisconnect();

  // ---- Messages: files, paths, transactions ----
  Result SendOpen(const ZnUniString& path, V::Access access, V::Sharing sharing);
  Result RecvOpen(uint16_t& fid, ZnSMBCFileAttributes& attribs, ZnTimeVal& modtime, uint32_t& size, V::Access& access);
  Result SendOpenX(const ZnUniString& path, V::Access access, V::Sharing sharing,
                   const ZnSMBCFileAttributes& createAttribs, V::Openfunction function, bool create);
  Result RecvOpenX(uint16_t& fid, ZnSMBCFileAttributes& attribs, ZnTimeVal& modtime, uint32_t& size, V::Access& access);
  Result SendClose(uint16_t fid, const ZnTimeVal& lastWrite);
  Result RecvClose();
  Result SendFlush(uint16_t fid);
  Result RecvFlush();
  Result SendRead(uint16_t fid, uint32_t offset, uint16_t count, uint16_t remaining);
  Result RecvRead(ZnByteBuffer& data);
  Result SendWrite(uint16_t fid, uint32_t offset, uint16_t remaining, const ZnByteBuffer& data);
  Result RecvWrite(uint16_t& count);
  Result SendOpenPrint(uint16_t setupLength, bool mode, const ZnUniString& identifier);
  Result RecvOpenPrint(uint16_t& fid);
  Result SendSetAttributes(const ZnUniString& path, const ZnSMBCFileAttributes& attribs);
  Result RecvSetAttributes();
  Result SendSetTimes(uint16_t fid, const ZnTimeVal& create, const ZnTimeVal& access, const ZnTimeVal& lastWrite);
  Result RecvSetTimes();
  Result SendCreate(const ZnUniString& path, const ZnSMBCFileAttributes& attribs);
  Result RecvCreate(uint16_t& fid);
  Result SendDelete(const ZnUniString& path);
  Result RecvDelete();
  Result SendRename(const ZnSMBCFileAttributes& searchAttribs, const ZnUniString& oldPath, const ZnUniString& newPath);
  Result RecvRename();
  Result SendMove(uint16_t tid2, const ZnUniString& oldPath, const ZnUniString& newPath, V::Openfunction function,
                  uint16_t flags);
  Result RecvMove(ZnUniString& errorPath, uint16_t& count);
  Result SendCreateDir(const ZnUniString& path);
  Result RecvCreateDir();
  Result SendDeleteDir(const ZnUniString& path);
  Result RecvDeleteDir();
  Result SendTrans(const ZnUniString& name, ZnSMBCPacket& setup, ZnSMBCPacket& params, ZnSMBCPacket& data,
                   bool noResponse);
  Result SendTrans2(V::Trans2Command command, ZnSMBCPacket& params, ZnSMBCPacket& data);
  Result SendIoctl(uint16_t fid, uint16_t category, uint16_t function, ZnSMBCPacket& params, ZnSMBCPacket& data);
  // 0 complete, 1 more pieces due, 2 failed.
  Result RecvTrans(ZnByteBuffer& setup, ZnByteBuffer& params, ZnByteBuffer& data);
  Result RecvIoctl(ZnByteBuffer& params, ZnByteBuffer& data);
  static constexpr uint32_t kDefault8BitEncoding = 16;

 protected:
  // ---- Continuations, chosen by the operation state ----
  Result OpenSessionCB();
  Result PassthruConnectCB();
  Result PassthruSetupCB();
  Result TreeConnectCB();
  Result OpenFileCB();
  Result ReadFileCB();
  Result CloseFileCB();
  Result DownloadFileCB();
  Result WriteFileCB();
  Result GetPrintQueueCB();
  Result ModifyPrintJobCB();
  Result GetUserInfoCB();
  Result ListSharesCB();
  Result ListDirectoryCB();
  Result GetFileInfoCB();
  Result ListServersCB();
  Result TransactionCB();
  Result SetFileInfoCB();
  Result MoveFileCB();
  Result RenameFileCB();
  Result DeleteFileCB();
  Result CreateDirCB();
  Result DeleteDirCB();
  Result FlushFileCB();
  Result SetAttributesCB();
  Result SetTimesCB();
  Result GetServerTimeCB();

  // After a transaction piece: the result, the command put back while
  // pieces are missing.
  Result EndPiece(int gathered, uint32_t command);
  // Reads one TRANSACTION or IOCTL reply piece into params and data, the
  // setup words (a TRANSACTION's) into *setup when given.
  template <class Words, class Area>
  Result RecvPiece(ZnByteBuffer* setup, ZnByteBuffer& params, ZnByteBuffer& data);
  // Closes a download's file before reporting its failure.
  Result CloseFailedDownload(V::Reason reason);

  // Shared steps of every operation.
  // The preconditions of an operation on an established session: 0 or 2.
  Result CheckReady();
  // Same, then puts the tree's tid into the header.
  Result CheckReadyOnTree(uint16_t tid);
  // Remembers the callback and state; returns 1, or waits when cb is null.
  Result StartOperation(V::State state, Callback* cb);
  // Makes the IPC$ tree object for the server when the client has none.
  void EnsureIPCTree(const ZnMachine& server);
  // Sends TREE_CONNECT_ANDX to the IPC$ tree.
  Result SendIPCTreeConnect();
  // Ends the running operation once with the result.
  void EndOperation(Result result);
  // Inserts a copy of a connected tree unless an equal one is there.
  void AddTree(const ZnSMBCTreeObject& tree);
  const ZnSMBCTreeObject* FindTree(uint16_t tid) const;
  void DropTrees();
  void EmptyTransBuffers();

  ZnEventLoopBase* loop_;
  Callback* callback_ = nullptr;
  std::unique_ptr<ZnSimpleCallback<ZnNBTSession::cbdispatch, ZnSMBClient>> eventCallback_;
  std::unique_ptr<ZnSimpleCallback<ZnEvent::cbdispatch, ZnSMBClient>> timeoutCallback_;
  // The reply time-out wanted, and the one the loop holds: a request moves
  // only the wanted one, and a registration that comes due early is renewed
  // then, so a request costs no registration of its own.
  ZnTimeVal timeoutDue_;
  bool timeoutArmed_ = false;
  ZnTimeVal registeredDue_;
  bool timerRegistered_ = false;
  void CancelTimer();
  uint32_t timeoutDelay_ = kDefaultTimeout;
  ZnSMBCHeader header_;
  ZnSMBCDecode decode_;
  V::Reason reason_ = V::ErrNone;
  V::State state_ = V::StateSleeping;
  ZnUniString nativeLanman_;
  ZnUniString configuredDomain_;
  bool useServerDomain_ = false;
  uint32_t encoding8Bit_ = kDefault8BitEncoding;
  uint32_t encodingUnicode_ = kUTF16LE;
  Storage storage_;
  ZnByteBuffer paramsBuffer_;
  ZnByteBuffer dataBuffer_;
  ZnByteBuffer setupBuffer_;
  ZnSMBCPacket emptyPacket_;
  uint8_t smbErrorClass_ = 0;
  uint16_t smbErrorCode_ = 0;
  uint32_t ipcError_ = 0;
  uint16_t listServersBuffer_ = 0;
  V::Dialect dialect_ = static_cast<V::Dialect>(3);
  V::SecurityLevel securityLevel_ = V::SecLevelShare;
  bool encryptedPasswords_ = false;
  bool unicode_ = true;
  bool tryUnicode_ = true;
  bool guest_ = false;
  bool allowClearText_ = false;
  std::unique_ptr<ZnSMBCTreeObject> ipcTree_;
  bool ipcTreeConnected_ = false;
  std::vector<std::unique_ptr<ZnSMBCTreeObject>> trees_;
  uint16_t maxMpxCount_ = 0;
  uint16_t maxVCs_ = 0;
  uint16_t maxBufferSize_ = 0;
  uint16_t maxRawSize_ = 0;
  uint32_t sessionKey_ = 0;
  ZnSMBCCapabilities capabilities_;
  uint16_t timeZone_ = 0;
  ZnPacket challenge_;
  ZnUniString serverNativeOS_;
  ZnUniString serverNativeLanman_;
  ZnUniString serverDomain_;
  ZnUniString negotiateDomain_;
  bool caseInsensitive_ = false;
  ZnSMBCTransGather transPieces_;
  V::Reason downloadFailure_ = V::ErrNone;
  uint32_t listServersTypeMask_ = 0;

  // Synchronous wait: set while a nested loop runs for an operation call,
  // with the operation's own result once it ended.
  int syncDepth_ = 0;
  // Set while SendRequest writes: a failing write is reported by SendRequest
  // alone, so the operation ends once.
  bool sending_ = false;
  bool syncEnded_ = false;
  Result syncResult_ = kFailed;

 public:
  // Clear-text passwords are sent only when allowed (off by default).
  void AllowClearText(bool on) { allowClearText_ = on; }
  bool AllowClearText() const { return allowClearText_; }
  uint16_t MaxBufferSize() const { return maxBufferSize_; }
  uint16_t MaxRawSize() const { return maxRawSize_; }
  const ZnPacket& Challenge() const { return challenge_; }
  const ZnUniString& ServerNativeOS() const { return serverNativeOS_; }
  const ZnUniString& ServerNativeLanman() const { return serverNativeLanman_; }
  const ZnUniString& ServerDomain() const { return serverDomain_; }
  const ZnUniString& NegotiateDomain() const { return negotiateDomain_; }
  int16_t TimeZone() const { return static_cast<int16_t>(timeZone_); }
};
