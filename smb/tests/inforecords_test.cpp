// Byte layouts of the trans2 information-level records: query and set file
// information, find entries, file-system information, the OPEN2 and
// CREATE_DIRECTORY answers and the NT_TRANSACT blocks; cross-checked with
// impacket's structures where it has them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "smb/ZnFSInfoRecords.h"
#include "smb/ZnFindRecords.h"
#include "smb/ZnNTTransRecords.h"
#include "smb/ZnOpenInfoRecords.h"
#include "smb/ZnQueryInfoRecords.h"
#include "smb/ZnSetInfoRecords.h"

namespace inforecords_test {

using Bytes = std::vector<uint8_t>;

// Returns a copy of a record's packed bytes. The record is taken by non-const reference because
// asking for its size may pack it first. An empty record returns early, so its pointer is not
// used.
template <class R>
Bytes Image(R& r) {
  const uint32_t n = r.HowBig();
  if (n == 0) return {};
  const unsigned char* p = r.Where();
  return Bytes(p, p + n);
}

// Reads a little-endian number of up to 8 bytes, for example 0x21, 0x43 as 0x4321. Each byte is
// widened to 64 bits before the shift, and at() throws if the field lies outside the block.
uint64_t LE(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b.at(at + i)} << (8 * i);
  return v;
}

ZnInfoString Text(const char* s, unsigned int encoding = kUTF16LE) { return ZnInfoString(ZnUniString(s), encoding); }

