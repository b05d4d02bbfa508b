// Replies captured from smbd and qlnd (tests/fixtures, written by
// tests/e2e/client_replies.py): each decodes, and no shorter prefix of it
// does; the session replies read valid through our records, every shorter
// prefix of their words fails, and no prefix of either block is read past
// its end.

#include <gtest/gtest.h>

#include "smbclient/ZnSMBCSession.h"
#include "smbclient/tests/captured_replies.h"

namespace replies_test {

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
  const std::vector<captured_replies::Reply>& replies = captured_replies::All();
  ASSERT_GE(replies.size(), 6u);
  uint32_t session = 0;
  for (const captured_replies::Reply& reply : replies) {
    SCOPED_TRACE(reply.server + " " + reply.session + " " + reply.name);
    const ZnPacket raw = record_bytes::Block<ZnPacket>(reply.message);
    bool shortValid = false;
    EXPECT_TRUE(Prefixes(
        raw, [](auto& c, auto& r) { return ZnSMBCDecode(c, r).IsValid(); }, shortValid));
    EXPECT_FALSE(shortValid);
    const ZnSMBCDecode d(raw);
    ASSERT_TRUE(d.IsValid());
    const uint8_t command = d.header().command();
    if (command != 0x72 && command != 0x73 && command != 0x75) continue;
    ++session;
    const uint32_t codeset = d.header().flag_unicode() != 0 ? 44 : 30;
    const uint8_t wordcount = d.wordcount();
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
          d.words(), [wordcount](auto& c, auto& r) { return ZnSMBCTreeConnectX_RespWords(c, r, wordcount).IsValid(); },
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
  EXPECT_EQ(session, 6u);  // three from each server
}

}  // namespace replies_test
