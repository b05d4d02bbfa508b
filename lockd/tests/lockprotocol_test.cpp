// The lock-daemon datagrams: golden images, round trips through both
// readers, and refusal of every truncated datagram.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lockd/ZnLockRecords.h"

namespace lockprotocol_test {

using Bytes = std::vector<unsigned char>;

// Digits are taken two at a time and spaces are skipped only between pairs, so "0500 00 00" yields
// the four bytes 05 00 00 00. Adjacent string literals may therefore join with no space, but a
// space inside a pair would spoil it. A lone last digit is dropped, because the loop needs two
// characters left.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Copies HowBig() bytes from Where() into a vector, so a test can cut or patch the image without
// touching the record.
Bytes Image(ZnLockRequest& r) { return Bytes(r.Where(), r.Where() + r.HowBig()); }
Bytes Image(ZnLockResponse& r) { return Bytes(r.Where(), r.Where() + r.HowBig()); }

ZnLockRequest OpenPC1() {
  ZnLockRequest r;
  auto& f = r.Edit();
  f.type = ZnLockPacket::Open;
  f.sequence = 2;
  f.session = 0x12345678;
  f.descriptor = 7;
  f.device = 0x801;
  f.inode = 0x1234;
  f.value = 0;
  f.mode = 0x42;
  f.oplock = 1;
  f.tid = 0x0802;
  f.clientname = ZnLockString(ZnUniString("PC1"));
  f.filename = ZnLockString(ZnUniString("/f.c"));
  return r;
}

// The offset is the parameter because it is the field whose 64-bit packing the tests probe; the
// rest stays fixed so images can be compared.
ZnLockRequest LockAt(uint64_t offset) {
  ZnLockRequest r;
  auto& f = r.Edit();
  f.type = ZnLockPacket::Lock;
  f.sequence = 3;
  f.session = 1;
  f.descriptor = 5;
  f.device = 0x801;
  f.inode = 0x1234;
  f.pid = 0x99;
  f.offset = offset;
  f.length = 10;
  f.locktype = 1;
  return r;
}

// The golden images spell the version as 7d970400, which is 0x0004977d in little-endian order, so
// changing kLockProtocolVersion means changing those images too.
ZnLockRequest Status(uint32_t answer) {
  ZnLockRequest r;
  auto& f = r.Edit();
  f.type = ZnLockPacket::Status;
  f.sequence = 9;
  f.version = kLockProtocolVersion;
  f.answer = answer;
  return r;
}

TEST(LockProtocol, GoldenOpenRequestForPC1) {
  ZnLockRequest r = OpenPC1();
  // Seven 4-byte words make the 28-byte common part, then mode and oplock reach 36 and the 2-byte
  // tid reaches 38. "PC1" takes 8 bytes and "/f.c" takes 10, both with a two-byte terminator,
  // which gives 56.
  Bytes want =
      Hex("01000000 02000000 78563412 07000000 01080000 34120000 00000000"
          " 42000000 01000000 0208"
          " 5000 4300 3100 0000"
          " 2f00 6600 2e00 6300 0000");
  ASSERT_EQ(r.HowBig(), 56u);
  EXPECT_EQ(Image(r), want);
  Bytes client(want.begin() + 38, want.begin() + 46);
  EXPECT_EQ(client, Hex("50 00 43 00 31 00 00 00"));
}

TEST(LockProtocol, GoldenLockAboveFourGigabytes) {
  ZnLockRequest r = LockAt((uint64_t{1} << 32) + 5);
  Bytes image = Image(r);
  ASSERT_EQ(image.size(), 52u);
  // The offset starts at 32, after the common part and the 4-byte pid. Its low word is 5 and its
  // high word 1; packing only 32 bits would leave the second word zero.
  EXPECT_EQ(Bytes(image.begin() + 32, image.begin() + 40), Hex("05 00 00 00 01 00 00 00"));
  EXPECT_EQ(Bytes(image.begin() + 40, image.end()), Hex("0a00000000000000 01000000"));
}

TEST(LockProtocol, GoldenStatusRequestAndAnswers) {
  ZnLockRequest request = Status(1);
  EXPECT_EQ(Image(request), Hex("e8030000 09000000 00000000 00000000 00000000 00000000 00000000"
                                " 7d970400 01000000"));
  // The answer to a ping is the same record with answer 0.
  ZnLockRequest pong = Status(0);
  Bytes image = Image(pong);
  ASSERT_EQ(image.size(), 36u);
  EXPECT_EQ(Bytes(image.begin() + 32, image.end()), Hex("00000000"));

  ZnLockResponse answer;
  auto& f = answer.Edit();
  f.type = ZnLockPacket::Status;
  f.sequence = 9;
  f.version = kLockProtocolVersion;
  f.daemonpid = 0x1234;
  EXPECT_EQ(Image(answer), Hex("e8030000 09000000 00000000 00000000 7d970400 34120000"));
}

TEST(LockProtocol, SizesByType) {
  struct Case {
    uint32_t type;
    uint32_t request;
    uint32_t response;
  };
  // Only the type is set, so these are the smallest sizes: 28 common bytes in a request and 16 in
  // a response, plus what the type adds. An empty string still costs its 2-byte terminator, hence
  // 28 + 2 for FileName and 28 + 4 + 2 for InUse. The bare type 77 gets the common part alone.
  const Case cases[] = {
      {ZnLockPacket::Lock, 52, 16},          {ZnLockPacket::Unlock, 48, 16},
      {ZnLockPacket::EndSession, 28, 16},    {ZnLockPacket::Close, 28, 16},
      {ZnLockPacket::ReleaseOplock, 28, 16}, {ZnLockPacket::OplockBreak, 28, 32},
      {ZnLockPacket::Wakeup, 28, 20},        {ZnLockPacket::AttemptAccess, 52, 16},
      {ZnLockPacket::IsOpen, 28, 16},        {ZnLockPacket::ChangeNotify, 35, 16},
      {ZnLockPacket::NotifyFilter, 28, 30},  {ZnLockPacket::Status, 36, 24},
      {ZnLockPacket::Value16, 28, 18},       {77, 28, 16},
      {ZnLockPacket::Open, 38 + 2 + 2, 24},  {ZnLockPacket::FileName, 30, 16},
      {ZnLockPacket::InUse, 34, 16},
  };
  for (const Case& c : cases) {
    ZnLockRequest request;
    request.Edit().type = c.type;
    ZnLockResponse response;
    response.Edit().type = c.type;
    EXPECT_EQ(request.HowBig(), c.request) << c.type;
    EXPECT_EQ(response.HowBig(), c.response) << c.type;
  }
}

TEST(LockProtocol, ChangeNotifyMidIsUnaligned) {
  ZnLockRequest r;
  auto& f = r.Edit();
  f.type = ZnLockPacket::ChangeNotify;
  f.filter = 0x17;
  f.watchtree = 1;
  f.mid = 0xBEEF;
  Bytes image = Image(r);
  ASSERT_EQ(image.size(), 35u);
  // The 4-byte filter and 1-byte watchtree put mid at offset 33, and the record ends at 35.
  // Padding mid to an even offset would break the layout.
  EXPECT_EQ(Bytes(image.begin() + 28, image.end()), Hex("17000000 01 efbe"));
}

// The in-use request: scope, then the path, after the common part; the
// common part keeps its layout.
TEST(LockProtocol, GoldenInUseRequest) {
  ZnLockRequest r;
  auto& f = r.Edit();
  f.type = ZnLockPacket::InUse;
  f.sequence = 9;
  f.session = 2;
  f.descriptor = kLockNoDescriptor;
  f.device = 0x801;
  f.inode = 0x1234;
  f.scope = kLockScopeBelow;
  f.filename = ZnLockString(ZnUniString("/d"));
  Bytes image = Image(r);
  EXPECT_EQ(image, Hex("0e000000 09000000 02000000 ffffffff 01080000 34120000 00000000"
                       "01000000 2f006400 0000"));
  ZnLockRequest back(ZnByteBuffer(image.data(), static_cast<uint32_t>(image.size())));
  ASSERT_TRUE(back.IsValid());
  EXPECT_TRUE(back == r);
  EXPECT_EQ(back->scope, kLockScopeBelow);
  // Cut inside the path: not a record.
  ZnLockRequest cut(ZnByteBuffer(image.data(), static_cast<uint32_t>(image.size() - 1)));
  EXPECT_FALSE(cut.IsValid());
}

ZnLockRequest WaitFor(std::vector<ZnLockWaitRange> ranges) {
  ZnLockRequest r;
  auto& f = r.Edit();
  f.type = ZnLockPacket::LockWait;
  f.sequence = 4;
  f.session = 1;
  f.descriptor = 5;
  f.device = 0x801;
  f.inode = 0x1234;
  f.value = 0x80000007;
  f.locktype = 1;
  f.ranges = std::move(ranges);
  return r;
}

// A waiting request carries its key and all its ranges after a count; a
// count above the cap, or beyond the datagram, makes no record.
TEST(LockProtocol, GoldenLockWaitRequest) {
  ZnLockRequest r = WaitFor({{0x99, (uint64_t{1} << 32) + 5, 10}, {0x98, 100, 0}});
  Bytes image = Image(r);
  // The common part, locktype and count take 36 bytes, and each range adds 20: a 4-byte pid, an
  // 8-byte offset and an 8-byte length. Two ranges make 76 bytes.
  EXPECT_EQ(image, Hex("11000000 04000000 01000000 05000000 01080000 34120000 07000080"
                       "01000000 02000000"
                       "99000000 0500000001000000 0a00000000000000"
                       "98000000 6400000000000000 0000000000000000"));
  ZnLockRequestView view;
  const unsigned char* cursor = image.data();
  uint32_t remaining = static_cast<uint32_t>(image.size());
  ASSERT_TRUE(ZnLockReadFields(view, cursor, remaining));
  ASSERT_EQ(view.ranges.count, 2u);
  EXPECT_EQ(view.ranges.At(0).offset, (uint64_t{1} << 32) + 5);
  EXPECT_EQ(view.ranges.At(1).pid, 0x98u);
  // The count is the word at offset 32, and patching its low two bytes is enough for values up to
  // 65535. A count of 3 claims 60 bytes of ranges where only 40 follow.
  for (uint32_t count : {3u, kLockMaxWaitRanges + 1}) {
    Bytes lying = image;
    lying[32] = static_cast<unsigned char>(count);
    lying[33] = static_cast<unsigned char>(count >> 8);
    ZnLockRequest back(ZnByteBuffer(lying.data(), static_cast<uint32_t>(lying.size())));
    EXPECT_FALSE(back.IsValid()) << count;
  }
  ZnLockRequest none = WaitFor({});
  EXPECT_EQ(none.HowBig(), 36u);
  EXPECT_TRUE(ZnLockRequest(none.Image()).IsValid());
}

TEST(LockProtocol, NoticeImages) {
  ZnLockResponse r;
  auto& f = r.Edit();
  f.type = ZnLockPacket::NotifyFilter;
  f.sequence = 1;
  f.filter = 3;
  f.tid = 0x0802;
  f.notifydescriptor = 9;
  f.session = 0x10001;
  // The 2-byte tid leaves the two words after it at offsets 22 and 26, with no padding, for 30
  // bytes in all.
  EXPECT_EQ(Image(r), Hex("0d000000 01000000 00000000 00000000 03000000 0208 09000000 01000100"));
  ZnLockResponse b;
  auto& g = b.Edit();
  g.type = ZnLockPacket::OplockBreak;
  g.device = 1;
  g.inode = 2;
  g.descriptor = 3;
  g.session = 4;
  EXPECT_EQ(Image(b), Hex("08000000 00000000 00000000 00000000 01000000 02000000 03000000 04000000"));
  ZnLockResponse granted;
  granted.Edit().type = ZnLockPacket::LockGranted;
  granted.Edit().sequence = 2;
  granted.Edit().value = 0x80000007;
  granted.Edit().session = 4;
  // The value travels in the common part, so only the session is added and the record is 20 bytes.
  EXPECT_EQ(Image(granted), Hex("12000000 02000000 00000000 07000080 04000000"));
}

// Every record survives packing and reading by the record class and by the
// daemon's view; every shorter prefix is refused and leaves the cursor.
TEST(LockProtocol, RoundTripsAndTruncation) {
  // The lock offset here is 0xFFFFFFFFFFFFFFFC, so offset plus length passes 64 bits; packing must
  // carry it unchanged, without doing sums on it.
  std::vector<ZnLockRequest> requests = {OpenPC1(), LockAt(~uint64_t{0} - 3), Status(1),
                                         WaitFor({{1, 2, 3}, {4, 5, 6}})};
  ZnLockRequest notify;
  notify.Edit().type = ZnLockPacket::ChangeNotify;
  notify.Edit().mid = 7;
  requests.push_back(notify);
  ZnLockRequest name;
  name.Edit().type = ZnLockPacket::FileName;
  name.Edit().filename = ZnLockString(ZnUniString("\xC3\xA9t\xC3\xA9"));
  requests.push_back(name);
  for (ZnLockRequest& r : requests) {
    Bytes image = Image(r);
    const unsigned char* cursor = image.data();
    uint32_t remaining = static_cast<uint32_t>(image.size());
    // This constructor advances both arguments as it reads, which is why remaining must end at 0
    // and both are reset before the view reads the same image.
    ZnLockRequest back(cursor, remaining);
    ASSERT_TRUE(back.IsValid()) << r->type;
    EXPECT_EQ(remaining, 0u);
    EXPECT_TRUE(back == r);
    EXPECT_TRUE(back->filename == r->filename);

    ZnLockRequestView view;
    cursor = image.data();
    remaining = static_cast<uint32_t>(image.size());
    ASSERT_TRUE(ZnLockReadFields(view, cursor, remaining));
    // ZnLockWriteFields is given no buffer size, so this array must hold the largest image in the
    // list, now the 76-byte wait request. A wait with five ranges would need 136 bytes.
    unsigned char again[128];
    ASSERT_EQ(ZnLockFieldsSize(view), image.size());
    ZnLockWriteFields(view, again);
    EXPECT_EQ(Bytes(again, again + image.size()), image);

    // Starting at 0 covers the empty datagram. The view reads from the same c and left as the
    // record did, so its check depends on the first refusal leaving them unmoved.
    for (uint32_t n = 0; n < image.size(); ++n) {
      Bytes cut(image.begin(), image.begin() + n);
      const unsigned char* c = cut.data();
      uint32_t left = n;
      ZnLockRequest shortRecord(c, left);
      EXPECT_FALSE(shortRecord.IsValid()) << r->type << " cut to " << n;
      EXPECT_EQ(left, n);
      ZnLockRequestView v;
      EXPECT_FALSE(ZnLockReadFields(v, c, left));
    }
  }
}

TEST(LockProtocol, StringMustEndInsideTheDatagram) {
  ZnLockRequest r = OpenPC1();
  Bytes image = Image(r);
  image.resize(image.size() - 2);  // the file name's terminator is gone
  const unsigned char* cursor = image.data();
  uint32_t remaining = static_cast<uint32_t>(image.size());
  ZnLockRequestView view;
  EXPECT_FALSE(ZnLockReadFields(view, cursor, remaining));
  // An odd byte before a zero pair does not end a UTF-16 string.
  Bytes odd = Hex("0500 00 00");
  ZnLockReader reader(odd.data(), static_cast<uint32_t>(odd.size()));
  ZnLockText text;
  reader.Text(text);
  EXPECT_TRUE(reader.ok);
  EXPECT_EQ(text.bytes, 2u);
}

TEST(LockProtocol, AnswerReadFromDatagram) {
  // The vector from Hex is gone after this statement, so the test relies on ZnByteBuffer keeping
  // its own bytes.
  ZnByteBuffer datagram(Hex("01000000 05000000 09000000 2a000000 03000000 00000000").data(), 24);
  ZnLockResponse answer(datagram);
  ASSERT_TRUE(answer.IsValid());
  EXPECT_EQ(answer->result, 9u);
  EXPECT_EQ(answer->value, 42u);
  EXPECT_EQ(answer->oplock, 3u);
  // Twenty bytes still hold the common part and oplock but lack the final word, and the answer
  // must be refused whole, not half filled.
  ZnByteBuffer cut(datagram.Data(), 20);
  EXPECT_FALSE(ZnLockResponse(cut).IsValid());
  EXPECT_FALSE(ZnLockResponse(ZnByteBuffer()).IsValid());
}

}  // namespace lockprotocol_test
