// TRANS2 QUERY/SET_PATH/FILE_INFORMATION, QUERY_FS_INFORMATION, OPEN2 and
// CREATE_DIRECTORY over a test share.

#include <gtest/gtest.h>

#include <algorithm>

#include "smb/ZnQueryInfoRecords.h"
#include "smb/tests/trans2_fixture.h"

namespace trans2info_test {

using namespace trans2test;

// TRANS2 subcommand numbers, given to the fixture's Trans2() as its first argument.
constexpr uint16_t kOpen2 = 0;
constexpr uint16_t kQueryFS = 3;
constexpr uint16_t kQueryPath = 5;
constexpr uint16_t kSetPath = 6;
constexpr uint16_t kQueryFile = 7;
constexpr uint16_t kSetFile = 8;
constexpr uint16_t kMkdir = 13;
// Errors are compared as one number with the class in the low byte and the code above it: 0x5701
// is class 1 (ERRDOS), code 0x57, and 0x11A01 is class 1, code 0x11A.
constexpr uint32_t kInvalidParameter = 0x5701;
constexpr uint32_t kEAsNotSupported = 0x11A01;  // ERRDOS/ERReasnotsupported
// The start of 1970 in 100-nanosecond ticks since 1601, the scale of the 64-bit times on the wire.
constexpr uint64_t kEpoch = 116444736000000000ULL;

// The seconds are widened before the multiplication, so the product is formed in 64 bits. Tests
// add a few ticks to the result to give a time a part below the second.
uint64_t DCE(time_t seconds) { return uint64_t(seconds) * 10000000 + kEpoch; }

// An EA list with one attribute, "user.a" = "xyz": the list's length (which
// counts itself), then flags, name length, value length, name, NUL, value.
const Bytes kOneEA = Cat({Le32(4 + 4 + 7 + 3), {0, 6}, Le16(3), {'u', 's', 'e', 'r', '.', 'a', 0}, {'x', 'y', 'z'}});
// An empty list is still four bytes long, because the length counts itself.
const Bytes kNoEAs = Le32(4);

// Takes everything up to the end of the block, so it suits a name that is the last field. The
// offset must not lie beyond the block.
std::string Text(const Bytes& b, size_t from) { return std::string(b.begin() + long(from), b.end()); }

// The helpers build the parameter block of each subcommand and pass it to Trans2(). Their result
// tells whether the request was done, parked or left waiting, not whether it succeeded: a refusal
// is also kDone. Tests therefore look at ReplyError() for the error and at tree->answers, which
// holds the answers of the latest request, for success.
class Trans2InfoTest : public Trans2Test {
 protected:
  unsigned int QueryPath(uint16_t level, const std::string& path, bool unicode = false) {
    // Four reserved bytes stand between the level and the path; SetPath uses the same layout.
    return Trans2(kQueryPath, Cat({Le16(level), Le32(0), Path(path, unicode)}), {}, unicode);
  }
  unsigned int SetPath(uint16_t level, const std::string& path, const Bytes& data) {
    return Trans2(kSetPath, Cat({Le16(level), Le32(0), Path(path, false)}), data);
  }
  unsigned int QueryFile(uint16_t fid, uint16_t level) { return Trans2(kQueryFile, Cat({Le16(fid), Le16(level)})); }
  unsigned int SetFile(uint16_t fid, uint16_t level, const Bytes& data) {
    // The set form has a reserved word after the level, which the query form above lacks.
    return Trans2(kSetFile, Cat({Le16(fid), Le16(level), Le16(0)}), data);
  }
  unsigned int Open2(const std::string& path, uint16_t flags, uint16_t openFunction, uint16_t access = 2) {
    // The fixed fields take 28 bytes before the path. In openFunction the low digit says what to
    // do with an existing file (0 fails, 1 opens it) and 0x10 allows creating a missing one, so
    // 0x11 succeeds in both cases.
    return Trans2(kOpen2, Cat({Le16(flags), Le16(access), Le16(0x16), Le16(0x20), Le32(12345), Le16(openFunction),
                               Le32(0), Bytes(10, 0), Path(path, false)}));
  }
  // Opens a file with OPEN2 and gives its FID.
  uint16_t Open(const std::string& path) {
    // These are EXPECTs because gtest's ASSERT macros can't be used in a function that returns a
    // value. The test goes on after a failure, so the line below checks for an answer before
    // reading one and gives 0xFFFF otherwise.
    EXPECT_EQ(Open2(path, 0, 0x11), ZnSMBRequest::kDone);
    EXPECT_EQ(tree->answers.size(), 1u);
    return tree->answers.empty() ? 0xFFFF : static_cast<uint16_t>(LE(Last().parameters, 0, 2));
  }
  Bytes BasicInfo(uint64_t creation, uint64_t access, uint64_t write, uint16_t attributes) {
    // Each 64-bit time goes out as its low half and then its high half. The fourth time, the
    // change time, stays 0; 16 bits of attributes and six zero bytes bring the block to 40 bytes.
    return Cat({Le32(uint32_t(creation)), Le32(uint32_t(creation >> 32)), Le32(uint32_t(access)),
                Le32(uint32_t(access >> 32)), Le32(uint32_t(write)), Le32(uint32_t(write >> 32)), Le32(0), Le32(0),
                Le16(attributes), Le16(0), Le32(0)});
  }
};

TEST_F(Trans2InfoTest, QueryPathLevels) {
  MakeFile("file.txt", "0123456789");
  struct Case {
    uint16_t level;
    // Levels from 0x101 up answer with a two-byte zero parameter block, the older ones with none.
    size_t parameters;
    // Fixed part plus name: 0x104 gives 4 + 9 = 13, 0x107 gives 72 + 9 = 81, 0x108 gives 4 + 8 =
    // 12 and 0x109 gives 24 + 7 = 31.
    size_t size;
  };
  // The name "\\file.txt" is 9 bytes in the code page, its 8.3 name 8, the
  // stream name "::$DATA" 7.
  const Case cases[] = {{1, 0, 22},     {2, 0, 26},     {3, 0, 4},      {4, 0, 4},     {0x101, 2, 36},
                        {0x102, 2, 24}, {0x103, 2, 4},  {0x104, 2, 13}, {0x105, 2, 8}, {0x106, 2, 8},
                        {0x107, 2, 81}, {0x108, 2, 12}, {0x109, 2, 31}};
  for (const Case& c : cases) {
    ASSERT_EQ(QueryPath(c.level, "\\file.txt"), ZnSMBRequest::kDone) << c.level;
    ASSERT_EQ(tree->answers.size(), 1u) << c.level;
    EXPECT_EQ(Last().parameters, Bytes(c.parameters, 0)) << c.level;
    EXPECT_EQ(Last().data.size(), c.size) << c.level;
  }
  const struct stat st = Status("file.txt");
  ASSERT_EQ(QueryPath(0x107, "\\file.txt"), ZnSMBRequest::kDone);
  const Bytes& all = Last().data;
  EXPECT_EQ(LE(all, 16, 8), DCE(st.st_mtime));  // UTC
  EXPECT_EQ(LE(all, 32, 4), 0x20u);
  EXPECT_EQ(LE(all, 40, 8), 10u);  // a path query reports the size as allocation
  EXPECT_EQ(LE(all, 48, 8), 10u);
  // The name's length in bytes sits at 68, and the name itself follows at 72 and runs to the end.
  EXPECT_EQ(LE(all, 68, 4), 9u);
  EXPECT_EQ(std::string(all.begin() + 72, all.end()), "\\file.txt");
  // This name has spaces and is too long for 8.3, so the server must make up a short one, marked
  // by a tilde. The query spells it in another case and in Unicode.
  MakeFile("A long name.text");
  ASSERT_EQ(QueryPath(0x108, "a long NAME.text", true), ZnSMBRequest::kDone);
  // The length counts bytes, two for each Unicode character, while the limit of 12 below counts
  // characters: 8, a dot and 3.
  const uint32_t altLength = static_cast<uint32_t>(LE(Last().data, 0, 4));
  ASSERT_EQ(Last().data.size(), 4u + altLength);
  const std::string alt = Utf8(ZnUniString::CreateFrom(Last().data.data() + 4, altLength, 44, 0));
  EXPECT_NE(alt.find('~'), std::string::npos) << alt;
  EXPECT_LE(alt.size(), 12u);
  ASSERT_EQ(QueryPath(1, "file.txt"), ZnSMBRequest::kDone);
  // In level 1 the size follows three date and time pairs of four bytes each.
  EXPECT_EQ(LE(Last().data, 12, 4), 10u);

  // The access mask the filler gives (no level carries it on the wire).
  for (bool readOnly : {false, true}) {
    // The read-only state comes from the file's permission bits, so changing the mode is enough to
    // switch the mask. The entry is looked up again in each round to pick up the new mode.
    chmod((root + "/file.txt").c_str(), readOnly ? 0444 : 0644);
    std::unique_ptr<ZnDirectory> dir(tree->AllocDir());
    ZnDirectoryEntry entry;
    ASSERT_EQ(tree->PathToDirAndEntry(ZnUniString("file.txt"), dir.get(), entry), 0u);
    ZnSMBtrans2_queryfileinfo record(0x107, 30);
    tree->fill_in_trans2_queryfileinfo(request, ZnUniString("file.txt"), record, entry, dir->Path(), nullptr, 0x107);
    // 0xA9 holds the rights to read data, EAs and attributes and to execute. The writable mask
    // contains these bits and adds the writing ones, such as 0x2 and 0x100, and DELETE, 0x10000.
    EXPECT_EQ(record.access_mask(), readOnly ? 0xA9u : 0xD01BFu);
  }
  // The EA-list levels give an empty list (its length counts itself), the
  // EA-information level no EAs.
  for (const auto& [level, size] : {std::pair<uint16_t, uint64_t>{3, 4}, {4, 4}, {0x103, 0}}) {
    ASSERT_EQ(QueryPath(level, "file.txt"), ZnSMBRequest::kDone);
    EXPECT_EQ(LE(Last().data, 0, 4), size) << level;
  }
  MakeDir("folder");
  ASSERT_EQ(QueryPath(0x102, "folder"), ZnSMBRequest::kDone);
  // The directory flag comes after two 8-byte sizes, a 4-byte link count and the delete-pending
  // byte: 8 + 8 + 4 + 1 = 21.
  EXPECT_EQ(Last().data[21], 1);
}

TEST_F(Trans2InfoTest, QueryPathErrors) {
  MakeFile("file.txt");
  struct Case {
    uint16_t level;
    const char* path;
    uint32_t error;
  };
  // 0x200 and 0x201 are unknown here because the session hasn't turned the Unix extensions on;
  // UnixLevels does, and gets answers. A missing last component is ERRbadfile, while a file used
  // as a folder is ERRbadpath.
  const Case cases[] = {{0x10B, "file.txt", ZnSMBErr::ERRDOS_ERRunknownlevel},
                        {0x200, "file.txt", ZnSMBErr::ERRDOS_ERRunknownlevel},
                        {0x201, "file.txt", ZnSMBErr::ERRDOS_ERRunknownlevel},
                        {0x101, "missing.txt", ZnSMBErr::ERRDOS_ERRbadfile},
                        {0x101, "file.txt\\x", ZnSMBErr::ERRDOS_ERRbadpath}};
  for (const Case& c : cases) {
    EXPECT_EQ(QueryPath(c.level, c.path), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), c.error) << c.level << " " << c.path;
    EXPECT_TRUE(tree->answers.empty());
  }
}

