/*
 * Drives one client connection to another SMB server on behalf of a logon: Connect comes first and
 * yields the challenge, then Setup sends the user's responses. Both steps park the caller's
 * callback in one shared slot, which ApiCB empties when a pending step completes, so only one step
 * can be outstanding at a time.
 */
#include "server/ZnSMBPassthru.h"

#include <unistd.h>

#include "foundation/ZnCheckSum.h"
#include "foundation/ZnEndian.h"
#include "system/ZnMachine.h"
#include "system/ZnSysInfo.h"

namespace {

unsigned long nextSerial = 0;

}  // namespace

ZnSMBPassthru::ZnSMBPassthru(ZnEventLoopBase* loop)
    : ZnSMBClient(loop),
      api_(new ZnSimpleCallback<Result, ZnSMBPassthru>(this, &ZnSMBPassthru::ApiCB)),
      serial_(++nextSerial) {
  user_.privilege = 3;
  NativeLanman(ZnUniString("Ryk Quillfen 3.00.925 Server"));
}

// The slot is emptied first, so a result arriving during the disconnect reaches no one; api_ is
// deleted only after the connection has stopped using it.
ZnSMBPassthru::~ZnSMBPassthru() {
  caller_ = nullptr;
  Disconnect();
  delete api_;
}

ZnUniString ZnSMBPassthru::CallingName(unsigned long pid, unsigned long serial, const ZnUniString& host) {
  const ZnUniString text = ZnUniString::CreateFromUnsigned(static_cast<unsigned int>(pid)) +
                           ZnUniString::CreateFromUnsigned(static_cast<unsigned int>(serial));
  // The mask caps the number at 8388607, so at most seven digits precede the host name.
  return ZnUniString::CreateFromUnsigned(ZnCheckSum::Sum(text) & 0x7FFFFF) + host;
}

ZnSMBClient::Result ZnSMBPassthru::Connect(const ZnMachine& server, ZnCallback<Result>* callback) {
  // Stored before the call, so that ApiCB finds it however early the result arrives.
  caller_ = callback;
  const Result result =
      PassthruConnect(server, CallingName(static_cast<unsigned long>(getpid()), serial_, ZnSysInfoHostName()), api_);
  if (result != kPending) caller_ = nullptr;
  return result;
}

ZnSMBClient::Result ZnSMBPassthru::Setup(const ZnUniString& user, const ZnUniString& domain,
                                         const ZnByteBuffer& lmResponse, const ZnByteBuffer& ntResponse,
                                         ZnCallback<Result>* callback) {
  caller_ = callback;
  if (domain.Length() != 0) NativeDomain(domain);
  user_.name = user;
  // Guest() tests for 0, so the account counts as a guest until this field is raised, as SetAsUser
  // does.
  user_.privilege = 0;
  const Result result = PassthruSetup(user_, lmResponse, ntResponse, api_);
  if (result != kPending) caller_ = nullptr;
  return result;
}

void ZnSMBPassthru::ApiCB(ZnCallback<Result>*, Result result) {
  ZnCallback<Result>* callback = caller_;
  if (callback == nullptr) return;
  // Emptied before dispatching, because the callback may start the next step, whose own callback
  // would otherwise be wiped.
  caller_ = nullptr;
  callback->Dispatch(result);
}

void ZnSMBPassthru::Disconnect() { ZnSMBClient::Disconnect(); }

ZnByteBuffer ZnSMBPassthru::Key() const { return Challenge().data; }

// A domain "AB" gives 41 00 42 00 00 00; an empty one gives just the two zero bytes.
ZnByteBuffer ZnSMBPassthru::Oemdomain() const {
  const ZnUniString& domain = NegotiateDomain();
  ZnByteBuffer out;
  for (uint32_t i = 0; i < domain.Length(); ++i) ZnAppend(out, static_cast<uint16_t>(domain.CharAt(i)));
  out.Append(0);
  out.Append(0);
  return out;
}

void ZnSMBPassthru::AsynchronousEvent(Result) {}
