// smbd's answers to the client's remote-administration calls, as captured by
// tests/e2e/smbd_rap_replies.py (which checks smbd still sends them), read
// through the client's records. smbd serves the shares "share" ("a disk")
// and "lp" ("a printer"), knows the user "nobody" and no other server.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "smbclient/ZnSMBCRAP.h"

namespace smbd_rap_test {

using Bytes = std::vector<uint8_t>;

const char* const kShareEnumParams = "0000000003000300";
const char* const kShareEnumData =
    "736861726500000000000000000000003c0000006c700000000000000000000000000100430000004950432400000000"
    "00000000000003004d00000061206469736b0061207072696e7465720049504320536572766963652028726170207065"
    "65722900";
const char* const kServerEnum1Params = "0000000000000000";
const char* const kServerEnum1Data = "";
const char* const kServerEnum100Params = "32000000";
const char* const kServerEnum100Data = "";
const char* const kRemoteTODParams = "00000000";
const char* const kRemoteTODData = "e718206b00000000101b1300000010270e0cea0701";
const char* const kUserInfo11Params = "000000008e00";
const char* const kUserInfo11Data =
    "6e6f626f647900000000000000000000000000000000560000005e0000006a000000010000000000ffffffff71000000"
    "720000000000000000000000ffffffff73000000000077000000ffffffffa800780000000000436f6d6d656e74005573"
    "6572436f6d6d656e74006e6f626f64790000005c5c2a0000ffffffffffffffffffffffffffffffffffffffffff00";
const char* const kPrintQ2Params = "000000003d00";
const char* const kPrintQ2Data =
    "00000000000000000000000000000500000000002c0000002d00000031000000320000003300000000000000006c7064"
    "00000061207072696e74657200";

Bytes Hex(const char* text) {
  Bytes out;
  for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

ZnSMBCPacket Packet(const Bytes& b) {
  ZnSMBCPacket p;
  const unsigned char* c = b.data();
  uint32_t n = static_cast<uint32_t>(b.size());
  p.Read(c, n);
  return p;
}

// The string a pointer names: its low 16 bits less the converter, an offset
// into the data block; empty for a zero pointer.
std::string At(const Bytes& data, uint32_t pointer, uint16_t converter) {
  const uint32_t low = pointer & 0xFFFF;
  if (low == 0) return "";
  EXPECT_GE(low, converter);
  EXPECT_LT(low - converter, data.size());
  if (low < converter || low - converter >= data.size()) return "?";
  std::string out;
  for (size_t i = low - converter; i < data.size() && data[i] != 0; ++i) out += static_cast<char>(data[i]);
  return out;
}

std::string Name(const ZnPacket& field) {
  std::string out;
  for (uint32_t i = 0; i < field.data.Length() && field.data.Data()[i] != 0; ++i) {
    out += static_cast<char>(field.data.Data()[i]);
  }
  return out;
}

TEST(SmbdRAPReplies, ShareList) {
  ZnSMBCLanman_RespParams params(Packet(Hex(kShareEnumParams)), ZnSMBClientValues::IPCNetShareEnum);
  ASSERT_TRUE(params.IsValid());
  EXPECT_EQ(params.status(), 0);
  EXPECT_EQ(params.entries(), 3);
  EXPECT_EQ(params.totalentries(), 3);
  const Bytes bytes = Hex(kShareEnumData);
  ZnSMBCLanman_RespData data(Packet(bytes), ZnSMBClientValues::IPCNetShareEnum, 1, params.entries());
  ASSERT_TRUE(data.IsValid());
  ASSERT_EQ(data.shares().Length(), 3u);
  const struct {
    const char* name;
    uint16_t service;
    const char* comment;
  } want[] = {{"share", 0, "a disk"}, {"lp", 1, "a printer"}, {"IPC$", 3, "IPC Service (rap peer)"}};
  for (uint32_t i = 0; i < 3; ++i) {
    const ZnSMBCLanman_SHAREINFO& share = *Member(i, data.shares());
    EXPECT_EQ(Name(share.name()), want[i].name);
    EXPECT_EQ(share.service(), want[i].service);
    EXPECT_EQ(At(bytes, share.comment_offset(), params.convertor()), want[i].comment);
  }
}

TEST(SmbdRAPReplies, ServerListWithoutServersAndRefusedLevel100) {
  ZnSMBCLanman_RespParams level1(Packet(Hex(kServerEnum1Params)), ZnSMBClientValues::IPCNetServerEnum);
  ASSERT_TRUE(level1.IsValid());
  EXPECT_EQ(level1.status(), 0);
  EXPECT_EQ(level1.entries(), 0);
  ZnSMBCLanman_RespData none(Packet(Hex(kServerEnum1Data)), ZnSMBClientValues::IPCNetServerEnum, 1, level1.entries());
  EXPECT_TRUE(none.IsValid());
  EXPECT_EQ(none.servers().Length(), 0u);
  // Level 100 is refused with 50: the client asks again at level 1.
  ZnSMBCLanman_RespParams level100(Packet(Hex(kServerEnum100Params)), ZnSMBClientValues::IPCNetServerEnum);
  ASSERT_TRUE(level100.IsValid());
  EXPECT_EQ(level100.status(), 50);
}

TEST(SmbdRAPReplies, TimeOfDay) {
  ZnSMBCLanman_RespParams params(Packet(Hex(kRemoteTODParams)), ZnSMBClientValues::IPCNetRemoteTOD);
  ASSERT_TRUE(params.IsValid());
  EXPECT_EQ(params.status(), 0);
  ZnSMBCLanman_RespData data(Packet(Hex(kRemoteTODData)), ZnSMBClientValues::IPCNetRemoteTOD, 0, 0);
  ASSERT_TRUE(data.IsValid());
  const ZnSMBCLanman_TOD& tod = data.timeofday();
  // The broken-down fields are the same moment as the seconds (smbd ran in UTC).
  std::tm tm{};
  tm.tm_year = tod.year() - 1900;
  tm.tm_mon = tod.month() - 1;
  tm.tm_mday = tod.day();
  tm.tm_hour = tod.hour();
  tm.tm_min = tod.minutes();
  tm.tm_sec = tod.shortseconds();
  EXPECT_EQ(static_cast<int64_t>(tod.epocseconds()), static_cast<int64_t>(timegm(&tm)) + 60 * tod.timezone());
  EXPECT_EQ(tod.year(), 2026);
  EXPECT_EQ(tod.timer_interval(), 10000);
  EXPECT_LE(tod.weekday(), 6);
}

TEST(SmbdRAPReplies, UserAccount) {
  ZnSMBCLanman_RespParams params(Packet(Hex(kUserInfo11Params)), ZnSMBClientValues::IPCNetUserGetInfo);
  ASSERT_TRUE(params.IsValid());
  EXPECT_EQ(params.status(), 0);
  const Bytes bytes = Hex(kUserInfo11Data);
  EXPECT_EQ(params.bytes(), bytes.size());
  ZnSMBCLanman_RespData data(Packet(bytes), ZnSMBClientValues::IPCNetUserGetInfo, 11, 0);
  ASSERT_TRUE(data.IsValid());
  const ZnSMBCLanman_USERINFO& user = data.userinfo();
  EXPECT_EQ(Name(user.name()), "nobody");
  EXPECT_EQ(user.priv(), 1);  // a user, neither guest nor administrator
  EXPECT_EQ(At(bytes, user.comment_offset(), params.convertor()), "Comment");
  EXPECT_EQ(At(bytes, user.usr_comment_offset(), params.convertor()), "UserComment");
  EXPECT_EQ(At(bytes, user.unknown_offset(), params.convertor()), "nobody");
  EXPECT_EQ(data.HowBig(), 86u);
}

TEST(SmbdRAPReplies, PrintQueue) {
  ZnSMBCLanman_RespParams params(Packet(Hex(kPrintQ2Params)), ZnSMBClientValues::IPCDOSPrintGetInfo);
  ASSERT_TRUE(params.IsValid());
  EXPECT_EQ(params.status(), 0);
  const Bytes bytes = Hex(kPrintQ2Data);
  EXPECT_EQ(params.bytes(), bytes.size());
  ZnSMBCLanman_RespData data(Packet(bytes), ZnSMBClientValues::IPCDOSPrintGetInfo, 2, 0);
  ASSERT_TRUE(data.IsValid());
  const ZnSMBCLanman_PRQINFO& queue = data.printqinfo();
  EXPECT_EQ(queue.priority(), 5);
  EXPECT_EQ(queue.jobs(), 0);
  EXPECT_EQ(data.printqjobs().Length(), 0u);
  EXPECT_EQ(At(bytes, queue.print_processor_offset(), params.convertor()), "lpd");
  EXPECT_EQ(At(bytes, queue.comment_offset(), params.convertor()), "a printer");
}

// Every prefix of every captured data block reads without passing its end and
// is valid exactly when it holds the structures the call returns.
TEST(SmbdRAPReplies, EveryPrefixOfTheCapturedData) {
  const struct {
    const char* hex;
    uint32_t command;
    uint32_t level;
    uint32_t count;
    uint32_t fixed;
  } cases[] = {
      {kShareEnumData, ZnSMBClientValues::IPCNetShareEnum, 1, 3, 60},
      {kRemoteTODData, ZnSMBClientValues::IPCNetRemoteTOD, 0, 0, 21},
      {kUserInfo11Data, ZnSMBClientValues::IPCNetUserGetInfo, 11, 0, 86},
      {kPrintQ2Data, ZnSMBClientValues::IPCDOSPrintGetInfo, 2, 0, 44},
  };
  for (const auto& c : cases) {
    const Bytes bytes = Hex(c.hex);
    for (size_t n = 0; n <= bytes.size(); ++n) {
      const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
      const unsigned char* cursor = prefix.data();
      uint32_t remaining = static_cast<uint32_t>(n);
      ZnSMBCLanman_RespData data(cursor, remaining, c.command, c.level, c.count);
      EXPECT_EQ(data.IsValid(), n >= c.fixed) << c.command << " " << n;
      EXPECT_EQ(cursor, prefix.data() + (n - remaining));
      EXPECT_LE(n - remaining, c.fixed);
    }
  }
}

}  // namespace smbd_rap_test
