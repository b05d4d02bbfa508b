// Share lists: what each provider lists, the automatic home shares of the
// session's users, the merge without repeats and a failing provider.

#include <string>
#include <vector>

#include "server/ZnIPCConnectionProvider.h"
#include "server/ZnPrintConnectionProvider.h"
#include "server/ZnShareList.h"
#include "server/ZnUnixConnectionProvider.h"
#include "server/tests/share_fixture.h"

namespace sharelist_test {

// Collects share lists from the disk, printer and IPC providers on a session double and checks
// what comes back. Configuration and logons have to be in place before Collect runs, because the
// list is built from both. Entries then copies the result into plain structs in list order, so the
// tests can compare whole rows, count repeats and check positions. The last test swaps one
// provider for a failing one and expects its status together with an empty list.
struct Entry {
  std::string name, comment, path;
  uint32_t type, readable, writable;
  bool operator==(const Entry&) const = default;
};

// The iterator wants a non-const list, so constness is cast away; the loop only reads. Each it++
// comes before Current(), so the first step lands on the first element and an empty list yields no
// entries.
std::vector<Entry> Entries(const ZnDList<ZnShareInfo>& list) {
  std::vector<Entry> out;
  ZnDListIterator<ZnShareInfo> it(const_cast<ZnDList<ZnShareInfo>&>(list));
  while (it++) {
    const ZnShareInfo& i = *it.Current();
    out.push_back({S(i.name), S(i.comment), S(i.path), i.type, i.readable, i.writable});
  }
  return out;
}

// The comparison is case-sensitive, so "Laser" and "laser" count apart.
size_t Count(const std::vector<Entry>& entries, const std::string& name) {
  size_t n = 0;
  for (const Entry& e : entries) n += e.name == name ? 1 : 0;
  return n;
}

// A provider whose share names cannot be read.
class FailingProvider : public ZnConnectionProvider {
 public:
  unsigned int Connect(ZnShareSession&, ZnUniString, ZnByteBuffer, ZnUniString&, ZnConnectionTree*& tree) override {
    tree = nullptr;
    return 0x0602;
  }
  // Fails with a non-zero status and leaves the list alone, so anything found in it afterwards
  // came from elsewhere.
  unsigned int GetShareList(ZnSMBRequest&, ZnShareSession&, ZnDList<ZnShareInfo>&) override { return 0x0102; }
};

class ShareListTest : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    providers_.disk = &disk_;
    providers_.printer = &printer_;
    providers_.ipc = &ipc_;
  }

  unsigned int Collect(ZnDList<ZnShareInfo>& list) {
    auto request = MakeRequest(shares_, 1);
    return ZnShareList::Collect(*request, shares_, providers_, list);
  }

  ZnUnixConnectionProvider disk_;
  ZnPrintConnectionProvider printer_;
  ZnIPCConnectionProvider ipc_;
  // Holds plain pointers into this fixture, so a test can replace one provider before it calls
  // Collect.
  ZnShareProviders providers_;
};

