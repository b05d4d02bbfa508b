/*
 * Switches the effective user for real through ZnUnixProcess and ZnScopedIdentity, then asks the
 * kernel for ids, groups and file access instead of trusting the objects. Accounts builds a shell
 * script that creates the users and groups, and most tests hand it to InPrivateAccounts together
 * with the body to run. Account loads a user along with its groups, which BecomeUser then puts in
 * force. Refused group lists are produced by a seccomp filter on setgroups, which stays on the
 * process once installed. The tests need root and are skipped without it.
 */
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/ZnScopedIdentity.h"
#include "system/ZnUnixProcess.h"
#include "system/ZnUnixUser.h"
#include "system/ZnUserDatabase.h"
#include "system/tests/free_ids.h"
#include "system/tests/private_accounts.h"

namespace identity_test {

// Numbered from the first free block at or above 47300.
const long kBase = qlntest::FreeIdBlock(47300, 41);
// Fixed offsets into the block of 41 ids. The last one used is kFirstMany + 19 = kBase + 40, so
// another account needs a free offset or a larger block.
const long kPrimary = kBase;
const long kGroupA = kBase + 1;
const long kGroupB = kBase + 2;
const long kGroupC = kBase + 3;
const long kUserA = kBase + 11;  // qlnida1 and qlnida2 share it
const long kUserB = kBase + 12;
const long kUserMany = kBase + 13;
// Not created by Accounts; BecomeNobodyFallsBackToNouser adds this user halfway through its body.
const long kNoUser = kBase + 14;
const long kFirstMany = kBase + 21;  // qlnidg1 .. qlnidg20

std::string Id(long id) { return std::to_string(id); }

// The commands are joined with &&, so the first failure ends the script. qlnida1 and qlnida2 have
// the same user and primary group and differ only in their supplementary group, while qlnidb1 has
// none and qlnidmany has twenty.
std::string Accounts() {
  std::string script = "groupadd -g " + Id(kPrimary) + " qlnidprim && groupadd -g " + Id(kGroupA) +
                       " qlnida && groupadd -g " + Id(kGroupB) + " qlnidb && groupadd -g " + Id(kGroupC) + " qlnidc";
  std::string many;
  for (int i = 1; i <= 20; ++i) {
    // i = 1 gives kFirstMany and i = 20 gives kFirstMany + 19, so the ids rise in the order of the
    // names.
    script += " && groupadd -g " + Id(kFirstMany - 1 + i) + " qlnidg" + std::to_string(i);
    many += (i > 1 ? "," : "") + std::string("qlnidg") + std::to_string(i);
  }
  script += " && useradd -M -N -l -u " + Id(kUserA) + " -g qlnidprim -G qlnida qlnida1";
  // -o lets useradd give out a user id that is already taken.
  script += " && useradd -M -N -l -o -u " + Id(kUserA) + " -g qlnidprim -G qlnidb qlnida2";
  script += " && useradd -M -N -l -u " + Id(kUserB) + " -g qlnidprim qlnidb1";
  script += " && useradd -M -N -l -u " + Id(kUserMany) + " -g qlnidprim -G " + many + " qlnidmany";
  return script;
}

// Cuts each character to one byte, which is enough for the ASCII texts compared here.
std::string Text(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out += char(s.CharAt(i));
  return out;
}

ZnUnixUser Account(const char* name) {
  ZnUnixUser user(ZnUniString(name), true);
  // Not an ASSERT, which needs a function returning void. The groups are loaded by a separate
  // call, so a user built without it would not have them.
  EXPECT_TRUE(user.IsValid()) << name;
  user.PopulateGroups();
  return user;
}

// Asks the kernel which supplementary groups are in force, sorted so that a test can compare them
// with a list in rising order.
std::vector<long> HeldGroups() {
  gid_t ids[256];
  const int n = getgroups(256, ids);
  std::vector<long> out;
  for (int i = 0; i < n; ++i) out.push_back(long(ids[i]));
  std::sort(out.begin(), out.end());
  return out;
}

// The ids from first on: Range(kFirstMany, 10) ends at kFirstMany + 9.
std::vector<long> Range(long first, unsigned int count) {
  std::vector<long> out;
  for (unsigned int i = 0; i < count; ++i) out.push_back(first + long(i));
  return out;
}

void MakeFile(const std::string& path, long uid, long gid, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  ASSERT_EQ(chown(path.c_str(), uid_t(uid), gid_t(gid)), 0);
  // Set explicitly because the umask can clear bits from the mode given to open.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Opens the file because open checks the effective ids and groups, where access would check the
// real ones. On failure errno is still that of open, and callers look at it.
bool CanRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// From here on setgroups with more than max groups fails with err, as on a
// system with a smaller group limit; false where no such filter can be had.
bool RefuseGroupListsOver(unsigned int max, int err) {
#if (defined(__x86_64__) || defined(__aarch64__)) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#if defined(__x86_64__)
  constexpr unsigned int kArch = AUDIT_ARCH_X86_64;
#else
  constexpr unsigned int kArch = AUDIT_ARCH_AARCH64;
#endif
  // The jumps count instructions to skip. A foreign architecture skips 4 and a call other than
  // setgroups skips 2, both landing on ALLOW. For setgroups, a count above max skips 1 to reach
  // ERRNO: with max 10, a list of 16 fails with err and a list of 10 passes. The count is 64 bits
  // wide and its low word comes first only on little-endian machines, hence the condition above.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setgroups, 0, 2),
      // The low word of the count.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, max, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned(err) & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
  // The kernel takes a filter from a process without CAP_SYS_ADMIN only after this.
  // ScopedIdentityReturnsToThePreviousOne installs one while its effective user is not root.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)max;
  (void)err;
  return false;
#endif
}

// Tries the filter in a child, since an installed filter cannot be taken off again. A failed fork
// or wait counts as no.
bool CanRefuseGroupLists() {
  const pid_t pid = fork();
  if (pid == 0) _exit(RefuseGroupListsOver(10, EINVAL) ? 0 : 1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch identities";
  }
};

TEST_F(Identity, BecomeUserGuardsOtherUsersFiles) {
  const auto body = [](const std::string& dir) {
    // Mode 0600 with different owners, so the effective user alone decides who can read which.
    const std::string ofA = dir + "/a", ofB = dir + "/b";
    MakeFile(ofA, kUserA, kPrimary, 0600);
    MakeFile(ofB, kUserB, kPrimary, 0600);
    ZnUnixProcess process;
    ZnUnixUser a = Account("qlnida1");
    ZnUnixUser b = Account("qlnidb1");

    ASSERT_EQ(process.BecomeUser(a), 1) << Text(process.Error().Reason());
    EXPECT_EQ(geteuid(), uid_t(kUserA));
    EXPECT_EQ(getegid(), gid_t(kPrimary));
    EXPECT_EQ(getuid(), 0u);  // root can be had back
    // The primary group is in force as the effective group and is not repeated in this list.
    EXPECT_EQ(HeldGroups(), std::vector<long>{kGroupA});
    EXPECT_TRUE(CanRead(ofA));
    // Cleared so that the EACCES below can only come from this attempt.
    errno = 0;
    EXPECT_FALSE(CanRead(ofB));
    EXPECT_EQ(errno, EACCES);

    // A user without supplementary groups empties the list.
    ASSERT_EQ(process.BecomeUser(b), 1) << Text(process.Error().Reason());
    EXPECT_EQ(geteuid(), uid_t(kUserB));
    EXPECT_EQ(HeldGroups(), std::vector<long>{});
    EXPECT_TRUE(CanRead(ofB));
    EXPECT_FALSE(CanRead(ofA));

    ASSERT_EQ(process.BecomeRoot(), 1) << Text(process.Error().Reason());
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    EXPECT_TRUE(CanRead(ofA));
    EXPECT_TRUE(CanRead(ofB));

    // An account that was not found is refused, not taken for root.
    ASSERT_EQ(process.BecomeUser(a), 1);
    ZnUnixUser ghost(ZnUniString("qlnid-no-such-user"), true);
    // The refusal comes before anything is changed: the process stays qlnida1 and does not fall
    // back to root.
    EXPECT_EQ(process.BecomeUser(ghost), 0);
    EXPECT_EQ(process.Error().Errno(), ENOENT);
    EXPECT_EQ(geteuid(), uid_t(kUserA));
    EXPECT_FALSE(CanRead(ofB));
  };
  EXPECT_TRUE(qlntest::InPrivateAccounts(Accounts(), body));
}

TEST_F(Identity, SameIdsWithOtherGroupsSetTheGroups) {
  const auto body = [](const std::string& dir) {
    const std::string groupB = dir + "/group-b";
    // Readable by the group and nobody else, so as an ordinary user only membership of kGroupB
    // opens it.
    MakeFile(groupB, 0, kGroupB, 0040);
    ZnUnixProcess process;
    ZnUnixUser first = Account("qlnida1");
    ZnUnixUser second = Account("qlnida2");
    // With equal ids, a switch that compared ids alone would take the second user for the first
    // and leave the wrong groups in force.
    ASSERT_EQ(first.UserId(), second.UserId());
    ASSERT_EQ(first.GroupId(), second.GroupId());

    ASSERT_EQ(process.BecomeUser(first), 1);
    EXPECT_FALSE(CanRead(groupB));
    ASSERT_EQ(process.BecomeUser(second), 1) << Text(process.Error().Reason());
    EXPECT_EQ(geteuid(), uid_t(kUserA));
    EXPECT_EQ(HeldGroups(), std::vector<long>{kGroupB});
    EXPECT_TRUE(CanRead(groupB));
    ASSERT_EQ(process.BecomeUser(first), 1);
    EXPECT_EQ(HeldGroups(), std::vector<long>{kGroupA});
    EXPECT_FALSE(CanRead(groupB));
  };
  EXPECT_TRUE(qlntest::InPrivateAccounts(Accounts(), body));
}

// The process is changed behind the object's back: a call the object made
// would undo the change, so what survives shows the calls that were skipped.
TEST_F(Identity, RepeatsMakeNoCallsUntilInvalidated) {
  const auto body = [](const std::string&) {
    ZnUnixProcess process;
    ZnUnixUser a = Account("qlnida1");
    const gid_t other[] = {gid_t(kGroupC)};

    ASSERT_EQ(process.BecomeUser(a), 1);
    // Root first, because setgroups needs it; the real user id of 0 allows the way back.
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setgroups(1, other), 0);
    // Reports success while the process is in fact root with kGroupC. The object trusts its own
    // record, so code that changes the identity by other means has to call InvalidateCurrentUser.
    EXPECT_EQ(process.BecomeUser(a), 1);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(HeldGroups(), std::vector<long>{kGroupC});

    // The whole switch again, but the effective group only where the
    // recorded one differs.
    ASSERT_EQ(setegid(gid_t(kGroupB)), 0);
    process.InvalidateCurrentUser();
    EXPECT_EQ(process.BecomeUser(a), 1);
    EXPECT_EQ(geteuid(), uid_t(kUserA));
    EXPECT_EQ(HeldGroups(), std::vector<long>{kGroupA});
    // The record still says kPrimary, which is what qlnida1 needs, so setegid is skipped and the
    // foreign group stays.
    EXPECT_EQ(getegid(), gid_t(kGroupB));

    ASSERT_EQ(process.BecomeRoot(), 1);
    EXPECT_EQ(getegid(), 0u);
    ASSERT_EQ(setgroups(1, other), 0);
    EXPECT_EQ(process.BecomeRoot(), 1);
    EXPECT_EQ(HeldGroups(), std::vector<long>{kGroupC});
  };
  EXPECT_TRUE(qlntest::InPrivateAccounts(Accounts(), body));
}

TEST_F(Identity, BecomeNobodyFallsBackToNouser) {
  // The account database may make up "nobody" when the file lacks it.
  const char* const kNoNobody =
      "sed -i 's/^nobody:/qlnidnobody:/' /etc/passwd && sed -i 's/^passwd:.*/passwd: files/' /etc/nsswitch.conf";
  const auto found = [](const std::string&) {
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Copied before BecomeNobody does lookups of its own, which may overwrite the static record.
    const uid_t uid = nobody->pw_uid;
    ZnUnixProcess process;
    ASSERT_EQ(process.BecomeNobody(), 1) << Text(process.Error().Reason());
    EXPECT_EQ(geteuid(), uid);
    EXPECT_EQ(HeldGroups(), std::vector<long>{});
  };
  EXPECT_TRUE(qlntest::InPrivateAccounts("", found));

  const auto missing = [](const std::string&) {
    ZnUnixProcess process;
    EXPECT_EQ(process.BecomeNobody(), 0);
    EXPECT_EQ(process.Error().Errno(), ENOENT);
    // The reason names both accounts that were tried.
    EXPECT_NE(Text(process.Error().Reason()).find("User lookup('nobody' or 'nouser')"), std::string::npos)
        << Text(process.Error().Reason());
    EXPECT_EQ(geteuid(), 0u);

    // Looked up again on the next call.
    ASSERT_TRUE(qlntest::QuietShell("useradd -M -N -l -u " + Id(kNoUser) + " -g users nouser"));
    // The account file has changed since the failed lookup, so the user cache is flushed before
    // asking again.
    ZnUserDatabaseIterator::FlushUserCache();
    ASSERT_EQ(process.BecomeNobody(), 1) << Text(process.Error().Reason());
    EXPECT_EQ(geteuid(), uid_t(kNoUser));
  };
  EXPECT_TRUE(qlntest::InPrivateAccounts(kNoNobody, missing));
}

TEST_F(Identity, SwitchEffectiveUserExchanges) {
  const auto body = [](const std::string&) {
    ZnUnixProcess process;
    const std::vector<long> groups = HeldGroups();
    long uid = kUserA;
    // The argument goes in as the user to become and comes back as the previous one, so a second
    // call with the same variable undoes the first.
    ASSERT_EQ(process.SwitchEffectiveUser(uid), 1);
    EXPECT_EQ(geteuid(), uid_t(kUserA));
    EXPECT_EQ(uid, 0);
    // Only the effective user changes; the groups stay those of root, unlike after BecomeUser.
    EXPECT_EQ(HeldGroups(), groups);

    long other = kUserB;  // only root may become someone else
    EXPECT_EQ(process.SwitchEffectiveUser(other), 0);
    // A failed switch leaves the argument alone, so it does not pass for a previous user.
    EXPECT_EQ(other, kUserB);
    EXPECT_EQ(process.Error().Errno(), EPERM);
    EXPECT_NE(Text(process.Error().Reason()).find("seteuid(" + Id(kUserB) + ")"), std::string::npos)
        << Text(process.Error().Reason());

    ASSERT_EQ(process.SwitchEffectiveUser(uid), 1);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(uid, kUserA);
  };
  EXPECT_TRUE(qlntest::InPrivateAccounts("", body));
}

// The system's group limit is lowered with a seccomp filter.
TEST_F(Identity, RefusedGroupLists) {
  if (!CanRefuseGroupLists()) GTEST_SKIP() << "no seccomp filter here";
  struct Case {
    const char* what;
    unsigned int groupLimit;  // 0: the programs that keep every group
    unsigned int refusedOver;
    int err;
    int become;
    int fix;            // -1: FixGroups not called
    unsigned int held;  // groups in force as the user; 0: left as root
    unsigned int kept;  // groups left in the user record
  };
  // qlnidmany has 20 groups. Row 1 keeps 16, setgroups fails, and FixGroups shortens the list to
  // the 10 that pass. Row 2 fails for another reason, so FixGroups gives up and the record keeps
  // 16. In row 3 the switch worked, so FixGroups finds nothing to shorten, returns 0 and leaves
  // the process as root. Rows 4 and 5 keep all 20 in the record, but only the first 16 are handed
  // to the system.
  const Case cases[] = {
      {"server, system takes 10", 16, 10, EINVAL, 0, 1, 10, 10},
      {"server, groups refused otherwise", 16, 10, EPERM, 0, 0, 0, 16},
      {"server, list was not the problem", 16, 16, EINVAL, 1, 0, 0, 16},
      {"mount gateway, system takes 16", 0, 16, EINVAL, 1, -1, 16, 20},
      {"mount gateway, system takes 10", 0, 10, EINVAL, 0, -1, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto body = [&c](const std::string&) {
      // Set before Account loads the groups, since the limit decides how many of them the record
      // keeps.
      ZnUnixUser::SetGroupLimit(c.groupLimit);
      ZnUnixProcess process;
      ZnUnixUser many = Account("qlnidmany");
      ASSERT_TRUE(RefuseGroupListsOver(c.refusedOver, c.err));

      EXPECT_EQ(process.BecomeUser(many), c.become);
      if (c.become == 0) {
        EXPECT_EQ(process.Error().Errno(), c.err);
        const std::string reason = Text(process.Error().Reason());
        // Sixteen in the last row as well, where the record holds 20: BecomeUser cuts the list for
        // the call and not in the record.
        EXPECT_NE(reason.find("setgroups(16,<gid_t *>{" + Id(kFirstMany) + "," + Id(kFirstMany + 1) + ","),
                  std::string::npos)
            << reason;
        EXPECT_EQ(geteuid(), 0u);
      }
      if (c.fix >= 0) {
        EXPECT_EQ(process.FixGroups(many), c.fix);
      }
      if (c.held == 0) {
        EXPECT_EQ(geteuid(), 0u);
      } else {
        EXPECT_EQ(geteuid(), uid_t(kUserMany));
        EXPECT_EQ(HeldGroups(), Range(kFirstMany, c.held));
      }
      // An ASSERT, so that the loop does not index past the end of a shorter list.
      ASSERT_EQ(many.Groups().Size(), c.kept);
      for (unsigned int i = 0; i < c.kept; ++i) EXPECT_EQ(many.Groups()[i], kFirstMany + long(i));

      // Whatever went before, the next switch is a whole one.
      ASSERT_EQ(process.BecomeRoot(), 1);
      EXPECT_EQ(HeldGroups(), std::vector<long>{});
    };
    EXPECT_TRUE(qlntest::InPrivateAccounts(Accounts(), body));
  }
}

TEST_F(Identity, ScopedIdentityReturnsToThePreviousOne) {
  const bool filter = CanRefuseGroupLists();
  const auto body = [filter](const std::string&) {
    ZnUnixProcess process;
    ZnUnixUser a = Account("qlnida1");
    ZnUnixUser b = Account("qlnidb1");
    ZnUnixUser many = Account("qlnidmany");
    // Taken before any switch, because leaving the outermost scope has to bring back this very
    // list and not just user 0.
    const std::vector<long> rootGroups = HeldGroups();
    {
      ZnScopedIdentity asA(process, a);
      ASSERT_TRUE(asA.IsHeld());
      EXPECT_EQ(geteuid(), uid_t(kUserA));
      {
        ZnScopedIdentity asB(process, b);
        ASSERT_TRUE(asB.IsHeld());
        EXPECT_EQ(geteuid(), uid_t(kUserB));
        EXPECT_EQ(HeldGroups(), std::vector<long>{});
      }
      EXPECT_EQ(geteuid(), uid_t(kUserA));
      EXPECT_EQ(HeldGroups(), std::vector<long>{kGroupA});

      // A switch that fails half way is still undone.
      if (filter && RefuseGroupListsOver(10, EPERM)) {
        // The list of qlnidmany is over 10 and is refused. Going back to qlnida1 needs a list of
        // one, which the filter lets through.
        ZnScopedIdentity asMany(process, many);
        EXPECT_FALSE(asMany.IsHeld());
        EXPECT_NE(geteuid(), uid_t(kUserMany));
      }
      // The scope restores the previous identity even though it was never held; otherwise the
      // process would be left wherever the failed switch stopped.
      EXPECT_EQ(geteuid(), uid_t(kUserA));
      EXPECT_EQ(getegid(), gid_t(kPrimary));
      EXPECT_EQ(HeldGroups(), std::vector<long>{kGroupA});
    }
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    EXPECT_EQ(HeldGroups(), rootGroups);
  };
  EXPECT_TRUE(qlntest::InPrivateAccounts(Accounts(), body));
}

}  // namespace identity_test
