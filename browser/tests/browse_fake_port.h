#pragma once
// A name server for the browsing handlers on a fake clock: timers fire in
// due order as the test advances time, names are held as the test says, and
// every datagram sent is kept for inspection.

#include <stdlib.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "browser/ZnBrowsePort.h"
#include "browser/ZnGroupRegisterCore.h"
#include "browser/ZnMasterBrowserCore.h"
#include "browser/tests/browse_test_common.h"
#include "netbios/ZnNameConfig.h"

namespace browse_fake_port {

using browse_test_common::kLan;
using browse_test_common::Narrow;

class FakePort : public ZnBrowsePort {
 public:
  explicit FakePort(const std::string& dir) : dir_(dir.c_str()) {
    config.election_filter.Flush();
    config.election_filter.Insert(ZnUniString("*:*:*:1"));
    config.election_os.Flush();
    config.election_os.Insert(ZnUniString("*:*:0:18"));
    config.election_os.Insert(ZnUniString("*:*:1:18"));
    config.election_version.Flush();
    config.election_version.Insert(ZnUniString("*:*:*:1"));
    config.election_desire.Flush();
    config.election_desire.Insert(ZnUniString("*:*:*:2"));
    config.election_aggressive.Flush();
    config.election_aggressive.Insert(ZnUniString("*:*:*:0"));
    config.wins_client_run = false;
    config.behaviour_joingroup_respond = 1;
  }

  // Both handlers, wired as the name server wires them.
  void Make() {
    groups = std::make_unique<ZnGroupRegisterCore>(*this);
    master = std::make_unique<ZnMasterBrowserCore>(*this, groups.get());
    groups->SetMaster(master.get());
  }

  ZnTimeVal Now() const override { return now; }
  const ZnNameConfig& Config() const override { return config; }
  bool Stopping() const override { return stopping; }
  std::vector<ZnBrowseSubnet> Subnets() const override { return subnets; }
  std::vector<std::pair<ZnBrowseSubnet, ZnUniString>> InterfaceNames() const override {
    return {{kLan, ZnUniString("QLN#C0A8010A")}};
  }
  const ZnUniString& NamingDirectory() const override { return dir_; }
  ZnUniString HostName() const override { return ZnUniString("HOST"); }
  bool NamesEntries(std::vector<ZnUniString>& entries) override {
    entries = names;
    return !names.empty();
  }
  bool IsMe(const ZnInetAddr& sender) const override { return sender == me; }

  void ArmTimer(uint64_t timer, const ZnTimeVal& due) override { timers[timer] = due; }
  void CancelTimer(uint64_t timer) override { timers.erase(timer); }

  static std::string Key(const ZnBrowseNameRef& n) {
    return Narrow(n.text) + "<" + std::to_string(n.type) + ">@" + std::to_string(n.subnet.address);
  }
  void AddName(const ZnBrowseNameRef& n, bool, bool, bool) override {
    added.push_back(Key(n));
    if (holdOnAdd) held.insert(Key(n));
  }
  void RemoveName(const ZnBrowseNameRef& n) override {
    removed.push_back(Key(n));
    held.erase(Key(n));
  }
  bool CheckName(const ZnBrowseNameRef& n, bool) override { return held.count(Key(n)) != 0; }
  bool RegisterPrimaryName(const ZnBrowseSubnet&, ZnUniString& name) override {
    name = ZnUniString("HOST");
    return true;
  }
  void Send(ZnBrowseSend& d) override {
    sent.push_back(Sent{now, d});
    // Our own local master announcements come back to us, as broadcasts do.
    if (d.packet.opcode() == ZnNamingBrowsePacket::kLocalMasterAnnouncement && groups && loopBack) {
      ZnBrowseIncoming in;
      in.packet = &d.packet;
      in.destName = d.destName;
      in.destType = d.destType;
      in.sender = me;
      in.headerSource = me;
      in.subnet = d.subnet;
      groups->IncomingDG(in);
    }
  }
  void SendDomainQuery(const ZnBrowseGroup& w) override { domainQueries.push_back(Narrow(w.name)); }

  // Fires every timer due up to t, in order, moving the clock.
  void RunUntil(const ZnTimeVal& t) {
    for (int turns = 0;; ++turns) {
      // A timer that keeps re-arming for the same instant would spin a
      // real loop too.
      if (turns > 1000000) {
        spun = true;
        return;
      }
      auto next = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (next == timers.end() || it->second < next->second) next = it;
      }
      if (next == timers.end() || t < next->second) break;
      const uint64_t id = next->first;
      // A timer overdue after Lag fires late, as it would in a busy loop.
      if (now < next->second) now = next->second;
      timers.erase(next);
      if (id >= ZnGroupRegisterCore::kAnnounceTimers) groups->OnTimer(id);
      else master->OnTimer(id);
    }
    now = t;
  }
  // Moves the clock without firing the timers that come due meanwhile: the
  // loop was busy reading datagrams.
  void Lag(uint32_t ms) { now = ZnTimeVal(now.Seconds() + ms / 1000, now.Micro() + (ms % 1000) * 1000); }
  void RunFor(uint32_t ms) { RunUntil(ZnTimeVal(now.Seconds() + ms / 1000, now.Micro() + (ms % 1000) * 1000)); }

  // The datagrams of an opcode sent, in order.
  std::vector<ZnBrowseSend> SentOf(uint8_t opcode) const {
    std::vector<ZnBrowseSend> out;
    for (const Sent& s : sent) {
      if (s.datagram.packet.opcode() == opcode) out.push_back(s.datagram);
    }
    return out;
  }
  std::vector<uint32_t> SendTimesMs(uint8_t opcode, const ZnTimeVal& from) const {
    std::vector<uint32_t> out;
    for (const Sent& s : sent) {
      if (s.datagram.packet.opcode() != opcode) continue;
      const ZnTimeVal d = s.at - from;
      out.push_back(d.Seconds() * 1000 + d.Micro() / 1000);
    }
    return out;
  }

  struct Sent {
    ZnTimeVal at;
    ZnBrowseSend datagram;
  };

  ZnNameConfig config;
  ZnTimeVal now{1000000, 0};
  bool stopping = false;
  bool holdOnAdd = false;
  bool loopBack = true;
  // Set when timers kept coming due without time moving on.
  bool spun = false;
  std::vector<ZnBrowseSubnet> subnets{kLan};
  std::vector<ZnUniString> names;
  ZnInetAddr me{192, 168, 1, 10};
  std::map<uint64_t, ZnTimeVal> timers;
  std::set<std::string> held;
  std::vector<std::string> added, removed, domainQueries;
  std::vector<Sent> sent;
  std::unique_ptr<ZnGroupRegisterCore> groups;
  std::unique_ptr<ZnMasterBrowserCore> master;

 private:
  ZnUniString dir_;
};

// A received browse datagram from addr on the fake port's subnet.
inline ZnBrowseIncoming Incoming(const ZnNamingBrowsePacket& p, const char* dest, uint8_t destType,
                                 const ZnInetAddr& from) {
  ZnBrowseIncoming in;
  in.packet = &p;
  in.destName = ZnUniString(dest);
  in.destType = destType;
  in.sourceName = ZnUniString("PEER");
  in.sourceType = 0x20;
  in.sender = from;
  in.sender.Port(138);
  in.headerSource = in.sender;
  in.subnet = kLan;
  return in;
}

}  // namespace browse_fake_port
