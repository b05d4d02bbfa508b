// The administration pipe's framing, dispatch, queries and actions.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "ipc/tests/hxtb_fixture.h"

namespace {

using namespace hxtb_fixture;

// A request is a 16-byte header of id, command, paramlen and datalen, followed by that many bytes.
// Until all of it is there the dispatcher consumes nothing, so the caller can keep the bytes and
// ask again.
TEST(HxtbFraming, RequestsAreAnsweredOnlyWhenWhole) {
  StubServices s;
  const Bytes noop = Request(7, 0, {});
  // One byte short of a header.
  EXPECT_EQ(Ask(s, Bytes(noop.begin(), noop.begin() + 15)).consumed, 0u);
  const Reply whole = Ask(s, noop);
  EXPECT_EQ(whole.consumed, 16u);
  EXPECT_EQ(whole.id, 7u);
  EXPECT_EQ(whole.result, 0u);
  EXPECT_EQ(whole.paramlen + whole.datalen, 0u);

  // paramlen 8 and datalen 5: 20 bytes wait, 29 are one request.
  Bytes split = Request(1, 0, {1, 2}, "abcde");
  // 16 bytes of header, 8 for two parameter words and 5 of data.
  ASSERT_EQ(split.size(), 29u);
  EXPECT_EQ(Ask(s, Bytes(split.begin(), split.begin() + 20)).consumed, 0u);
  split.push_back(0x55);  // the start of a next request stays
  EXPECT_EQ(Ask(s, split).consumed, 29u);
}

// Lengths that cannot be honoured are refused from the header alone, before an identity is taken.
TEST(HxtbFraming, OversizedAndWrappingLengthsAreRefusedWithoutReading) {
  struct Case {
    uint32_t paramlen, datalen;
  };
  // Added in 32 bits, the first pair plus the header would wrap to 47 and look like a short
  // request still under way. The last is one byte over the limit of 4096 passed below.
  const Case cases[] = {{0xFFFFFFFF, 0x20}, {0xFFFFFFF0, 0xFFFFFFF0}, {0, 4097}};
  for (const Case& c : cases) {
    StubServices s;
    Bytes b;
    Put(b, 9);
    Put(b, 0);
    Put(b, c.paramlen);
    Put(b, c.datalen);
    b.resize(40, 0);
    const Reply r = Ask(s, b, 1u << 20, 4096);
    // All 40 bytes go, since a refused length gives no place where a next request could start.
    EXPECT_EQ(r.consumed, 40u) << c.paramlen;
    EXPECT_EQ(r.id, 9u);
    EXPECT_EQ(r.result, 5u);
    EXPECT_EQ(s.taken, 0);
  }
}

// One request a row, with the result it must give: 5 for malformed input, 2 for an unknown
// command, 6 for a caller who is refused and 0 for what is open to everyone. No row may touch the
// password file.
TEST(HxtbDispatch, BadInputTable) {
  struct Case {
    const char* what;
    Bytes request;
    bool identity;
    uint32_t result;
    bool guest = false;
  };
  // set_password data starts with two 16-byte halves and the name follows, so 31 bytes are one too
  // few and a name starts at byte 32.
  const std::string halves(32, 'x');
  Bytes shortParams = Request(1, 18, {}, "root");
  // Unknown command 19 gives 2 with an identity but 6 without, so the identity is asked for before
  // the command is looked up. Commands 0 and 11 work without one. The NUL row passes its length,
  // or the string would end at "ro".
  const Case cases[] = {
      {"invalid UTF-8", Request(1, 18, {1}, "ro\xFFot"), true, 5},
      {"NUL in a name", Request(1, 18, {1}, std::string("ro\0ot", 5)), true, 5},
      {"31-byte set_password", Request(1, 15, {1, 0}, std::string(31, 'x')), true, 5},
      {"set_password name not UTF-8", Request(1, 15, {1, 0}, halves + "\xC3"), true, 5},
      {"too few parameter words", shortParams, true, 5},
      {"unknown command", Request(1, 19, {}), true, 2},
      {"unknown command, no identity", Request(1, 19, {}), false, 6},
      {"listing, no identity", Request(1, 1, {5, 1}), false, 6},
      {"noop, no identity", Request(1, 0, {}), false, 0},
      {"sessioninfo, no identity", Request(1, 11, {1}), false, 0},
      {"listing, guest with an identity", Request(1, 1, {5, 1}), true, 6, true},
      {"file query, guest with an identity", Request(1, 8, {1}, "/"), true, 6, true},
      {"sessioninfo, guest", Request(1, 11, {1}), true, 0, true},
  };
  for (const Case& c : cases) {
    StubServices s;
    s.hasIdentity = c.identity;
    // Being a guest is separate from having an identity: the listing is refused to a guest even
    // when the identity can be taken.
    s.caller.passwordAccepted = !c.guest;
    const Reply r = Ask(s, c.request);
    // A refused request is still consumed whole, which keeps the stream in step for the next one.
    EXPECT_EQ(r.consumed, c.request.size()) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
    // Only the data must be empty; some refused listings still send their count as a parameter.
    if (c.result != 0) {
      EXPECT_EQ(r.datalen, 0u) << c.what;
    }
    EXPECT_TRUE(s.log.empty()) << c.what;
  }
}

// The stub's Guard counts itself in when made and out when destroyed, so alive must be back at 0
// once the answer is returned.
TEST(HxtbDispatch, IdentityIsGivenBackAfterEveryCommand) {
  StubServices s;
  s.winusers = {"a"};
  // 19 is no known command, so giving the identity back is checked on a failing path too.
  for (uint32_t command : {1u, 2u, 7u, 14u, 16u, 18u, 19u}) {
    Ask(s, Request(1, command, {3, 1}, "root"));
    EXPECT_EQ(s.alive, 0) << command;
  }
  // Seven commands, one identity each: without this, a dispatcher that never took any would pass
  // the loop.
  EXPECT_EQ(s.taken, 7);
}

// Level 1 is seven string offsets, 28 bytes, with the strings behind them.
TEST(HxtbQueries, HostInfoIsUname) {
  StubServices s;
  const Reply r = Ask(s, Request(3, 7, {1}));
  ASSERT_EQ(r.result, 0u);
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string node(u.nodename);
  // Only the part before the first dot is reported. Without a dot find gives npos and substr keeps
  // the whole name.
  node = node.substr(0, node.find('.'));
  EXPECT_EQ(r.String(0), node);
  EXPECT_EQ(r.String(4), u.machine);
  EXPECT_EQ(r.String(8), u.sysname);
  EXPECT_EQ(r.String(12), u.release);
  EXPECT_EQ(r.String(16), u.version);
  EXPECT_EQ(r.String(20), "Ryk Quillfen");
  EXPECT_EQ(r.String(24), "3.00.925");
  // For a node name "host" the second string starts at 28 + 4 + 1 = 33, the 1 being the
  // terminating NUL.
  EXPECT_EQ(r.Word(4), 28u + node.size() + 1);  // strings follow the record in order
  EXPECT_EQ(Ask(s, Request(3, 7, {2})).result, 2u);
}

TEST(HxtbQueries, SessionInfoAtBothLevels) {
  StubServices s;
  // The two names differ so that a reply which swaps them fails.
  s.caller = {false, ZnUniString("nobody"), ZnUniString("guest1")};
  const Reply one = Ask(s, Request(1, 11, {1}));
  ASSERT_EQ(one.result, 0u);
  ASSERT_EQ(one.datalen, 16u + 7 + 8 + 9);
  EXPECT_EQ(one.Word(0), 0u);
  EXPECT_EQ(one.String(4), "nobody");
  EXPECT_EQ(one.String(8), "CLIENT1");
  EXPECT_EQ(one.String(12), "10.0.0.2");
  s.caller.passwordAccepted = true;
  const Reply two = Ask(s, Request(1, 11, {2}));
  ASSERT_EQ(two.result, 0u);
  EXPECT_EQ(two.Word(0), 1u);
  // Level 2 has one word more than level 1, so its strings start at 20 and not at 16.
  EXPECT_EQ(two.Word(4), 20u);  // the SMB user's string comes first
  EXPECT_EQ(two.String(4), "guest1");
  EXPECT_EQ(two.String(8), "nobody");
  EXPECT_EQ(Ask(s, Request(1, 11, {3})).result, 2u);
}

// The two answers run opposite ways: command 18 gives 0 for an account that exists, while command
// 14 gives 1 for a member of the password file.
TEST(HxtbQueries, UserExistsAndPasswordInfo) {
  StubServices s;
  EXPECT_EQ(Ask(s, Request(1, 18, {1}, "root")).Word(0), 0u);
  EXPECT_EQ(Ask(s, Request(1, 18, {1}, "no-such-account-qln")).Word(0), 1u);
  const Reply member = Ask(s, Request(1, 14, {1}, "alice"));
  EXPECT_EQ(member.datalen, 12u);
  EXPECT_EQ(member.Word(0), 1u);
  EXPECT_EQ(Ask(s, Request(1, 14, {1}, "bob")).Word(0), 0u);
}

TEST(HxtbListings, WinUsersOffsetsCountsAndLevels) {
  StubServices s;
  s.winusers = {"alice", "bob"};
  const Reply r = Ask(s, Request(1, 16, {10, 1}));
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(Get(r.params, 0), 2u);
  EXPECT_EQ(r.Word(0), 8u);
  // Each item is one offset word, so two take 8 bytes, and "alice" with its NUL takes 6 more
  // before "bob".
  EXPECT_EQ(r.Word(4), 8u + 6);
  EXPECT_EQ(r.String(4), "bob");

  // With a maximum of 0 no item is laid out, and even the level 9 goes unrefused; the count is
  // still sent.
  const Reply none = Ask(s, Request(1, 16, {0, 9}));
  EXPECT_EQ(none.result, 0u);
  EXPECT_EQ(none.paramlen, 4u);
  EXPECT_EQ(Get(none.params, 0), 0u);
  EXPECT_EQ(none.datalen, 0u);

  const Reply badLevel = Ask(s, Request(1, 16, {1, 2}));
  EXPECT_EQ(badLevel.result, 2u);
  EXPECT_EQ(badLevel.paramlen + badLevel.datalen, 0u);

  // No reply passes the room the pipe has left.
  const Reply cut = Ask(s, Request(1, 16, {10, 1}), 16 + 4 + 4 + 6);
  // The room of 30 holds the header, the count, one offset and "alice" with its NUL. "bob" would
  // need 8 bytes more, so the listing ends early without an error.
  EXPECT_EQ(Get(cut.params, 0), 1u);
}

// Runs against the accounts and groups of the machine it is on, not the stub, so it checks little
// beyond root's own entries.
TEST(HxtbListings, UsersFollowThePasswordDatabase) {
  StubServices s;
  const Reply r = Ask(s, Request(1, 1, {2, 1}));
  ASSERT_EQ(r.result, 0u);
  const uint32_t n = Get(r.params, 0);
  ASSERT_GE(n, 1u);
  EXPECT_EQ(r.String(0), "root");  // the first account of every Debian host
  EXPECT_EQ(r.Word(4), 0u);
  EXPECT_EQ(r.String(16), "/root");
  const Reply groups = Ask(s, Request(1, 2, {1, 1}));
  ASSERT_EQ(groups.result, 0u);
  EXPECT_EQ(groups.String(4), "root");
  // A refused level of this listing sends no count.
  EXPECT_EQ(Ask(s, Request(1, 2, {1, 2})).paramlen, 0u);
}

// Whether a change was made is told by the status word in the data, with the result still 0. Mode
// 0 is for the caller's own name, compared with case; modes 2 and 3 need an administrator; mode 1
// changes nothing and only asks.
TEST(HxtbActions, SetPasswordTable) {
  struct Case {
    const char* what;
    bool accepted, admin;
    uint32_t mode;
    const char* name;
    uint32_t status;
    const char* action;  // "" for none
  };
  const Case cases[] = {
      {"own change", true, false, 0, "alice", 3, "write alice 1 2"},
      {"other user", true, false, 0, "bob", 2, ""},
      {"case differs", true, false, 0, "Alice", 2, ""},
      {"set by non-admin", true, false, 2, "bob", 1, ""},
      {"remove by non-admin", true, false, 3, "bob", 1, ""},
      {"set by admin", true, true, 2, "bob", 3, "force bob 1 2"},
      {"remove by admin", true, true, 3, "bob", 3, "remove bob"},
      {"may passwords be set", true, false, 1, "", 3, ""},
  };
  std::string halves(32, '\0');
  // A different first byte in each half shows up in the stub's log as "1 2", so swapped halves
  // would be noticed.
  halves[0] = 1;
  halves[16] = 2;
  for (const Case& c : cases) {
    StubServices s;
    s.caller.passwordAccepted = c.accepted;
    s.admin = c.admin;
    const Reply r = Ask(s, Request(1, 15, {1, c.mode}, halves + c.name));
    EXPECT_EQ(r.result, 0u) << c.what;
    EXPECT_EQ(r.Word(0), c.status) << c.what;
    EXPECT_EQ(s.log.empty() ? "" : s.log[0], c.action) << c.what;
  }
  // A guest that gave an administrator's name is refused before anything.
  StubServices guest;
  // An administrator's name is not enough: without an accepted password the result itself is 6,
  // and neither the password file nor the restart is reached.
  guest.caller.passwordAccepted = false;
  guest.admin = true;
  for (uint32_t mode : {0u, 2u, 3u}) EXPECT_EQ(Ask(guest, Request(1, 15, {1, mode}, halves + "alice")).result, 6u);
  EXPECT_EQ(Ask(guest, Request(1, 3, {1, 1})).result, 6u);
  EXPECT_TRUE(guest.log.empty());
  EXPECT_EQ(guest.restartDelay, -1);
  StubServices unix;
  unix.method = 0;
  // With method 0 the question whether passwords can be set is answered with 4 instead of 3.
  EXPECT_EQ(Ask(unix, Request(1, 15, {1, 1}, halves)).Word(0), 4u);
  // A level without a layout changes nothing.
  StubServices admin;
  admin.admin = true;
  // The caller may remove the entry, so only the unknown level can stop it, and it must do so
  // before the file is changed.
  EXPECT_EQ(Ask(admin, Request(1, 15, {2, 3}, halves + "bob")).result, 2u);
  EXPECT_TRUE(admin.log.empty());
}

// The stub's delay starts at -1, so that value proves Restart was not called.
TEST(HxtbActions, RestartOnlyForAnAcceptedAdministrator) {
  StubServices s;
  const Reply refused = Ask(s, Request(1, 3, {1, 60}));
  // A refusal is a reply with result 0, status 1 and a delay of 0 rather than the 60 asked for.
  EXPECT_EQ(refused.data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.restartDelay, -1);
  s.admin = true;
  // The level is checked before acting, even for an administrator.
  EXPECT_EQ(Ask(s, Request(1, 3, {2, 60})).result, 2u);
  EXPECT_EQ(s.restartDelay, -1);
  const Reply done = Ask(s, Request(1, 3, {1, 60}));
  EXPECT_EQ(done.data, (Bytes{2, 0, 0, 0, 0x3C, 0, 0, 0}));
  EXPECT_EQ(s.restartDelay, 60);
}

}  // namespace
