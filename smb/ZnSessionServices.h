#pragma once
// What the request engine needs of the SMB session that owns it: the state
// negotiated for the connection, its users and trees, its circuit, and the
// session's own command handlers. The session implements it.

#include <cstdint>
#include <memory>

#include "foundation/ZnUniString.h"
#include "smb/ZnNetBIOSMessage.h"
#include "smb/ZnSMBRecords.h"

class ZnConnectionTree;
class ZnSMBRequest;

class ZnSessionServices {
 public:
  virtual ~ZnSessionServices() = default;

  // The security-mode byte of the negotiate reply; bit 1 is user-level
  // security (without it a request's UID is taken as 0).
  virtual uint8_t SecurityMode() const = 0;
  // The negotiated dialect's index in the server's dialect table.
  virtual SMB_DIALECTTYPE Dialect() const = 0;
  // The negotiated Unicode state.
  virtual bool Unicode() const = 0;
  // The encoding of the session's non-Unicode strings.
  virtual unsigned int ClientEncoding() const = 0;
  // The one-shot NT-status request a session handler sets before SetNTError;
  // the reply's allocation takes it and clears it.
  virtual bool NTStatusRequested() const = 0;
  virtual void ClearNTStatusRequest() = 0;
  // Sets that request: the next error reply carries a 32-bit NT status.
  virtual void RequestNTStatus() {}
  // Whether an authentication server checks the passwords, and if so whether
  // it wants them encrypted; otherwise the configuration decides.
  virtual bool AuthServerChecksPasswords() const = 0;
  virtual bool AuthServerEncryptsPasswords() const = 0;
  // The largest SMB the client accepts.
  virtual uint16_t ClientMaxBuffer() const = 0;
  virtual const ZnTimeZone& TimeZone() const = 0;
  virtual bool UnixExtensions() const = 0;
  // Whether the UID names a logged-on user.
  virtual bool IsUser(uint16_t uid) const = 0;
  // The tree connected under the TID, or null.
  virtual ZnConnectionTree* ConnectionTree(uint16_t tid) = 0;
  // Queues a reply on the circuit, which takes it over.
  virtual void Send(std::unique_ptr<ZnNetBIOSMessage> message) = 0;
  // The client machine's name, for log events.
  virtual ZnUniString ClientName() const = 0;
  // The 32-bit key of the session's NEGOTIATE reply.
  virtual uint32_t SessionKey() const { return 0xFFFFFFFF; }

  // The WRITE_RAW slots. While a request is held, the session takes the next
  // message it receives as the raw data, assigns the held request again and
  // runs it; the handler then ends the raw-write state.
  void HoldWriteRaw(std::unique_ptr<ZnNetBIOSMessage> request) { heldWriteRaw_ = std::move(request); }
  bool WriteRawHeld() const { return heldWriteRaw_ != nullptr; }
  // For the session: the held request back, with the raw data kept beside it.
  std::unique_ptr<ZnNetBIOSMessage> TakeHeldWriteRaw(std::unique_ptr<ZnNetBIOSMessage> rawData) {
    rawData_ = std::move(rawData);
    return std::move(heldWriteRaw_);
  }
  // The raw data of the request being run again, or null in its first run.
  const ZnNetBIOSMessage* WriteRawData() const { return rawData_.get(); }
  // Frees the held request and the raw data.
  void EndWriteRaw() {
    heldWriteRaw_.reset();
    rawData_.reset();
  }

  // Command handlers: 1 done, 2 wait for an asynchronous completion, 3 wait
  // for a lock.
  virtual unsigned int smbnegprot(ZnSMBRequest& request, const SMB_StringArray<SMB_DataBuffer<2>, 2>& dialects) = 0;
  virtual unsigned int smbsesssetupx_nt_lm(ZnSMBRequest& request, SMB_UINT16 maxBufferSize, SMB_UINT16 maxMpxCount,
                                           SMB_UINT16 vcNumber, SMB_UINT32 sessionKey, SMB_UINT32 capabilities,
                                           const SMB_DataBuffer<6>& caseInsensitivePassword,
                                           const SMB_NT_UNICODE_PASSWORD& caseSensitivePassword,
                                           const SMB_DataBuffer<0>& account, const SMB_DataBuffer<0>& domain,
                                           const SMB_DataBuffer<0>& nativeOS,
                                           const SMB_DataBuffer<0>& nativeLanMan) = 0;
  virtual unsigned int smbsesssetupx(ZnSMBRequest& request, SMB_UINT16 maxBufferSize, SMB_UINT16 maxMpxCount,
                                     SMB_UINT16 vcNumber, SMB_UINT32 sessionKey, const SMB_DataBuffer<6>& password,
                                     const SMB_DataBuffer<0>& account, const SMB_DataBuffer<0>& domain,
                                     const SMB_DataBuffer<0>& nativeOS, const SMB_DataBuffer<0>& nativeLanMan) = 0;
  virtual unsigned int smbuloggoffx(ZnSMBRequest& request) = 0;
  virtual unsigned int smbtcon(ZnSMBRequest& request, const SMB_DataBuffer<4>& path, const SMB_DataBuffer<4>& password,
                               const SMB_DataBuffer<7>& service) = 0;
  virtual unsigned int smbtconx(ZnSMBRequest& request, SMB_ADDITIONAL flags, const SMB_DataBuffer<6>& password,
                                const SMB_DataBuffer<0>& path, const SMB_DataBuffer<8>& service) = 0;
  virtual unsigned int smbtdis(ZnSMBRequest& request) = 0;
  virtual unsigned int smbexit(ZnSMBRequest& request) = 0;
  virtual unsigned int smbecho(ZnSMBRequest& request, SMB_UINT16 echoCount) = 0;

  // The message commands are refused: ERRSRV/ERRnosupport.
  virtual unsigned int smbsends(ZnSMBRequest& request, const SMB_DataBuffer<4>& originator,
                                const SMB_DataBuffer<4>& destination, const SMB_DataBuffer<1>& message);
  virtual unsigned int smbsendb(ZnSMBRequest& request, const SMB_DataBuffer<4>& originator,
                                const SMB_DataBuffer<1>& message);
  virtual unsigned int smbfwdname(ZnSMBRequest& request, const SMB_DataBuffer<4>& name);
  virtual unsigned int smbcancelf(ZnSMBRequest& request, const SMB_DataBuffer<4>& name);
  virtual unsigned int smbgetmac(ZnSMBRequest& request);
  virtual unsigned int smbsendstrt(ZnSMBRequest& request, const SMB_DataBuffer<4>& originator,
                                   const SMB_DataBuffer<4>& destination);
  virtual unsigned int smbsendend(ZnSMBRequest& request, SMB_UINT16 messageGroupId);
  virtual unsigned int smbsendtxt(ZnSMBRequest& request, SMB_UINT16 messageGroupId, const SMB_DataBuffer<1>& message);

 private:
  std::unique_ptr<ZnNetBIOSMessage> heldWriteRaw_;
  std::unique_ptr<ZnNetBIOSMessage> rawData_;
};