TEST_F(Trans2InfoTest, UnixLevels) {
  // Without this switch both levels below are refused as unknown.
  session.unixExtensions = true;
  MakeFile("file.txt", "abc");
  // The target doesn't exist, so these queries work only if the link itself is read and not
  // followed.
  ASSERT_EQ(symlink("target/file", (root + "/link").c_str()), 0);
  ASSERT_EQ(QueryPath(0x201, "link", true), ZnSMBRequest::kDone);
  EXPECT_EQ(Last().data,
            (Bytes{'t', 0, 'a', 0, 'r', 0, 'g', 0, 'e', 0, 't', 0, '/', 0, 'f', 0, 'i', 0, 'l', 0, 'e', 0}));
  EXPECT_EQ(QueryPath(0x201, "file.txt"), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0x20101u);  // ERRDOS/ERRnotalink
  ASSERT_EQ(QueryPath(0x200, "link"), ZnSMBRequest::kDone);
  EXPECT_EQ(LE(Last().data, 48, 4), 2u);  // a symbolic link
  ASSERT_EQ(QueryPath(0x200, "file.txt"), ZnSMBRequest::kDone);
  const struct stat st = Status("file.txt");
  EXPECT_EQ(LE(Last().data, 0, 8), 3u);
  // The whole st_mode is sent, with the file type bits next to the permissions.
  EXPECT_EQ(LE(Last().data, 76, 8), st.st_mode);
  EXPECT_EQ(LE(Last().data, 24, 8), DCE(st.st_mtime));
}

