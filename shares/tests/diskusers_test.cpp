// Users and rights on a disk share, with real accounts made in a private
// copy of the account files: the first matching privileges entry decides,
// and the Unix identity it gives is the one the share's work runs under.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "shares/tests/disk_fixture.h"
#include "smb/ZnSMBError.h"
#include "system/ZnUserDatabase.h"
#include "system/tests/free_ids.h"
#include "system/tests/private_accounts.h"

namespace diskusers_test {

// qlnalice: primary group qlnstaff; qlnbob: primary qlnbobs, member of
// qlnproj; qlnboss: an administrator.
// Groups from kBase, users from kBase + 11: the first free block at or
// above 47400.
const long kBase = qlntest::FreeIdBlock(47400, 14);
const uint32_t kStaff = uint32_t(kBase);
const uint32_t kAlice = uint32_t(kBase + 11);
const std::string kAccounts = [] {
  const auto id = [](long offset) { return std::to_string(kBase + offset); };
  return "groupadd -g " + id(0) + " qlnstaff && groupadd -g " + id(1) + " qlnproj && groupadd -g " + id(2) +
         " qlnbobs && groupadd -g " + id(3) + " qlnother && useradd -M -N -l -u " + id(11) +
         " -g qlnstaff qlnalice && useradd -M -N -l -u " + id(12) +
         " -g qlnbobs -G qlnproj qlnbob && useradd -M -N -l -u " + id(13) + " -g qlnstaff qlnboss";
}();

class DiskUsersTest : public DiskFixture {
 protected:
  struct Who {
    const char* account;  // as the session names it
    bool authenticated;
    const char* smbName;
  };

  // The record that a privileges list gives a user, or null.
  const ZnUnixConnectionTree::ZnUnixConntreeUser* Record(const std::string& privileges, const Who& who) {
    tree_.reset();
    Load({{"privileges", privileges}}, "[smbserver/server/admin={(qlnboss)}]\n");
    tree_ = Connect();
    tree_->PopulateAccount(1, U(who.account), who.authenticated, U(who.smbName));
    return tree_->User(1);
  }

  static std::string Name(const ZnUnixConnectionTree::ZnUnixConntreeUser* record) {
    return record == nullptr ? "-" : S(record->Name());
  }

