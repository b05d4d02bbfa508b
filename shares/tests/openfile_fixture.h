#pragma once
// A writable disk share with a root user, and opens through the tree as the
// open handlers make them, for the open-file tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lockd/ZnLockRecords.h"
#include "shares/ZnLockManagerHost.h"
#include "shares/ZnUnixFile.h"
#include "shares/tests/disk_fixture.h"
#include "smb/ZnSMBError.h"
#include "system/ZnEventLoop.h"

// A lock manager host that serves no notices: a session engine whose
// daemon notices a test does not need.
class QuietHost : public ZnLockManagerHost {
 public:
  ZnEventLoopBase& LockEventLoop() override { return loop; }
  void LockBreakOplock(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void LockWakeup(uint32_t, uint32_t) override {}
  void LockAddFilter(uint32_t, uint32_t, uint16_t, uint32_t) override {}
  void LockDaemonLost() override {}
  ZnEventLoop loop{nullptr};
};

// A daemon in a child process that answers the status request and then each
// request in turn with the given result, after checking its type; its port.
// The child's exit status is 0 when every request came as expected.
inline uint16_t ScriptedDaemon(const std::vector<std::pair<uint32_t, uint32_t>>& typesAndResults, pid_t& child) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  child = fork();
  if (child == 0) {
    std::vector<std::pair<uint32_t, uint32_t>> script = typesAndResults;
    script.insert(script.begin(), {ZnLockPacket::Status, 0});
    int step = 1;
    for (const auto& [type, result] : script) {
      pollfd ready{sock, POLLIN, 0};
      if (poll(&ready, 1, 3000) != 1) _exit(step);
      unsigned char bytes[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      const ssize_t n = recvfrom(sock, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) _exit(step);
      ZnLockRequest request(ZnByteBuffer(bytes, static_cast<uint32_t>(n)));
      if (request->type != type) _exit(100 + step);
      ZnLockResponse answer;
      answer.Edit().type = request->type;
      answer.Edit().sequence = request->sequence;
      answer.Edit().result = result;
      sendto(sock, answer.Where(), answer.HowBig(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
      ++step;
    }
    _exit(0);
  }
  close(sock);
  return ntohs(address.sin_port);
}

// Keeps what the tree sends on its own (notify answers).
class SendingSession : public DiskSession {
 public:
  std::vector<std::vector<uint8_t>> sent;
  void Send(std::unique_ptr<ZnNetBIOSMessage> message) override {
    sent.emplace_back(message->Data(), message->Data() + message->Size());
  }
};

class OpenFileFixture : public DiskFixture {
 protected:
  void Open(std::map<std::string, std::string> keys = {}, unsigned short tid = 1) {
    files_.clear();
    tree_.reset();
    if (keys.count("writable") == 0) keys["writable"] = "{(1)}";
    if (keys.count("privileges") == 0) keys["privileges"] = "{(*:*:*:*:*:abcdefghijk)}";
    Load(keys);
    tree_ = std::make_unique<ZnUnixConnectionTree>(sending_, tid, U("\\\\SERVER\\test"), U("test"),
                                                   ZnCString(root_.c_str()));
    tree_->PopulateAccount(1, U(account_), true, U(account_));
    request_ = MakeRequest(sending_, 1);
  }

  // FileAllocate then FileOpen; the file (null on failure) and the error.
  std::unique_ptr<ZnSMBUnixFile> OpenFile(const std::string& name, uint16_t mode, uint8_t function, uint32_t& error,
                                          uint32_t mask = 0) {
    tree_->StartProcessing();
    ZnSMBFile* file = nullptr;
    bool create = false;
    error = tree_->FileAllocate(*request_, U(name), SMB_FILEMODE(mode), SMB_ACCESSMASK(mask),
                                SMB_OPENFUNCTION(function), file, create);
    if (error != 0) {
      delete file;
      return nullptr;
    }
    std::unique_ptr<ZnSMBUnixFile> unix(dynamic_cast<ZnSMBUnixFile*>(file));
    error = tree_->FileOpen(*request_, unix.get());
    // An open waiting for its on-open command runs again when the command
    // has ended, as the session runs a held request again.
    if (error == 0 && !unix->IsComplete() && tree_->PendingOpen() == unix.get()) {
      ++heldOpens_;
      if (!sending_.FinishChild()) ADD_FAILURE() << "an open waits for no command";
      tree_->StartProcessing();
      ZnSMBFile* again = nullptr;
      error = tree_->FileAllocate(*request_, U(name), SMB_FILEMODE(mode), SMB_ACCESSMASK(mask),
                                  SMB_OPENFUNCTION(function), again, create);
      if (again != unix.get()) ADD_FAILURE() << "the rerun did not get the waiting file back";
      if (error == 0) error = tree_->FileOpen(*request_, unix.get());
    }
    if (error != 0) return nullptr;
    return unix;
  }

  uint32_t Close(ZnSMBUnixFile& file) {
    tree_->StartProcessing();
    tree_->SetUserContext(*request_);
    uint32_t error = file.Close(*request_);
    if (error == 0 && !file.IsComplete()) {
      ++heldCloses_;
      if (!sending_.FinishChild()) ADD_FAILURE() << "a close waits for no command";
      tree_->StartProcessing();
      tree_->SetUserContext(*request_);
      error = file.Close(*request_);
    }
    return error;
  }

  // The shadow files left in the scratch directory.
  int Leftovers() const { return std::system(("ls '" + scratch_ + "' | grep -q '^qln'").c_str()) == 0 ? 1 : 0; }

  void TearDown() override {
    sending_.ReapUnwaited();
    DiskFixture::TearDown();
  }

  std::string Content(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ino_t Inode(const std::string& relative) const {
    struct stat st {};
    stat(Path(relative).c_str(), &st);
    return st.st_ino;
  }

  uint32_t Put(ZnSMBUnixFile& file, int64_t offset, const std::string& data) {
    int64_t at = 0;
    if (uint32_t e = file.Seek(0, offset, at); e != 0) return e;
    uint32_t written = 0;
    return file.Write(1, static_cast<uint32_t>(data.size()), data.data(), 0, written);
  }

  std::string Get(ZnSMBUnixFile& file, int64_t offset, uint32_t count, uint32_t* error = nullptr) {
    int64_t at = 0;
    std::string out(count, '\0');
    uint32_t got = 0;
    uint32_t e = file.Seek(0, offset, at);
    if (e == 0) e = file.Read(1, count, 0, out.data(), 0, got);
    if (error != nullptr) *error = e;
    out.resize(got);
    return out;
  }

  int heldOpens_ = 0;
  int heldCloses_ = 0;
  std::string account_ = "root";
  SendingSession sending_;
  std::unique_ptr<ZnUnixConnectionTree> tree_;
  std::unique_ptr<ZnSMBRequest> request_;
  std::vector<std::unique_ptr<ZnSMBUnixFile>> files_;
};
