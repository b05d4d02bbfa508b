/*
 * Checks the calls that describe the server: share lists and single shares, time of day, server
 * information and workstation information. Each test packs a request by hand, runs it on the
 * fixture's bench and compares the parameter words, the fixed record and the strings its pointers
 * lead to. The shares come from the bench's session, which SetUp fills with one disk, one print
 * queue and one IPC share. One test also loads a profile and writes a workgroup list into a
 * scratch directory, and must undo both itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "config/ZnSMBConfig.h"
#include "foundation/ZnTimeVal.h"
#include "ipc/tests/rap_fixture.h"
#include "netbios/ZnBrowseList.h"

namespace {

using rap_fixture::AddText;
using rap_fixture::AddWord;
using rap_fixture::Bytes;
using rap_fixture::Params;
using rap_fixture::Pointed;
using rap_fixture::Word;

ZnIPCHost::Share MakeShare(const char* name, uint32_t type, bool writable, const char* path, const char* comment) {
  ZnIPCHost::Share share;
  share.name = ZnUniString(name);
  share.type = type;
  share.writable = writable;
  share.path = ZnUniString(path);
  share.comment = ZnUniString(comment);
  return share;
}

class RapServerInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order here is the order of the records in the replies. The print queue is the one share
    // that is not writable, so the permission word has two values to tell apart.
    bench.session.shares = {MakeShare("PUBLIC", ZnIPCHost::Share::Disk, true, "/srv/public", "Public files"),
                            MakeShare("lp", ZnIPCHost::Share::PrintQueue, false, "/var/spool", "Printer"),
                            MakeShare("IPC$", ZnIPCHost::Share::IPC, true, "", "IPC service")};
  }
  // Function 0 with the level and the receive buffer size; a caller that tests a mismatch passes
  // another data descriptor.
  Bytes ShareEnum(uint16_t level, uint16_t buffer, const char* desc = "B13BWz") {
    Bytes p = Params(0, "WrLeh", desc);
    AddWord(p, level);
    AddWord(p, buffer);
    return p;
  }
  rap_fixture::RapBench bench;
};

TEST_F(RapServerInfo, ShareEnumListsEveryShareWithPermissionsAndStrings) {
  const rap_fixture::Reply reply = bench.Run(ShareEnum(2, 4096, "B13BWzWWWzB9B"));
  ASSERT_TRUE(reply.sent);
  EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0, 3, 0, 3, 0}));
  ASSERT_GE(reply.data.size(), 120u);
  // Writable shares report 7 and the read-only print queue 1. The word is at 13 + 1 + 2 + 4 = 20
  // in each 40-byte record.
  const uint16_t expected[] = {7, 1, 7};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Word(reply.data, 40 * i + 20), expected[i]) << i;
  EXPECT_EQ(rap_fixture::TextAt(reply.data, 0), "PUBLIC");
  EXPECT_EQ(Word(reply.data, 14), 0);  // disk
  // Offset 54 is byte 14 of the second record, 40 + 14.
  EXPECT_EQ(Word(reply.data, 54), 1);  // print queue
  EXPECT_EQ(Pointed(reply.data, 16), "Public files");
  EXPECT_EQ(Pointed(reply.data, 26), "/srv/public");
  EXPECT_EQ(Pointed(reply.data, 40 + 16), "Printer");
  EXPECT_EQ(Word(reply.data, 22), 0xFFFF);
  EXPECT_EQ(Word(reply.data, 24), 1);
}

// For PUBLIC the sum is 2 + 20 + 11 for "/srv/public" + 12 for "Public files" = 45. The path
// counts although a level 1 record does not carry it.
TEST_F(RapServerInfo, ShareEnumCountsWhatDoesNotFit) {
  // Level 1: a share costs 2 + 20 + its path and comment: PUBLIC 45.
  struct Case {
    uint16_t buffer;
    Bytes params;
  } const cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 3, 0}},
      {45, {0, 0, 0, 0, 0, 0, 3, 0}},  // equal to the total: not sent
      {46, {0, 0, 0, 0, 1, 0, 3, 0}},
      {0xFFFF, {0, 0, 0, 0, 3, 0, 3, 0}},
  };
  for (const Case& c : cases) {
    const rap_fixture::Reply reply = bench.Run(ShareEnum(1, c.buffer));
    EXPECT_EQ(reply.params, c.params) << c.buffer;
    // With one share of three sent, its comment must still be found through the pointer.
    if (c.buffer == 46) {
      ASSERT_GE(reply.data.size(), 20u);
      EXPECT_EQ(Pointed(reply.data, 16), "Public files");
    }
  }
}

TEST_F(RapServerInfo, ShareEnumRefusesWhatTheRecordCannotPack) {
  // The causes differ: a descriptor too short for level 1, a level without a record, and a
  // parameter descriptor with an extra letter. The last request gives its bytes directly: level 1
  // and size 0x1000, which is 4096.
  struct Case {
    Bytes params;
    Bytes reply;
  } const cases[] = {
      {ShareEnum(1, 4096, "B13BW"), {50, 0, 0, 0, 0, 0, 0, 0}},
      {ShareEnum(5, 4096), {50, 0, 0, 0, 0, 0, 0, 0}},
      {Params(0, "WrLehX", "B13BWz", {1, 0, 0, 0x10}), {50, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const rap_fixture::Reply reply = bench.Run(c.params);
    EXPECT_EQ(reply.params, c.reply);
    EXPECT_TRUE(reply.data.empty());
  }
}

TEST_F(RapServerInfo, ShareGetInfoFindsTheShareWhateverTheCase) {
  // The reply is the same with a receive size of 0, so the call does not hold the record back for
  // lack of room.
  for (uint16_t buffer : {0, 4096}) {
    Bytes p = Params(1, "zWrLh", "B13BWz");
    AddText(p, "public");
    AddWord(p, 1);
    AddWord(p, buffer);
    const rap_fixture::Reply reply = bench.Run(p);
    // The last word counts the fixed 20 bytes alone; the comment lies beyond them.
    EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0, 20, 0})) << buffer;
    ASSERT_GE(reply.data.size(), 20u);
    EXPECT_EQ(rap_fixture::TextAt(reply.data, 0), "PUBLIC");
    EXPECT_EQ(Pointed(reply.data, 16), "Public files");
  }
  Bytes p = Params(1, "zWrLh", "B13BWz");
  AddText(p, "nosuch");
  AddWord(p, 1);
  AddWord(p, 4096);
  EXPECT_EQ(bench.Run(p).params, (Bytes{50, 0, 0, 0, 0, 0}));
}

// An error from listing the shares takes another way out than a refusal: nothing is sent, and the
// code comes back in the error field instead of in a status word.
TEST_F(RapServerInfo, ShareListErrorReplacesTheReply) {
  bench.session.listError = 0x0502;
  const rap_fixture::Reply reply = bench.Run(ShareEnum(1, 4096));
  EXPECT_FALSE(reply.sent);
  EXPECT_EQ(reply.error, 0x0502u);
}

TEST_F(RapServerInfo, RemoteTODSendsUTCSecondsAndTheSessionZone) {
  // The zone belongs to the session, and its value must come back unchanged in the word at offset
  // 12.
  bench.session.zone = ZnTimeZone(300);
  // The server's clock, not time(), which reads a coarser one that can
  // still show the last second just after the server saw the next.
  ZnTimeVal before;
  before.now();
  const rap_fixture::Reply reply = bench.Run(Params(91, "", "DDBBBBWWBBWB"));
  ZnTimeVal after;
  after.now();
  // This reply has a status and a converter but no count, so four bytes are the whole parameter
  // block.
  EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0}));
  ASSERT_EQ(reply.data.size(), 21u);
  const uint32_t elapsed = rap_fixture::DWord(reply.data, 0);
  // The reply's time lies between two readings of the same clock, so a second that ticks over
  // during the call does no harm.
  EXPECT_GE(elapsed, before.Seconds());
  EXPECT_LE(elapsed, after.Seconds());
  EXPECT_EQ(Word(reply.data, 12), 300);
  EXPECT_EQ(Word(reply.data, 14), 10000);
  struct tm local {};
  const time_t t = elapsed;
  // Day, year and weekday are compared with the process's local time for the returned seconds, not
  // with the session zone of 300. tm_year counts from 1900, hence the addition.
  localtime_r(&t, &local);
  EXPECT_EQ(reply.data[16], local.tm_mday);
  EXPECT_EQ(Word(reply.data, 18), local.tm_year + 1900);
  EXPECT_EQ(reply.data[20], local.tm_wday);
}

TEST_F(RapServerInfo, ServerGetInfoLevels) {
  Bytes p = Params(13, "WrLh", "B16BBDz");
  AddWord(p, 1);
  rap_fixture::Reply reply = bench.Run(p);
  EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0, 26, 0}));
  ASSERT_GE(reply.data.size(), 26u);
  EXPECT_EQ(rap_fixture::TextAt(reply.data, 0), "SERVER");
  // Version 3 and 0x33 (51), then the type 0x20A in four bytes, lowest first.
  EXPECT_EQ(Bytes(reply.data.begin() + 16, reply.data.begin() + 22), (Bytes{3, 0x33, 0x0A, 2, 0, 0}));
  EXPECT_EQ(Pointed(reply.data, 22), "Ryk Quillfen 3.0");

  p = Params(13, "WrLh", "zzzBBzz");
  AddWord(p, 10);
  reply = bench.Run(p);
  EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0, 22, 0}));
  ASSERT_GE(reply.data.size(), 22u);
  // The seven fields of level 10 put pointers at 0, 4, 8, 14 and 18, with the two version bytes at
  // 12 and 13.
  EXPECT_EQ(Pointed(reply.data, 0), "");
  EXPECT_EQ(Pointed(reply.data, 4), "WG");
  EXPECT_EQ(Pointed(reply.data, 8), "Unknown");
  EXPECT_EQ(Pointed(reply.data, 18), "SERVER");

  // Level 1's descriptor with level 10 is refused, though each is valid with its own partner.
  p = Params(13, "WrLh", "B16BBDz");
  AddWord(p, 10);
  EXPECT_EQ(bench.Run(p).params, (Bytes{50, 0, 0, 0, 0, 0}));
}

TEST_F(RapServerInfo, AnyWorkgroupIsTheFirstTheMasterBrowserLists) {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/qlnrapXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_TRUE(
      ipc_fixture::LoadProfile("[smbserver/netbios/ip/naming/names={(server:*:x:y:z:Our server)}]\n"
                               "[smbserver/netbios/ip/naming/dir={(" +
                               dir + ")}]\n"));
  // Asks again on each call, so the same question can be put before and after the list exists. A
  // reply too short to hold the record yields "?", which fails the comparison without reading past
  // the end.
  const auto workgroup = [&] {
    Bytes p = Params(13, "WrLh", "zzzBBzz");
    AddWord(p, 10);
    const rap_fixture::Reply reply = bench.Run(p);
    return reply.data.size() >= 22 ? Pointed(reply.data, 8) : std::string("?");
  };
  // Without a list the reply is the same star that stands in the profile's names entry.
  EXPECT_EQ(workgroup(), "*");  // no list yet
  ZnBrowseListDump list;
  // LAB would come first in the alphabet, so getting OFFICE shows that the file's order decides.
  for (const char* name : {"OFFICE", "LAB"}) {
    ZnBrowseEntryDump entry;
    entry.name(ZnCString(name));
    list.entries().Insert(entry);
  }
  ASSERT_EQ(BrowseListOut(ZnUniString(dir.c_str()), ZnUniString("all_the_workgroups"), list, kBrowseWorkgroups), 1);
  EXPECT_EQ(workgroup(), "OFFICE");
  Bytes p = Params(13, "WrLh", "B16BBDz");
  AddWord(p, 1);
  const rap_fixture::Reply reply = bench.Run(p);
  ASSERT_GE(reply.data.size(), 26u);
  // The comment now comes from the names entry of the profile, not the default text seen in
  // ServerGetInfoLevels.
  EXPECT_EQ(Pointed(reply.data, 22), "Our server");
  // The fixture has no TearDown that drops the profile; without this call, later tests would run
  // with it.
  ZnSMBConfig::Uninitialise();
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(RapServerInfo, WkstaGetInfoNamesTheCallingClient) {
  Bytes p = Params(63, "WrLh", "zzzBBzz");
  AddWord(p, 10);
  rap_fixture::Reply reply = bench.Run(p);
  EXPECT_EQ(reply.params, (Bytes{0, 0, 0, 0, 22, 0}));
  ASSERT_GE(reply.data.size(), 22u);
  // The names are those of the client and its user, while a server information reply at the same
  // level gives the server's name.
  EXPECT_EQ(Pointed(reply.data, 0), "CLIENT1");
  EXPECT_EQ(Pointed(reply.data, 4), "alice");
  EXPECT_EQ(reply.data[12], 2);
  EXPECT_EQ(Pointed(reply.data, 14), "WG");

  p = Params(63, "WrLh", "zzzBBzz");
  // Level 11 has no workstation record, even with a descriptor that is valid at level 10.
  AddWord(p, 11);
  EXPECT_EQ(bench.Run(p).params, (Bytes{50, 0, 0, 0, 0, 0}));
}

}  // namespace
