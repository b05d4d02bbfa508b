// The failure line a user reads in the error log: who, which server, which
// path, which step, and why.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSSession.h"

namespace session_test {
namespace {

std::string S(const ZnUniString& u) {
  const ZnByteBuffer b = u.AsEncoding(0, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

ZnUniString U(const char* text) { return ZnUniString(text); }

TEST(GatewaySessionErrors, ErrorLine) {
  struct Case {
    const char* winname;
    const char* nbtname;
    const char* share;  // null: no SMB object
    const char* path;
    const char* target;  // null: no target
    ZnSMBNFSEnum::SessionCommand command;
    ZnSMBNFSEnum::SessionStatus status;
    const char* expected;
  } cases[] = {
      {"user1", "SERVER1", "PUBLIC", "\\docs\\a.txt", nullptr, ZnSMBNFSEnum::SCRequestRead, ZnSMBNFSEnum::SSTRead,
       "user1\\\\SERVER1(server1)\\PUBLIC\\docs\\a.txt: SCRequestRead/SSTRead: why"},
      {"win", "SRV", nullptr, nullptr, nullptr, ZnSMBNFSEnum::SCRequestShares, ZnSMBNFSEnum::SSTConnect,
       "win(user1)\\\\SRV(server1): SCRequestShares/SSTConnect: why"},
      {"user1", "server1", "A", "\\x", "\\y", ZnSMBNFSEnum::SCRequestRename, ZnSMBNFSEnum::SSTRename,
       "user1\\\\server1\\A\\x->B\\y: SCRequestRename/SSTRename: why"},
  };
  ZnSMBNFSFileSystem fs(nullptr, ZnSMBNFSServerConfig());
  for (const Case& c : cases) {
    ZnSMBNFSMachineConfig config;
    config.user = U("user1");
    config.machine = U("server1");
    config.winname = U(c.winname);
    config.nbtname = U(c.nbtname);
    ZnSMBNFSSession session(nullptr, &fs, config);
    ZnSMBNFSCommand command;
    command.sessionCommand = c.command;
    command.sessionStatus = c.status;
    if (c.share != nullptr) {
      command.smbObject = std::make_unique<ZnSMBCBaseFileObject>();
      command.smbObject->sharename = U(c.share);
      command.smbObject->path = U(c.path);
    }
    if (c.target != nullptr) {
      command.smbTargetObject = std::make_unique<ZnSMBCBaseFileObject>();
      command.smbTargetObject->sharename = U("B");
      command.smbTargetObject->path = U(c.target);
    }
    EXPECT_EQ(S(session.ErrorText(&command, U("why"))), c.expected) << c.expected;
  }
  EXPECT_EQ(S(ZnSMBNFSSession::EnglishReason(ZnSMBClientValues::ErrTimedOut)),
            "The remote server took too long to respond to a request");
  EXPECT_EQ(S(ZnSMBNFSSession::EnglishReason(static_cast<ZnSMBClientValues::Reason>(19))), "Unknown error");
}

}  // namespace
}  // namespace session_test
