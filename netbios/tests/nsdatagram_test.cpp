// The name-service packet: byte facts, compression pointers, re-reading.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/tests/nbt_bytes.h"

namespace {

using namespace nbt_bytes;

// Read moves the cursor and counts the remaining bytes down, so both are local copies here and the
// input stays whole. The count is handed back even when the read fails. The caller supplies the
// packet, which lets a test read several messages into one object.
bool ReadInto(ZnNBTNSDatagram& packet, const Bytes& bytes, uint32_t* left = nullptr) {
  const unsigned char* cursor = bytes.data();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  const bool ok = packet.Read(cursor, remaining) != 0;
  if (left != nullptr) *left = remaining;
  return ok;
}

// Copies the packed bytes, so an image can still be compared after its packet has changed or been
// deleted.
Bytes Image(ZnNBTNSDatagram& packet) { return Bytes(packet.Where(), packet.Where() + packet.HowBig()); }

// Gives a reference into the packet's own list, so n must be below answers().Length(), and a later
// read into the same packet can change what it refers to.
const ZnNBTNSDatagramResource& Answer(const ZnNBTNSDatagram& p, unsigned n = 0) { return *Member(n, p.answers()); }

// The statistics block that ends a node status answer. 46 bytes is the least that is accepted: the
// case with 45 fails.
const Bytes kStats46 = Bytes(46, 0);
const Bytes kFred = Name("FRED", 0x20);

struct Case {
  const char* what;
  Bytes bytes;
  bool valid;
  // May be null. It also runs after a read that was rightly refused, as the case with counts of
  // 65535 needs in order to look at what the packet was left holding.
  std::function<void(const ZnNBTNSDatagram&)> check;
};

class NBTNSBytes : public ::testing::TestWithParam<Case> {};

TEST_P(NBTNSBytes, ReadsAsTheWireSays) {
  ZnNBTNSDatagram packet;
  EXPECT_EQ(ReadInto(packet, GetParam().bytes), GetParam().valid);
  if (GetParam().check) GetParam().check(packet);
}

// Builds one 18-byte entry: the name filled up with blanks to 15 characters, the suffix byte, and
// the flags high byte first. A flags value of 0x0100 therefore sets the lowest bit of the first
// flag byte, and 0x0001 a bit in the second.
Bytes NodeEntry(const char* name, uint8_t suffix, uint16_t flags) {
  std::string n = name;
  n.resize(15, ' ');
  return Bytes(n.begin(), n.end()) + Bytes{suffix} + U16(flags);
}

// RDLENGTH is written as 0 although entries and statistics follow. The valid cases built on this
// show that a node status answer is read by its entry count and the fixed statistics size, not by
// RDLENGTH.
Bytes Status(const Bytes& entries, uint8_t count, const Bytes& stats) {
  return Header(0x8400, 0, 1, 0, 0) + Resource(Name("*", 0), 0x21, U16(0) + Bytes{count} + entries + stats);
}

// Takes RDLENGTH apart from the entry so that the two can disagree: a length of 12 over a single
// 6-byte entry promises a second entry that is not there, and the read fails.
Bytes Single(uint16_t opcodeFlags, uint16_t rdlength, const Bytes& entry) {
  return Header(opcodeFlags, 0, 0, 0, 1) + Resource(kFred, 0x20, U16(rdlength) + entry);
}

// A name byte is sent as two letters, 'A' plus each half, so P (15) is the last one allowed and Q
// is refused. Multi-homed data has one flags word for all its addresses: RDLENGTH 10 gives (10 -
// 2) / 4 = 2. A name pointer must lead back to the start of an earlier name. With one question the
// additional record starts at 12 + 38 = 50, so 60 lies ahead, and 13 falls inside the name at 12.
// In the first question C0 0C points at itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, NBTNSBytes,
    ::testing::Values(
        Case{"11-byte header", Bytes(11, 0), false, nullptr},
        Case{"12-byte header, no entries", Bytes(12, 0), true,
             [](const ZnNBTNSDatagram& p) { EXPECT_EQ(p.questions().Length() + p.answers().Length(), 0u); }},
        Case{"first label of 2 letters", Header(0, 1, 0, 0, 0) + Question({2, 'B', 'C', 0}), true,
             [](const ZnNBTNSDatagram& p) {
               // B is 1 and C is 2, so the two letters make the byte 0x12. It is the name's last
               // byte, which is the type.
               EXPECT_EQ(Member(0, p.questions())->name().Type(), 0x12);
               // No character came before the type byte, yet the name counts as 15 blanks and is
               // not trimmed down to nothing.
               EXPECT_EQ(Member(0, p.questions())->name().TrimmedName().Length(), 15u);  // all blanks
             }},
        Case{"odd first label", Header(0, 1, 0, 0, 0) + Question({3, 'B', 'C', 'D', 0}), false, nullptr},
        Case{"zero first label", Header(0, 1, 0, 0, 0) + Question({0, 0, 0x20}), false, nullptr},
        Case{"letter after P", Header(0, 1, 0, 0, 0) + Question({2, 'Q', 'A', 0}), false, nullptr},
        Case{"scope label read as the bare name",
             Header(0, 1, 0, 0, 0) + Question(Bytes(kFred.begin(), kFred.end() - 1) + Bytes{5, 'S', 'C', 'O', 'P',
                                                                                            'E', 0}),
             true,
             [](const ZnNBTNSDatagram& p) {
               // The case drops the closing zero of kFred to append the scope label. The label is
               // read past and leaves no trace in the name.
               EXPECT_TRUE(Member(0, p.questions())->name().TrimmedName() == ZnUniString("FRED"));
             }},
        Case{"two scope labels", Header(0, 1, 0, 0, 0) + Question(Bytes(kFred.begin(), kFred.end() - 1) +
                                                                  Bytes{1, 'A', 1, 'B', 0}),
             false, nullptr},
        Case{"RDLENGTH 13 gives 2 entries",
             Header(kQueryResponse, 0, 1, 0, 0) +
                 Resource(kFred, 0x20, U16(13) + U16(0) + U32(0x7F000001) + U16(0x8000) + U32(0x0A000001)),
             true,
             [](const ZnNBTNSDatagram& p) {
               // An entry takes 6 bytes, and 13 / 6 gives 2 with one left over. Just 12 bytes
               // follow the length, so the odd byte is not asked for either.
               ASSERT_EQ(Answer(p).addresses().Length(), 2u);
               // 0x8000 is the group bit, the top bit of the entry's flags.
               EXPECT_EQ(Member(1, Answer(p).addresses())->group(), 1);
               EXPECT_EQ(Member(1, Answer(p).addresses())->address(), 0x0A000001u);
             }},
        Case{"A with RDLENGTH 6", Header(kQueryResponse, 0, 1, 0, 0) + Resource(kFred, 1, U16(6) + U32(1) + U16(0)),
             false, nullptr},
        Case{"A with RDLENGTH 4", Header(kQueryResponse, 0, 1, 0, 0) + Resource(kFred, 1, U16(4) + U32(0x01020304)),
             true, [](const ZnNBTNSDatagram& p) { EXPECT_EQ(Answer(p).address(), 0x01020304u); }},
        Case{"registration NB with RDLENGTH 12", Single(kRegistration, 12, U16(0) + U32(1)), false, nullptr},
        Case{"NULL with RDLENGTH 1 in a query",
             Header(kQueryResponse, 0, 1, 0, 0) + Resource(kFred, 0x0A, U16(1)), false, nullptr},
        Case{"NULL in a registration has no RDATA",
             Header(kRegistration, 0, 2, 0, 0) + Resource(kFred, 0x0A, {}) + Resource(kFred, 0x0A, {}), true,
             [](const ZnNBTNSDatagram& p) { EXPECT_EQ(p.answers().Length(), 2u); }},
        Case{"node entry, lowest flag bit set", Status(NodeEntry("FRED", 0x20, 0x0100), 1, kStats46), false,
             nullptr},
        Case{"node entry, second flag byte set", Status(NodeEntry("FRED", 0x20, 0x0001), 1, kStats46), false,
             nullptr},
        Case{"node entry, PRM set", Status(NodeEntry("FRED", 0x20, 0x0200), 1, kStats46), true,
             [](const ZnNBTNSDatagram& p) {
               EXPECT_EQ(Member(0, Answer(p).nodelist())->prm(), 1);
               // The value keeps its blanks up to 15 characters; nothing is trimmed in a node
               // entry.
               EXPECT_EQ(Member(0, Answer(p).nodelist())->name().Value(), ZnCString("FRED           "));
             }},
        Case{"NBSTAT with 45 statistics bytes", Status({}, 0, Bytes(45, 0)), false, nullptr},
        Case{"NBSTAT with 46 statistics bytes", Status({}, 0, U16(0x0102) + Bytes(44, 0)), true,
             [](const ZnNBTNSDatagram& p) { EXPECT_EQ(Answer(p).unit_id0(), 0x0102); }},
        Case{"address flags bit 13: node type 2", Single(kRegistration, 6, U16(0x2000) + U32(1)), true,
             [](const ZnNBTNSDatagram& p) {
               const auto& r = *Member(0, p.additionals());
               EXPECT_EQ(r.group(), 0);
               // The node type is the three bits below the group bit: 0x2000 >> 12 is 2.
               EXPECT_EQ(r.ont(), 2);
             }},
        Case{"address flags bit 12: node type 1", Single(kRegistration, 6, U16(0x1000) + U32(1)), true,
             [](const ZnNBTNSDatagram& p) { EXPECT_EQ(Member(0, p.additionals())->ont(), 1); }},
        Case{"address flags bits 15-13: group, node type 6", Single(kRegistration, 6, U16(0xE000) + U32(1)), true,
             [](const ZnNBTNSDatagram& p) {
               EXPECT_EQ(Member(0, p.additionals())->group(), 1);
               // 0xE000 >> 12 is 14, binary 1110. The top bit is the group flag and the other
               // three make 6.
               EXPECT_EQ(Member(0, p.additionals())->ont(), 6);
             }},
        Case{"query address entry flags bits 15-13",
             Header(kQueryResponse, 0, 1, 0, 0) + Resource(kFred, 0x20, U16(6) + U16(0xE000) + U32(1)), true,
             [](const ZnNBTNSDatagram& p) {
               EXPECT_EQ(Member(0, Answer(p).addresses())->group(), 1);
               // The entries of a query answer split their flags in the same way as the record of
               // a registration.
               EXPECT_EQ(Member(0, Answer(p).addresses())->ont(), 6);
             }},
        Case{"node entry flags bit 13: node type 1", Status(NodeEntry("FRED", 0x20, 0x2000), 1, kStats46), true,
             [](const ZnNBTNSDatagram& p) { EXPECT_EQ(Member(0, Answer(p).nodelist())->ont(), 1); }},
        Case{"WACK flags word", Header(0xBC00, 0, 1, 0, 0) + Resource(kFred, 0x20, U16(2) + U16(0x2910)), true,
             [](const ZnNBTNSDatagram& p) {
               // 0x2910 is 0010 1001 0001 0000 in binary. The opcode is the four bits below the
               // top one, 0101, which is 5; RD is the bit 0x0100 and B the bit 0x0010.
               EXPECT_EQ(Answer(p).wack_opcode(), 5);
               EXPECT_EQ(Answer(p).wack_rd(), 1);
               EXPECT_EQ(Answer(p).wack_b(), 1);
             }},
        Case{"multi-homed addresses", Header(0x7800, 0, 0, 0, 1) + Resource(kFred, 0x20, U16(10) + U16(0) +
                                                                                          U32(0x0A000001) +
                                                                                          U32(0x0A000002)),
             true, [](const ZnNBTNSDatagram& p) { EXPECT_EQ(Member(0, p.additionals())->mh_addresses().Length(), 2u); }},
        Case{"C0 0C in a question", Header(0, 1, 0, 0, 0) + Question({0xC0, 0x0C}), false, nullptr},
        Case{"counts of 65535 with no entries", Header(0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF), false,
             [](const ZnNBTNSDatagram& p) { EXPECT_LE(p.questions().Length(), 1u); }},
        Case{"pointer forward", Header(kRegistration, 1, 0, 0, 1) + Question(kFred) + Resource({0xC0, 60}, 0x20,
                                                                                              U16(6) + Bytes(6, 0)),
             false, nullptr},
        Case{"pointer into a name", Header(kRegistration, 1, 0, 0, 1) + Question(kFred) + Resource({0xC0, 13}, 0x20,
                                                                                                  U16(6) + Bytes(6, 0)),
             false, nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest takes only letters, digits and underscores in the name of a parameterised test,
      // so other characters become underscores. Two descriptions must still differ after that,
      // since test names have to be unique.
      std::string name;
      // The cast keeps a negative char out of isalnum, whose behaviour is undefined for one.
      for (const char* c = info.param.what; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(NBTNSPack, CountsAreWrittenAsHeld) {
  ZnNBTNSDatagram packet;
  ZnNBTNSDatagramQuestion q;
  // Given in lower case but packed as FRED, with kServer as the type byte 0x20: the image below is
  // compared with kFred.
  q.name(ZnNBTName("fred", ZnMachine::kServer));
  q.qtype(ZnNBTNSDatagramQuestion::kNB);
  q.qclass(ZnNBTNSDatagramQuestion::kIN);
  ZnStructList<ZnNBTNSDatagramQuestion> list;
  list.Insert(q);
  packet.questions(list);
  // The transaction id that Header() writes, without which the images could not match.
  packet.trn_id(0x1234);
  // One question is in the list, but the count goes out as 2: packing does not correct a count
  // that disagrees with its list.
  packet.qdcount(2);
  EXPECT_EQ(Image(packet), Header(0, 2, 0, 0, 0) + Question(kFred));
  // Has to be called after the lists are filled, as it is what brings the counts into line with
  // them.
  packet.SetCountsFromLists();
  EXPECT_EQ(Image(packet), Header(0, 1, 0, 0, 0) + Question(kFred));
}

// Builds a node-status answer as a name server would, and reads it back.
TEST(NBTNSPack, NodeStatusRoundTrip) {
  ZnNBTNSDatagram packet;
  packet.response(1);
  packet.aa(1);
  // The resource is tied to the packet it is built for; the copy further down must end up tied to
  // itself instead.
  ZnNBTNSDatagramResource r(&packet);
  r.name(ZnNBTName("*", ZnMachine::kWorkstation));
  r.rrtype(ZnNBTNSDatagramResource::kNBSTAT);
  r.rrclass(ZnNBTNSDatagramResource::kIN);
  ZnStructList<ZnNBTNSDatagramNode> nodes;
  ZnNBTNSDatagramNode node;
  node.name(ZnNBTNSDatagramNode::Name(ZnCString("FRED           ")));
  node.suffix(0x20);
  node.act(1);
  node.ont(3);
  nodes.Insert(node);
  r.nodelist(nodes);
  r.num_names(1);
  // Set by hand: one count byte, one 18-byte entry and 46 bytes of statistics.
  r.rdlength(1 + 18 + 46);
  // A value other than zero, so that the comparison after reading back covers a statistics field
  // as well.
  r.unit_id2(0xBEEF);
  ZnNBTNSDatagram::Resources answers;
  answers.Insert(r);
  packet.answers(answers);
  packet.SetCountsFromLists();
  const Bytes image = Image(packet);
  // Header 12, name 34, then 8 for type, class and TTL, 3 for RDLENGTH and the entry count, one
  // entry of 18 and the statistics: 121 bytes.
  ASSERT_EQ(image.size(), 12u + 34 + 8 + 3 + 18 + 46);
  EXPECT_EQ(image[12 + 34 + 8 + 3 + 15], 0x20);
  // The node type sits in bits 6 and 5 of the first flag byte: 3 << 5 is 0x60, and ACT adds 0x04.
  EXPECT_EQ(image[12 + 34 + 8 + 3 + 16], 0x64);  // ONT 3, ACT
  ZnNBTNSDatagram back;
  ASSERT_TRUE(ReadInto(back, image));
  EXPECT_TRUE(back == packet);
  // A copy owns its resources: it packs the same once the original is gone.
  auto* original = new ZnNBTNSDatagram(packet);
  ZnNBTNSDatagram copy(*original);
  // Deleted before the checks, so a copy that still leaned on the original's resources or its
  // address would be caught.
  delete original;
  EXPECT_EQ(Member(0, copy.answers())->Packet(), &copy);
  EXPECT_EQ(Image(copy), image);
}

TEST(NBTNSPack, EveryNameIs34Bytes) {
  ZnNBTNSDatagram read;
  // The name with its scope label takes 36 bytes on the wire, but is packed again without the
  // label in 34.
  Bytes scoped = Header(0, 1, 0, 0, 0) + Question(Bytes(kFred.begin(), kFred.end() - 1) + Bytes{1, 'S', 0});
  ASSERT_TRUE(ReadInto(read, scoped));
  EXPECT_EQ(Image(read), Header(0, 1, 0, 0, 0) + Question(kFred));
  ZnNBTNSDatagramQuestion empty;  // default-constructed: an empty name
  // The 34-byte name, then two bytes each for type and class.
  EXPECT_EQ(empty.HowBig(), 38u);
  EXPECT_EQ(Bytes(empty.Where(), empty.Where() + 34), Name("", 0));
}

// A registration as nmbd sends it: the additional record names the question
// by the pointer C0 0C.
TEST(NBTNSPointers, ResolveToTheQuestionNameEvenAfterAnotherPacket) {
  const Bytes registration = Header(kRegistration, 1, 0, 0, 1) + Question(kFred) +
                             Resource({0xC0, 0x0C}, 0x20, U16(6) + U16(0) + U32(0x7F000001));
  // Its own name OTHER also starts at offset 12, so a pointer C0 0C looked up in this earlier
  // packet would give OTHER instead of FRED.
  const Bytes other = Header(kQueryResponse, 0, 1, 0, 0) + Resource(Name("OTHER", 0x20), 1, U16(4) + U32(2));
  ZnNBTNSDatagram packet;
  ASSERT_TRUE(ReadInto(packet, other));
  ASSERT_TRUE(ReadInto(packet, registration));
  EXPECT_EQ(packet.answers().Length(), 0u);
  const auto& add = *Member(0, packet.additionals());
  EXPECT_TRUE(add.NameRead());
  EXPECT_TRUE(add.name().TrimmedName() == ZnUniString("FRED"));
  EXPECT_EQ(add.name().Type(), 0x20);
  EXPECT_EQ(add.address(), 0x7F000001u);
  // Re-sent, the name is written out in full.
  EXPECT_EQ(Image(packet), Header(kRegistration, 1, 0, 0, 1) + Question(kFred) +
                               Resource(kFred, 0x20, U16(6) + U16(0) + U32(0x7F000001)));
  // Read on its own, a record has no earlier name to point at.
  const Bytes alone = Resource({0xC0, 0x0C}, 0x20, U16(6) + Bytes(6, 0));
  const unsigned char* cursor = alone.data();
  uint32_t remaining = static_cast<uint32_t>(alone.size());
  // The packet passed in still holds FRED from the read above, but that is not enough to resolve
  // the pointer, and the record comes out invalid.
  ZnNBTNSDatagramResource r(cursor, remaining, &packet);
  EXPECT_FALSE(r.IsValid());
}

TEST(NBTNSReuse, NothingOfAnEarlierPacketSurvives) {
  const Bytes full = Header(kQueryResponse, 1, 2, 0, 1) + Question(kFred) + Resource(kFred, 1, U16(4) + U32(1)) +
                     Resource(kFred, 1, U16(4) + U32(2)) + Resource(kFred, 1, U16(4) + U32(3));
  ZnNBTNSDatagram packet;
  ASSERT_TRUE(ReadInto(packet, full));
  // Fails in the second answer: the first is read, nothing else is left.
  const Bytes broken = Header(0x8000, 0, 2, 0, 1) + Resource(kFred, 1, U16(4) + U32(9)) + Resource(kFred, 1, U16(6));
  EXPECT_FALSE(ReadInto(packet, broken));
  EXPECT_EQ(packet.opcode(), 0);
  EXPECT_EQ(packet.aa(), 0);
  EXPECT_EQ(packet.questions().Length(), 0u);
  // The entry that failed stays in the list, so a length of 2 does not mean that two answers were
  // read.
  ASSERT_EQ(packet.answers().Length(), 2u);
  EXPECT_EQ(Answer(packet, 0).address(), 9u);
  // Zero, and not the 2 that the second answer of the earlier packet had.
  EXPECT_EQ(Answer(packet, 1).address(), 0u);
  // The header announces one additional record, but reading stopped before it, and the one from
  // the earlier packet is gone too.
  EXPECT_EQ(packet.additionals().Length(), 0u);
  // Shorter than the 12-byte header, so no field can be read and the packet must come out empty.
  EXPECT_FALSE(ReadInto(packet, Bytes(5, 0)));
  EXPECT_EQ(packet.trn_id(), 0);
  EXPECT_EQ(packet.answers().Length(), 0u);
}

TEST(NBTNSReuse, EntriesAreReadAgainInPlace) {
  const Bytes a = Header(kQueryResponse, 0, 2, 0, 0) + Resource(kFred, 0x20, U16(12) + Bytes(12, 1)) +
                  Resource(kFred, 1, U16(4) + U32(1));
  const Bytes b = Header(kQueryResponse, 0, 2, 0, 0) + Resource(Name("X", 0), 0x20, U16(12) + Bytes(12, 2)) +
                  Resource(kFred, 1, U16(4) + U32(2));
  ZnNBTNSDatagram packet;
  ASSERT_TRUE(ReadInto(packet, a));
  // These pointers are kept across the next read to show that the entries are reused. Code that
  // holds such a pointer sees the new packet's values through it.
  const ZnNBTNSDatagramResource* first = &Answer(packet, 0);
  const ZnNBTNSDatagramAddress* entry = Member(1, first->addresses());
  ASSERT_TRUE(ReadInto(packet, b));
  EXPECT_EQ(&Answer(packet, 0), first);
  EXPECT_EQ(Member(1, first->addresses()), entry);
  // All 12 data bytes are 2 in the second packet; the entry's first two are its flags and the
  // other four this address.
  EXPECT_EQ(entry->address(), 0x02020202u);
  EXPECT_EQ(Answer(packet, 1).address(), 2u);
}

}  // namespace

namespace nsdatagram_fixture {
namespace {

using nbt_bytes::Bytes;

// Takes pairs of hex digits from the start of a line up to the first thing that is not a pair, and
// skips lines that begin with #. A file that cannot be opened gives no bytes, so callers check the
// size first.
Bytes ReadHexFixture(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  Bytes out;
  if (f == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#') continue;
    // p[1] is looked at only when p[0] is a hex digit, so the loop cannot run past the terminator.
    for (char* p = line;
         std::isxdigit(static_cast<unsigned char>(p[0])) && std::isxdigit(static_cast<unsigned char>(p[1])); p += 2) {
      char pair[3] = {p[0], p[1], 0};
      out.push_back(static_cast<unsigned char>(std::strtoul(pair, nullptr, 16)));
    }
  }
  std::fclose(f);
  return out;
}

TEST(NBTNSCapture, NmbdRegistrationReadsWithTheQuestionName) {
  const Bytes wire = ReadHexFixture("tests/fixtures/nmbd_registration.hex");
  // Header 12, question 38, and an additional record of 18: pointer 2, type, class and TTL 8,
  // RDLENGTH 2, data 6.
  ASSERT_EQ(wire.size(), 68u);
  // The additional record starts right after the question, at offset 50, and its name is a
  // pointer.
  ASSERT_EQ(wire[12 + 38], 0xC0);
  const Bytes other = nbt_bytes::Header(nbt_bytes::kQueryResponse, 0, 0, 0, 1) +
                      nbt_bytes::Resource(nbt_bytes::Name("OTHER", 0x1D), 1, nbt_bytes::U16(4) + nbt_bytes::U32(7));
  ZnNBTNSDatagram packet;
  // The first pass reads the capture into a fresh packet. The second reads another packet in
  // between, whose name OTHER must not show up in the result.
  for (const Bytes* first : {static_cast<const Bytes*>(nullptr), &other}) {
    if (first != nullptr) {
      const unsigned char* c = first->data();
      uint32_t n = static_cast<uint32_t>(first->size());
      ASSERT_TRUE(packet.Read(c, n));
    }
    // Set up anew in both passes, because Read moves them.
    const unsigned char* cursor = wire.data();
    uint32_t remaining = static_cast<uint32_t>(wire.size());
    ASSERT_TRUE(packet.Read(cursor, remaining));
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(packet.opcode(), ZnNBTNSDatagram::kRegistration);
    EXPECT_EQ(packet.b(), 1);
    const ZnNBTNSDatagramResource& add = *Member(0, packet.additionals());
    EXPECT_TRUE(add.name().TrimmedName() == ZnUniString("FRED"));
    EXPECT_EQ(add.name().Type(), 0x20);
    EXPECT_EQ(add.address(), 0x0A090001u);
    EXPECT_EQ(add.rdlength(), 6);
  }
  ZnPacket block;
  block.data = ZnByteBuffer(wire.data(), static_cast<uint32_t>(wire.size()));
  // Reading through the constructor must resolve the pointer just as Read does.
  ZnNBTNSDatagram fromBlock(block);
  ASSERT_TRUE(fromBlock.IsValid());
  EXPECT_TRUE(Member(0, fromBlock.additionals())->name().TrimmedName() == ZnUniString("FRED"));
}

}  // namespace
}  // namespace nsdatagram_fixture
