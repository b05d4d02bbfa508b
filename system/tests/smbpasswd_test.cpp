/*
 * Builds password entries, packs them with Where and HowBig, and compares the 128-byte image with
 * offsets written out by hand and with Python's struct module. Reading is checked the other way
 * round: a cursor and a remaining count go in, and both move past what was consumed. The state
 * tests follow the link between fields and image: a change to a field has to show in the next
 * image, which stays at the same address. The helpers at the top give predictable hashes, so that
 * a misplaced byte is visible.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "system/ZnSMBPasswordEntry.h"
#include "system/tests/crypto_python.h"

using crypto_python::FromHex;
using crypto_python::Hex;

namespace smbpasswd_test {

// Gives 16 consecutive byte values from fill on, so Hash(0x10) holds 0x10 to 0x1F and a shifted
// copy does not compare equal.
ZnPacket Hash(unsigned char fill) {
  ZnPacket p;
  for (int i = 0; i < 16; ++i) p.data.Append(static_cast<unsigned char>(fill + i));
  return p;
}

ZnSMBPasswordEntry::Name NameOf(const char* text) { return ZnSMBPasswordEntry::Name(ZnCString(text)); }

// The second hash starts 0x40 above the first, so fields packed in the wrong order are noticed:
// fill 0x10 gives 0x10 and 0x50. EXPECT is used because ASSERT cannot return from a function that
// has a result.
ZnSMBPasswordEntry MakeEntry(const char* user, unsigned char fill) {
  ZnSMBPasswordEntry e;
  EXPECT_TRUE(e.name(NameOf(user)));
  EXPECT_TRUE(e.pwdansi(Hash(fill)));
  EXPECT_TRUE(e.pwdnt(Hash(static_cast<unsigned char>(fill + 0x40))));
  return e;
}

std::string Packed(ZnSMBPasswordEntry& e) { return std::string(reinterpret_cast<const char*>(e.Where()), e.HowBig()); }

TEST(PasswordEntryLayout, PacksEveryFieldAtItsOffset) {
  ZnSMBPasswordEntry e = MakeEntry("bob", 0x10);
  e.removed = 1;
  e.number1 = 258;
  e.number2 = 0xA1B2C3D4;
  ASSERT_EQ(e.HowBig(), 128u);
  const unsigned char* p = e.Where();
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 1);
  // The name field takes bytes 2 to 25 and is filled up with spaces, not zeros.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 2), 24), "bob" + std::string(21, ' '));
  EXPECT_EQ(Hex(ZnByteBuffer(p + 26, 16)), Hex(Hash(0x10).data));
  EXPECT_EQ(Hex(ZnByteBuffer(p + 42, 16)), Hex(Hash(0x50).data));
  // Both numbers are stored low byte first: 258 is 0x0102 and packs as 02 01 00 00 at offset 58,
  // and number2 follows at 62.
  EXPECT_EQ(Hex(ZnByteBuffer(p + 58, 8)), "02010000d4c3b2a1");
  // The 62 bytes after the numbers are filler and must be zero.
  for (int i = 66; i < 128; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(PasswordEntryRead, WholeShortAndOneByteRecords) {
  ZnSMBPasswordEntry source = MakeEntry("alice", 0x20);
  source.number2 = 7;
  std::string bytes = Packed(source) + "trailing";

  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  ZnSMBPasswordEntry read(cursor, remaining);
  EXPECT_TRUE(read.IsValid());
  // One record is taken and the 8 bytes of "trailing" stay for the caller, which lets a loop read
  // records back to back.
  EXPECT_EQ(remaining, bytes.size() - 128);
  EXPECT_EQ(cursor, reinterpret_cast<const unsigned char*>(bytes.data()) + 128);
  // The name reads back as the whole 24-byte field, spaces included.
  EXPECT_EQ(std::string(read.name().Value().Data()), "alice" + std::string(19, ' '));
  EXPECT_EQ(read.pwdansi().data, Hash(0x20).data);
  EXPECT_EQ(read.number2, 7u);
  EXPECT_EQ(Packed(read), bytes.substr(0, 128));

  // Every shorter record is invalid and never reads past its count.
  for (uint32_t n : {0u, 1u, 2u, 25u, 26u, 41u, 57u, 58u, 127u}) {
    // The lengths sit at field edges: 2 ends before the name, 26 right after it, 41 and 57 are one
    // byte short of a whole hash, 58 lacks the numbers, and 127 lacks one byte of filler.
    SCOPED_TRACE(n);
    std::string shorter = bytes.substr(0, n);
    const unsigned char* c = reinterpret_cast<const unsigned char*>(shorter.data());
    uint32_t r = n;
    ZnSMBPasswordEntry e;
    EXPECT_FALSE(e.Read(c, r));
    EXPECT_FALSE(e.IsValid());
    EXPECT_LE(c, reinterpret_cast<const unsigned char*>(shorter.data()) + n);
    // Even on failure the cursor and the count agree: the bytes stepped over equal the drop in the
    // count.
    EXPECT_EQ(c - reinterpret_cast<const unsigned char*>(shorter.data()), static_cast<long>(n - r));
  }

  // A non-zero kind is a record of one byte.
  const unsigned char five[2] = {0x05, 0x00};
  const unsigned char* c = five;
  uint32_t r = 2;
  ZnSMBPasswordEntry odd(c, r);
  EXPECT_TRUE(odd.IsValid());
  // Only the kind byte is consumed, so the zero after it is still unread.
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(odd.HowBig(), 1u);
  EXPECT_EQ(odd.Where()[0], 0x05);

  // From a packet: the packet keeps its bytes.
  ZnPacket packet;
  packet.data = ZnByteBuffer(bytes.data(), 128);
  ZnSMBPasswordEntry from_packet(packet);
  EXPECT_TRUE(from_packet.IsValid());
  EXPECT_EQ(from_packet, read);
  EXPECT_EQ(packet.data.Length(), 128u);
}

TEST(PasswordEntryNames, RefusesNamesThatWouldCollide) {
  ZnSMBPasswordEntry e = MakeEntry("carol", 0x30);
  EXPECT_FALSE(e.name(NameOf("carol ")));                     // would pack like "carol"
  EXPECT_FALSE(e.name(NameOf("abcdefghijklmnopqrstuvwxy")));  // 25 bytes: cut, it would be another's
  // A refused name leaves the earlier one in place. It has no padding here because it was set and
  // not read from a record.
  EXPECT_EQ(std::string(e.name().Value().Data()), "carol");
  EXPECT_TRUE(e.name(NameOf("abcdefghijklmnopqrstuvwx")));  // exactly 24
  EXPECT_EQ(Packed(e).substr(2, 24), "abcdefghijklmnopqrstuvwx");
  EXPECT_TRUE(e.name(NameOf(" lead")));
  EXPECT_EQ(Packed(e).substr(2, 24), " lead" + std::string(19, ' '));

  // Hashes must be 16 bytes.
  ZnPacket short_hash;
  short_hash.data = FromHex("0011");
  EXPECT_FALSE(e.pwdansi(short_hash));
  EXPECT_FALSE(e.pwdnt(ZnPacket()));
  // The refused hashes changed nothing, and the value from MakeEntry is still there.
  EXPECT_EQ(e.pwdansi().data, Hash(0x30).data);
  // An entry whose hashes were never set still packs the 128-byte layout.
  ZnSMBPasswordEntry empty;
  EXPECT_EQ(empty.HowBig(), 128u);
}

TEST(PasswordEntryState, EqualityAndRepacking) {
  ZnSMBPasswordEntry a = MakeEntry("dave", 0x40);
  ZnSMBPasswordEntry b = MakeEntry("dave", 0x40);
  EXPECT_EQ(a, b);
  // One field differs at a time and is put back before the next, so each comparison rests on a
  // single difference.
  b.number1 = 1;
  EXPECT_FALSE(a == b);
  b.number1 = 0;
  b.removed = 1;
  EXPECT_FALSE(a == b);
  ZnSMBPasswordEntry c = MakeEntry("dave", 0x41);
  EXPECT_FALSE(a == c);
  ZnSMBPasswordEntry d = MakeEntry("davE", 0x40);
  // Names compare with regard to case.
  EXPECT_FALSE(a == d);

  // A setter marks the entry out of date and the next Where repacks.
  unsigned char* image = a.Where();
  EXPECT_FALSE(a.IsOutOfDate());
  EXPECT_TRUE(a.pwdnt(Hash(0x99)));
  EXPECT_TRUE(a.IsOutOfDate());
  EXPECT_EQ(Hex(ZnByteBuffer(a.Where() + 42, 16)), Hex(Hash(0x99).data));
  // Writing a public field after packing is seen as well, and the pointer
  // Where gave out stays good.
  a.removed = 1;
  a.number2 = 5;
  EXPECT_EQ(a.HowBig(), 128u);
  // This call to Where must come before the reads of image below, as it has brought the buffer up
  // to date in place by then.
  EXPECT_EQ(image, a.Where());
  EXPECT_EQ(image[1], 1);
  EXPECT_EQ(image[62], 5);

  // Copies share nothing writable; assignment keeps fields and validity.
  ZnSMBPasswordEntry copy(a);
  copy.number1 = 9;
  // Offset 58 is the low byte of number1, which shows that each entry packs into a buffer of its
  // own.
  EXPECT_EQ(a.Where()[58], 0);
  EXPECT_EQ(copy.Where()[58], 9);
  ZnSMBPasswordEntry assigned;
  assigned = copy;
  EXPECT_EQ(assigned, copy);
  // Assignment does not carry over a finished image; the Packed call below builds it from the
  // copied fields.
  EXPECT_TRUE(assigned.IsOutOfDate());
  EXPECT_EQ(Packed(assigned), Packed(copy));
}

// A file written by an independent struct-based writer reads back, and the
// records packed here unpack there.
TEST(PasswordEntryCrossCheck, PythonStruct) {
  if (!crypto_python::HasModules("struct")) GTEST_SKIP();
  // The '<' in the format means little-endian without alignment gaps, so the sizes add up to
  // 1+1+24+16+16+4+4+62 = 128.
  const char* script = R"PY(
import sys, struct
fmt = '<BB24s16s16sII62s'
assert struct.calcsize(fmt) == 128
mode = sys.stdin.readline().strip()
if mode == 'write':
    out = b''
    for i, name in enumerate([b'guest', b'x' * 24, b'\xe9l\xe8ve']):
        out += struct.pack(fmt, 0, i % 2, name.ljust(24, b' '), bytes(range(i, i + 16)),
                           bytes(range(100 + i, 116 + i)), 1000 + i, 0xFFFFFFF0 + i, bytes(62))
    print(out.hex())
else:
    data = bytes.fromhex(sys.stdin.readline().strip())
    for off in range(0, len(data), 128):
        k, rm, name, lm, nt, n1, n2, rest = struct.unpack(fmt, data[off:off + 128])
        print(k, rm, name.hex(), lm.hex(), nt.hex(), n1, n2, rest == bytes(62))
)PY";
  std::string output;
  ASSERT_TRUE(crypto_python::Run(script, "write\n", output));
  ZnByteBuffer file = FromHex(crypto_python::Lines(output).at(0));
  ASSERT_EQ(file.Length(), 3 * 128u);
  const unsigned char* cursor = file.Data();
  uint32_t remaining = file.Length();
  // The third name holds bytes above 0x7F that are not valid UTF-8, and they have to pass through
  // unchanged.
  const char* names[] = {"guest", "xxxxxxxxxxxxxxxxxxxxxxxx", "\xe9l\xe8ve"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ZnSMBPasswordEntry e(cursor, remaining);
    ASSERT_TRUE(e.IsValid());
    std::string name = names[i];
    name.resize(24, ' ');
    EXPECT_EQ(std::string(e.name().Value().Data()), name);
    EXPECT_EQ(e.removed, i % 2);
    EXPECT_EQ(e.pwdansi().data.Data()[0], i);
    // The second hash runs from 100 + i, so its last byte, index 15, is 115 + i.
    EXPECT_EQ(e.pwdnt().data.Data()[15], 115 + i);
    EXPECT_EQ(e.number1, 1000u + i);
    // Values near the top of the 32-bit range would show up a signed conversion.
    EXPECT_EQ(e.number2, 0xFFFFFFF0u + i);
    // Packing the entry just read must give back the same 128 bytes.
    EXPECT_EQ(Packed(e), std::string(reinterpret_cast<const char*>(file.Data()) + 128 * i, 128));
  }
  EXPECT_EQ(remaining, 0u);

  ZnSMBPasswordEntry ours = MakeEntry("zed", 0x01);
  ours.removed = 1;
  ours.number1 = 0x01020304;
  ZnSMBPasswordEntry empty;
  ZnByteBuffer written(ours.Where(), ours.HowBig());
  written.Append(empty.Where(), empty.HowBig());
  ASSERT_TRUE(crypto_python::Run(script, "read\n" + Hex(written) + "\n", output));
  std::vector<std::string> lines = crypto_python::Lines(output);
  ASSERT_EQ(lines.size(), 2u);
  // number1 was 0x01020304, which is 16909060 in decimal; the second hash starts at 0x01 + 0x40 =
  // 0x41.
  EXPECT_EQ(lines[0], "0 1 " + Hex(ZnByteBuffer("zed                     ", 24)) + " " + Hex(Hash(0x01).data) + " " +
                          Hex(Hash(0x41).data) + " 16909060 0 True");
  // An empty entry packs spaces and zero hashes.
  std::string spaces;
  for (int i = 0; i < 24; ++i) spaces += "20";
  EXPECT_EQ(lines[1], "0 0 " + spaces + " " + std::string(32, '0') + " " + std::string(32, '0') + " 0 0 True");
}

}  // namespace smbpasswd_test