// Widens ASCII text to UTF-16LE without a terminator, as the records count their names; add two
// zero bytes where a terminated string is needed.
Bytes Utf16(const std::string& s) {
  Bytes out;
  for (char c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// The present time as the records store it, in units of 100 ns.
uint64_t NowDCE() { return SMB_TIME_DCE::Now().Value(); }

// Runs a python3 script with impacket on the hex image; its output, or
// nothing when python3 with impacket is not there.
std::string Impacket(const std::string& body, const Bytes& data) {
  char path[] = "/tmp/inforecordsXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  // The script finds the block in data, so a test's body has just the decoding to do.
  const std::string script = "import sys\nfrom impacket import smb\ndata = bytes.fromhex(sys.argv[1])\n" + body;
  // A short write would run a truncated script, so the run is skipped and the result stays empty.
  const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  std::string hex;
  char two[3];
  for (uint8_t b : data) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  std::string out;
  if (written) {
    // The quotes keep an empty image as an argument; without them sys.argv[1] would be missing.
    // Error output is dropped, so a failed import shows as an empty result.
    const std::string command = std::string("/usr/bin/python3 ") + path + " '" + hex + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      pclose(pipe);
    }
  }
  unlink(path);
  return out;
}

// Runs the whole path once, script file, interpreter and import, so it is false whichever of them
// is missing.
bool HaveImpacket() { return Impacket("print('ok')\n", {}) == "ok\n"; }

// Decodes a TRANSACTION2 answer with tshark: the request (subcommand and
// parameters) and the answer (parameters and data) go into a capture as two
// SMBs over port 139; the fields asked for come back, one line a field
// occurrence. Empty when tshark or text2pcap is not there.
std::string Tshark(uint16_t sub, const Bytes& requestParams, const Bytes& params, const Bytes& data, bool unicode,
                   const std::string& fields) {
  // Writes the low 16 bits, low byte first; anything above them is lost.
  auto le16 = [](Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  };
  // The 32-byte header: magic, command, four status bytes, flags, flags2, zeros up to byte 24,
  // then four ID words. Request and answer carry the same IDs, by which the decoder pairs them. It
  // needs the pairing, because the subcommand is in the request alone.
  auto header = [&](uint8_t flags) {
    Bytes h = {0xFF, 'S', 'M', 'B', 0x32, 0, 0, 0, 0, flags};
    le16(h, unicode ? 0x8001 : 0x0001);
    h.resize(24, 0);
    for (uint16_t v : {1, 0x1234, 100, 5}) le16(h, v);
    return h;
  };
  Bytes request = header(0x18);
  // 66: header, count byte, 15 words, byte count and one pad byte. The pad brings the parameters
  // to an even offset and is counted in the byte count below.
  const uint32_t po = 32 + 1 + 30 + 2 + 1;
  request.push_back(15);
  for (uint32_t v : {uint32_t(requestParams.size()), 0u, 100u, 0xFFFFu, 0u, 0u, 0u, 0u, 0u,
                     uint32_t(requestParams.size()), po, 0u, po + uint32_t(requestParams.size()), 1u, uint32_t(sub)}) {
    le16(request, v);
  }
  le16(request, uint32_t(requestParams.size() + 1));
  request.push_back(0);
  request.insert(request.end(), requestParams.begin(), requestParams.end());
  // 0x98 is the request's 0x18 with the reply bit 0x80 added.
  Bytes answer = header(0x98);
  // 56, worked out in the same way for 10 words. The data follows the parameters directly.
  const uint32_t ro = 32 + 1 + 20 + 2 + 1;
  answer.push_back(10);
  for (uint32_t v : {uint32_t(params.size()), uint32_t(data.size()), 0u, uint32_t(params.size()), ro, 0u,
                     uint32_t(data.size()), ro + uint32_t(params.size()), 0u, 0u}) {
    le16(answer, v);
  }
  le16(answer, uint32_t(1 + params.size() + data.size()));
  answer.push_back(0);
  answer.insert(answer.end(), params.begin(), params.end());
  answer.insert(answer.end(), data.begin(), data.end());

  char dir[] = "/tmp/inforecordsXXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string text = std::string(dir) + "/in.txt";
  const std::string pcap = std::string(dir) + "/out.pcap";
  FILE* f = std::fopen(text.c_str(), "w");
  if (f == nullptr) return {};
  for (const auto& [direction, smb] : {std::pair<char, const Bytes*>{'I', &request}, {'O', &answer}}) {
    // The NetBIOS session header in front of each SMB: type 0, then the length with the high byte
    // first, unlike the SMB fields.
    Bytes nbss = {0, uint8_t(smb->size() >> 16), uint8_t(smb->size() >> 8), uint8_t(smb->size())};
    nbss.insert(nbss.end(), smb->begin(), smb->end());
    std::fprintf(f, "%c\n", direction);
    for (size_t i = 0; i < nbss.size(); ++i) {
      if (i % 16 == 0) std::fprintf(f, "%s%06zx", i == 0 ? "" : "\n", i);
      std::fprintf(f, " %02x", nbss[i]);
    }
    std::fprintf(f, "\n");
  }
  std::fclose(f);
  // tshark runs only if the conversion succeeded. The filter keeps the answer, all occurrences of
  // a field are joined by commas, and a space separates the fields.
  const std::string command = "text2pcap -q -D -T 1139,139 " + text + " " + pcap + " >/dev/null 2>&1 && tshark -r " +
                              pcap + " -Y smb.flags.response==1 -T fields -E occurrence=a -E separator=/s " + fields +
                              " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  // rmdir removes empty directories alone, so both files go first.
  std::remove(text.c_str());
  std::remove(pcap.c_str());
  rmdir(dir);
  return out;
}

// Both programs are needed, as one writes the capture that the other reads.
bool HaveTshark() { return std::system("command -v tshark >/dev/null && command -v text2pcap >/dev/null") == 0; }

// --- query file information -------------------------------------------------

TEST(QueryInfoRecord, BlockSizeOfEveryLevel) {
  struct Case {
    uint16_t level;
    uint32_t size;
  };
  // Sizes of new records, whose names are empty: levels 0x104 and 0x108 are then just their 4-byte
  // length. Size 0 marks a level that has no block.
  const Case cases[] = {{1, 22},     {2, 26},     {3, 4},     {4, 4},     {0x101, 36}, {0x102, 24},
                        {0x103, 4},  {0x104, 4},  {0x105, 8}, {0x106, 8}, {0x107, 72}, {0x108, 4},
                        {0x109, 24}, {0x200, 92}, {0x201, 0}, {6, 0},     {0x10B, 0},  {0x300, 0}};
  for (const Case& c : cases) {
    ZnSMBtrans2_queryfileinfo r(c.level, kUTF16LE);
    EXPECT_EQ(r.HowBig(), c.size) << "level " << std::hex << c.level;
  }
}

// Level 1 starts as zeros, while the basic level starts with the present time in its four time
// fields.
TEST(QueryInfoRecord, NewRecordsHoldZerosAndThePresentTime) {
  ZnSMBtrans2_queryfileinfo standard(1, kUTF16LE);
  EXPECT_EQ(Image(standard), Bytes(22, 0));

  // The clock is read before and after, so the stored times can be checked against a range instead
  // of a fixed value.
  const uint64_t before = NowDCE();
  ZnSMBtrans2_queryfileinfo basic(0x101, kUTF16LE);
  const Bytes b = Image(basic);
  const uint64_t after = NowDCE();
  for (size_t at : {0, 8, 16, 24}) {
    EXPECT_GE(LE(b, at, 8), before);
    EXPECT_LE(LE(b, at, 8), after);
  }
}

// The length field is separate from the name and is not derived from it: whoever sets a name must
// set its length as well. Lengths are in bytes, so "ab" in UTF-16 is 4 and seven Latin-1
// characters are 7.
TEST(QueryInfoRecord, NameLevels) {
  ZnSMBtrans2_queryfileinfo empty(0x104, kUTF16LE);
  EXPECT_EQ(Image(empty), Bytes(4, 0));

  ZnSMBtrans2_queryfileinfo named(0x104, kUTF16LE);
  named.name(Text("ab"));
  named.filename_len(4);
  EXPECT_EQ(Image(named), (Bytes{4, 0, 0, 0, 'a', 0, 'b', 0}));

  ZnSMBtrans2_queryfileinfo alt(0x108, kLatin1);
  alt.alternate_name(Text("X~1.TXT", kLatin1));
  alt.altname_len(7);
  EXPECT_EQ(Image(alt), (Bytes{7, 0, 0, 0, 'X', '~', '1', '.', 'T', 'X', 'T'}));
}

// The all-information level in the layout clients and decoders read (the
// size at 48, the name length at 68).
TEST(QueryInfoRecord, AllInfoLayout) {
  ZnSMBtrans2_queryfileinfo r(0x107, kUTF16LE);
  r.creation_dce(SMB_TIME_DCE::Raw(0x1111));
  r.access_dce(SMB_TIME_DCE::Raw(0x2222));
  r.modification_dce(SMB_TIME_DCE::Raw(0x3333));
  r.last_write_dce(SMB_TIME_DCE::Raw(0x4444));
  // The high byte of the attribute is expected to be dropped: 0x7721 goes out as 0x21.
  r.attribute(SMB_FILEATTRIBUTE(0x7721));
  r.alloc_size(0x5000);
  r.file_size(0x4321);
  r.number_of_links(3);
  r.delete_pending(1);
  r.is_directory(1);
  r.ea_info(0x77);
  r.name(Text("ab"));
  r.filename_len(4);
  const Bytes b = Image(r);
  ASSERT_EQ(b.size(), 76u);
  struct Field {
    size_t at, width;
    uint64_t value;
  };
  // Bytes 36 to 39 and 62 to 63 are gaps and must be zero. The name starts at 72; read as one
  // number, 'a', 0, 'b', 0 is 0x620061.
  const Field fields[] = {{0, 8, 0x1111}, {8, 8, 0x2222},  {16, 8, 0x3333}, {24, 8, 0x4444}, {32, 4, 0x21},
                          {36, 4, 0},     {40, 8, 0x5000}, {48, 8, 0x4321}, {56, 4, 3},      {60, 1, 1},
                          {61, 1, 1},     {62, 2, 0},      {64, 4, 0x77},   {68, 4, 4},      {72, 4, 0x620061}};
  for (const Field& f : fields) EXPECT_EQ(LE(b, f.at, f.width), f.value) << "offset " << f.at;
}

// The standard level as clients read it: 24 bytes, the last two padding
// (smbclient refuses anything shorter).
TEST(QueryInfoRecord, StandardInfoLayout) {
  ZnSMBtrans2_queryfileinfo r(0x102, kUTF16LE);
  r.alloc_size(0x5000);
  r.file_size(0x4321);
  r.number_of_links(3);
  r.delete_pending(1);
  r.is_directory(1);
  const Bytes b = Image(r);
  ASSERT_EQ(b.size(), 24u);
  struct Field {
    size_t at, width;
    uint64_t value;
  };
  const Field fields[] = {{0, 8, 0x5000}, {8, 8, 0x4321}, {16, 4, 3}, {20, 1, 1}, {21, 1, 1}, {22, 2, 0}};
  for (const Field& f : fields) EXPECT_EQ(LE(b, f.at, f.width), f.value) << "offset " << f.at;

  // Read back, the padding is passed over.
  const unsigned char* cursor = b.data();
  // Reading moves the cursor and lowers remaining. It ends at 0, which shows that the two padding
  // bytes were consumed and a following field would start in the right place.
  unsigned int remaining = static_cast<unsigned int>(b.size());
  ZnSMBtrans2_queryfileinfo back(cursor, remaining, 0x102, kUTF16LE);
  EXPECT_TRUE(back.IsValid());
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(back.file_size(), 0x4321u);
  EXPECT_EQ(back.is_directory(), 1);
}

TEST(QueryInfoRecord, ImpacketReadsAllInfo) {
  if (!HaveImpacket()) GTEST_SKIP() << "python3 impacket not available";
  ZnSMBtrans2_queryfileinfo r(0x107, kUTF16LE);
  r.attribute(SMB_FILEATTRIBUTE(0x20));
  r.alloc_size(4096);
  r.file_size(1234);
  r.number_of_links(2);
  r.name(Text("dir\\file.txt"));
  // The length is taken from the packed name: 12 characters in UTF-16 are 24 bytes.
  r.filename_len(r.name().HowBig());
  EXPECT_EQ(Impacket("r = smb.SMBQueryFileAllInfo(data)\n"
                     "print(r['ExtFileAttributes'], r['AllocationSize'], r['EndOfFile'], r['NumberOfLinks'],\n"
                     "      r['FileName'].decode('utf-16le'))\n",
                     Image(r)),
            "32 4096 1234 2 dir\\file.txt\n");
  // The decoder prints decimal, so the attribute 0x21 comes out as 33.
  ZnSMBtrans2_queryfileinfo basic(0x101, kUTF16LE);
  basic.creation_dce(SMB_TIME_DCE::Raw(5));
  basic.attribute(SMB_FILEATTRIBUTE(0x21));
  EXPECT_EQ(Impacket("r = smb.SMBQueryFileBasicInfo(data)\n"
                     "print(r['CreationTime'], r['ExtFileAttributes'])\n",
                     Image(basic)),
            "5 33\n");
}

// The fields hold 1 to 12 in packing order, so two swapped fields would show. All are 8 bytes wide
// but Type, number 6 in the list, which has 4; the last one ends at 84 + 8 = 92.
TEST(QueryInfoRecord, UnixBasicOffsets) {
  ZnSMBtrans2_queryfileinfo r(0x200, kUTF16LE);
  r.EndOfFile(1);
  r.LastStatusChange(SMB_TIME_DCE::Raw(2));
  r.LastAccessTime(SMB_TIME_DCE::Raw(3));
  r.LastModificationTime(SMB_TIME_DCE::Raw(4));
  r.Uid(5);
  r.Gid(6);
  r.Type(7);
  r.DevMajor(8);
  r.DevMinor(9);
  r.UniqueId(10);
  r.Permissions(11);
  r.NumLinks(12);
  const Bytes b = Image(r);
  ASSERT_EQ(b.size(), 92u);
  const size_t at[] = {0, 8, 16, 24, 32, 40, 48, 52, 60, 68, 76, 84};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(LE(b, at[i], i == 6 ? 4 : 8), i + 1) << "field " << i;
}

// A record starts dirty, is packed when its size or bytes are asked for, and becomes dirty again
// when a field is set. Between changes Where gives the same pointer, but its contents are out of
// date after a setter until the record is packed again.
TEST(QueryInfoRecord, PacksOnlyWhenChanged) {
  ZnSMBtrans2_queryfileinfo r(0x106, kUTF16LE);
  EXPECT_TRUE(r.IsDirty());
  EXPECT_EQ(r.HowBig(), 8u);
  EXPECT_FALSE(r.IsDirty());
  const unsigned char* first = r.Where();
  EXPECT_EQ(r.Where(), first);
  r.file_size(0x0102030405060708ULL);
  EXPECT_TRUE(r.IsDirty());
  EXPECT_EQ(LE(Image(r), 0, 8), 0x0102030405060708ULL);
  EXPECT_FALSE(r.IsDirty());
}

// Level 2 is 22 bytes plus a 4-byte field. With 25 bytes the first part is read and 3 remain, too
// few for the last field. The record is invalid, yet what was read before keeps its values, so
// IsValid must be asked before trusting the rest.
TEST(QueryInfoRecord, ReadStopsAtTheFirstFieldThatDoesNotFit) {
  Bytes block(25, 0);
  block[12] = 0x10;  // data_size
  block[20] = 0x21;  // attribute
  block[21] = 0xFF;  // its second byte is not carried
  const unsigned char* cursor = block.data();
  unsigned int remaining = 25;
  ZnSMBtrans2_queryfileinfo r(cursor, remaining, 2, kUTF16LE);
  EXPECT_FALSE(r.IsValid());
  EXPECT_EQ(remaining, 3u);
  EXPECT_EQ(r.data_size(), 0x10u);
  EXPECT_EQ(r.attribute().Value(), 0x21);

  ZnPacket whole;
  whole.data = ZnByteBuffer(block.data(), 22);
  ZnSMBtrans2_queryfileinfo level1(whole, 1, kUTF16LE);
  EXPECT_TRUE(level1.IsValid());
  EXPECT_EQ(level1.attribute().Value(), 0x21);
  // The second attribute byte was 0xFF on input and goes out as 0, so reading and packing do not
  // give the same bytes back.
  EXPECT_EQ(Image(level1)[21], 0);
}

TEST(QueryInfoRecord, ReadsNamesByTheirCount) {
  Bytes block = {4, 0, 0, 0, 'h', 0, 'i', 0};
  const unsigned char* cursor = block.data();
  unsigned int remaining = static_cast<unsigned int>(block.size());
  // Built for Latin-1 on purpose: the encoding passed to Read is the one that counts, otherwise
  // the zero bytes would end up in the name.
  ZnSMBtrans2_queryfileinfo r(0x104, kLatin1);
  EXPECT_TRUE(r.Read(cursor, remaining, 0x104, kUTF16LE));
  EXPECT_EQ(r.name().Value(), ZnUniString("hi"));
  EXPECT_EQ(remaining, 0u);

  // A count beyond the block leaves the name invalid and reads nothing of it.
  Bytes lying = {9, 0, 0, 0, 'h', 0};
  // The count of 9 exceeds the 2 bytes that are left. The count itself is consumed and the record
  // stays valid, so a caller has to ask name().IsValid() as well.
  cursor = lying.data();
  remaining = 6;
  ZnSMBtrans2_queryfileinfo bad(cursor, remaining, 0x104, kUTF16LE);
  EXPECT_TRUE(bad.IsValid());
  EXPECT_FALSE(bad.name().IsValid());
  EXPECT_EQ(remaining, 2u);

  // Levels without a block consume nothing.
  cursor = block.data();
  remaining = 8;
  ZnSMBtrans2_queryfileinfo none(cursor, remaining, 6, kUTF16LE);
  EXPECT_TRUE(none.IsValid());
  EXPECT_EQ(remaining, 8u);
}

// The target begins with another level and encoding. Assignment takes over both and marks the
// record dirty, so the bytes are packed afresh in the new form.
TEST(QueryInfoRecord, AssignmentRepacks) {
  ZnSMBtrans2_queryfileinfo a(0x104, kUTF16LE);
  a.name(Text("xy"));
  a.filename_len(4);
  ZnSMBtrans2_queryfileinfo b(0x101, kLatin1);
  b = a;
  EXPECT_EQ(b.Level(), 0x104);
  EXPECT_EQ(b.Encoding(), kUTF16LE);
  EXPECT_TRUE(b.IsDirty());
  EXPECT_EQ(Image(b), Image(a));
  EXPECT_TRUE(a == b);
}

// --- set file information ----------------------------------------------------

TEST(SetInfoRecord, LevelBlocks) {
  struct Case {
    uint16_t level;
    Bytes block;
    bool valid;
    uint32_t consumed;
  };
  // consumed counts the bytes read even when the read fails. Level 0x101 is four 8-byte times, a
  // 2-byte attribute and 2 more bytes: with 35 bytes it stops after 34. Level 1004 reads the same
  // 34 and then needs 6 more. Extra bytes after a complete block are left alone, as with the four
  // bytes given to level 0x102.
  const Case cases[] = {
      {0x104, {0x10, 0, 0, 0, 0, 0, 0, 0}, true, 8},
      {0x104, {0x10, 0, 0, 0}, false, 0},
      {0x102, {1}, true, 1},
      {0x102, {1, 0, 0, 0}, true, 1},
      {0x102, {}, false, 0},
      {0x101, Bytes(40, 0), true, 36},
      {0x101, Bytes(35, 0), false, 34},
      {1004, Bytes(40, 0), true, 40},  // the 32-bit attributes and reserved bytes are taken
      {1004, Bytes(39, 0), false, 34},
      {0x103, Bytes(8, 0), true, 8},
      {0x103, Bytes(4, 0), false, 0},
      {1, Bytes(22, 0), true, 22},
      {2, Bytes(24, 0), true, 4},  // an EA list: its length comes first
      {2, {0x20, 0}, false, 0},
      {3, Bytes(8, 0), true, 0},
      {0x200, Bytes(92, 0), true, 92},
  };
  for (const Case& c : cases) {
    const unsigned char* cursor = c.block.data();
    unsigned int remaining = static_cast<unsigned int>(c.block.size());
    ZnSMBtrans2_setfileinfo r(cursor, remaining, c.level, kUTF16LE);
    EXPECT_EQ(r.IsValid(), c.valid) << "level " << c.level << " size " << c.block.size();
    EXPECT_EQ(c.block.size() - remaining, c.consumed) << "level " << c.level << " size " << c.block.size();
  }
}

// Each level fills its own field: the new size, the delete flag or the allocation. The allocation
// uses all 8 bytes, 0x800 + (1 << 32) = 0x100000800, so a 32-bit read would be noticed.
TEST(SetInfoRecord, Values) {
  const Bytes eof = {0x10, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char* cursor = eof.data();
  unsigned int remaining = 8;
  ZnSMBtrans2_setfileinfo size(cursor, remaining, 0x104, kUTF16LE);
  EXPECT_EQ(size.file_size(), 16u);

  const Bytes disposition = {1};
  cursor = disposition.data();
  remaining = 1;
  ZnSMBtrans2_setfileinfo del(cursor, remaining, 0x102, kUTF16LE);
  EXPECT_EQ(del.disposition(), 1u);

  const Bytes allocation = {0, 8, 0, 0, 1, 0, 0, 0};
  cursor = allocation.data();
  remaining = 8;
  ZnSMBtrans2_setfileinfo alloc(cursor, remaining, 0x103, kUTF16LE);
  EXPECT_EQ(alloc.allocation(), 0x100000800u);

  const uint64_t before = NowDCE();
  // A record made without input starts with the present time, as on the query side.
  ZnSMBtrans2_setfileinfo basic(0x101, kUTF16LE);
  EXPECT_GE(basic.creation_dce().Value(), before);
  EXPECT_GE(basic.last_write_dce().Value(), before);
  EXPECT_LE(basic.modification_dce().Value(), NowDCE());

  ZnSMBtrans2_setfileinforesp resp;
  resp.ea_error_offset(0);
  EXPECT_EQ(Image(resp), (Bytes{0, 0}));
}

TEST(SetInfoRecord, ReadsImpacketsBasicInfo) {
  if (!HaveImpacket()) GTEST_SKIP() << "python3 impacket not available";
  // One line per level: the basic level's block, then the block of the NT
  // class passed through (32-bit attributes, 40 bytes).
  const std::string out = Impacket(
      "from impacket import smb3structs\n"
      "for s, attributes in ((smb.SMBSetFileBasicInfo(), 'ExtFileAttributes'),\n"
      "                      (smb3structs.FILE_BASIC_INFORMATION(), 'FileAttributes')):\n"
      "  s['CreationTime'] = 0x01D0000000000001\n"
      "  s['LastAccessTime'] = 0\n"
      "  s['LastWriteTime'] = 0x01D0000000000003\n"
      "  s['ChangeTime'] = 0\n"
      "  s[attributes] = 0x21\n"
      "  s['Reserved'] = 0\n"
      "  print(s.getData().hex())\n",
      {});
  // Impacket writes 38 bytes for level 0x101, with a 4-byte reserved field, and the record reads
  // 36 of them. The NT class is read to its full 40.
  const struct {
    uint16_t level;
    size_t bytes;
    uint32_t consumed;
  } levels[] = {{0x101, 38, 36}, {1004, 40, 40}};
  size_t at = 0;
  for (const auto& l : levels) {
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << l.level;
    Bytes block;
    // Stops before the newline and takes whole pairs of hex digits.
    for (size_t i = at; i + 1 < end; i += 2) {
      block.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
    }
    at = end + 1;
    ASSERT_EQ(block.size(), l.bytes) << l.level;
    const unsigned char* cursor = block.data();
    unsigned int remaining = static_cast<unsigned int>(block.size());
    ZnSMBtrans2_setfileinfo r(cursor, remaining, l.level, kUTF16LE);
    ASSERT_TRUE(r.IsValid()) << l.level;
    EXPECT_EQ(block.size() - remaining, l.consumed) << l.level;
    EXPECT_EQ(r.creation_dce().Value(), 0x01D0000000000001ULL) << l.level;
    EXPECT_EQ(r.access_dce().Value(), 0u) << l.level;
    // The third time in the block, which impacket calls LastWriteTime, is this record's
    // modification time.
    EXPECT_EQ(r.modification_dce().Value(), 0x01D0000000000003ULL) << l.level;
    EXPECT_EQ(r.attribute().Value(), 0x21) << l.level;
  }
}

// 1.5 seconds are 15,000,000 units of 100 ns after the Unix epoch. A time before 1970 cannot be
// expressed and becomes zero instead of wrapping around.
TEST(TimeDCE, ConvertsBothWays) {
  const SMB_TIME_DCE t(ZnTimeVal(1, 500000));
  EXPECT_EQ(t.Value(), SMB_TIME_DCE::kUnixEpoch + 15000000);
  EXPECT_EQ(t.AsTimeVal(), ZnTimeVal(1, 500000));
  EXPECT_EQ(SMB_TIME_DCE::Raw(5).AsTimeVal(), ZnTimeVal());
  // Beyond 32-bit seconds the time saturates.
  EXPECT_EQ(SMB_TIME_DCE::Raw(UINT64_MAX).AsTimeVal().Seconds(), UINT32_MAX);
}

// --- OPEN2 and CREATE_DIRECTORY answers --------------------------------------

// Clients read the whole 30-byte block whatever they asked for: the parts
// not asked for are zeros in their places.
TEST(OpenInfoRecord, FlagsChooseThePartsThatAreFilled) {
  // Bit 0 fills the attribute, time, size, access, type and state; bit 3 fills the EA length.
  // 0xFFF6 has every bit but these two and must give the same as 0, so the other bits have no
  // effect.
  for (const uint16_t flags : {0x0000, 0x0008, 0x0001, 0x0009, 0xFFF6}) {
    ZnSMBtrans2_openinfo r(flags);
    r.fid(0x1234);
    r.attribute(SMB_FILEATTRIBUTE(0xFF21));
    r.lastmodification(SMB_TIME_1970(0x11223344));
    r.data_size(0x55667788);
    r.access_allowed(SMB_FILEMODE(0x4002));
    r.type(SMB_ADDITIONALTYPE(3));
    r.state(SMB_IPCSTATE(4));
    r.action_taken(SMB_ACTIONTAKEN(0x8002));
    r.unique_id(0xCAFEF00D);
    r.ea_length(0x0BADBEEF);
    const Bytes b = Image(r);
    ASSERT_EQ(b.size(), 30u) << "flags " << flags;
    // FID, action and unique ID are filled whatever the flags say.
    EXPECT_EQ(LE(b, 0, 2), 0x1234u);
    EXPECT_EQ(LE(b, 18, 2), 0x8002u);
    EXPECT_EQ(LE(b, 20, 4), 0xCAFEF00Du);
    EXPECT_EQ(LE(b, 24, 2), 0u);
    EXPECT_EQ(LE(b, 26, 4), (flags & 8) != 0 ? 0x0BADBEEFu : 0u) << "flags " << flags;
    const bool additional = (flags & 1) != 0;
    // The attribute was set to 0xFF21, and its high byte must not go out.
    EXPECT_EQ(b[2], additional ? 0x21 : 0);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(LE(b, 4, 4), additional ? 0x11223344u : 0u);
    EXPECT_EQ(LE(b, 8, 4), additional ? 0x55667788u : 0u);
    EXPECT_EQ(LE(b, 12, 2), additional ? 0x4002u : 0u);
    EXPECT_EQ(LE(b, 14, 2), additional ? 3u : 0u);
    EXPECT_EQ(LE(b, 16, 2), additional ? 4u : 0u);
  }
  ZnSMBtrans2_mkdirinfo mkdir;
  mkdir.ea_error_offset(0);
  EXPECT_EQ(Image(mkdir), (Bytes{0, 0}));
}

// The answer is built from the request's parameters and takes their flags, 0x09, so the attribute
// part is filled without setting flags again.
TEST(OpenInfoRecord, Open2RequestParameters) {
  const Bytes block = {0x09, 0x00, 0x42, 0x00, 0x16, 0x00, 0x20, 0x00, 1, 2, 3, 4, 0x12, 0x00, 0, 0x10, 0, 0};
  const unsigned char* cursor = block.data();
  uint32_t remaining = static_cast<uint32_t>(block.size());
  ZnSMBtrans2open_params p(cursor, remaining);
  ASSERT_TRUE(p.IsValid());
  EXPECT_EQ(p.Flags(), 0x09);
  EXPECT_EQ(p.access_mode(), 0x42);
  EXPECT_EQ(p.open_function(), 0x12);
  EXPECT_EQ(p.allocation_size(), 0x1000u);
  ZnSMBtrans2open_rparams r(p);
  r.file_attributes(0x0121);
  EXPECT_EQ(r.HowBig(), 30u);
  EXPECT_EQ(LE(Image(r), 2, 2), 0x0121u);  // the whole attribute word

  // The block is 18 bytes, so 17 is the nearest size that must fail.
  uint32_t shortRemaining = 17;
  cursor = block.data();
  ZnSMBtrans2open_params cut(cursor, shortRemaining);
  EXPECT_FALSE(cut.IsValid());
}

// --- find entries -------------------------------------------------------------

ZnSMBtrans2dir_entry Entry(uint16_t level, bool resumeKeys, bool unicode, const char* longname,
                           const char* shortname = "") {
  // The long name follows the client's encoding, while the short name is UTF-16 in either case, as
  // its slot requires.
  ZnSMBtrans2dir_entry e(level, resumeKeys, unicode);
  e.longname(ZnStructUniStringT<terminator::none>(ZnUniString(longname), unicode ? kUTF16LE : kLatin1));
  e.shortname(ZnStructUniStringT<terminator::none>(ZnUniString(shortname), kUTF16LE));
  return e;
}

TEST(FindEntry, EntrySizes) {
  struct Case {
    uint16_t level;
    bool resumeKeys, unicode;
    uint32_t size;  // for the name "abcde" (5 characters)
  };
  // The sum is fixed part, optional 4-byte resume key, pad, name, terminator. From level 0x101 on
  // there is neither a key in front nor a terminator, so the key flag does not change the 73 bytes
  // of level 0x102. Level 0x200 stays at 100 because it uses the Unix name, which is empty here.
  const Case cases[] = {
      {1, false, false, 23 + 5 + 1},    {1, true, false, 4 + 23 + 5 + 1}, {1, false, true, 23 + 1 + 10 + 2},
      {2, false, false, 27 + 5 + 1},    {2, false, true, 27 + 10 + 1},  // no pad byte, one zero byte after the name
      {3, true, true, 4 + 27 + 10 + 1}, {4, false, false, 33 + 5 + 1},    {0x101, false, true, 64 + 10},
      {0x102, true, false, 68 + 5},     {0x103, false, true, 12 + 10},    {0x104, false, true, 94 + 10},
      {0x200, false, true, 100},
  };
  for (const Case& c : cases) {
    ZnSMBtrans2dir_entry e = Entry(c.level, c.resumeKeys, c.unicode, "abcde");
    EXPECT_EQ(e.HowBig(), c.size) << "level " << c.level << " keys " << c.resumeKeys << " unicode " << c.unicode;
  }
  EXPECT_FALSE(ZnSMBtrans2dir_entry::Served(5));
  EXPECT_TRUE(ZnSMBtrans2dir_entry::Served(0x200));
}

// The key moves every later field by 4 bytes. The total is 4 + 23 + 8 + 1 = 36, and the name
// length at 26 leaves out the closing zero.
TEST(FindEntry, StandardLevelWithResumeKey) {
  ZnSMBtrans2dir_entry e = Entry(1, true, false, "ABCDEFGH");
  e.resume_key(0x01020304);
  e.cdate(SMB_DATE_1980::Raw(0x1111));
  e.mtime(SMB_TIME_1980::Raw(0x6666));
  e.size(0x1000);
  e.alloc_size(1024);
  e.attr(SMB_FILEATTRIBUTE(0x1020));
  const Bytes b = Image(e);
  ASSERT_EQ(b.size(), 36u);
  EXPECT_EQ(LE(b, 0, 4), 0x01020304u);
  EXPECT_EQ(LE(b, 4, 2), 0x1111u);
  EXPECT_EQ(LE(b, 14, 2), 0x6666u);
  EXPECT_EQ(LE(b, 16, 4), 0x1000u);
  EXPECT_EQ(LE(b, 20, 4), 1024u);
  EXPECT_EQ(LE(b, 24, 2), 0x20u);
  EXPECT_EQ(b[26], 8);
  EXPECT_EQ(std::string(b.begin() + 27, b.begin() + 35), "ABCDEFGH");
  EXPECT_EQ(b[35], 0);

  ZnSMBtrans2dir_entry four = Entry(4, false, true, "ab");
  const Bytes f = Image(four);
  EXPECT_EQ(LE(f, 0, 4), 4u + 34);
  EXPECT_EQ(f[32], 4);
  // The Unicode name would start at 33, so a pad byte moves it to 34; two zero bytes end it.
  EXPECT_EQ(f.size(), 33u + 1 + 4 + 2);
}

// Levels 2 and 3 put the Unicode name right after its count and end it with
// one zero byte, as clients step through the entries; level 3 has the
// length of its (empty) EA list where level 2 has the EA size.
TEST(FindEntry, EaLevelsHaveNoPadByte) {
  for (const uint16_t level : {2, 3}) {
    ZnSMBtrans2dir_entry e = Entry(level, true, true, "ab");
    e.size(0x1000);
    const Bytes b = Image(e);
    ASSERT_EQ(b.size(), 4u + 27 + 4 + 1) << "level " << level;
    EXPECT_EQ(LE(b, 16, 4), 0x1000u);
    // Four zero bytes in both levels, as the EA size or the length of an empty list. The name's
    // own length is at 30 and the name at 31, an odd offset.
    EXPECT_EQ(LE(b, 26, 4), 0u);
    EXPECT_EQ(b[30], 4);
    EXPECT_EQ(Bytes(b.begin() + 31, b.begin() + 35), Utf16("ab"));
    EXPECT_EQ(b[35], 0);
  }
}

// The first field, the offset to the next entry, equals the entry's own size, 64 + 10 = 74,
// without rounding. Whoever joins entries must therefore put them directly one after another.
TEST(FindEntry, DirectoryInfoLevels) {
  ZnSMBtrans2dir_entry e = Entry(0x101, false, true, "abcde");
  // These levels have no separate resume key; the value goes out in the index field at offset 4.
  e.resume_key(77);
  e.mtime_dce(SMB_TIME_DCE::Raw(0x3333));
  e.size_64(0x123456789ULL);
  e.attr_32(SMB_FILEATTRIBUTE(0x0110));
  const Bytes b = Image(e);
  EXPECT_EQ(LE(b, 0, 4), 74u);
  EXPECT_EQ(LE(b, 4, 4), 77u);
  EXPECT_EQ(LE(b, 24, 8), 0x3333u);
  EXPECT_EQ(LE(b, 32, 8), 0x3333u);  // the change time repeats the write time
  EXPECT_EQ(LE(b, 40, 8), 0x123456789ULL);
  EXPECT_EQ(LE(b, 56, 4), 0x10u);
  EXPECT_EQ(LE(b, 60, 4), 10u);

  // Level 0x104 without Unicode: the long name in the code page, the 8.3
  // name in UTF-16LE in its 24-byte slot.
  ZnSMBtrans2dir_entry both = Entry(0x104, false, false, "long name.txt", "LONGNA~1.TXT");
  const Bytes c = Image(both);
  ASSERT_EQ(c.size(), 94u + 13);
  EXPECT_EQ(LE(c, 60, 4), 13u);
  // Twelve characters are 24 bytes and fill the slot completely. The long name is counted in its
  // own encoding, 13 bytes, and starts after the slot at 94.
  EXPECT_EQ(c[68], 24);
  EXPECT_EQ(c[69], 0);
  EXPECT_EQ(Bytes(c.begin() + 70, c.begin() + 94), Utf16("LONGNA~1.TXT"));
  EXPECT_EQ(std::string(c.begin() + 94, c.end()), "long name.txt");

  // The long name "x" does not appear in this level: the Unix name is sent, 100 + 8 = 108 bytes.
  ZnSMBtrans2dir_entry unix = Entry(0x200, false, true, "x");
  unix.unixname(ZnStructUniStringT<terminator::none>(ZnUniString("unix"), kUTF16LE));
  unix.file_type(2);
  unix.link_count(9);
  const Bytes u = Image(unix);
  EXPECT_EQ(LE(u, 0, 4), 108u);
  EXPECT_EQ(LE(u, 56, 4), 2u);
  EXPECT_EQ(LE(u, 92, 8), 9u);
  EXPECT_EQ(Bytes(u.begin() + 100, u.end()), Utf16("unix"));
}

// The name has characters outside ASCII, so a byte count taken from UTF-8 would fail. Nine
// characters in UTF-16 are 18 bytes, and 94 + 18 = 112. The short name is cut to its length
// because the slot is longer.
TEST(FindEntry, ImpacketReadsTheEntries) {
  if (!HaveImpacket()) GTEST_SKIP() << "python3 impacket not available";
  ZnSMBtrans2dir_entry both = Entry(0x104, true, true, "Grüße.txt", "GRE~1.TXT");
  both.resume_key(42);
  both.size_64(1234);
  both.alloc_size_64(4096);
  both.attr_32(SMB_FILEATTRIBUTE(0x20));
  EXPECT_EQ(Impacket("r = smb.SMBFindFileBothDirectoryInfo(smb.SMB.FLAGS2_UNICODE, data=data)\n"
                     "print(r['NextEntryOffset'], r['FileIndex'], r['EndOfFile'], r['AllocationSize'],\n"
                     "      r['ExtFileAttributes'], r['ShortName'][:r['ShortNameLength']].decode('utf-16le'),\n"
                     "      r['FileName'].decode('utf-16le'))\n",
                     Image(both)),
            "112 42 1234 4096 32 GRE~1.TXT Grüße.txt\n");

  ZnSMBtrans2dir_entry full = Entry(0x102, false, true, "name");
  full.size_64(7);
  EXPECT_EQ(Impacket("r = smb.SMBFindFileFullDirectoryInfo(smb.SMB.FLAGS2_UNICODE, data=data)\n"
                     "print(r['NextEntryOffset'], r['EndOfFile'], r['FileName'].decode('utf-16le'))\n",
                     Image(full)),
            "76 7 name\n");

  ZnSMBtrans2dir_entry names = Entry(0x103, false, true, "n1");
  EXPECT_EQ(Impacket("r = smb.SMBFindFileNamesInfo(smb.SMB.FLAGS2_UNICODE, data=data)\n"
                     "print(r['NextEntryOffset'], r['FileName'].decode('utf-16le'))\n",
                     Image(names)),
            "16 n1\n");
}

// tshark, an independent decoder, reads the answers as clients do: the
// all-information level, a run of level-0x104 find entries whose last one
// carries its own size as the next-entry offset, and the attribute level of
// the file-system information.
TEST(Tshark, DecodesTheAnswers) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark or text2pcap not available";
  ZnSMBtrans2_queryfileinfo all(0x107, kUTF16LE);
  all.attribute(SMB_FILEATTRIBUTE(0x21));
  all.alloc_size(4096);
  all.file_size(1234);
  all.number_of_links(3);
  all.name(Text("dir\\a.txt"));
  all.filename_len(all.name().HowBig());
  const Bytes path = Utf16("dir\\a.txt");
  // Level 0x0107, four reserved bytes, then the path with a two-byte terminator.
  Bytes request = {0x07, 0x01, 0, 0, 0, 0};
  request.insert(request.end(), path.begin(), path.end());
  request.insert(request.end(), {0, 0});
  EXPECT_EQ(Tshark(5, request, {0, 0}, Image(all), true,
                   "-e smb.file_attribute -e smb.end_of_file -e smb.link_count -e smb.file"),
            "0x00000021 1234 3 dir\\a.txt,dir\\a.txt\n");

  Bytes entries;
  // The second entry can be found just by the first one's next-entry offset, so a wrong offset
  // would lose or garble "b.txt".
  for (const char* name : {"First file.txt", "b.txt"}) {
    ZnSMBtrans2dir_entry e = Entry(0x104, false, true, name, "FIRSTF~1.TXT");
    e.size_64(77);
    const Bytes image = Image(e);
    entries.insert(entries.end(), image.begin(), image.end());
  }
  const Bytes pattern = Utf16("*");
  // Search attributes, count, flags, level 0x0104 and four more bytes, then the pattern. In the
  // answer's parameters the second word is the number of entries, 2.
  Bytes find = {0x16, 0, 10, 0, 6, 0, 0x04, 0x01, 0, 0, 0, 0};
  find.insert(find.end(), pattern.begin(), pattern.end());
  find.insert(find.end(), {0, 0});
  EXPECT_EQ(Tshark(1, find, {0, 1, 2, 0, 1, 0, 0, 0, 0, 0}, entries, true,
                   "-e smb.search_count -e smb.end_of_file -e smb.file"),
            "2 77,77 First file.txt,b.txt\n");

  // Find level 2: two entries with names right after their counts.
  Bytes eaEntries;
  // The first name is followed directly by the next entry's resume key, so one byte too many or
  // too few would spoil the second name and size.
  for (const char* name : {"one.txt", "second"}) {
    ZnSMBtrans2dir_entry e = Entry(2, true, true, name);
    e.size(5);
    const Bytes image = Image(e);
    eaEntries.insert(eaEntries.end(), image.begin(), image.end());
  }
  Bytes findEa = {0x16, 0, 10, 0, 6, 0, 0x02, 0x00, 0, 0, 0, 0};
  findEa.insert(findEa.end(), pattern.begin(), pattern.end());
  findEa.insert(findEa.end(), {0, 0});
  EXPECT_EQ(Tshark(1, findEa, {0, 1, 2, 0, 1, 0, 0, 0, 0, 0}, eaEntries, true, "-e smb.data_size -e smb.file"),
            "5,5 one.txt,second\n");

  ZnSMBtrans2_fsinfo allocation(1, true);
  allocation.sectors_per_allocation_unit(8);
  allocation.number_of_allocation_units(1000);
  allocation.available_allocation_units(300);
  allocation.bytes_per_sector(512);
  // The information level is known to the decoder from the request alone; the answer has no
  // parameters.
  EXPECT_EQ(Tshark(3, {0x01, 0x00}, {}, Image(allocation), true,
                   "-e smb.fs_sector_per_unit -e smb.fs_units -e smb.avail.units -e smb.fs_bytes_per_sector"),
            "8 1000 300 512\n");

  ZnSMBtrans2_fsinfo attributes(0x105, true);
  attributes.fs_attributes(0x1F);
  attributes.max_name_length(255);
  attributes.nativefs_unicode(ZnStructUniStringT<terminator::none>(ZnUniString("QLN"), kUTF16LE));
  EXPECT_EQ(
      Tshark(3, {0x05, 0x01}, {}, Image(attributes), true, "-e smb.fs_attr -e smb.fs_max_name_len -e smb.fs_name"),
      "0x0000001f 255 QLN\n");
}

// --- file-system information --------------------------------------------------

ZnSMBtrans2_fsinfo Volume(uint16_t level, bool unicode, const char* label) {
  // The label is stored in both forms, since some levels take the one in the client's encoding and
  // others the UTF-16 one. Fields that a level does not use do not affect its bytes.
  ZnSMBtrans2_fsinfo r(level, unicode);
  r.volume_label(ZnStructUniStringT<terminator::none>(ZnUniString(label), unicode ? kUTF16LE : kLatin1));
  r.volume_label_unicode(ZnStructUniStringT<terminator::zero>(ZnUniString(label), kUTF16LE));
  r.nativefs_unicode(ZnStructUniStringT<terminator::none>(ZnUniString("QLN"), kUTF16LE));
  return r;
}

TEST(FSInfoRecord, Levels) {
  // The allocation level: 18 bytes, bytes per sector in 16 bits, saturated.
  ZnSMBtrans2_fsinfo alloc = Volume(1, false, "");
  alloc.file_system_id(0x01020304);
  alloc.sectors_per_allocation_unit(8);
  alloc.number_of_allocation_units(1000);
  alloc.available_allocation_units(300);
  alloc.bytes_per_sector(512);
  const Bytes a = Image(alloc);
  ASSERT_EQ(a.size(), 18u);
  EXPECT_EQ(LE(a, 0, 4), 0x01020304u);
  EXPECT_EQ(LE(a, 4, 4), 8u);
  EXPECT_EQ(LE(a, 8, 4), 1000u);
  EXPECT_EQ(LE(a, 12, 4), 300u);
  EXPECT_EQ(LE(a, 16, 2), 512u);
  // Too large for 16 bits, so it becomes 0xFFFF; cutting it would give 0x2345, a plausible but
  // wrong sector size.
  alloc.bytes_per_sector(0x12345);
  EXPECT_EQ(LE(Image(alloc), 16, 2), 0xFFFFu);

  ZnSMBtrans2_fsinfo volume = Volume(2, false, "SHARE1");
  volume.volume_serial_no(0xABCD);
  const Bytes v = Image(volume);
  // Serial number, one count byte and six single-byte characters: 4 + 1 + 6.
  ASSERT_EQ(v.size(), 11u);
  EXPECT_EQ(v[4], 6);
  EXPECT_EQ(std::string(v.begin() + 5, v.end()), "SHARE1");

  ZnSMBtrans2_fsinfo label = Volume(0x101, false, "SHARE1");
  const Bytes l = Image(label);
  // UTF-16 although the client does not use Unicode. The count of 12 leaves out the two-byte
  // terminator that follows.
  ASSERT_EQ(l.size(), 4u + 12 + 2);
  EXPECT_EQ(LE(l, 0, 4), 12u);

  ZnSMBtrans2_fsinfo info = Volume(0x102, false, "SHARE1");
  const Bytes i = Image(info);
  // 18 fixed bytes, 12 of label and 2 of terminator.
  ASSERT_EQ(i.size(), 32u);
  EXPECT_EQ(LE(i, 12, 4), 12u);
  EXPECT_EQ(Bytes(i.begin() + 18, i.begin() + 30), Utf16("SHARE1"));

  ZnSMBtrans2_fsinfo device = Volume(0x104, true, "");
  // These eight bytes come from the record itself; no setter was called for them.
  EXPECT_EQ(Image(device), (Bytes{7, 0, 0, 0, 0x10, 0, 0, 0}));

  ZnSMBtrans2_fsinfo attributes = Volume(0x105, true, "");
  attributes.fs_attributes(0x1F);
  attributes.max_name_length(255);
  const Bytes t = Image(attributes);
  // The file-system name has no terminator, so three characters add 6 bytes to the 12 fixed ones.
  ASSERT_EQ(t.size(), 12u + 6);
  EXPECT_EQ(LE(t, 8, 4), 6u);

  ZnSMBtrans2_fsinfo odd = Volume(0x301, true, "");
  Bytes expected(88, 0);
  expected[85] = 1;
  EXPECT_EQ(Image(odd), expected);

  // Served tells which levels can be answered, so a caller can ask it before building a record.
  for (uint16_t level : {3, 0x106, 0x200}) {
    EXPECT_FALSE(ZnSMBtrans2_fsinfo::Served(level));
  }
}

// The expected numbers are decimal forms of what was set: 0x1F is 31 and 0x1234 is 4660. The
// volume label is cut at its size, 8 bytes, which removes the terminator.
TEST(FSInfoRecord, ImpacketReadsTheLevels) {
  if (!HaveImpacket()) GTEST_SKIP() << "python3 impacket not available";
  ZnSMBtrans2_fsinfo size = Volume(0x103, true, "");
  size.total_units_64(1000);
  size.free_units_64(300);
  size.sectors_per_allocation_unit(8);
  size.bytes_per_sector(512);
  EXPECT_EQ(Impacket("r = smb.SMBQueryFsSizeInfo(data)\n"
                     "print(r['TotalAllocationUnits'], r['TotalFreeAllocationUnits'],\n"
                     "      r['SectorsPerAllocationUnit'], r['BytesPerSector'])\n",
                     Image(size)),
            "1000 300 8 512\n");

  ZnSMBtrans2_fsinfo attributes = Volume(0x105, true, "");
  attributes.fs_attributes(0x1F);
  attributes.max_name_length(255);
  EXPECT_EQ(Impacket("r = smb.SMBQueryFsAttributeInfo(data)\n"
                     "print(r['FileSystemAttributes'], r['MaxFilenNameLengthInBytes'],\n"
                     "      r['FileSystemName'].decode('utf-16le'))\n",
                     Image(attributes)),
            "31 255 QLN\n");

  ZnSMBtrans2_fsinfo volume = Volume(0x102, true, "DATA");
  volume.volume_serial_no(0x1234);
  EXPECT_EQ(Impacket("r = smb.SMBQueryFsVolumeInfo(data)\n"
                     "print(r['SerialNumber'], r['VolumeLabelSize'], "
                     "r['VolumeLabel'][:r['VolumeLabelSize']].decode('utf-16le'))\n",
                     Image(volume)),
            "4660 8 DATA\n");
}

// --- NT_TRANSACT blocks -----------------------------------------------------

TEST(NTTransRecords, NotifyChangeAndCreate) {
  // A 4-byte filter, the FID 0x4005 low byte first, the watch-tree flag and a last byte that is
  // kept, since packing gives the same eight bytes back.
  const Bytes setup = {0x17, 0, 0, 0, 0x05, 0x40, 1, 0};
  const unsigned char* cursor = setup.data();
  uint32_t remaining = 8;
  NTTransNotifyChange notify(cursor, remaining);
  ASSERT_TRUE(notify.IsValid());
  EXPECT_EQ(notify.completion_filter(), 0x17u);
  EXPECT_EQ(notify.fid(), 0x4005);
  EXPECT_EQ(notify.watch_tree(), 1);
  EXPECT_EQ(Image(notify), setup);
  cursor = setup.data();
  remaining = 7;
  NTTransNotifyChange cut(cursor, remaining);
  EXPECT_FALSE(cut.IsValid());
  // Nothing is consumed when the block is too short, unlike the query records, which read up to
  // the first field that does not fit.
  EXPECT_EQ(remaining, 7u);

  // The fixed part is 54 bytes and the name follows it. Apart from the disposition it is zero, so
  // no name length is given and the name is read up to its terminator.
  Bytes create(54, 0);
  create[28] = 3;  // create disposition
  Bytes name = Utf16("a.txt");
  create.insert(create.end(), name.begin(), name.end());
  create.push_back(0);
  create.push_back(0);
  cursor = create.data();
  remaining = static_cast<uint32_t>(create.size());
  NTTransCreate c(cursor, remaining);
  ASSERT_TRUE(c.IsValid());
  EXPECT_EQ(c.create_disposition(), 3u);
  EXPECT_EQ(c.name().Value(), ZnUniString("a.txt"));
  cursor = create.data();
  // One byte less than the fixed part, so the block fails before the name is considered.
  remaining = 53;
  NTTransCreate shortBlock(cursor, remaining);
  EXPECT_FALSE(shortBlock.IsValid());

  NTTransCreate_Response response;
  response.directory(1);
  const Bytes r = Image(response);
  ASSERT_EQ(r.size(), 69u);
  // The directory flag is the last of the 69 bytes, so its place also confirms the widths of the
  // fields before it.
  EXPECT_EQ(r[68], 1);
  ZnNTCreateAndX_RespWords words;
  EXPECT_EQ(words.HowBig(), 64u);
}

}  // namespace inforecords_test
