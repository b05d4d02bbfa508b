// The record pattern, on records declared the way the command records are.

#include <gtest/gtest.h>

#include <vector>

#include "wire/tests/record_bytes.h"
#include "wire/ZnSMBCFields.h"
#include "wire/ZnSMBCRecord.h"

namespace record_test {

using record_bytes::Bytes;
using record_bytes::Image;
using WireString = ZnSMBCUniString<true, true>;

// A two-byte word of attribute bits.
using Attributes = ZnSMBCFileAttributes;

// The parameter words of an OPEN response.
class OpenWords : public ZnSMBCRecord<OpenWords, ZnSMBCWords> {
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_MEMBER(Attributes, attribs)
  ZNSMBC_SCALAR(uint32_t, modtime)
  ZNSMBC_SCALAR(uint32_t, filesize)
  ZNSMBC_SCALAR(uint16_t, access)

 public:
  ZNSMBC_READERS(OpenWords)
  using Layout = ZnSMBCFields<ZnF<&OpenWords::fid_>, ZnF<&OpenWords::attribs_>, ZnF<&OpenWords::modtime_>,
                              ZnF<&OpenWords::filesize_>, ZnF<&OpenWords::access_>>;
};

// A byte area: format byte 4, a path in the record's codeset, a reserved
// byte that must be zero, then the rest as data.
class PathData : public ZnSMBCRecord<PathData> {
  ZNSMBC_MEMBER(WireString, path)
  ZNSMBC_MEMBER(ZnPacket, rest)

 public:
  explicit PathData(uint32_t codeset) { path_ = WireString(codeset); }
  PathData(const ZnPacket& block, uint32_t codeset) : PathData(codeset) { ReadBlock(block); }
  using Layout = ZnSMBCFields<ZnConst<4>, ZnF<&PathData::path_>, ZnReserved<1, true>, ZnF<&PathData::rest_>>;
};

class NoWords : public ZnSMBCRecord<NoWords, ZnSMBCWords> {
 public:
  using Layout = ZnSMBCFields<>;
};

const Bytes kOpen = {0x34, 0x12, 0x21, 0x00, 1, 2, 3, 4, 0x10, 0, 0, 0, 2, 0};

TEST(Record, ReadsAndPacksTheOpenWords) {
  const unsigned char* cursor = kOpen.data();
  uint32_t remaining = 14;
  OpenWords words(cursor, remaining);
  EXPECT_TRUE(words.IsValid());
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(words.fid(), 0x1234);
  EXPECT_EQ(words.attribs().readonly(), 1);
  EXPECT_EQ(words.attribs().archive(), 1);
  EXPECT_EQ(words.attribs().directory(), 0);
  EXPECT_EQ(words.modtime(), 0x04030201u);
  EXPECT_EQ(words.filesize(), 0x10u);
  EXPECT_EQ(words.access(), 2);
  EXPECT_TRUE(words.IsDirty());  // read, not packed
  EXPECT_EQ(words.HowBig(), 14u);
  EXPECT_FALSE(words.IsDirty());
  EXPECT_EQ(Bytes(words.Where(), words.Where() + 14), kOpen);
}

TEST(Record, ShortInputFailsAfterTheFieldsItCouldRead) {
  OpenWords words;
  words.modtime(99);
  const unsigned char* cursor = kOpen.data();
  uint32_t remaining = 13;
  EXPECT_EQ(words.Read(cursor, remaining), 0u);
  EXPECT_FALSE(words.IsValid());
  EXPECT_EQ(words.fid(), 0x1234);
  EXPECT_EQ(words.attribs().archive(), 1);
  EXPECT_EQ(words.modtime(), 99u);
  EXPECT_EQ(remaining, 9u);  // fid and attribs stay taken
  uint32_t one = 1;
  cursor = kOpen.data();
  EXPECT_EQ(words.Read(cursor, one), 0u);
  EXPECT_EQ(one, 1u);
}

TEST(Record, FromABlockLeftoversAreIgnored) {
  ZnSMBCWords block;
  Bytes twenty = kOpen;
  twenty.resize(20, 7);
  block.data = ZnByteBuffer(twenty.data(), 20);
  OpenWords words(block);
  EXPECT_TRUE(words.IsValid());
  EXPECT_EQ(words.access(), 2);
  EXPECT_EQ(block.data.Length(), 20u);
}

TEST(Record, FlagsFollowSettersAndPacks) {
  OpenWords words;
  EXPECT_TRUE(words.IsValid());
  EXPECT_TRUE(words.IsDirty());
  EXPECT_EQ(words.HowBig(), 14u);
  words.fid(7);
  EXPECT_TRUE(words.IsDirty());
  EXPECT_EQ(words.Where()[0], 7);
  // A change through the nested record's own accessor waits for the parent.
  words.attribs().hidden(1);
  EXPECT_EQ(words.Where()[2], 0);
  words.access(3);
  EXPECT_EQ(words.Where()[2], 2);
  NoWords none;
  EXPECT_EQ(none.HowBig(), 0u);
}

TEST(Record, EqualityIgnoresFlagsAndImage) {
  const unsigned char* cursor = kOpen.data();
  uint32_t remaining = 14;
  OpenWords read(cursor, remaining);
  OpenWords built;
  built.fid(0x1234);
  Attributes a;
  a.readonly(1);
  a.archive(1);
  built.attribs(a);
  built.modtime(0x04030201);
  built.filesize(0x10);
  built.access(2);
  built.HowBig();
  EXPECT_TRUE(read == built);
  read.IsValid(false);
  EXPECT_TRUE(read == built);
  built.access(1);
  EXPECT_FALSE(read == built);
  // Copies of a record with a nested member are packed anew.
  OpenWords copy = built;
  EXPECT_TRUE(copy.IsDirty());
  EXPECT_TRUE(copy == built);
  // A record of plain fields is copied with its image and flags.
  a.HowBig();
  Attributes plain = a;
  EXPECT_FALSE(plain.IsDirty());
  EXPECT_EQ(plain.data.Data(), a.data.Data());
}

TEST(Record, StringsConstantsAndBlocks) {
  PathData data(44);
  data.path(ZnSMBCUniString<true, true>("a", 44));
  ZnPacket rest;
  rest.data = ZnByteBuffer("xyz", 3);
  data.rest(rest);
  // Format byte at 0, then the string at offset 1 (odd: no pad), the
  // reserved byte, the rest.
  EXPECT_EQ(Image(data), (Bytes{4, 'a', 0, 0, 0, 0, 'x', 'y', 'z'}));

  ZnSMBCPacket block;
  block.data = ZnByteBuffer(data.Where(), data.HowBig());
  PathData back(block, 44);
  EXPECT_TRUE(back.IsValid());
  EXPECT_TRUE(back == data);
  EXPECT_EQ(back.rest().data.Length(), 3u);

  const Bytes wrongFormat = {5, 'a', 0, 0, 0, 0};
  ZnSMBCPacket bad;
  bad.data = ZnByteBuffer(wrongFormat.data(), uint32_t(wrongFormat.size()));
  EXPECT_FALSE(PathData(bad, 44).IsValid());
  const Bytes nonZero = {4, 'a', 0, 0, 0, 1};
  bad.data = ZnByteBuffer(nonZero.data(), uint32_t(nonZero.size()));
  EXPECT_FALSE(PathData(bad, 44).IsValid());
}

}  // namespace record_test
