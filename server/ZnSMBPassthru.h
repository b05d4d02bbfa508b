#pragma once
// The SMB client connection through which a session forwards a client's
// logon to the current authentication server: it learns the server's
// challenge by negotiating, then passes on the client's responses.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCallback.h"
#include "foundation/ZnUniString.h"
#include "smbclient/ZnSMBClient.h"

class ZnMachine;

class ZnSMBPassthru : public ZnSMBClient {
 public:
  explicit ZnSMBPassthru(ZnEventLoopBase* loop);
  ~ZnSMBPassthru() override;
  ZnSMBPassthru(const ZnSMBPassthru&) = delete;
  ZnSMBPassthru& operator=(const ZnSMBPassthru&) = delete;

  // kPending: the callback follows exactly once. Any other result: the
  // callback is forgotten (the caller still owns and releases it).
  Result Connect(const ZnMachine& server, ZnCallback<Result>* callback);
  // A non-empty domain becomes the client's domain.
  Result Setup(const ZnUniString& user, const ZnUniString& domain, const ZnByteBuffer& lmResponse,
               const ZnByteBuffer& ntResponse, ZnCallback<Result>* callback);
  void Disconnect();

  // The server's challenge and its domain (UTF-16LE, two zero bytes after).
  ZnByteBuffer Key() const;
  ZnByteBuffer Oemdomain() const;
  // The server rated the account as a guest (its user-information answer).
  bool Guest() const { return user_.privilege == 0; }
  // The server itself answered the session setup as a guest logon.
  bool RealGuest() const { return ZnSMBClient::Guest(); }
  void SetAsUser() { user_.privilege = 1; }
  void SetEncoding(unsigned int encoding) { Encoding8Bit(encoding); }
  ZnSMBClient& ClientSession() { return *this; }

  void AsynchronousEvent(Result result) override;

  // The NetBIOS name this object calls the server with: the CRC-32 of the
  // process id and the object's serial, as decimals, masked to 23 bits, then
  // the host name.
  static ZnUniString CallingName(unsigned long pid, unsigned long serial, const ZnUniString& host);

 private:
  void ApiCB(ZnCallback<Result>* callback, Result result);

  ZnSimpleCallback<Result, ZnSMBPassthru>* api_;
  ZnCallback<Result>* caller_ = nullptr;
  ZnSMBCUserObject user_;
  unsigned long serial_;
};