TEST_F(Trans2InfoTest, QueryFile) {
  MakeFile("data.bin", "12");
  const uint16_t fid = Open("\\data.bin");
  ASSERT_EQ(fid, 0u);
  // The open saw 2 bytes. The answer must say 7, so the query has to look at the file again and
  // not at what was known when it was opened.
  MakeFile("data.bin", "1234567");  // grown behind the open
  ASSERT_EQ(QueryFile(fid, 0x107), ZnSMBRequest::kDone);
  const Bytes& all = Last().data;
  EXPECT_EQ(LE(all, 48, 8), 7u);
  EXPECT_EQ(std::string(all.begin() + 72, all.end()), "\\data.bin");
  // No open has this number, so the request fails on the FID.
  EXPECT_EQ(QueryFile(77, 0x107), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRbadfid);
}

TEST_F(Trans2InfoTest, SetPathTimesAttributesAndSize) {
  MakeFile("f.txt", "0123456789abcdefXYZ");
  // All zero: nothing changes.
  ASSERT_EQ(SetPath(0x101, "f.txt", BasicInfo(0, 0, 0, 0)), ZnSMBRequest::kDone);
  ASSERT_EQ(tree->answers.size(), 1u);
  EXPECT_EQ(Last().parameters, (Bytes{0, 0}));
  EXPECT_TRUE(Last().data.empty());
  // The record gives the access time and then the write time, with 0 for one that is kept. The
  // touch is still called when neither changes.
  EXPECT_EQ(tree->calls, (std::vector<std::string>{"touch 0 0"}));

  // The 5 extra ticks are half a microsecond and disappear in whole seconds. Bit 0x01 of the
  // attributes is read-only and takes the write permissions away.
  ASSERT_EQ(SetPath(0x101, "f.txt", BasicInfo(0, 0, DCE(1000000000) + 5, 0x21)), ZnSMBRequest::kDone);
  EXPECT_EQ(Status("f.txt").st_mtime, 1000000000);
  EXPECT_EQ(Status("f.txt").st_mode & 0222, 0u);
  // Gives back the write permission that the read-only attribute took, for the size changes
  // further down.
  chmod((root + "/f.txt").c_str(), 0644);

  // Level 1: a pair of 0xFFFF words keeps that time; a time word of 0 is
  // midnight and is set.
  tree->calls.clear();
  // DOS dates are in local time, so the date is made with the session's zone.
  const SMB_DATE_1980 date(1200000000, session.zone);
  const Bytes standard =
      Cat({Le16(0), Le16(0), Le16(0xFFFF), Le16(0xFFFF), Le16(date.Value()), Le16(0), Le32(0), Le32(0), Le16(0)});
  ASSERT_EQ(SetPath(1, "f.txt", standard), ZnSMBRequest::kDone);
  // Shifts to local time, takes the seconds since local midnight and subtracts them from the UTC
  // time. With a zone of 0 minutes, 1200000000 is 76800 seconds into its day, which gives
  // 1199923200.
  const uint32_t midnight = 1200000000 - (1200000000 - session.zone.Minutes() * 60) % 86400;
  EXPECT_EQ(tree->calls, (std::vector<std::string>{"touch 0 " + std::to_string(midnight)}));

  ASSERT_EQ(SetPath(0x104, "f.txt", Cat({Le32(16), Le32(0)})), ZnSMBRequest::kDone);
  // The file had 19 bytes, so this set cuts off the last three.
  EXPECT_EQ(Status("f.txt").st_size, 16);
  // A block too short for its level changes nothing.
  for (uint16_t level : {0x104, 0x101, 1}) {
    // Four bytes are too few for any of the three levels; 0x104 alone needs a 64-bit size.
    EXPECT_EQ(SetPath(level, "f.txt", Le32(0)), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), kInvalidParameter) << level;
  }
  EXPECT_EQ(Status("f.txt").st_size, 16);
  // An allocation below the end of the file cuts it there; one above leaves
  // the size alone.
  for (const auto& [allocation, size] : {std::pair<uint64_t, off_t>{1ULL << 32, 16}, {20, 16}, {5, 5}, {0, 0}}) {
    // The allocation is 64 bits wide. With 1 << 32 the low half is 0, so a server that read just
    // that half would empty the file instead of leaving its 16 bytes. The cases run in this order
    // because each starts from the size the one before left.
    ASSERT_EQ(SetPath(0x103, "f.txt", Cat({Le32(uint32_t(allocation)), Le32(uint32_t(allocation >> 32))})),
              ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), 0u) << allocation;
    EXPECT_EQ(Status("f.txt").st_size, size) << allocation;
  }
  // The disposition deletes nothing by path.
  ASSERT_EQ(SetPath(0x102, "f.txt", {1}), ZnSMBRequest::kDone);
  EXPECT_EQ(tree->answers.size(), 1u);
  EXPECT_TRUE(Exists("f.txt"));
}

