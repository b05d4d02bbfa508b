// NetServerEnum2 over browse-list files in a scratch naming directory:
// record bytes per level, the type filter, repeated names, the receive
// buffer, and the failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "config/ZnSMBConfig.h"
#include "ipc/ZnRAP.h"
#include "ipc/tests/rap_fixture.h"
#include "netbios/ZnBrowseList.h"

namespace rap_serverenum_test {
namespace {

using rap_fixture::AddText;
using rap_fixture::AddWord;
using rap_fixture::BrowseEntry;
using rap_fixture::Bytes;
using rap_fixture::DWord;
using rap_fixture::Params;
using rap_fixture::Pointed;
using rap_fixture::Word;

// Writes the lists that every test here reads and sends requests through one bench. Replies keep
// the order in which the entries were inserted, so the expected offsets depend on the order in
// SetUp.
class RapServerEnum : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(dir_.Make("rap_serverenum_test"));

    ZnStructList<ZnBrowseEntryDump> servers;
    // Each entry has a part to play: a name repeated in another case, one with no type bits, one
    // with the weak bit 0x20000000, one that a single-bit mask picks out, and a group with the top
    // bit set.
    servers.Insert(BrowseEntry("PRINTHOST", "the printers", ZnInetAddr(192, 168, 1, 20), 0x00000203));
    servers.Insert(BrowseEntry("printhost", "again", ZnInetAddr(192, 168, 1, 21), 0x00000003));
    servers.Insert(BrowseEntry("NOBITS", "", ZnInetAddr(10, 0, 0, 9), 0));
    servers.Insert(BrowseEntry("WEAK", "", ZnInetAddr(10, 0, 0, 8), 0x20000003));
    servers.Insert(BrowseEntry("SQLBOX", "database", ZnInetAddr(10, 0, 0, 7), 0x00000004));
    servers.Insert(BrowseEntry("AGROUP", "MASTER", ZnInetAddr(10, 0, 0, 6), 0x80001000));
    dir_.Write("WG", servers, kBrowseServers);
    ZnStructList<ZnBrowseEntryDump> workgroups;
    workgroups.Insert(BrowseEntry("WG", "PRINTHOST", ZnInetAddr(), 0));
    // The same name WG serves for both lists; the kind passed to Write keeps them apart.
    dir_.Write("WG", workgroups, kBrowseWorkgroups);
  }
  void TearDown() override { dir_.Remove(); }

  // Builds function 104 in the order of its descriptor: level, receive size, 32-bit type mask,
  // domain. The mask goes as two words, low half first, which makes it one little-endian value.
  // The default size 0xFFFF leaves room for all the records.
  rap_fixture::Reply Enum(uint16_t level, const char* desc, uint32_t mask, const char* domain, uint16_t size = 0xFFFF,
                          const char* paramDesc = "WrLehDz") {
    Bytes p = Params(104, paramDesc, desc);
    AddWord(p, level);
    AddWord(p, size);
    AddWord(p, uint16_t(mask));
    AddWord(p, uint16_t(mask >> 16));
    AddText(p, domain);
    return bench_.Run(p);
  }
  static std::string Name(const Bytes& data, size_t at) { return rap_fixture::TextAt(data, at); }

  rap_fixture::RapBench bench_;
  rap_fixture::NamingDir dir_;
};

