#pragma once
// The part of a session double that the share and pipe tests have in
// common: NT LM 0.12 without Unicode, an unshifted time zone, the replies
// sent kept, and the session commands answered without effect. Free of
// GoogleTest so fuzzers can use it too.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ZnUniString.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

namespace session_double {

class SessionDouble : public ZnSessionServices {
 public:
  ZnTimeZone zone{0};
  std::vector<std::vector<uint8_t>> sent;

  SMB_DIALECTTYPE Dialect() const override { return SMB_DialectNTLM012; }
  bool Unicode() const override { return false; }
  unsigned int ClientEncoding() const override { return 30; }
  bool NTStatusRequested() const override { return false; }
  void ClearNTStatusRequest() override {}
  bool AuthServerChecksPasswords() const override { return false; }
  bool AuthServerEncryptsPasswords() const override { return false; }
  const ZnTimeZone& TimeZone() const override { return zone; }
  bool UnixExtensions() const override { return false; }
  void Send(std::unique_ptr<ZnNetBIOSMessage> message) override {
    sent.emplace_back(message->Data(), message->Data() + message->Size());
  }
  ZnUniString ClientName() const override { return ZnUniString("CLIENT"); }

  unsigned int smbnegprot(ZnSMBRequest&, const SMB_StringArray<SMB_DataBuffer<2>, 2>&) override { return 1; }
  unsigned int smbsesssetupx_nt_lm(ZnSMBRequest&, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT32,
                                   const SMB_DataBuffer<6>&, const SMB_NT_UNICODE_PASSWORD&, const SMB_DataBuffer<0>&,
                                   const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&,
                                   const SMB_DataBuffer<0>&) override {
    return 1;
  }
  unsigned int smbsesssetupx(ZnSMBRequest&, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT32, const SMB_DataBuffer<6>&,
                             const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&,
                             const SMB_DataBuffer<0>&) override {
    return 1;
  }
  unsigned int smbuloggoffx(ZnSMBRequest&) override { return 1; }
  unsigned int smbtcon(ZnSMBRequest&, const SMB_DataBuffer<4>&, const SMB_DataBuffer<4>&,
                       const SMB_DataBuffer<7>&) override {
    return 1;
  }
  unsigned int smbtconx(ZnSMBRequest&, SMB_ADDITIONAL, const SMB_DataBuffer<6>&, const SMB_DataBuffer<0>&,
                        const SMB_DataBuffer<8>&) override {
    return 1;
  }
  unsigned int smbtdis(ZnSMBRequest&) override { return 1; }
  unsigned int smbexit(ZnSMBRequest&) override { return 1; }
  unsigned int smbecho(ZnSMBRequest&, SMB_UINT16) override { return 1; }
};

// An ECHO request of the UID with these header flags2, enough for the
// operations that read the UID and set an error.
inline std::unique_ptr<ZnSMBRequest> EchoRequest(ZnSessionServices& session, uint16_t uid, uint16_t flags2) {
  std::vector<uint8_t> bytes = {0xFF, 'S', 'M', 'B', 0x2B, 0, 0, 0, 0, 0x18, uint8_t(flags2), uint8_t(flags2 >> 8)};
  bytes.resize(24, 0);
  for (uint16_t word : {uint16_t{1}, uint16_t{0x1234}, uid, uint16_t{7}}) {
    bytes.push_back(uint8_t(word));
    bytes.push_back(uint8_t(word >> 8));
  }
  bytes.push_back(1);  // one word: the echo count
  bytes.push_back(1);
  bytes.push_back(0);
  bytes.push_back(0);  // no bytes
  bytes.push_back(0);
  auto message = std::make_unique<ZnNetBIOSMessage>();
  message->Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
  auto request = std::make_unique<ZnSMBRequest>(session);
  request->AssignNewMessage(std::move(message));
  return request;
}

}  // namespace session_double