  std::unique_ptr<ZnUnixConnectionTree> tree_;
};

TEST_F(DiskUsersTest, FirstMatchingEntryDecides) {
  const ::testing::AssertionResult child = qlntest::InPrivateAccounts(kAccounts, [this](const std::string&) {
    const Who alice{"qlnalice", true, "qlnalice"};
    const Who bob{"qlnbob", true, "qlnbob"};
    const Who boss{"qlnboss", true, "qlnboss"};
    const Who guest{"visitor", false, "visitor"};
    // A guest that calls itself after a real account or the administrator.
    const Who rootGuest{"root", false, "root"};
    const Who bossGuest{"qlnboss", false, "qlnboss"};
    struct Case {
      std::string privileges;
      Who who;
      const char* account;  // "-": no record
    };
    const Case cases[] = {
        {"{(*:*:1:*:*:rw)}", alice, "qlnalice"},
        {"{(*:*:1:*:*:rw)}", guest, "-"},
        // A guest's "*" is the guest account, whatever name it gave.
        {"{(*:*:0:*:*:r)}", guest, "nobody"},
        {"{(*:*:*:*:*:r)}", rootGuest, "nobody"},
        {"{(*:*:0:qlnalice:*:r)}", guest, "qlnalice"},
        // Five fields before the match: nobody gets in.
        {"{(*:*:1:*:rw)(*:*:1:*:*:rw)}", alice, "-"},
        {"{(qlnalice:*:1:-:*:rw)(*:*:1:*:*:rw)}", alice, "-"},
        {"{(*:*:1:qlnmissing:*:rw)}", alice, "-"},
        // Groups: primary by name or number, or membership.
        {"{(*:qlnstaff:1:*:*:rw)}", alice, "qlnalice"},
        {"{(*:" + std::to_string(kStaff) + ":1:*:*:rw)}", alice, "qlnalice"},
        {"{(*:qlnproj:1:*:*:rw)}", bob, "qlnbob"},
        {"{(*:qlnproj:1:*:*:rw)}", alice, "-"},
        // "!group" keeps out members, by membership as well as by primary group.
        {"{(*:!qlnproj:1:*:*:rw)}", bob, "-"},
        {"{(*:!qlnstaff:1:*:*:rw)}", alice, "-"},
        {"{(*:!qlnproj:1:*:*:rw)}", alice, "qlnalice"},
        // Administrators: only authenticated ones.
        {"{(%%ADMIN%%:*:*:root:*:rw)}", boss, "root"},
        {"{(%%ADMIN%%:*:*:root:*:rw)}", bossGuest, "-"},
        {"{(%%ADMIN%%:*:*:root:*:rw)}", alice, "-"},
        {"{(!%%ADMIN%%:*:1:*:*:r)}", alice, "qlnalice"},
        {"{(!%%ADMIN%%:*:1:*:*:r)}", boss, "-"},
        {"{(qlna*:*:!0:*:*:r)}", alice, "qlnalice"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(Name(Record(c.privileges, c.who)), c.account) << c.privileges << " for " << c.who.account;
    }
  });
  EXPECT_TRUE(child);
}

TEST_F(DiskUsersTest, RightsAndGroupOfTheRecord) {
  const ::testing::AssertionResult child = qlntest::InPrivateAccounts(kAccounts, [this](const std::string&) {
    const Who alice{"qlnalice", true, "qlnalice"};
    const Who bob{"qlnbob", true, "qlnbob"};
    const char* const list = "{(qlnalice:*:1:*:*:r)(*:*:1:*:*:rw)}";
    const auto* reader = Record(list, alice);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->Rights().Has(ZnSMBRights::ReadFile));
    EXPECT_TRUE(reader->Rights().Has(ZnSMBRights::SearchDirectory));
    EXPECT_FALSE(reader->Rights().Has(ZnSMBRights::WriteFile));
    const auto* writer = Record(list, bob);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->Rights().Has(ZnSMBRights::WriteFile));
    EXPECT_TRUE(writer->Rights().Has(ZnSMBRights::MakeDirectory));

    const auto* narrowed = Record("{(*:*:1:*:*:rwW)}", alice);
    ASSERT_NE(narrowed, nullptr);
    EXPECT_TRUE(narrowed->Rights().Has(ZnSMBRights::RightD));
    EXPECT_FALSE(narrowed->Rights().Has(ZnSMBRights::DeleteFile));

    const auto* regrouped = Record("{(*:*:1:*:qlnother:rw)}", alice);
    ASSERT_NE(regrouped, nullptr);
    EXPECT_EQ(regrouped->GroupId(), kStaff + 3);
    const auto* kept = Record("{(*:*:1:*:qlnnogroup:rw)}", alice);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GroupId(), kStaff);
    const auto* member = Record("{(*:*:1:*:*:rw)}", bob);
    ASSERT_NE(member, nullptr);
    EXPECT_TRUE(member->MemberOf(kStaff + 1));
  });
  EXPECT_TRUE(child);
}