// The basic level passed through (1004) is the basic level with a 32-bit
// attribute word and four reserved bytes: what libsmbclient sets times with,
// on files and folders, by path and by FID.
TEST_F(Trans2InfoTest, SetPassedThroughBasicLevel) {
  MakeFile("f.txt", "abc");
  ASSERT_EQ(mkdir((root + "/folder").c_str(), 0755), 0);
  // As long as BasicInfo's block, 40 bytes, but with the attributes as one 32-bit field.
  auto block = [](uint64_t creation, uint64_t access, uint64_t write, uint32_t attributes) {
    return Cat({Le32(uint32_t(creation)), Le32(uint32_t(creation >> 32)), Le32(uint32_t(access)),
                Le32(uint32_t(access >> 32)), Le32(uint32_t(write)), Le32(uint32_t(write >> 32)), Le32(0), Le32(0),
                Le32(attributes), Le32(0)});
  };
  // All zero changes nothing and answers as the basic level does.
  ASSERT_EQ(SetPath(1004, "f.txt", block(0, 0, 0, 0)), ZnSMBRequest::kDone);
  ASSERT_EQ(tree->answers.size(), 1u);
  EXPECT_EQ(Last().parameters, (Bytes{0, 0}));
  EXPECT_EQ(tree->calls, (std::vector<std::string>{"touch 0 0"}));

  // Odd seconds are kept; the attributes' first byte applies.
  ASSERT_EQ(SetPath(1004, "f.txt", block(0, DCE(1000000003), DCE(1000000001) + 5, 0x01)), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0u);
  EXPECT_EQ(Status("f.txt").st_mtime, 1000000001);
  EXPECT_EQ(Status("f.txt").st_atime, 1000000003);
  EXPECT_EQ(Status("f.txt").st_mode & 0222, 0u);
  // Makes the file writable again, so that the open further down can get write access.
  chmod((root + "/f.txt").c_str(), 0644);

  ASSERT_EQ(SetPath(1004, "folder", block(0, 0, DCE(1100000001), 0)), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0u);
  EXPECT_EQ(Status("folder").st_mtime, 1100000001);

  const uint16_t fid = Open("f.txt");
  ASSERT_EQ(SetFile(fid, 1004, block(0, 0, DCE(1200000001), 0)), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), 0u);
  EXPECT_EQ(Status("f.txt").st_mtime, 1200000001);

  // The basic level's 36 bytes are too few here; nothing changes.
  tree->calls.clear();
  const Bytes full = block(0, 0, DCE(1300000001), 0);
  EXPECT_EQ(SetPath(1004, "f.txt", Bytes(full.begin(), full.begin() + 36)), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), kInvalidParameter);
  EXPECT_TRUE(tree->calls.empty());
  EXPECT_EQ(Status("f.txt").st_mtime, 1200000001);
  // Neither the query side nor the other passed-through levels are served.
  EXPECT_EQ(QueryPath(1004, "f.txt"), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRunknownlevel);
  for (uint16_t level : {1013, 1019, 1020}) {
    // The error must be the unknown level, not kInvalidParameter, so the level is refused for what
    // it is and not for the length of its block.
    EXPECT_EQ(SetPath(level, "f.txt", Bytes(40, 0)), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRunknownlevel) << level;
  }
}

TEST_F(Trans2InfoTest, SetRefusals) {
  MakeFile("f.txt", "abc");
  struct Case {
    const char* what;
    bool writable;
    const char* rights;
    uint16_t level;
    const char* path;
    uint32_t error;
  };
  const Case cases[] = {
      {"read-only share", false, "rw", 0x104, "f.txt", ZnSMBErr::ERRDOS_ERRnoaccess},
      {"no write right", true, "rF", 0x104, "f.txt", ZnSMBErr::ERRDOS_ERRnoaccess},
      {"unix level", true, "rw", 0x200, "f.txt", ZnSMBErr::ERRDOS_ERRunknownlevel},
      {"missing", true, "rw", 0x104, "none.txt", ZnSMBErr::ERRDOS_ERRbadfile},
  };
  for (const Case& c : cases) {
    // Both switches are set anew in each round, so no case inherits a refusal from the one before.
    tree->writable = c.writable;
    tree->rights = ZnSMBRights(ZnUniString(c.rights));
    // As a size block for 0x104 the zeros mean an end of file at 0. A set that got past a refusal
    // would empty the file, and the size check after the loop would show it.
    EXPECT_EQ(SetPath(c.level, c.path, Bytes(92, 0)), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), c.error) << c.what;
  }
  EXPECT_EQ(Status("f.txt").st_size, 3);
}

