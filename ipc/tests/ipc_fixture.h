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
#include "shares/tests/session_double.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnMachine.h"

namespace ipc_fixture {

using Bytes = std::vector<uint8_t>;

class PipeSession : public session_double::SessionDouble, public ZnDiskShareHost, public ZnIPCHost {
 public:
  std::vector<ZnIPCHost::Share> shares;
  ZnSMBRequest* current = nullptr;
  bool ntStatus = false;

  // ZnIPCHost
  ZnSMBRequest& PipeRequest() override { return *current; }
  unsigned int listError = 0;
  unsigned int PipeShareList(ZnSMBRequest&, ZnDList<ZnIPCHost::Share>& list) override {
    if (listError != 0) return listError;
    for (const auto& share : shares) list.Insert(share);
    return 0;
  }
  void RequestNTStatus() override { ntStatus = true; }
  ZnUniString calling = ZnUniString("CLIENT1");
  ZnUniString domain = ZnUniString("WG");
  ZnMachine called{ZnUniString("SERVER"), ZnMachine::kServer};
  ZnUniString CallingName() const override { return calling; }
  const ZnMachine* CalledMachine() const override { return &called; }
  ZnUniString PrimaryDomain() const override { return domain; }
  // Logon-server facts and the user probe.
  ZnUniString netlogonDomain, netlogonServer, netlogonPath, netlogonScript;
  bool machineAllowed = true;
  bool prescriptDone = false;
  unsigned int prescriptResult = 0;
  int prescriptRuns = 0;
  int probeResult = 0;
  ZnUniString NetlogonDomainName() const override { return netlogonDomain; }
  ZnUniString NetlogonServer() const override { return netlogonServer; }
  ZnUniString UserNetlogonPath(const ZnUniString&) override { return netlogonPath; }
  ZnUniString UserNetlogonScript(const ZnUniString&) override { return netlogonScript; }
  bool MachineMayLogon(const ZnUniString&) override { return machineAllowed; }
  bool PrescriptDone() const override { return prescriptDone; }
  unsigned int RunPrescript(const ZnSMBRequest&, const ZnUniString&, const ZnUniString&) override {
    ++prescriptRuns;
    if (prescriptResult == ZnSMBErr::Pending) prescriptDone = true;
    return prescriptResult;
  }
  int probeEuid = -1;  // the effective user the probe ran under
  int ProbeUser(const ZnUniString&, ZnUniString& unixName) override {
    probeEuid = static_cast<int>(geteuid());
    unixName = ZnUniString("root");
    return probeResult;
  }

  // ZnDiskShareHost
  ZnUniString account = ZnUniString("nosuchaccount-qln");
  bool authenticated = true;
  ZnUniString smbName = ZnUniString("alice");
  bool ShareUser(uint16_t uid, UserFacts& facts) const override {
    if (uid != 1) return false;
    facts.account = account;
    facts.authenticated = authenticated;
    facts.smbName = smbName;
    return true;
  }
  uint16_t HighestUid() const override { return 1; }
  unsigned int LockSessionNumber() const override { return 1; }
  int RunProcess(ZnUnixProcess::ForkParams&, const ZnTimeVal&, bool) override { return 0; }
  bool ChildTimedOut() const override { return false; }
  ZnUnixProcess::child_info LastChild() const override { return {}; }

  // ZnSessionServices
  uint8_t SecurityMode() const override { return 1; }
  bool NTStatusRequested() const override { return ntStatus; }
  void ClearNTStatusRequest() override { ntStatus = false; }
  uint16_t ClientMaxBuffer() const override { return 16644; }
  bool IsUser(uint16_t uid) const override { return uid == 1; }
  ZnConnectionTree* ConnectionTree(uint16_t) override { return nullptr; }
};

// An ECHO request of the UID, Unicode and NT status flagged: enough for the
// user check and an error.
inline std::unique_ptr<ZnSMBRequest> MakeRequest(ZnSessionServices& session, uint16_t uid) {
  return session_double::EchoRequest(session, uid, 0xC001);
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