TEST_F(DiskUsersTest, WorkRunsAsTheUsersAccount) {
  const ::testing::AssertionResult child = qlntest::InPrivateAccounts(kAccounts, [this](const std::string&) {
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
    File("rootonly", 0600);
    Load({{"privileges", "{(qlnalice:*:1:*:*:rw)(*:*:1:*:*:r)(*:*:0:*:*:r)}"},
          {"files/permissions/fordir", "{(488)}"}});  // 0750
    tree_ = Connect();
    session_.users = {1, 2, 3};
    tree_->PopulateAccount(1, U("qlnalice"), true, U("qlnalice"));
    tree_->PopulateAccount(2, U("qlnbob"), true, U("qlnbob"));
    tree_->PopulateAccount(3, U("intruder"), false, U("intruder"));
    auto alice = MakeRequest(session_, 1);
    auto bob = MakeRequest(session_, 2);
    auto stranger = MakeRequest(session_, 9);

    tree_->StartProcessing();
    ASSERT_EQ(tree_->SetUserContext(*alice), 0u);
    EXPECT_EQ(geteuid(), kAlice);
    EXPECT_EQ(getegid(), kStaff);
    ASSERT_EQ(tree_->EnsureRight(*alice, ZnSMBRights::MakeDirectory), 0u);
    ASSERT_EQ(tree_->MakeDirectory(*alice, CPath(""), U("made")), 0u);
    struct stat st;
    ASSERT_EQ(stat(Path("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAlice);
    EXPECT_EQ(st.st_gid, kStaff);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // The Unix permissions apply on top of the share's rights.
    ZnDirectoryEntry entry;
    entry.name.unixname = ZnCString("rootonly");
    ASSERT_EQ(tree_->UpdateEntry(CPath("rootonly"), entry, nullptr), 0);
    EXPECT_EQ(entry.attributes & 0x01, 0x01);
    EXPECT_EQ(tree_->Touch(*alice, CPath(""), entry, ZnTimeVal(), ZnTimeVal(), ZnTimeVal()),
              ZnSMBErr::ERRDOS_ERRnoaccess);

    // Another user of the same process gets its own identity and rights.
    tree_->StartProcessing();
    ASSERT_EQ(tree_->SetUserContext(*bob), 0u);
    EXPECT_EQ(geteuid(), kAlice + 1);
    EXPECT_EQ(tree_->EnsureRight(*bob, ZnSMBRights::MakeDirectory), ZnSMBErr::ERRDOS_ERRnoaccess);
    EXPECT_EQ(bob->GetError(), ZnSMBErr::ERRDOS_ERRnoaccess);
    EXPECT_EQ(tree_->EnsureRight(*bob, ZnSMBRights::SearchDirectory), 0u);

    // A guest runs as the guest account, not as the name it gave.
    auto guest = MakeRequest(session_, 3);
    tree_->StartProcessing();
    ASSERT_EQ(tree_->SetUserContext(*guest), 0u);
    EXPECT_EQ(geteuid(), 65534u);

    // A UID the session does not know, and a user the share has no record for.
    tree_->StartProcessing();
    EXPECT_EQ(tree_->SetUserContext(*stranger), ZnSMBErr::ERRSRV_ERRbaduid);
    session_.users.push_back(9);
    EXPECT_EQ(tree_->SetUserContext(*stranger), ZnSMBErr::ERRDOS_ERRnoaccess);
    EXPECT_EQ(stranger->GetError(), ZnSMBErr::ERRDOS_ERRnoaccess);
    EXPECT_EQ(tree_->CurrentUid(), 0);

    // Logging off removes the record.
    tree_->RemoveUser(1);
    EXPECT_EQ(tree_->User(1), nullptr);
    tree_->StartProcessing();
    EXPECT_EQ(tree_->SetUserContext(*alice), ZnSMBErr::ERRDOS_ERRnoaccess);
    ZnUnixConnectionTree::ReleaseIdentity();
    EXPECT_EQ(geteuid(), 0u);
  });
  EXPECT_TRUE(child);
}

TEST_F(DiskUsersTest, TreeConnectPopulatesTheSessionsUsers) {
  const auto child = qlntest::InPrivateAccounts(kAccounts, [this](const std::string&) {
    Load({{"privileges", "{(qlnbob:*:1:*:*:r)(*:*:1:*:*:rw)}"}});
    session_.users = {1, 3};
    session_.facts[1] = {U("qlnalice"), true, U("alice")};
    session_.facts[3] = {U("qlnbob"), true, U("bob")};
    auto tree = Connect();
    tree->PopulateUsers(nullptr);
    ASSERT_NE(tree->User(1), nullptr);
    ASSERT_NE(tree->User(3), nullptr);
    EXPECT_EQ(tree->User(2), nullptr);
    EXPECT_EQ(S(tree->User(3)->Name()), "qlnbob");
    EXPECT_FALSE(tree->User(3)->Rights().Has(ZnSMBRights::WriteFile));
    EXPECT_TRUE(tree->User(1)->Rights().Has(ZnSMBRights::WriteFile));
    // A later logon: the session describes the new UID.
    session_.users.push_back(4);
    session_.facts[4] = {U("visitor"), false, U("visitor")};
    tree->PopulateUid(4);
    EXPECT_EQ(tree->User(4), nullptr);
    // A UID the session cannot describe gets no record.
    tree->PopulateUid(1);
    session_.facts.erase(3);
    tree->PopulateUid(3);
    EXPECT_EQ(tree->User(3), nullptr);
    EXPECT_NE(tree->User(1), nullptr);
  });
  EXPECT_TRUE(child);
}

TEST_F(DiskUsersTest, ShareLevelSecurityUsesUidZero) {
  Load({{"privileges", "{(*:*:*:root:*:r)}"}});
  session_.securityMode = 0;
  session_.users = {0};
  session_.facts[0] = {U("anyone"), false, U("anyone")};
  auto tree = Connect();
  tree->PopulateUsers(nullptr);
  ASSERT_NE(tree->User(0), nullptr);
  auto request = MakeRequest(session_, 77);
  EXPECT_EQ(request->Uid(), 0);
  tree->StartProcessing();
  EXPECT_EQ(tree->SetUserContext(*request), 0u);
  EXPECT_EQ(tree->CurrentUid(), 0);
  EXPECT_EQ(tree->EnsureRight(*request, ZnSMBRights::ReadFile), 0u);
  EXPECT_EQ(tree->EnsureRight(*request, ZnSMBRights::WriteFile), ZnSMBErr::ERRDOS_ERRnoaccess);
}

}  // namespace diskusers_test