TEST_F(Trans2InfoTest, SetFile) {
  MakeFile("f.txt", "abcdef");
  // The share is read-only just during the first open, which succeeds without write access. It is
  // writable again before the sets, so the refusal below comes from the handle and not from the
  // share.
  tree->writable = false;
  const uint16_t readOnlyOpen = Open("f.txt");
  tree->writable = true;
  const uint16_t fid = Open("f.txt");
  // Sets through a FID need an open with write access.
  EXPECT_EQ(SetFile(readOnlyOpen, 0x104, Cat({Le32(2), Le32(0)})), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess);
  ASSERT_EQ(SetFile(fid, 0x104, Cat({Le32(2), Le32(0)})), ZnSMBRequest::kDone);
  EXPECT_EQ(tree->answers.size(), 1u);
  EXPECT_EQ(Status("f.txt").st_size, 2);
  // An allocation of 0 lies below the end of the file and cuts it there, through a FID just as by
  // path.
  ASSERT_EQ(SetFile(fid, 0x103, Bytes(8, 0)), ZnSMBRequest::kDone);
  EXPECT_EQ(tree->answers.size(), 1u);
  EXPECT_EQ(Status("f.txt").st_size, 0);
  EXPECT_EQ(SetFile(999, 0x104, Cat({Le32(2), Le32(0)})), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRbadfid);
  // OPEN2 asks for no DELETE access: delete on close is refused.
  EXPECT_EQ(SetFile(fid, 0x102, {1}), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess);
  // The refusal must also leave the handle unmarked, or closing it would still delete the file.
  EXPECT_FALSE(tree->GetFile(fid)->DeleteOnClose());
}

// Times through a handle take an open that writes or writes attributes: an
// open to read or to execute is refused at every level that sets times and
// leaves them, while the path form and other handles still set them.
TEST_F(Trans2InfoTest, HandleSetsTimesOnlyWithWriteAccess) {
  MakeFile("f.txt", "abc");
  // The level 1004 block with just the write time filled in; zero times and attributes leave the
  // rest alone.
  const auto basic1004 = [](uint64_t write) {
    return Cat({Le32(0), Le32(0), Le32(0), Le32(0), Le32(uint32_t(write)), Le32(uint32_t(write >> 32)), Le32(0),
                Le32(0), Le32(0), Le32(0)});
  };
  // Level 1 takes a date word and a time word. The time word is 0, so this sets midnight of the
  // given day, not the exact second.
  const auto standard = [this](time_t write) {
    const SMB_DATE_1980 date(write, session.zone);
    return Cat({Le16(0), Le16(0), Le16(0xFFFF), Le16(0xFFFF), Le16(date.Value()), Le16(0), Le32(0), Le32(0), Le16(0)});
  };
  struct Case {
    const char* what;
    uint16_t access;  // OPEN2's access code
    bool sets;
  };
  const Case cases[] = {{"read", 0, false}, {"write", 1, true}, {"read-write", 2, true}, {"execute", 3, false}};
  time_t write = 1100000000;
  for (const Case& c : cases) {
    // 0x01 opens an existing file and creates none; the access code alone decides what the handle
    // may do.
    ASSERT_EQ(Open2("f.txt", 0, 0x01, c.access), ZnSMBRequest::kDone) << c.what;
    ASSERT_EQ(ReplyError(), 0u) << c.what;
    const uint16_t fid = static_cast<uint16_t>(LE(Last().parameters, 0, 2));
    for (const uint16_t level : {uint16_t(1), uint16_t(0x101), uint16_t(1004)}) {
      // Whole days are needed because level 1 stores midnight. With three days between steps, each
      // value differs from the one before, whichever level sets it.
      write += 86400 * 3;
      const time_t before = Status("f.txt").st_mtime;
      const Bytes block = level == 1       ? standard(write)
                          : level == 0x101 ? BasicInfo(0, 0, DCE(write), 0)
                                           : basic1004(DCE(write));
      ASSERT_EQ(SetFile(fid, level, block), ZnSMBRequest::kDone);
      EXPECT_EQ(ReplyError(), c.sets ? 0u : ZnSMBErr::ERRDOS_ERRnoaccess) << c.what << " " << level;
      if (c.sets) {
        // Compared with the old time and not with the value sent, because level 1 rounds down to
        // midnight.
        EXPECT_NE(Status("f.txt").st_mtime, before) << c.what << " " << level;
      } else {
        EXPECT_EQ(Status("f.txt").st_mtime, before) << c.what << " " << level;
        // The path form is not a handle: it sets them.
        ASSERT_EQ(SetPath(level, "f.txt", block), ZnSMBRequest::kDone);
        EXPECT_EQ(ReplyError(), 0u) << c.what << " " << level;
        EXPECT_NE(Status("f.txt").st_mtime, before) << c.what << " " << level;
      }
    }
  }
}