TEST_F(ShareListTest, ProvidersThenHomeShares) {
  Load({{"comment", "{(Test share)}"}, {"writable", "{(1)}"}},
       "[smbserver/server/shares/unix/disk/hidden/type={(0)}]\n"
       "[smbserver/server/shares/unix/disk/hidden/browsable={(0)}]\n"
       "[smbserver/server/shares/unix/disk/homes/type={(1)}]\n"
       "[smbserver/server/shares/unix/disk/homes/path={(/tmp)}]\n"
       "[smbserver/server/shares/unix/disk/ro/type={(0)}]\n"
       "[smbserver/server/shares/unix/disk/ro/path={(/srv/ro)}]\n"
       "[smbserver/server/shares/unix/disk/ro/writable={(0)}]\n"
       "[smbserver/server/printers={(lp1)(Laser)(laser)}]\n"
       "[smbserver/server/shares/unix/printer/Laser/comment={(Big one)}]\n"
       "[smbserver/server/shares/unix/printer/off/active={(0)}]\n"
       "[smbserver/server/shares/unix/disk/daemon/browsable={(0)}]\n");
  shares_.LogOn(1, "root");
  shares_.LogOn(2, "root");
  // The unbrowsable disk share of the same name, set above, keeps this user's home share off the
  // list.
  shares_.LogOn(3, "daemon");
  // The capital letter exercises the lower-casing: the share expected below is "bin" with the path
  // "~bin".
  shares_.LogOn(5, "Bin");

  ZnDList<ZnShareInfo> list(10);
  ASSERT_EQ(Collect(list), 0u);
  const std::vector<Entry> entries = Entries(list);
  const auto has = [&](const Entry& e) {
    for (const Entry& x : entries) {
      if (x == e) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << e.name << "|" << e.comment << "|" << e.path << "|" << e.type << e.readable
                                         << e.writable << " not listed";
  };
  EXPECT_TRUE(has({"test", "Test share", root_, 0, 1, 1}));
  EXPECT_TRUE(has({"ro", "Shared folder", "/srv/ro", 0, 1, 0}));
  EXPECT_EQ(Count(entries, "hidden"), 0u);
  EXPECT_EQ(Count(entries, "homes"), 0u);
  // Printers: the list's names merged with the shares, case kept apart.
  EXPECT_TRUE(has({"Laser", "Big one", "", 1, 1, 0}));
  EXPECT_TRUE(has({"lp1", "Shared printer", "", 1, 1, 0}));
  EXPECT_EQ(Count(entries, "Laser"), 1u);
  EXPECT_EQ(Count(entries, "laser"), 1u);
  EXPECT_EQ(Count(entries, "off"), 0u);
  EXPECT_TRUE(has({"ipc$", "IPC share comment", "$$ipc$$", 3, 1, 1}));
  // Home shares: one for root (two logons), none for a hidden one, names
  // lower-cased, after every provider's entries.
  EXPECT_EQ(Count(entries, "root"), 1u);
  EXPECT_EQ(Count(entries, "daemon"), 0u);
  ASSERT_GE(entries.size(), 2u);
  const Entry& bin = entries.back();
  EXPECT_EQ(bin.name, "bin");
  EXPECT_EQ(bin.path, "~bin");
  EXPECT_EQ(bin.type, 0u);
  EXPECT_EQ(bin.writable, 1u);
  // root logged on before Bin, and the home shares keep that order at the end of the list.
  EXPECT_EQ(entries[entries.size() - 2].name, "root");
}

TEST_F(ShareListTest, MergesIntoWhatTheListHeld) {
  Load();
  ZnDList<ZnShareInfo> list(10);
  ZnShareInfo first;
  first.name = U("first");
  list.Insert(first);
  ZnShareInfo ipc;
  ipc.name = U("ipc$");
  ipc.comment = U("IPC share comment");
  ipc.path = U("$$ipc$$");
  ipc.type = 3;
  ipc.writable = 1;
  // Same name, comment, path and type as the row expected from the IPC provider in the test above,
  // so Collect must recognise it and not add a second ipc$.
  list.Insert(ipc);
  ASSERT_EQ(Collect(list), 0u);
  const std::vector<Entry> entries = Entries(list);
  EXPECT_EQ(entries[0].name, "first");
  EXPECT_EQ(entries[1].name, "ipc$");
  EXPECT_EQ(Count(entries, "ipc$"), 1u);
  EXPECT_EQ(Count(entries, "test"), 1u);
}

TEST_F(ShareListTest, AFailingProviderFailsTheList) {
  Load();
  shares_.LogOn(1, "root");
  FailingProvider failing;
  providers_.printer = &failing;
  ZnDList<ZnShareInfo> list(10);
  EXPECT_EQ(Collect(list), 0x0102u);
  // The disk share and root's home share could have supplied entries, so an empty list shows that
  // a failure leaves no partial result.
  EXPECT_EQ(list.Length(), 0u);
}

}  // namespace sharelist_test
