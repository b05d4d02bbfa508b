/*
 * Builds everything a test needs to drive a name server by hand and see what it did. SetUp opens
 * the logs, makes the server on a FakeHost and installs three recording handlers, which append to
 * one shared Calls list so that the order between them shows. A test then moves the clock, fires
 * timeouts or hands in packets itself, and sets a handler's take to decide whether an offer stops
 * there. Take returns only what the logs gained since the last call. TearDown destroys the server
 * before the logger, and only then removes the directory.
 */
#pragma once
// A name server on a fake loop and clock, with browser handlers that record
// what they are offered, and a logger whose lines the tests read.

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/ZnLog.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnNameServerHost.h"
#include "system/ZnEventLoop.h"

namespace nameserver_fixture {

using Bytes = std::vector<unsigned char>;

// Keeps the low byte of each character, so only characters up to 255 come through unchanged.
inline std::string S(const ZnUniString& u) {
  std::string out;
  for (uint32_t i = 0; i < u.Length(); ++i) out += static_cast<char>(u.CharAt(i));
  return out;
}

inline ZnUniString U(const std::string& s) {
  ZnUniString out;
  // The unsigned type matters: as a signed char, a byte such as 0xE9 would be widened to a
  // negative value instead of 233.
  for (unsigned char c : s) out.Append(c);
  return out;
}

class FakeLoop : public ZnEventLoopBase {
 public:
  FakeLoop() : ZnEventLoopBase(ZnEventRegistry::TellRemoved::afterUnlisting) {}
  // Returns at once and dispatches nothing, so timeouts and descriptors run only when a test calls
  // FireFirst or Ready.
  int EnterEventLoop() override { return 0; }
  unsigned int Timeouts() const { return registry.TimeoutCount(); }
  void FireFirst() { registry.FireFirstTimeout(); }
  bool Reading(int descriptor) const { return registry.IsRegistered(static_cast<unsigned int>(descriptor), false); }
  void Ready(int descriptor) { registry.DispatchFile(static_cast<unsigned int>(descriptor), false); }
};

class FakeHost final : public ZnNameServerHost {
 public:
  ZnEventLoopBase& Loop() override { return loop; }
  ZnTimeVal Now() const override { return now; }
  // Only counts, so a test can carry on after a failed start and check how often the server asked
  // to end.
  void EndServer() override { ++ended; }

  FakeLoop loop;
  // Seconds and microseconds. The clock stands still until a test assigns a new value.
  ZnTimeVal now{1000000, 0};
  int ended = 0;
};

// Which handler was offered what, in order: "group:dg", "master:ns"...
using Calls = std::vector<std::string>;

class RecordingGroup : public ZnGroupRegisterHandler {
 public:
  RecordingGroup(ZnNameServer* server, Calls& calls) : ZnGroupRegisterHandler(server), calls_(calls) {}
  uint32_t IncomingNS(const ZnNBTNSDatagram&, const ZnInetAddr&, const ZnNetworkInterface&) override {
    calls_.push_back("group:ns");
    return take;
  }
  uint32_t IncomingDG(const ZnNBTDatagram&, const ZnNamingBrowsePacket&, const ZnInetAddr&,
                      const ZnNetworkInterface&) override {
    calls_.push_back("group:dg");
    return take;
  }
  void NameRegOkay(const ZnName& name) override { calls_.push_back("group:okay " + S(name.PrettyName())); }
  void FoundNewWorkgroup(const ZnWorkgroup& w) override { calls_.push_back("group:found " + S(w.PrettyName())); }
  void ShutDown() override { calls_.push_back("group:shutdown"); }
  void Initialise() override { calls_.push_back("group:init"); }

  // What both Incoming methods return: 0 lets the offer go on to the next handler, 1 ends it here.
  uint32_t take = 0;

 private:
  // A reference, so the list must outlive the handler and with it the server that owns the
  // handler.
  Calls& calls_;
};

class RecordingMaster : public ZnMasterBrowserHandler {
 public:
  RecordingMaster(ZnNameServer* server, Calls& calls) : ZnMasterBrowserHandler(server), calls_(calls) {}
  uint32_t IncomingNS(const ZnNBTNSDatagram&, const ZnInetAddr&, const ZnNetworkInterface&) override {
    calls_.push_back("master:ns");
    return take;
  }
  uint32_t IncomingDG(const ZnNBTDatagram&, const ZnNamingBrowsePacket&, const ZnInetAddr&,
                      const ZnNetworkInterface&) override {
    calls_.push_back("master:dg");
    return take;
  }
  void NameRegOkay(const ZnName& name) override { calls_.push_back("master:okay " + S(name.PrettyName())); }
  void NameRegFailed(const ZnRegisteredName&, const ZnSubnet&) override { calls_.push_back("master:failed"); }
  uint32_t CheckName(const ZnName&, const ZnSubnet&) override { return accept; }
  void FindOtherWorkgroups() override { calls_.push_back("master:find"); }
  void ShutDown() override { calls_.push_back("master:shutdown"); }
  void Initialise() override { calls_.push_back("master:init"); }

  uint32_t take = 0;
  // The answer to CheckName. With 0 a datagram is dropped before a handler is offered it.
  uint32_t accept = 1;

