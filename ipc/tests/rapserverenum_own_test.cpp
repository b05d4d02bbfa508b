// NetServerEnum2 without a domain from a client that calls this server by
// its own name, its exchange name or its address: the lists of the
// server's own workgroup, as the master browser leaves them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>

#include "config/ZnSMBConfig.h"
#include "ipc/ZnRAP.h"
#include "ipc/tests/rap_fixture.h"
#include "netbios/ZnBrowseList.h"

namespace rapserverenum_own_test {
namespace {

using rap_fixture::AddText;
using rap_fixture::AddWord;
using rap_fixture::Bytes;
using rap_fixture::Params;

constexpr uint32_t kDomainEnum = 0x80000000;

ZnBrowseEntryDump Entry(const char* name, ZnInetAddr address, uint32_t type, uint32_t expiry = 0x7FFFFFFF) {
  return rap_fixture::BrowseEntry(name, "", address, type, expiry);
}

class RapServerEnumOwnName : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(dir_.Make("rapserverenum_own_test"));

    // What the master browser of WG writes: the workgroups, WG's servers
    // (this server SRV1 among them) under the workgroup's name and its
    // workgroup list under its own; OTHERWG lists a lapsed SRV1.
    const uint32_t lapsed = static_cast<uint32_t>(std::time(nullptr)) - 60;
    dir_.Write("all_the_workgroups",
               {Entry("OTHERWG", ZnInetAddr(), kDomainEnum), Entry("WG", ZnInetAddr(), kDomainEnum)},
               kBrowseWorkgroups);
    dir_.Write("OTHERWG",
               {Entry("SRV1", ZnInetAddr(192, 0, 2, 1), 0x00001003, lapsed),
                Entry("ELSEWHERE", ZnInetAddr(192, 0, 2, 9), 0x00001003)},
               kBrowseServers);
    dir_.Write("WG",
               {Entry("SRV1", ZnInetAddr(192, 0, 2, 1), 0x00001003), Entry("PEERB", ZnInetAddr(192, 0, 2, 2), 0x3)},
               kBrowseServers);
    dir_.Write("WG", {Entry("WG", ZnInetAddr(), kDomainEnum), Entry("OTHERWG", ZnInetAddr(), kDomainEnum)},
               kBrowseWorkgroups);
  }
  void TearDown() override { dir_.Remove(); }

  // Level 0 names, or the status when the call failed.
  std::string Enum(const char* called, uint32_t mask, const char* domain = "", const ZnInetAddr& local = ZnInetAddr()) {
    bench_.session.called = ZnMachine(ZnUniString(called), ZnMachine::kServer);
    ZnInetAddr address = local;
    bench_.session.called.Name(address);
    Bytes p = Params(104, "WrLehDz", "B16");
    AddWord(p, 0);
    AddWord(p, 0xFFFF);
    AddWord(p, uint16_t(mask));
    AddWord(p, uint16_t(mask >> 16));
    AddText(p, domain);
    const rap_fixture::Reply r = bench_.Run(p);
    if (r.Status() != 0) return "status " + std::to_string(r.Status());
    std::string names;
    for (size_t at = 0; at + 16 <= r.data.size(); at += 16) {
      names += (names.empty() ? "" : ",") + rap_fixture::TextAt(r.data, at);
    }
    return names;
  }

  rap_fixture::RapBench bench_;
  rap_fixture::NamingDir dir_;
};

TEST_F(RapServerEnumOwnName, CalledByItsOwnNameOrAddress) {
  const struct {
    const char* called;
    const char* domain;
    std::string servers;
    std::string workgroups;
  } cases[] = {
      // The live entry wins over the lapsed one in the list before it.
      {"SRV1", "", "SRV1,PEERB", "WG,OTHERWG"},
      {"srv1", "", "SRV1,PEERB", "WG,OTHERWG"},
      {"QLN#C0000201", "", "SRV1,PEERB", "WG,OTHERWG"},
      {"192.0.2.1", "", "SRV1,PEERB", "WG,OTHERWG"},
      // A domain the client names still decides.
      {"SRV1", "OTHERWG", "SRV1,ELSEWHERE", "status 6118"},
      {"SRV1", "NOSUCH", "status 6118", "status 6118"},
      // Names and addresses that are not this server's.
      {"NOTME", "", "status 6118", "status 6118"},
      {"QLN#C0000263", "", "status 6118", "status 6118"},
      {"0.0.0.0", "", "status 6118", "status 6118"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enum(c.called, 0xFFFFFFFF, c.domain), c.servers) << c.called << " " << c.domain;
    EXPECT_EQ(Enum(c.called, kDomainEnum, c.domain), c.workgroups) << c.called << " " << c.domain;
  }
}

TEST_F(RapServerEnumOwnName, OnlyALapsedEntryStillFindsItsWorkgroup) {
  // The server is listed, lapsed, in OTHERWG only: that list is used, as
  // for a client found lapsed.
  dir_.Write("WG", {Entry("PEERB", ZnInetAddr(192, 0, 2, 2), 0x3)}, kBrowseServers);
  EXPECT_EQ(Enum("SRV1", 0xFFFFFFFF), "SRV1,ELSEWHERE");
  // Without the list of workgroups nothing can be found.
  ASSERT_EQ(unlink((dir_.naming + "/all_the_workgroups.wgrouplist").c_str()), 0);
  EXPECT_EQ(Enum("SRV1", 0xFFFFFFFF), "status 6118");
}

TEST_F(RapServerEnumOwnName, RightAfterWinningOnlyTheInterfaceListExists) {
  // A lone master has heard no other workgroup yet: the workgroups of the
  // interface the client reached, under its exchange name, are all there is.
  ASSERT_EQ(unlink((dir_.naming + "/all_the_workgroups.wgrouplist").c_str()), 0);
  dir_.Write("QLN#C0000201", {Entry("WG", ZnInetAddr(), kDomainEnum)}, kBrowseWorkgroups);
  const ZnInetAddr local(192, 0, 2, 1);
  EXPECT_EQ(Enum("SRV1", 0xFFFFFFFF, "", local), "SRV1,PEERB");
  EXPECT_EQ(Enum("192.0.2.1", kDomainEnum, "", local), "WG,OTHERWG");
  // Reached at another interface, whose list does not exist.
  EXPECT_EQ(Enum("SRV1", 0xFFFFFFFF, "", ZnInetAddr(10, 0, 0, 1)), "status 6118");
}

}  // namespace
}  // namespace rapserverenum_own_test