// What an open asked for, as the handle's setters see it: an NT mask when
// there is one, else the access code of the open mode.
TEST_F(Trans2InfoTest, WhichOpensWriteAttributes) {
  struct Case {
    uint16_t mode;
    uint32_t mask;
    bool writes;
  };
  // With a mask of 0 the low digit of the mode decides: 1 and 2 write, 0 and 3 don't, and 0xFF
  // counts as writing. Any other mask overrides the mode. It must hold 0x2, 0x100 or one of the
  // broad rights 0x40000000, 0x10000000 and 0x02000000; appending (0x4) or writing EAs (0x10)
  // alone isn't enough. So 0x120116 qualifies through its 0x100 and 0x2, and 0x120089 has neither.
  const Case cases[] = {
      {0x40, 0, false},         {0x41, 0, true},          {0x42, 0, true},           {0x43, 0, false},
      {0xFF, 0, true},          {0x14, 0x120089, false},  {0x14, 0x80, false},       {0x14, 0x20000, false},
      {0x14, 0x1, false},       {0x14, 0x4, false},       {0x14, 0x10, false},       {0x14, 0x100, true},
      {0x14, 0x2, true},        {0x14, 0x120116, true},   {0x14, 0x12019F, true},    {0x14, 0x40000000, true},
      {0x14, 0x10000000, true}, {0x14, 0x02000000, true}, {0x44, 0x80000000, false},
  };
  ZnDirectoryEntry entry;
  for (const Case& c : cases) {
    // The object is built directly and no f.txt is created, so the answer depends on the mode and
    // the mask alone.
    TestFile file(*tree, true, ZnUniString("f.txt"), ZnCString(root.c_str()), entry, SMB_FILEMODE(c.mode),
                  SMB_ACCESSMASK(c.mask), SMB_OPENFUNCTION(1));
    EXPECT_EQ(file.WritesAttributes(), c.writes) << std::hex << c.mode << " " << c.mask;
  }
}

TEST_F(Trans2InfoTest, QueryFSLevels) {
  struct Case {
    uint16_t level;
    bool unicode;
    // Level 2 is a 4-byte serial, a length byte and the label: 4 + 1 + 4 = 9 in the code page and
    // 4 + 1 + 8 = 13 in Unicode.
    size_t size;
  };
  // The label is the share name "DATA".
  const Case cases[] = {{1, false, 18},     {2, false, 9},          {2, true, 13},
                        {0x101, false, 14}, {0x102, false, 28},     {0x103, false, 24},
                        {0x104, false, 8},  {0x105, false, 12 + 6}, {0x301, false, 88}};
  for (const Case& c : cases) {
    ASSERT_EQ(Trans2(kQueryFS, Le16(c.level), {}, c.unicode), ZnSMBRequest::kDone) << c.level;
    ASSERT_EQ(tree->answers.size(), 1u) << c.level;
    EXPECT_TRUE(Last().parameters.empty());
    EXPECT_EQ(Last().data.size(), c.size) << c.level;
  }
  // The serial is the file-system id of level 1; 0x102 gives the creation
  // time beside it.
  ASSERT_EQ(Trans2(kQueryFS, Le16(1)), ZnSMBRequest::kDone);
  // After the id come the sectors per unit, the units in all, the free units and the bytes per
  // sector, so one unit is 8 * 512 = 4096 bytes.
  EXPECT_EQ(Last().data, Cat({Le32(0x6B21EF7A), Le32(8), Le32(1000), Le32(400), Le16(512)}));
  ASSERT_EQ(Trans2(kQueryFS, Le16(2)), ZnSMBRequest::kDone);
  EXPECT_EQ(LE(Last().data, 0, 4), 0x6B21EF7Au);
  ASSERT_EQ(Trans2(kQueryFS, Le16(0x105)), ZnSMBRequest::kDone);
  EXPECT_EQ(LE(Last().data, 0, 4), 0x1Fu);
  ASSERT_EQ(Trans2(kQueryFS, Le16(0x102)), ZnSMBRequest::kDone);
  // The extra 50 ticks are 5 microseconds: the creation time keeps its part below the second.
  EXPECT_EQ(LE(Last().data, 0, 8), DCE(1000000000) + 50);
  EXPECT_EQ(LE(Last().data, 8, 4), 0x6B21EF7Au);

  for (uint16_t level : {3, 0x106}) {
    EXPECT_EQ(Trans2(kQueryFS, Le16(level)), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRunknownlevel);
  }
  // A share without volume facts.
  TestTree printer(session, root, ZnConnectionTree::PrintTree);
  session.share = &printer;
  for (uint16_t level : {1, 2, 0x105}) {
    EXPECT_EQ(Trans2(kQueryFS, Le16(level)), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRbaddrive);
  }
  // The print share is a local that ends with this test, so the session must point at the
  // fixture's tree again before that.
  session.share = tree.get();
}