 private:
  Calls& calls_;
};

class RecordingIntranet : public ZnNameServerHandler {
 public:
  RecordingIntranet(ZnNameServer* server, Calls& calls) : ZnNameServerHandler(server), calls_(calls) {}
  uint32_t IncomingNS(const ZnNBTNSDatagram&, const ZnInetAddr&, const ZnNetworkInterface&) override {
    calls_.push_back("intranet:ns");
    return take;
  }
  uint32_t IncomingDG(const ZnNBTDatagram&, const ZnNamingBrowsePacket&, const ZnInetAddr&,
                      const ZnNetworkInterface&) override {
    calls_.push_back("intranet:dg");
    return take;
  }
  void Initialise() override { calls_.push_back("intranet:init"); }

  uint32_t take = 0;

 private:
  Calls& calls_;
};

inline ZnNetworkInterface Interface(const char* name, ZnInetAddr address, ZnInetAddr netmask,
                                    int32_t flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING) {
  const ZnInetAddr broadcast(address.AsUint32() | ~netmask.AsUint32());
  return ZnNetworkInterface(U(name), address, broadcast, netmask, flags);
}

// Makes a scratch directory /tmp/<prefix>XXXXXX with the error log in it,
// and clears QUORLE_DIR so that profiles are read from that directory only.
inline void MakeScratchErrorLog(const char* prefix, std::string& dir, ZnLog*& logger) {
  std::string path = std::string("/tmp/") + prefix + "XXXXXX";
  // The ASSERT macros return from the function they stand in, which must therefore be void; the
  // results go out through dir and logger. The caller carries on after a failure, with logger
  // still as it was before the call.
  ASSERT_NE(mkdtemp(path.data()), nullptr);
  dir = path;
  unsetenv("QUORLE_DIR");
  logger = ZnLog::InitLogs(ZnUniString(dir.c_str()));
  ASSERT_NE(logger, nullptr);
  ASSERT_EQ(logger->AddLogFile(ZnUniString("error"), 46, false, true), 1);
  // The case tables read back every report, however many come in a second.
  logger->SetEventRate(0);
}

// A name server with recording browsers and a logger in a scratch directory.
class NameServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qlnnsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set only once the directory exists, because TearDown runs even when SetUp fails and must
    // then not hand an unfilled name to rm.
    dir_ = dir;
    logger_ = ZnLog::InitLogs(U(dir_));
    ASSERT_NE(logger_, nullptr);
    // Take opens the first of these files with the process id in its name and the second without
    // it, so the calls here and the paths there have to agree.
    ASSERT_EQ(logger_->AddLogFile(U("ns"), 46, true, false), 1);
    ASSERT_EQ(logger_->AddLogFile(U("error"), 46, false, true), 1);
    server_ = std::make_unique<ZnNameServer>(host_);
    auto group = std::make_unique<RecordingGroup>(server_.get(), calls_);
    auto master = std::make_unique<RecordingMaster>(server_.get(), calls_);
    auto intranet = std::make_unique<RecordingIntranet>(server_.get(), calls_);
    // The plain pointers are taken before the moves below empty the unique_ptrs. They are good
    // only until the server is destroyed.
    group_ = group.get();
    master_ = master.get();
    intranet_ = intranet.get();
    server_->InstallBrowsers(std::move(group), std::move(master), std::move(intranet));
    // Without a profile every configuration key is reported missing.
    Take();
  }
  void TearDown() override {
    // The server goes first, while the_logger is still set, so that anything logged on its way out
    // finds a logger.
    server_.reset();
    delete ZnLog::the_logger;
    // Leaves no dangling global behind for the next test in the same process.
    ZnLog::the_logger = nullptr;
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // The event lines (without their time stamps) and error reports logged
  // since the last call.
  std::string Take() {
    // The files are read back through streams of their own, which see only what has been written
    // out.
    logger_->Flush();
    const std::string files[] = {dir_ + "/ns" + std::to_string(getpid()) + ".log", dir_ + "/error.log"};
    std::string out;
    // Event lines come first and error reports after them, whatever order they were logged in.
    for (int i = 0; i < 2; ++i) {
      std::ifstream in(files[i]);
      std::stringstream text;
      text << in.rdbuf();
      const std::string all = text.str();
      // A file shorter than the count already taken must have been started afresh, so all of it is
      // new: with 500 bytes taken and 120 present, all 120 are read.
      std::istringstream fresh(all.size() >= taken_[i] ? all.substr(taken_[i]) : all);
      taken_[i] = all.size();
      std::string line;
      while (std::getline(fresh, line)) {
        const size_t tab = line.find('\t');
        // A time stamp is known by the slash after a four-digit year, and is cut off up to the
        // first tab. A line without one, such as "nameserver/badpacket/info" and its fields, has
        // another character there and stays whole.
        if (tab != std::string::npos && line.size() > 4 && line[4] == '/') line = line.substr(tab + 1);
        out += line + "\n";
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so host_ and calls_, declared ahead of server_,
  // outlive it and its handlers.
  FakeHost host_;
  Calls calls_;
  std::unique_ptr<ZnNameServer> server_;
  RecordingGroup* group_ = nullptr;
  RecordingMaster* master_ = nullptr;
  RecordingIntranet* intranet_ = nullptr;
  std::string dir_;
  ZnLog* logger_ = nullptr;
  // Bytes of each log already returned by Take, in the order of its files array.
  size_t taken_[2] = {0, 0};
};

}  // namespace nameserver_fixture
