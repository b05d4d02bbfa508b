// The password file's shared rules: stored hashes, name fields and where a
// writer puts a record.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "system/ZnSMBPasswordFile.h"

namespace passwordfile_rules_test {

std::string Hex(const ZnByteBuffer& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < b.Length(); ++i) {
    s += kDigits[b.Data()[i] >> 4];
    s += kDigits[b.Data()[i] & 15];
  }
  return s;
}

ZnByteBuffer Field(const char* name) {
  ZnByteBuffer field;
  EXPECT_TRUE(ZnSMBPasswordFile::NameField(ZnUniString(name), 30, 0, field)) << name;
  return field;
}

// A file of records written through the rules, in memory.
class RulesFile {
 public:
  RulesFile() : fd_(::memfd_create("authfile", MFD_CLOEXEC)) {}
  ~RulesFile() { ::close(fd_); }
  int fd() const { return fd_; }
  void Put(const char* name, bool removed, long offset) {
    ZnSMBPasswordEntry record;
    ZnByteBuffer lm;
    ZnByteBuffer nt;
    ZnSMBPasswordFile::Hashes(ZnUniString("pw"), lm, nt);
    ASSERT_TRUE(ZnSMBPasswordFile::Fill(record, removed, Field(name), lm, nt));
    ASSERT_TRUE(ZnSMBPasswordFile::WriteRecord(fd_, record, offset));
  }

 private:
  int fd_;
};

TEST(PasswordRulesHashes, KnownAnswersAndPasswordsWithoutALanManagerForm) {
  ZnByteBuffer lm;
  ZnByteBuffer nt;
  ZnSMBPasswordFile::Hashes(ZnUniString("password"), lm, nt);
  EXPECT_EQ(Hex(lm), "e52cac67419a9a224a3b108f3fa6cb6d");
  EXPECT_EQ(Hex(nt), "8846f7eaee8fb117ad06bdd830b7586c");

  // Past 14 characters, or past ISO-8859-1, there is no LAN Manager form:
  // the stored hash is random, so that no short password matches it.
  ZnUniString beyond;
  beyond.Append(static_cast<uint16_t>(0x20AC));
  for (const ZnUniString& text : {ZnUniString("fifteen chars!!"), beyond}) {
    ZnByteBuffer lm1;
    ZnByteBuffer lm2;
    ZnSMBPasswordFile::Hashes(text, lm1, nt);
    ZnSMBPasswordFile::Hashes(text, lm2, nt);
    EXPECT_EQ(lm1.Length(), 16u);
    EXPECT_NE(Hex(lm1), Hex(lm2));
    ZnByteBuffer bytes;
    EXPECT_FALSE(ZnSMBPasswordFile::LanManBytes(text, bytes));
  }
  ZnByteBuffer bytes;
  EXPECT_TRUE(ZnSMBPasswordFile::LanManBytes(ZnUniString("fourteen chars"), bytes));
}

TEST(PasswordRulesNames, FieldsOnlyForNamesARecordHoldsAlone) {
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Field("bob").Data()), 24), "bob" + std::string(21, ' '));
  Field("abcdefghijklmnopqrstuvwx");
  ZnByteBuffer field;
  for (const char* bad : {"", "abcdefghijklmnopqrstuvwxy", "trailing "}) {
    EXPECT_FALSE(ZnSMBPasswordFile::NameField(ZnUniString(bad), 30, 0, field)) << bad;
  }
}

TEST(PasswordRulesSlots, OwnRecordLastRemovedOrTheTornTail) {
  RulesFile file;
  file.Put("alice", false, 0);
  file.Put("bob", true, 128);
  file.Put("carol", true, 256);
  file.Put("dave", false, 384);
  ZnSMBPasswordFile::Slot slot;
  ASSERT_EQ(ZnSMBPasswordFile::FindSlot(file.fd(), Field("dave"), slot), ZnSMBPasswordFile::Scan::kDone);
  EXPECT_EQ(slot.Target(), 384);
  slot = {};
  ASSERT_EQ(ZnSMBPasswordFile::FindSlot(file.fd(), Field("erin"), slot), ZnSMBPasswordFile::Scan::kDone);
  EXPECT_EQ(slot.Target(), 256);
  EXPECT_EQ(slot.end, 512);

  // A removed user is not found; a torn tail is where the next record goes.
  RulesFile torn;
  torn.Put("alice", false, 0);
  ASSERT_EQ(::pwrite(torn.fd(), "partial", 7, 128), 7);
  slot = {};
  ASSERT_EQ(ZnSMBPasswordFile::FindSlot(torn.fd(), Field("bob"), slot), ZnSMBPasswordFile::Scan::kDone);
  EXPECT_EQ(slot.Target(), 128);

  // A record of another kind stops every scan.
  const unsigned char kind = 1;
  ASSERT_EQ(::pwrite(file.fd(), &kind, 1, 128), 1);
  slot = {};
  EXPECT_EQ(ZnSMBPasswordFile::FindSlot(file.fd(), Field("dave"), slot), ZnSMBPasswordFile::Scan::kCorrupt);
}

}  // namespace passwordfile_rules_test
