#pragma once
// A session double for the IPC share and its pipe services: user-level
// security with UID 1, a share list, the request in hand, the replies sent.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnIPCHost.h"
#include "shares/ZnDiskShareHost.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

namespace ipc_fixture {

using Bytes = std::vector<uint8_t>;

class PipeSession : public ZnSessionServices, public ZnDiskShareHost, public ZnIPCHost {
public:
  std::vector<ZnIPCHost::Share> shares;
  std::vector<Bytes> sent;
  ZnSMBRequest* current = nullptr;
  bool ntStatus = false;
  ZnTimeZone zone{0};

  // ZnIPCHost
  ZnSMBRequest& PipeRequest() override { return *current; }
  unsigned int PipeShareList(ZnSMBRequest&, ZnDList<ZnIPCHost::Share>& list) override {
    for (const auto& share : shares) list.Insert(share);
    return 0;
  }
  void RequestNTStatus() override { ntStatus = true; }

  // ZnDiskShareHost
  bool ShareUser(uint16_t uid, UserFacts& facts) const override {
    if (uid != 1) return false;
    facts.account = ZnUniString("nosuchaccount-qln");
    facts.authenticated = true;
    facts.smbName = ZnUniString("alice");
    return true;
  }
  uint16_t HighestUid() const override { return 1; }
  unsigned int LockSessionNumber() const override { return 1; }
  int RunProcess(ZnUnixProcess::ForkParams&, const ZnTimeVal&, bool) override { return 0; }
  bool ChildTimedOut() const override { return false; }
  ZnUnixProcess::child_info LastChild() const override { return {}; }

  // ZnSessionServices
  uint8_t SecurityMode() const override { return 1; }
  SMB_DIALECTTYPE Dialect() const override { return SMB_DialectNTLM012; }
  bool Unicode() const override { return false; }
  unsigned int ClientEncoding() const override { return 30; }
  bool NTStatusRequested() const override { return ntStatus; }
  void ClearNTStatusRequest() override { ntStatus = false; }
  bool AuthServerChecksPasswords() const override { return false; }
  bool AuthServerEncryptsPasswords() const override { return false; }
  uint16_t ClientMaxBuffer() const override { return 16644; }
  const ZnTimeZone& TimeZone() const override { return zone; }
  bool UnixExtensions() const override { return false; }
  bool IsUser(uint16_t uid) const override { return uid == 1; }
  ZnConnectionTree* ConnectionTree(uint16_t) override { return nullptr; }
  void Send(std::unique_ptr<ZnNetBIOSMessage> message) override {
    sent.emplace_back(message->Data(), message->Data() + message->Size());
  }
  ZnUniString ClientName() const override { return ZnUniString("CLIENT"); }
  unsigned int smbnegprot(ZnSMBRequest&, const SMB_StringArray<SMB_DataBuffer<2>, 2>&) override { return 1; }
  unsigned int smbsesssetupx_nt_lm(ZnSMBRequest&, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT32,
                                   const SMB_DataBuffer<6>&, const SMB_NT_UNICODE_PASSWORD&,
                                   const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&,
                                   const SMB_DataBuffer<0>&) override {
    return 1;
  }
  unsigned int smbsesssetupx(ZnSMBRequest&, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT32,
                             const SMB_DataBuffer<6>&, const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&,
                             const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&) override {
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

// An ECHO request of the UID: enough for the user check and an error.
inline std::unique_ptr<ZnSMBRequest> MakeRequest(ZnSessionServices& session, uint16_t uid) {
  Bytes bytes = {0xFF, 'S', 'M', 'B', 0x2B, 0, 0, 0, 0, 0x18, 0x01, 0xC0};
  bytes.resize(24, 0);
  for (uint16_t word : {uint16_t{1}, uint16_t{0x1234}, uid, uint16_t{7}}) {
    bytes.push_back(uint8_t(word));
    bytes.push_back(uint8_t(word >> 8));
  }
  for (uint8_t b : {1, 1, 0, 0, 0}) bytes.push_back(b);
  auto message = std::make_unique<ZnNetBIOSMessage>();
  message->Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
  auto request = std::make_unique<ZnSMBRequest>(session);
  request->AssignNewMessage(std::move(message));
  return request;
}

// The error value of a request's reply: class | code << 8.
inline uint32_t ErrorOf(const ZnSMBRequest& request) { return request.GetError(); }

// An IPC tree over the session double with the request in hand.
struct PipeBench {
  PipeSession session;
  std::unique_ptr<ZnIPCConnectionTree> tree;
  std::unique_ptr<ZnSMBRequest> request;

  PipeBench() {
    tree = std::make_unique<ZnIPCConnectionTree>(session, 1, ZnUniString("\\\\SERVER\\IPC$"), ZnUniString("IPC$"));
    request = MakeRequest(session, 1);
    session.current = request.get();
  }

  // Opens a path: the error value, and the file in `file`.
  uint32_t Open(const char* path, ZnSMBFile*& file, uint8_t openFunction = 0x01) {
    bool created = true;
    file = nullptr;
    return tree->FileAllocate(*request, ZnUniString(path), SMB_FILEMODE(0x42), SMB_ACCESSMASK(0),
                              SMB_OPENFUNCTION(openFunction), file, created);
  }
};

}  // namespace ipc_fixture

#include <fstream>

#include "config/ZnSMBConfig.h"
#include "ipc/ZnIPCDirectory.h"

namespace ipc_fixture {

// Loads a profile of these lines and rebuilds the pipe directory from it.
inline bool LoadProfile(const std::string& lines) {
  char pattern[] = "/tmp/qlnipcXXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  const std::string profile = std::string(pattern) + "/current.prf";
  std::ofstream(profile, std::ios::trunc) << lines;
  ZnSMBConfig::Uninitialise();
  const int loaded = ZnSMBConfig::Initialise(ZnUniString(profile.c_str()), ZnUniString(""));
  std::remove(profile.c_str());
  rmdir(pattern);
  ZnIPCDirectory::ResetDirs();
  return loaded == 1;
}

inline const char* const kRPCEnabled = "[smbserver/server/msrpc/enable={(1)}]\n";

}  // namespace ipc_fixture