TEST_F(RapServerEnum, RecordsOfEachLevel) {
  // Level 1, every type: the names once each (case ignored), no entry
  // without type bits; comments through the pointers.
  rap_fixture::Reply r = Enum(1, "B16BBDz", 0xFFFFFFFF, "wg");
  ASSERT_TRUE(r.sent);
  // The words are status, converter, entries returned and entries available. Six servers were
  // written; NOBITS and the second printhost drop out, which leaves four.
  EXPECT_EQ(r.params, (Bytes{0, 0, 0, 0, 4, 0, 4, 0}));
  ASSERT_GE(r.data.size(), 4u * 26);
  const char* names[] = {"PRINTHOST", "WEAK", "SQLBOX", "AGROUP"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Name(r.data, 26 * i), names[i]) << i;
  // Version bytes 0 and 0, then PRINTHOST's type 0x203 with the low byte first.
  EXPECT_EQ(Bytes(r.data.begin() + 16, r.data.begin() + 22), (Bytes{0, 0, 0x03, 0x02, 0, 0}));
  EXPECT_EQ(Pointed(r.data, 22), "the printers");
  EXPECT_EQ(Pointed(r.data, 26 * 3 + 22), "MASTER");

  // Level 100: the address little-endian, none for a workgroup entry, no
  // weak members.
  r = Enum(100, "B16BBDDz", 0xFFFFFFFF, "WG");
  EXPECT_EQ(r.params, (Bytes{0, 0, 0, 0, 3, 0, 3, 0}));
  EXPECT_EQ(Bytes(r.data.begin() + 22, r.data.begin() + 26), (Bytes{0x14, 0x01, 0xA8, 0xC0}));
  // Records are 30 bytes at this level, and with WEAK left out SQLBOX moves up to second place.
  EXPECT_EQ(Name(r.data, 30), "SQLBOX");
  EXPECT_EQ(Name(r.data, 60), "AGROUP");
  EXPECT_EQ(DWord(r.data, 60 + 22), 0u);
  EXPECT_EQ(Pointed(r.data, 60 + 26), "MASTER");

  // Level 0 under a mask of one bit; the domain list passes everything.
  r = Enum(0, "B16", 0x00000004, "WG");
  EXPECT_EQ(r.params, (Bytes{0, 0, 0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(r.data, Bytes({'S', 'Q', 'L', 'B', 'O', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  r = Enum(0, "B16", 0x80000000, "WG");
  // The mask 0x80000000 selects the other list instead of filtering the servers: AGROUP has that
  // bit and is absent, while WG was written with type 0 and is returned.
  EXPECT_EQ(r.params, (Bytes{0, 0, 0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(Name(r.data, 0), "WG");
}

TEST_F(RapServerEnum, ReceiveBufferAndRefusals) {
  // Exactly the first record and its comment: the rest are counted.
  rap_fixture::Reply r = Enum(1, "B16BBDz", 0xFFFFFFFF, "WG", 26 + 12 + 1);
  // A record needs 26 bytes and "the printers" 12 and a zero, 39 in all. Status 234 tells the
  // client that more is available: one entry returned out of four.
  EXPECT_EQ(r.params, (Bytes{234, 0, 0, 0, 1, 0, 4, 0}));
  EXPECT_EQ(Pointed(r.data, 22), "the printers");
  r = Enum(1, "B16BBDz", 0xFFFFFFFF, "WG", 26 + 12);
  // One byte less and the first record is held back whole, not sent with a cut comment. The
  // available count stays at four.
  EXPECT_EQ(r.params, (Bytes{234, 0, 0, 0, 0, 0, 4, 0}));
  EXPECT_TRUE(r.data.empty());

  const struct {
    const char* what;
    uint16_t level;
    const char* desc;
    const char* domain;
    const char* paramDesc;
    uint16_t status;
  } cases[] = {
      {"level 2", 2, "B16BBDz", "WG", "WrLehDz", 50},
      {"level 1 with level 0's descriptor", 1, "B16", "WG", "WrLehDz", 50},
      {"another parameter descriptor", 1, "B16BBDz", "WG", "WrLehD", 50},
      {"unknown domain", 1, "B16BBDz", "NOSUCH", "WrLehDz", 6118},
      {"a domain outside the directory", 1, "B16BBDz", "../naming/WG", "WrLehDz", 6118},
      {"no domain, no client workgroup list", 1, "B16BBDz", "", "WrLehDO", 6118},
  };
  for (const auto& c : cases) {
    r = Enum(c.level, c.desc, 0xFFFFFFFF, c.domain, 0xFFFF, c.paramDesc);
    ASSERT_TRUE(r.sent) << c.what;
    // Even a refusal has all four words, with both counts zero. 6118 is 0x17E6, so it arrives as
    // E6 17.
    EXPECT_EQ(r.params, (Bytes{uint8_t(c.status), uint8_t(c.status >> 8), 0, 0, 0, 0, 0, 0})) << c.what;
    EXPECT_TRUE(r.data.empty()) << c.what;
  }

  // Replaces the profile for the rest of the test, so it has to come last. The request that
  // succeeded before now gets 50, not the 6118 of an unknown domain.
  dir_.Profile("");
  r = Enum(1, "B16BBDz", 0xFFFFFFFF, "WG");
  EXPECT_EQ(r.params, (Bytes{50, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace rap_serverenum_test
