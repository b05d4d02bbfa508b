// Session replies captured from smbd and qlnd (tests/fixtures, written by
// tests/e2e/client_replies.py): each reads valid through our records, and
// every shorter prefix of its words fails while no prefix of either block is
// read past its end.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "smbclient/ZnSMBCSession.h"

namespace replies_test {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> Captured() {
  std::vector<Bytes> messages;
  std::ifstream in("tests/fixtures/replies.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    const size_t key = line.find("\"hex\": \"");
    if (key == std::string::npos) continue;
    const size_t start = key + 8;
    const std::string hex = line.substr(start, line.find('"', start) - start);
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    messages.push_back(bytes);
  }
  return messages;
}

// Reads the block and each prefix of it; returns whether the whole was valid
// and, through shortValid, whether any shorter prefix read valid.
template <class Make>
bool Prefixes(const ZnPacket& block, Make make, bool& shortValid) {
  const unsigned char* start = block.data.Data();
  const uint32_t length = block.data.Length();
  shortValid = false;
  bool whole = false;
  for (uint32_t n = 0; n <= length; ++n) {
    const unsigned char* cursor = start;
    uint32_t remaining = n;
    const bool valid = make(cursor, remaining);
    EXPECT_EQ(cursor + remaining, start + n) << n;
    EXPECT_LE(remaining, n);
    if (n == length) {
      whole = valid;
    } else {
      shortValid = shortValid || valid;
    }
  }
  return whole;
}

TEST(ClientCapturedReplies, ReadWholeAndNeverPastTheirEnd) {
  const std::vector<Bytes> messages = Captured();
  ASSERT_EQ(messages.size(), 6u);
  for (const Bytes& m : messages) {
    ZnPacket raw;
    raw.data = ZnByteBuffer(m.data(), static_cast<uint32_t>(m.size()));
    const ZnSMBCDecode d(raw);
    ASSERT_TRUE(d.IsValid());
    const uint32_t codeset = d.header().flag_unicode() != 0 ? 44 : 30;
    const uint8_t wordcount = d.wordcount();
    bool shortValid = false;
    const uint8_t command = d.header().command();
    SCOPED_TRACE(command);
    if (command == 0x72) {
      const ZnSMBCNegotiate_RespWords words(d.words());
      EXPECT_TRUE(Prefixes(
          d.words(), [](auto& c, auto& r) { return ZnSMBCNegotiate_RespWords(c, r).IsValid(); }, shortValid));
      EXPECT_FALSE(shortValid);
      EXPECT_EQ(words.index(), 2);
      EXPECT_EQ(words.keylength(), 8);
      const uint32_t key = words.keylength();
      EXPECT_TRUE(Prefixes(
          d.data(), [key](auto& c, auto& r) { return ZnSMBCNegotiate_RespData(c, r, key).IsValid(); }, shortValid));
    } else if (command == 0x73) {
      EXPECT_TRUE(Prefixes(
          d.words(), [](auto& c, auto& r) { return ZnSMBCSessionSetupX_RespWords(c, r).IsValid(); }, shortValid));
      EXPECT_FALSE(shortValid);
      EXPECT_TRUE(Prefixes(
          d.data(), [codeset](auto& c, auto& r) { return ZnSMBCSessionSetupX_RespData(c, r, codeset).IsValid(); },
          shortValid));
    } else {
      ASSERT_EQ(command, 0x75);
      const bool whole = Prefixes(
          d.words(),
          [wordcount](auto& c, auto& r) { return ZnSMBCTreeConnectX_RespWords(c, r, wordcount).IsValid(); },
          shortValid);
      EXPECT_TRUE(whole);
      EXPECT_TRUE(ZnSMBCTreeConnectX_RespWords(d.words(), wordcount).support_search_bits());
      const ZnSMBCTreeConnectX_RespData data(d.data(), codeset);
      EXPECT_EQ(data.service().Value(), ZnUniString("A:"));
      EXPECT_TRUE(Prefixes(
          d.data(), [codeset](auto& c, auto& r) { return ZnSMBCTreeConnectX_RespData(c, r, codeset).IsValid(); },
          shortValid));
    }
  }
}

}  // namespace replies_test
