// smbd's answers to the client's remote-administration calls, as captured by
// tests/e2e/client_replies.py (which checks smbd still sends them), read
// through the client's records. smbd serves the shares "PUBLIC", "share"
// ("a disk") and "lp" ("a printer"), knows the user "root" and no other
// server.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "smbclient/ZnSMBCRAP.h"
#include "smbclient/tests/captured_replies.h"

namespace smbd_rap_test {

using captured_replies::Bytes;

// A captured reply holds its parameter block and its data block separately. The tests parse the
// parameters first, since they carry the converter and the entry count needed to make sense of the
// data.
const captured_replies::Reply& Rap(const std::string& name) { return captured_replies::Get("smbd", "client", name); }

using record_bytes::Block;

// The string a pointer names: its low 16 bits less the converter, an offset
// into the data block; empty for a zero pointer.
std::string At(const Bytes& data, uint32_t pointer, uint16_t converter) {
  // With a converter of 0x1000, a pointer of 0x00011050 has the low half 0x1050 and names offset
  // 0x50, or 80, in the data block.
  const uint32_t low = pointer & 0xFFFF;
  if (low == 0) return "";
  EXPECT_GE(low, converter);
  EXPECT_LT(low - converter, data.size());
  // The expectations above record a failure but do not stop the function, so this check keeps the
  // loop from indexing outside the block. The first comparison matters on its own, because the
  // unsigned subtraction wraps when low is below the converter.
  if (low < converter || low - converter >= data.size()) return "?";
  std::string out;
  for (size_t i = low - converter; i < data.size() && data[i] != 0; ++i) out += static_cast<char>(data[i]);
  return out;
}

// Names sit in fixed-width fields. Reading ends at the first zero byte, or at the end of the field
// when the name fills it completely.
std::string Name(const ZnPacket& field) {
  std::string out;
  for (uint32_t i = 0; i < field.data.Length() && field.data.Data()[i] != 0; ++i) {
    out += static_cast<char>(field.data.Data()[i]);
  }
  return out;
}

TEST(SmbdRAPReplies, ShareList) {
  ZnSMBCLanman_RespParams params(Block(Rap("NetShareEnum").params), ZnSMBClientValues::IPCNetShareEnum);
  ASSERT_TRUE(params.IsValid());
  EXPECT_EQ(params.status(), 0);
  EXPECT_EQ(params.entries(), 4);
  EXPECT_EQ(params.totalentries(), 4);
  const Bytes bytes = Rap("NetShareEnum").data;
  // The number of structures is not found in the data itself, so it comes from the parameter
  // block. Four share entries of 20 bytes are read, and the comment strings behind them are
  // reached through their pointers.
  ZnSMBCLanman_RespData data(Block(bytes), ZnSMBClientValues::IPCNetShareEnum, 1, params.entries());
  ASSERT_TRUE(data.IsValid());
  // This must be an ASSERT, because the loop below dereferences four members without checking
  // them.
  ASSERT_EQ(data.shares().Length(), 4u);
  const struct {
    const char* name;
    uint16_t service;
    const char* comment;
  } want[] = {{"PUBLIC", 0, ""}, {"share", 0, "a disk"}, {"lp", 1, "a printer"}, {"IPC$", 3, "IPC Service (rap peer)"}};
  for (uint32_t i = 0; i < 4; ++i) {
    const ZnSMBCLanman_SHAREINFO& share = *Member(i, data.shares());
    EXPECT_EQ(Name(share.name()), want[i].name);
    EXPECT_EQ(share.service(), want[i].service);
    EXPECT_EQ(At(bytes, share.comment_offset(), params.convertor()), want[i].comment);
  }
}

TEST(SmbdRAPReplies, ServerListWithoutServersAndRefusedLevel100) {
  ZnSMBCLanman_RespParams level1(Block(Rap("NetServerEnum2 level 1").params), ZnSMBClientValues::IPCNetServerEnum);
  ASSERT_TRUE(level1.IsValid());
  EXPECT_EQ(level1.status(), 0);
  EXPECT_EQ(level1.entries(), 0);
  // A count of zero makes an empty list valid, so a server that knows no others is not mistaken
  // for a damaged reply.
  ZnSMBCLanman_RespData none(Block(Rap("NetServerEnum2 level 1").data), ZnSMBClientValues::IPCNetServerEnum, 1,
                             level1.entries());
  EXPECT_TRUE(none.IsValid());
  EXPECT_EQ(none.servers().Length(), 0u);
  // Level 100 is refused with 50: the client asks again at level 1.
  ZnSMBCLanman_RespParams level100(Block(Rap("NetServerEnum2 level 100").params), ZnSMBClientValues::IPCNetServerEnum);
  ASSERT_TRUE(level100.IsValid());
  EXPECT_EQ(level100.status(), 50);
}

TEST(SmbdRAPReplies, TimeOfDay) {
  ZnSMBCLanman_RespParams params(Block(Rap("NetRemoteTOD").params), ZnSMBClientValues::IPCNetRemoteTOD);
  ASSERT_TRUE(params.IsValid());
  EXPECT_EQ(params.status(), 0);
  ZnSMBCLanman_RespData data(Block(Rap("NetRemoteTOD").data), ZnSMBClientValues::IPCNetRemoteTOD, 0, 0);
  ASSERT_TRUE(data.IsValid());
  const ZnSMBCLanman_TOD& tod = data.timeofday();
  // The broken-down fields are the same moment as the seconds (smbd ran in UTC).
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, whereas the reply gives the full year and
  // months from 1.
  tm.tm_year = tod.year() - 1900;
  tm.tm_mon = tod.month() - 1;
  tm.tm_mday = tod.day();
  tm.tm_hour = tod.hour();
  tm.tm_min = tod.minutes();
  tm.tm_sec = tod.shortseconds();
  // timegm reads the fields as UTC, and the zone, in minutes, is added to get from the server's
  // local time to the epoch seconds. A zone of 300 would add 18000 seconds.
  EXPECT_EQ(static_cast<int64_t>(tod.epocseconds()), static_cast<int64_t>(timegm(&tm)) + 60 * tod.timezone());
  // The year belongs to the captured reply and not to the clock of the test run, so it changes
  // when the reply is captured again in another year.
  EXPECT_EQ(tod.year(), 2026);
  EXPECT_EQ(tod.timer_interval(), 10000);
  EXPECT_LE(tod.weekday(), 6);
}

TEST(SmbdRAPReplies, UserAccount) {
  ZnSMBCLanman_RespParams params(Block(Rap("NetUserGetInfo 11").params), ZnSMBClientValues::IPCNetUserGetInfo);
  ASSERT_TRUE(params.IsValid());
  EXPECT_EQ(params.status(), 0);
  const Bytes bytes = Rap("NetUserGetInfo 11").data;
  // The parameter block announces how many data bytes there are, and the captured block must have
  // just that size, strings included.
  EXPECT_EQ(params.bytes(), bytes.size());
  ZnSMBCLanman_RespData data(Block(bytes), ZnSMBClientValues::IPCNetUserGetInfo, 11, 0);
  ASSERT_TRUE(data.IsValid());
  const ZnSMBCLanman_USERINFO& user = data.userinfo();
  EXPECT_EQ(Name(user.name()), "root");
  EXPECT_EQ(user.priv(), 2);  // root is an administrator
  EXPECT_EQ(At(bytes, user.comment_offset(), params.convertor()), "Comment");
  EXPECT_EQ(At(bytes, user.usr_comment_offset(), params.convertor()), "UserComment");
  EXPECT_EQ(At(bytes, user.unknown_offset(), params.convertor()), "root");
  // Only the fixed structure counts towards the size. The strings its pointers name lie behind
  // these 86 bytes and are not part of the record.
  EXPECT_EQ(data.HowBig(), 86u);
}

TEST(SmbdRAPReplies, PrintQueue) {
  ZnSMBCLanman_RespParams params(Block(Rap("DosPrintQGetInfo 2").params), ZnSMBClientValues::IPCDOSPrintGetInfo);
  ASSERT_TRUE(params.IsValid());
  EXPECT_EQ(params.status(), 0);
  const Bytes bytes = Rap("DosPrintQGetInfo 2").data;
  EXPECT_EQ(params.bytes(), bytes.size());
  ZnSMBCLanman_RespData data(Block(bytes), ZnSMBClientValues::IPCDOSPrintGetInfo, 2, 0);
  ASSERT_TRUE(data.IsValid());
  const ZnSMBCLanman_PRQINFO& queue = data.printqinfo();
  EXPECT_EQ(queue.priority(), 5);
  EXPECT_EQ(queue.jobs(), 0);
  // Level 2 returns the queue together with its jobs. The job list is empty here because the queue
  // structure reports none.
  EXPECT_EQ(data.printqjobs().Length(), 0u);
  EXPECT_EQ(At(bytes, queue.print_processor_offset(), params.convertor()), "lpd");
  EXPECT_EQ(At(bytes, queue.comment_offset(), params.convertor()), "a printer");
}

// Every prefix of every captured data block reads without passing its end and
// is valid exactly when it holds the structures the call returns.
TEST(SmbdRAPReplies, EveryPrefixOfTheCapturedData) {
  const struct {
    Bytes hex;
    uint32_t command;
    uint32_t level;
    uint32_t count;
    // Size of the structures without their strings: 4 entries of 20 bytes make 80 for the share
    // list, and the other calls return one structure each.
    uint32_t fixed;
  } cases[] = {
      {Rap("NetShareEnum").data, ZnSMBClientValues::IPCNetShareEnum, 1, 4, 80},
      {Rap("NetRemoteTOD").data, ZnSMBClientValues::IPCNetRemoteTOD, 0, 0, 21},
      {Rap("NetUserGetInfo 11").data, ZnSMBClientValues::IPCNetUserGetInfo, 11, 0, 86},
      {Rap("DosPrintQGetInfo 2").data, ZnSMBClientValues::IPCDOSPrintGetInfo, 2, 0, 44},
  };
  for (const auto& c : cases) {
    const Bytes& bytes = c.hex;
    for (size_t n = 0; n <= bytes.size(); ++n) {
      // Copying the n bytes into a vector of their own makes its end the real end of the memory,
      // so a read beyond the prefix does not land in the rest of the captured block.
      const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
      const unsigned char* cursor = prefix.data();
      uint32_t remaining = static_cast<uint32_t>(n);
      ZnSMBCLanman_RespData data(cursor, remaining, c.command, c.level, c.count);
      // Validity depends on the structures alone. The user record is invalid at 85 bytes and valid
      // at 86, although its strings are still cut off there, because parsing does not follow the
      // pointers.
      EXPECT_EQ(data.IsValid(), n >= c.fixed) << c.command << " " << n;
      // n - remaining is the number of bytes consumed. The cursor has to agree with it for failed
      // reads too, and it never moves past the structures into the strings.
      EXPECT_EQ(cursor, prefix.data() + (n - remaining));
      EXPECT_LE(n - remaining, c.fixed);
    }
  }
}

}  // namespace smbd_rap_test
