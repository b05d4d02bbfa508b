#pragma once
// A session double for the share providers, tree connect and share lists:
// the disk-share test session plus the trees it files, the user of the
// request in hand and a child runner that records what it was asked to run.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/ZnShareSession.h"
#include "shares/tests/disk_fixture.h"
#include "smb/ZnConnectionTree.h"

class ShareSession : public DiskSession, public ZnShareSession {
 public:
  uint16_t uid = 1;            // the request in hand
  uint64_t requestNumber = 1;  // its identity
  std::map<uint16_t, std::unique_ptr<ZnConnectionTree>> trees;
  // The child runner.
  int runResult = 1;
  std::vector<std::vector<std::string>> runs;
  std::vector<long> runUids;
  std::vector<uint32_t> runTimeouts;
  bool timedOut = false;
  ZnUnixProcess::child_info child;
  std::vector<std::unique_ptr<ZnNetBIOSMessage>> sent;

  ZnSessionServices& TreeServices() override { return *this; }
  ZnConnectionTree* TreeAt(unsigned short tid) override { return ConnectionTree(tid); }
  ZnConnectionTree* ConnectionTree(uint16_t tid) override {
    const auto found = trees.find(tid);
    return found == trees.end() ? nullptr : found->second.get();
  }
  void FileTree(ZnConnectionTree* tree) override { trees[tree->Tid()].reset(tree); }
  bool ConnectingUser(ZnDiskShareHost::UserFacts& out) const override { return ShareUser(uid, out); }
  unsigned short ConnectingUid() const override { return uid; }
  uint64_t ConnectingRequest() const override { return requestNumber; }
  int RunProcess(ZnUnixProcess::ForkParams& params, const ZnTimeVal& timeout, bool wait) override {
    EXPECT_TRUE(wait);
    std::vector<std::string> argv;
    for (const char** arg = params.argv; arg != nullptr && *arg != nullptr; ++arg) argv.push_back(*arg);
    runs.push_back(argv);
    runUids.push_back(params.setRealUser ? params.realUserId : -1);
    runTimeouts.push_back(timeout.Time().tv_sec);
    return runResult;
  }
  bool ChildTimedOut() const override { return timedOut; }
  ZnUnixProcess::child_info LastChild() const override { return child; }
  unsigned short UsersHighestUid() const override { return HighestUid(); }
  bool UserAccount(unsigned short id, ZnUniString& account) const override {
    UserFacts facts;
    if (!ShareUser(id, facts)) return false;
    account = facts.account;
    return true;
  }
  void Send(std::unique_ptr<ZnNetBIOSMessage> message) override { sent.push_back(std::move(message)); }

  // Logs the UID on as the account.
  void LogOn(uint16_t id, const std::string& account, bool authenticated = true) {
    users.push_back(id);
    facts[id] = UserFacts{U(account), authenticated, U(account)};
  }
};

class ShareFixture : public DiskFixture {
 protected:
  void SetUp() override {
    DiskFixture::SetUp();
    shares_.users.clear();
  }
  void TearDown() override {
    shares_.trees.clear();
    DiskFixture::TearDown();
  }

  ShareSession shares_;
};