// The answer is the whole 30-byte block whatever the flags ask for; the
// file's facts are filled only when asked for.
TEST_F(Trans2InfoTest, Open2) {
  // Nothing is closed between the rounds, so each open takes the next number, starting from 0.
  uint16_t expectedFid = 0;
  // Bit 0 asks for the file's facts. 8 and 9 show that bit 3 neither brings them nor holds them
  // back.
  for (const uint16_t flags : {0, 1, 9, 8}) {
    ASSERT_EQ(Open2("new.txt", flags, 0x11), ZnSMBRequest::kDone);
    ASSERT_EQ(tree->answers.size(), 1u);
    const Bytes& p = Last().parameters;
    ASSERT_EQ(p.size(), 30u) << flags;
    EXPECT_EQ(LE(p, 0, 2), expectedFid++);
    // Bytes 2 to 17 hold the facts: all zero without bit 0, and not all zero with it.
    EXPECT_EQ(std::any_of(p.begin() + 2, p.begin() + 18, [](uint8_t b) { return b != 0; }), (flags & 1) != 0) << flags;
    // The check above has already raised the counter, so it is 1 in the first round, the one that
    // created the file.
    EXPECT_EQ(LE(p, 18, 2), expectedFid == 1 ? 2u : 1u);  // created, then opened
    EXPECT_TRUE(Last().data.empty());
  }
  MakeFile("sized.txt", "123456");
  ASSERT_EQ(Open2("sized.txt", 1, 0x01), ZnSMBRequest::kDone);
  const Bytes& p = Last().parameters;
  EXPECT_EQ(p[2], 0x20);
  EXPECT_EQ(p[3], 0);
  // This time is in plain Unix seconds, four bytes long, unlike the 64-bit tick times of the query
  // levels.
  EXPECT_EQ(LE(p, 4, 4), uint64_t(Status("sized.txt").st_mtime));
  EXPECT_EQ(LE(p, 8, 4), 6u);
  EXPECT_EQ(LE(p, 12, 2), 2u);  // granted read and write

  // A granted oplock shows in the header flags and the action.
  tree->grantOplock = true;
  // Bit 1 of the flags asks for the oplock.
  ASSERT_EQ(Open2("sized.txt", 1 | 2, 0x01), ZnSMBRequest::kDone);
  // 0x8000 reports the oplock and the low 1 says that an existing file was opened.
  EXPECT_EQ(LE(Last().parameters, 18, 2), 0x8001u);
  EXPECT_EQ(request.ReplyFlags() & 0x20, 0x20);

  EXPECT_EQ(Open2("absent.txt", 0, 0x01), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRbadfile);
  // 0x10 creates a missing file but doesn't open an existing one.
  EXPECT_EQ(Open2("sized.txt", 0, 0x10), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRfilexists);
  tree->failOpen = true;
  EXPECT_EQ(Open2("sized.txt", 0, 0x01), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_TRUE(tree->answers.empty());
}

TEST_F(Trans2InfoTest, Open2WaitsLikeTheOtherOpens) {
  MakeFile("f.txt");
  const uint32_t before = tree->Files().Length();
  tree->waitOpen = true;
  // This wait leaves nothing behind in the tree. In the next one the tree keeps a pending open,
  // and the result is kWait instead.
  EXPECT_EQ(Open2("f.txt", 0, 0x01), ZnSMBRequest::kPark);
  EXPECT_EQ(tree->PendingOpen(), nullptr);
  tree->holdPending = true;
  EXPECT_EQ(Open2("f.txt", 0, 0x01), ZnSMBRequest::kWait);
  ASSERT_NE(tree->PendingOpen(), nullptr);
  // The test takes the kept open away itself. The pointer is cleared right after, so the tree
  // isn't left with a deleted object.
  delete tree->PendingOpen();
  tree->SetPendingOpen(nullptr);
  // A waiting open has no FID yet and gets no reply, neither a success nor an error.
  EXPECT_EQ(tree->Files().Length(), before);
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(Trans2InfoTest, Open2WithoutAFreeFid) {
  MakeFile("f.txt");
  // Fills the 65535 numbers from 0 to 65534. 65535 (0xFFFF) is left free, and the open must fail
  // rather than hand it out.
  for (uint32_t fid = 0; fid <= 65534; ++fid) {
    ZnDirectoryEntry entry;
    tree->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(
        static_cast<unsigned short>(fid),
        new TestFile(*tree, true, ZnUniString("x"), ZnCString(root.c_str()), entry, 0, 0, 1)));
  }
  EXPECT_EQ(Open2("f.txt", 0, 0x01), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnofids);
  // The file is opened before the search for a number fails, so it has to be closed on that path
  // or it would stay open without a FID.
  EXPECT_EQ(TestFile::closes, 1);  // the opened file was closed again
  EXPECT_EQ(tree->Files().Length(), 65535u);
}

TEST_F(Trans2InfoTest, CreateDirectory) {
  MakeFile("file.txt");
  auto mkdirRequest = [this](const std::string& path) {
    // Four reserved bytes come before the path. The data block, which would carry EAs, is empty
    // here.
    return Trans2(kMkdir, Cat({Le32(0), Path(path, true)}), {}, true);
  };
  ASSERT_EQ(mkdirRequest("new dir"), ZnSMBRequest::kDone);
  ASSERT_EQ(tree->answers.size(), 1u);
  EXPECT_EQ(Last().parameters, (Bytes{0, 0}));
  EXPECT_TRUE(Last().data.empty());
  EXPECT_TRUE(S_ISDIR(Status("new dir").st_mode));
  ASSERT_EQ(mkdirRequest("new dir\\inner"), ZnSMBRequest::kDone);
  EXPECT_TRUE(S_ISDIR(Status("new dir/inner").st_mode));

  // The lookup ignores case and the kind of entry: a plain file, spelled differently, also blocks
  // the new folder.
  for (const char* existing : {"new dir", "FILE.TXT"}) {
    EXPECT_EQ(mkdirRequest(existing), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRfilexists) << existing;
  }
  // A file can't be a parent folder, so the fault lies in the path and not in the last name.
  EXPECT_EQ(mkdirRequest("file.txt\\below"), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRbadpath);
  // These rights allow reading and writing files but not making folders.
  tree->rights = ZnSMBRights(ZnUniString("rwA"));
  EXPECT_EQ(mkdirRequest("other"), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess);
  // A read-only share refuses before any lookup.
  tree->calls.clear();
  tree->writable = false;
  // The name already exists, so a lookup would lead to ERRfilexists; the answer is ERRnoaccess
  // instead.
  EXPECT_EQ(mkdirRequest("new dir"), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_FALSE(Exists("other"));
  EXPECT_TRUE(tree->calls.empty());
}

// The share keeps no extended attributes: a list that holds some is refused,
// never dropped with success nor written into the file's times; an empty
// list changes nothing and succeeds.
TEST_F(Trans2InfoTest, SetEAsRefusedUnlessTheListIsEmpty) {
  MakeFile("f.txt", "abc");
  // Opened before the times are noted, so that nothing the open does counts as a change.
  const uint16_t fid = Open("f.txt");
  const struct stat before = Status("f.txt");
  struct Case {
    const char* what;
    bool byFid;
    Bytes data;
    uint32_t error;
  };
  const Case cases[] = {
      {"path, one EA", false, kOneEA, kEAsNotSupported},
      {"fid, one EA", true, kOneEA, kEAsNotSupported},
      {"path, empty list", false, kNoEAs, 0},
      {"fid, empty list", true, kNoEAs, 0},
      {"path, no list length", false, {4, 0}, kInvalidParameter},
  };
  for (const Case& c : cases) {
    tree->calls.clear();
    // Level 2 is the EA list. Both forms must behave alike, and the one malformed block, two
    // bytes, can't even hold the list's length.
    EXPECT_EQ(c.byFid ? SetFile(fid, 2, c.data) : SetPath(2, "f.txt", c.data), ZnSMBRequest::kDone);
    EXPECT_EQ(ReplyError(), c.error) << c.what;
    EXPECT_EQ(tree->answers.size(), c.error == 0 ? 1u : 0u) << c.what;
    EXPECT_TRUE(tree->calls.empty()) << c.what;  // nothing touched, nothing chmodded
  }
  const struct stat after = Status("f.txt");
  // Level 2 queries begin with the same dates and times as level 1, so a list wrongly read as such
  // a block would show up here.
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(after.st_atime, before.st_atime);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(Trans2InfoTest, CreateDirectoryRefusesEAs) {
  auto mkdirRequest = [this](const std::string& path, const Bytes& eas) {
    // The EAs for the new folder travel in the data block, beside the path in the parameters.
    return Trans2(kMkdir, Cat({Le32(0), Path(path, true)}), eas, true);
  };
  EXPECT_EQ(mkdirRequest("with eas", kOneEA), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), kEAsNotSupported);
  // The refusal must come before the folder is made; otherwise the client would get an error and
  // still leave a folder behind.
  EXPECT_FALSE(Exists("with eas"));
  ASSERT_EQ(mkdirRequest("empty list", kNoEAs), ZnSMBRequest::kDone);
  EXPECT_EQ(tree->answers.size(), 1u);
  EXPECT_TRUE(Exists("empty list"));
}

// Name levels give every component as it is stored, whatever spelling the
// client used; the stream level names the data stream.
TEST_F(Trans2InfoTest, NamesAsStored) {
  MakeDir("Sub Dir");
  MakeFile("Sub Dir/MixedCase.Txt", "abc");
  ASSERT_EQ(QueryPath(0x104, "\\SUB DIR\\mixedcase.txt"), ZnSMBRequest::kDone);
  // One backslash, 7 letters, another backslash and 13 more make 22 bytes.
  EXPECT_EQ(LE(Last().data, 0, 4), 22u);
  EXPECT_EQ(Text(Last().data, 4), "\\Sub Dir\\MixedCase.Txt");
  ASSERT_EQ(QueryPath(0x107, "sub dir/MIXEDCASE.TXT"), ZnSMBRequest::kDone);
  // The slash comes back as a backslash, and no leading one is added because the request had none.
  EXPECT_EQ(Text(Last().data, 72), "Sub Dir\\MixedCase.Txt");
  ASSERT_EQ(QueryPath(0x104, "\\"), ZnSMBRequest::kDone);
  // The root has no components to look up and stays a single backslash.
  EXPECT_EQ(Text(Last().data, 4), "\\");

  const uint16_t fid = Open("\\sub dir\\MIXEDCASE.txt");
  ASSERT_EQ(QueryFile(fid, 0x104), ZnSMBRequest::kDone);
  // The open used a third spelling, and the name through the FID is still the stored one.
  EXPECT_EQ(Text(Last().data, 4), "\\Sub Dir\\MixedCase.Txt");
  ASSERT_EQ(QueryFile(fid, 0x109), ZnSMBRequest::kDone);
  const Bytes& stream = Last().data;
  // The offset to the next stream; 0 marks the last entry, so the file has just its data stream.
  EXPECT_EQ(LE(stream, 0, 4), 0u);
  EXPECT_EQ(LE(stream, 4, 4), 7u);
  EXPECT_EQ(LE(stream, 8, 8), 3u);
  EXPECT_EQ(Text(stream, 24), "::$DATA");
  ASSERT_EQ(Trans2(kQueryFile, Cat({Le16(fid), Le16(0x109)}), {}, true), ZnSMBRequest::kDone);
  // The length is in bytes, so the 7 characters count 14 in Unicode.
  EXPECT_EQ(LE(Last().data, 4, 4), 14u);
  EXPECT_EQ(Utf8(ZnUniString::CreateFrom(Last().data.data() + 24, 14, 44, 0)), "::$DATA");
}

}  // namespace trans2info_test
