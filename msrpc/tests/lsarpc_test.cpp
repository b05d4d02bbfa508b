#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/tests/ipc_fixture.h"
#include "msrpc/ZnDomainInfo.h"

namespace lsarpc_test {
namespace {

std::vector<uint32_t> SubAuthorities() {
  std::vector<SIDSubAuth> list;
  ZnDomainInfo::DoSID(list);
  std::vector<uint32_t> values;
  for (const SIDSubAuth& s : list) values.push_back(s.subauth());
  return values;
}

TEST(LsaDomainSID, ComesFromTheSidSetting) {
  struct Case {
    std::string profile;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"", {21, 123, 456, 789}},  // the built-in default
      {"[smbserver/server/netlogon/sid={(1-2)}]\n", {21, 1, 2}},
      {"[smbserver/server/netlogon/sid={(7--9x-)}]\n", {21, 7, 0, 9, 0}},
      {"[smbserver/server/netlogon/sid={(1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)}]\n",
       {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ipc_fixture::LoadProfile(c.profile)) << c.profile;
    EXPECT_EQ(SubAuthorities(), c.expected) << c.profile;
  }
  Domsid2 sid = ZnDomainInfo::DomainSID();
  EXPECT_EQ(sid.subauth_count(), 15);
  EXPECT_EQ(sid.HowBig(), 8u + 4 * 15);
  ASSERT_TRUE(ipc_fixture::LoadProfile(""));
}

}  // namespace
}  // namespace lsarpc_test
