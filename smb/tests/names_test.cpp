// Name, attribute and search handlers over the test tree.

#include <gtest/gtest.h>
#include <utime.h>

#include "smb/tests/test_tree.h"

namespace names_test {

using namespace testtree;

// Bytes per search entry: a 21-byte resume key, the attribute byte at 21, the size at 26 and the
// name at 30. With 13 bytes for the name, 30 + 13 = 43, so entry 1 starts 43 bytes after entry 0.
constexpr uint32_t kEntry = 43;

// One request with its expected answer. An error of 0 means success, and the text is printed when
// the check fails.
struct Case {
  const char* what;
  Bytes message;
  uint32_t error;
};

// The tree is built from the session, so session must stay declared first: members are constructed
// in this order and destroyed in reverse.
class Names : public ::testing::Test {
 protected:
  TestSession session;
  TestTree tree{session};

  // Cases run in list order on one session and one tree, so a case sees what earlier ones made or
  // removed. EXPECT rather than ASSERT lets the rest run after a failure.
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const Reply r = session.RunOne(c.message);
      EXPECT_EQ(r.Error(), c.error) << c.what;
    }
  }
};

// Both names share the byte area, old name first. The search attributes 0x16 admit hidden (0x02)
// and system (0x04) files and directories (0x10).
Bytes Rename(const std::string& from, const std::string& to) {
  return Message(0x07).Block({0x16}, Cat(Name(from), Name(to)));
}

// With attributes 0 a pattern passes over hidden and system files; the caller adds bits to include
// them.
Bytes Delete(const std::string& name, uint16_t attributes = 0) { return Message(0x06).Block({attributes}, Name(name)); }

// Builds a core search request. An empty key starts a new search and a 21-byte key from an earlier
// reply resumes one. The command byte also selects find unique (0x83) and find close (0x84), which
// use the same layout.
Bytes Search(const std::string& pattern, uint16_t maxCount, uint16_t attributes, const Bytes& key = {},
             uint8_t command = 0x81, uint16_t uid = Message::kUid) {
  // The key is preceded by the type byte 5 and its length, low byte first: 5, 0, 0 without a key
  // and 5, 21, 0 with one.
  Bytes variable{5, uint8_t(key.size()), uint8_t(key.size() >> 8)};
  return Message(command, 0x0000, uid).Block({maxCount, attributes}, Cat(Cat(Name(pattern), variable), key));
}

// The names of a core search reply, and the resume key of its last entry.
std::vector<std::string> Entries(const Reply& r, Bytes* lastKey = nullptr) {
  std::vector<std::string> names;
  const uint16_t count = r.Word(0);
  // Skips the type byte and the 16-bit length, so the entries start at offset 3.
  const uint8_t* entries = r.ByteArea() + 3;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + kEntry * i;
    // The name ends at its NUL; the string constructor reads up to it.
    names.emplace_back(reinterpret_cast<const char*>(e + 30));
    // Overwritten on each pass, so the last entry's key remains. A reply without entries leaves
    // the caller's key as it was.
    if (lastKey != nullptr) lastKey->assign(e, e + 21);
  }
  return names;
}

TEST_F(Names, MakeAndRemoveDirectories) {
  tree.MakeDir("full");
  tree.MakeFile("full/f", "x");
  tree.MakeFile("file", "x");
  // The order matters: "new" must exist for "NEW" to collide with it, which shows that names match
  // without regard to case, and the last case removes it again. "\.\" counts as the root because a
  // single dot adds no path component.
  Expect({
      {"make", Message(0x00).Block({}, Name("new")), 0},
      {"make an existing one", Message(0x00).Block({}, Name("NEW")), ZnSMBErr::ERRDOS_ERRfilexists},
      {"make the root", Message(0x00).Block({}, Name("\\")), ZnSMBErr::ERRDOS_ERRfilexists},
      {"make below a missing one", Message(0x00).Block({}, Name("none\\new")), ZnSMBErr::ERRDOS_ERRbadfile},
      {"remove a full one", Message(0x01).Block({}, Name("full")), ZnSMBErr::ERRDOS_ERRnoaccess},
      {"remove a file", Message(0x01).Block({}, Name("file")), ZnSMBErr::ERRDOS_ERRnoaccess},
      {"remove the root", Message(0x01).Block({}, Name("\\.\\")), ZnSMBErr::ERRDOS_ERRnoaccess},
      {"remove", Message(0x01).Block({}, Name("new")), 0},
  });
  EXPECT_FALSE(tree.Exists("new"));
  EXPECT_TRUE(tree.Exists("full/f"));

  // The mask holds one bit per right, at the position given by the right's number.
  tree.deniedRights = 1u << ZnSMBRights::MakeDirectory;
  EXPECT_EQ(session.RunOne(Message(0x00).Block({}, Name("x"))).Error(), ZnSMBErr::ERRDOS_ERRnoaccess);
  // The right is given back first, so that the next refusal can come from the read-only share
  // alone.
  tree.deniedRights = 0;
  tree.writable = false;
  EXPECT_EQ(session.RunOne(Message(0x00).Block({}, Name("x"))).Error(), ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_FALSE(tree.Exists("x"));
}

// Matches are deleted one at a time without rollback: a.txt is gone although the reply is an
// error, and c.txt is never reached. The result depends on the files being visited in name order.
TEST_F(Names, DeleteWithWildcardsStopsAtTheFirstRefusal) {
  tree.MakeFile("a.txt", "");
  tree.MakeFile("b.txt", "", 0444);  // read-only
  tree.MakeFile("c.txt", "");
  tree.MakeFile("keep.doc", "");
  EXPECT_EQ(session.RunOne(Delete("*.txt")).Error(), ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_FALSE(tree.Exists("a.txt"));
  EXPECT_TRUE(tree.Exists("b.txt"));
  EXPECT_TRUE(tree.Exists("c.txt"));
  EXPECT_TRUE(tree.Exists("keep.doc"));
  // A pattern that matches nothing is an error, not an empty success.
  EXPECT_EQ(session.RunOne(Delete("*.xyz")).Error(), ZnSMBErr::ERRDOS_ERRbadfile);
}

TEST_F(Names, DeleteWithWildcardsHonoursTheSearchAttributes) {
  tree.MakeFile(".hidden.txt", "");
  // Mode 0645 makes this a system file for the server, as the deletes below show: it survives
  // attributes 0 and 0x02 and goes with 0x16.
  tree.MakeFile("system.txt", "", 0645);
  tree.MakeFile("plain.txt", "");
  tree.MakeDir("dir.txt");
  EXPECT_EQ(session.RunOne(Delete("*.txt")).Error(), 0u);
  EXPECT_FALSE(tree.Exists("plain.txt"));
  EXPECT_TRUE(tree.Exists(".hidden.txt"));
  EXPECT_TRUE(tree.Exists("system.txt"));
  // The hidden bit adds the dot file to the matches but not the system file.
  EXPECT_EQ(session.RunOne(Delete("*.txt", 0x02)).Error(), 0u);
  EXPECT_FALSE(tree.Exists(".hidden.txt"));
  EXPECT_TRUE(tree.Exists("system.txt"));
  // 0x16 includes the directory bit 0x10, and still dir.txt must survive: a delete removes files,
  // whatever the attributes admit.
  EXPECT_EQ(session.RunOne(Delete("*.txt", 0x16)).Error(), 0u);
  EXPECT_FALSE(tree.Exists("system.txt"));
  EXPECT_TRUE(tree.Exists("dir.txt"));
}

TEST_F(Names, DeleteOneName) {
  tree.MakeDir("dir");
  tree.MakeFile("ro", "", 0444);
  tree.MakeFile("dir/f", "");
  // Without wildcards the name itself decides the error. The last case also shows that a backslash
  // path in upper case finds dir/f on disk.
  Expect({
      {"a directory", Delete("dir"), ZnSMBErr::ERRDOS_ERRnoaccess},
      {"a read-only file", Delete("ro"), ZnSMBErr::ERRDOS_ERRnoaccess},
      {"a missing file", Delete("none"), ZnSMBErr::ERRDOS_ERRbadfile},
      {"the root", Delete(""), ZnSMBErr::ERRDOS_ERRnoaccess},
      {"a file below", Delete("DIR\\F"), 0},
  });
  EXPECT_FALSE(tree.Exists("dir/f"));
}

TEST_F(Names, Rename) {
  tree.MakeFile("a.txt", "a");
  tree.MakeFile("b.txt", "b");
  tree.MakeDir("dir");
  // The refused renames come first and must leave a.txt and b.txt in place for the last two cases.
  // In the change of case, the new name matches the source itself, which must not count as an
  // existing target.
  Expect({
      {"onto another file", Rename("a.txt", "b.txt"), ZnSMBErr::ERRDOS_ERRfilexists},
      {"a missing file", Rename("none", "x"), ZnSMBErr::ERRDOS_ERRbadfile},
      {"below a file", Rename("a.txt", "b.txt\\x"), ZnSMBErr::ERRDOS_ERRbadpath},
      {"the root", Rename("\\", "x"), ZnSMBErr::ERRDOS_ERRnoaccess},
      {"onto the root", Rename("a.txt", "."), ZnSMBErr::ERRDOS_ERRnoaccess},
      {"a change of case", Rename("a.txt", "A.TXT"), 0},
      {"into a directory", Rename("b.txt", "dir\\c.txt"), 0},
  });
  // Comparing contents shows that the right file moved, not just that the new names exist.
  EXPECT_EQ(tree.Content("A.TXT"), "a");
  EXPECT_EQ(tree.Content("dir/c.txt"), "b");

  // This right covers directories alone, so the file rename after it still succeeds with the bit
  // set.
  tree.deniedRights = 1u << ZnSMBRights::RenameDirectory;
  EXPECT_EQ(session.RunOne(Rename("dir", "dir2")).Error(), ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_EQ(session.RunOne(Rename("A.TXT", "d.txt")).Error(), 0u);
}

TEST_F(Names, CheckDirectory) {
  tree.MakeDir("dir");
  tree.MakeFile("file", "");
  // A missing name answers bad path here, where the query command answers bad file for the same
  // name. A plain file gets the same error, since it is no directory.
  Expect({
      {"a directory", Message(0x10).Block({}, Name("DIR")), 0},
      {"the root", Message(0x10).Block({}, Name("")), 0},
      {"a missing one", Message(0x10).Block({}, Name("none")), ZnSMBErr::ERRDOS_ERRbadpath},
      {"a file", Message(0x10).Block({}, Name("file")), ZnSMBErr::ERRDOS_ERRbadpath},
  });
}

TEST_F(Names, QueryAndSetInformation) {
  tree.MakeFile("a.txt", "12345");
  // The access time comes first and the write time second. They differ so that a mix-up of the two
  // would show.
  struct utimbuf times {
    1000000000, 900000000
  };
  utime(tree.Path("a.txt").c_str(), &times);
  // Sixty minutes west of GMT: local time is GMT minus 3600 seconds, so the query must report
  // 900000000 - 3600.
  session.zone = ZnTimeZone(60);

  Reply r = session.RunOne(Message(0x08).Block({}, Name("a.txt")));
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.WordCount(), 10);
  EXPECT_EQ(r.Word(0), 0x20);
  EXPECT_EQ(r.DWord(1), 900000000u - 3600);  // local time
  // The size spans words 3 and 4, low word first.
  EXPECT_EQ(r.DWord(3), 5u);

  // Read-only and a new local write time.
  r = session.RunOne(Message(0x09).Block({0x01, 0x5E00, 0x3B9A, 0, 0, 0, 0, 0}, Name("a.txt")));
  ASSERT_EQ(r.Error(), 0u);
  r = session.RunOne(Message(0x08).Block({}, Name("a.txt")));
  // The archive bit 0x20 stays beside the read-only bit 0x01 just set.
  EXPECT_EQ(r.Word(0), 0x21);
  EXPECT_EQ(r.DWord(1), 0x3B9A5E00u);
  // The client sent local time as two words, 0x5E00 and then 0x3B9A. The tree must be given GMT,
  // an hour later, while the query above returns the local value unchanged.
  EXPECT_EQ(tree.touched.back(), "a.txt " + std::to_string(0x3B9A5E00u + 3600));

  Expect({
      {"a missing file", Message(0x08).Block({}, Name("none")), ZnSMBErr::ERRDOS_ERRbadfile},
      {"setting the root", Message(0x09).Block({0, 0, 0, 0, 0, 0, 0, 0}, Name("\\")), ZnSMBErr::ERRDOS_ERRnoaccess},
  });
}

TEST_F(Names, QueryAndSetInformationByFid) {
  tree.MakeFile("a.txt", "12345");
  struct utimbuf times {
    1000000000, 900000000
  };
  utime(tree.Path("a.txt").c_str(), &times);
  // Opens for reading and writing. This is the first open on the tree, so it gets FID 1, which the
  // requests below use.
  ASSERT_EQ(session.RunOne(Message(0x02).Block({2, 0}, Name("a.txt"))).Error(), 0u);

  Reply r = session.RunOne(Message(0x23).Block({1}));
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.WordCount(), 11);
  const ZnTimeZone& zone = session.zone;
  // Words 4 and 5 carry the write date and time in packed DOS form. DOS times count in steps of
  // two seconds, so the expected values are built with the same classes.
  EXPECT_EQ(r.Word(4), SMB_DATE_1980(900000000u, zone).Value());
  EXPECT_EQ(r.Word(5), SMB_TIME_1980(900000000u, zone).Value());
  EXPECT_EQ(r.DWord(6), 5u);
  // The allocation may be rounded up, so it is checked as a lower bound.
  EXPECT_GE(r.DWord(8), 5u);
  EXPECT_EQ(r.Word(10), 0x20);

  // A pair leaves its time only when both words are 0 or both 0xFFFF; a
  // time word of 0 is midnight (00:00:00 and 00:00:01) and is set. Local
  // times, one hour west of GMT.
  session.zone = ZnTimeZone(60);
  // A DOS date packs year minus 1980 from bit 9, the month from bit 5 and the day in the low bits:
  // 2035 - 1980 = 55.
  constexpr uint16_t k2035 = (55 << 9) | (1 << 5) | 1;  // 2035-01-01
  // 2051222400 is midnight GMT on that day; local midnight one hour west comes 3600 seconds later.
  constexpr uint32_t kMidnight2035 = 2051222400 + 3600;
  struct Pair {
    const char* what;
    uint16_t date, time;
    uint32_t written;  // 0: left as it was
  };
  // The low five bits of a DOS time hold seconds divided by two, so 1 means 00:00:02 and 29 means
  // 58 seconds. 23:59:58 is therefore 86398 seconds after midnight, the last time a day can hold.
  const Pair pairs[] = {
      {"midnight", k2035, 0, kMidnight2035},
      {"00:00:02", k2035, 1, kMidnight2035 + 2},
      {"23:59:58", k2035, (23 << 11) | (59 << 5) | 29, kMidnight2035 + 86398},
      {"1980-01-01 midnight", (1 << 5) | 1, 0, 315532800 + 3600},
      {"both 0", 0, 0, 0},
      {"both 0xFFFF", 0xFFFF, 0xFFFF, 0},
  };
  for (const Pair& p : pairs) {
    // Puts both times back before each pair, so "left as it was" is compared with known values and
    // not with the previous pair's result.
    utime(tree.Path("a.txt").c_str(), &times);
    // The words are the FID, then a date and time pair each for creation, access and write.
    // Creation is always 0, and access and write get the same pair.
    r = session.RunOne(Message(0x22).Block({1, 0, 0, p.date, p.time, p.date, p.time}));
    EXPECT_EQ(r.Error(), 0u) << p.what;
    EXPECT_EQ(tree.touched.back(), "a.txt " + std::to_string(p.written)) << p.what;
    struct stat st = {};
    ASSERT_EQ(stat(tree.Path("a.txt").c_str(), &st), 0);
    // A set pair moves both file times to the same second. An ignored pair keeps them apart, at
    // 900000000 for write and 1000000000 for access.
    EXPECT_EQ(uint32_t(st.st_mtime), p.written != 0 ? p.written : 900000000u) << p.what;
    EXPECT_EQ(uint32_t(st.st_atime), p.written != 0 ? p.written : 1000000000u) << p.what;
  }
  const uint16_t date = k2035;
  const uint16_t time = 1;

  tree.deniedRights = 1u << ZnSMBRights::WriteFile;
  EXPECT_EQ(session.RunOne(Message(0x22).Block({1, 0, 0, 0, 0, date, time})).Error(), ZnSMBErr::ERRDOS_ERRnoaccess);
  // FID 9 was never opened. The request is a query, so the write right denied above plays no part
  // in its error.
  EXPECT_EQ(session.RunOne(Message(0x23).Block({9})).Error(), ZnSMBErr::ERRDOS_ERRbadfid);
}

TEST_F(Names, DiskAttributes) {
  const Reply r = session.RunOne(Message(0x80).Block({}));
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.WordCount(), 5);
  // In order: total units, sectors per unit, bytes per sector and free units. A unit is 8 * 512 =
  // 4096 bytes, and 250 of the 1000 are free.
  EXPECT_EQ(r.Word(0), 1000);
  EXPECT_EQ(r.Word(1), 8);
  EXPECT_EQ(r.Word(2), 512);
  EXPECT_EQ(r.Word(3), 250);
}

// Six plain files of two bytes, one hidden file and one directory. A search with attributes 0 thus
// finds six entries, and one with 0x12 finds eight.
class CoreSearch : public Names {
 protected:
  void SetUp() override {
    for (const char* n : {"a1.txt", "a2.txt", "a3.txt", "a4.txt", "a5.txt", "b.doc"}) tree.MakeFile(n, "12");
    tree.MakeFile(".secret.txt", "");
    tree.MakeDir("sub");
  }
};

TEST_F(CoreSearch, ResumesWithItsKeysAcrossRequests) {
  Bytes key;
  Reply r = session.RunOne(Search("a?.txt", 2, 0));
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.Word(0), 2);
  EXPECT_EQ(r.ByteArea()[0], 5);
  // The length covers the entries alone, 2 * 43 = 86 bytes; the byte count adds the three bytes in
  // front and is 89.
  EXPECT_EQ(Get16(r.ByteArea() + 1), 2 * kEntry);
  EXPECT_EQ(r.ByteCount(), 3 + 2 * kEntry);
  // The request does not announce long names, so the names come back in upper case.
  EXPECT_EQ(Entries(r, &key), (std::vector<std::string>{"A1.TXT", "A2.TXT"}));
  const uint8_t* e = r.ByteArea() + 3;
  // Key bytes 1 to 11 hold the search name blank-free as eleven question marks, although the
  // pattern sent was "a?.txt".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 1), 11), std::string(11, '?'));
  EXPECT_EQ(e[21], 0x20);
  EXPECT_EQ(Get32(e + 26), 2u);

  // The client's own four bytes come back in every key.
  key[17] = 0xDE;
  key[20] = 0xAD;
  // The top bit of the first byte is also the client's to set and must come back unchanged.
  key[0] |= 0x80;
  // The pattern is empty on a resume: the saved search named by the key supplies it, along with
  // the position after that entry.
  r = session.RunOne(Search("", 2, 0, key));
  ASSERT_EQ(r.Error(), 0u);
  EXPECT_EQ(Entries(r), (std::vector<std::string>{"A3.TXT", "A4.TXT"}));
  const uint8_t* k = r.ByteArea() + 3;
  EXPECT_EQ(k[17], 0xDE);
  EXPECT_EQ(k[20], 0xAD);
  EXPECT_EQ(k[0] & 0x80, 0x80);

  // Takes the key of A4.TXT from this reply before r is replaced by the next one.
  Entries(r, &key);
  r = session.RunOne(Search("", 5, 0, key));
  EXPECT_EQ(Entries(r, &key), (std::vector<std::string>{"A5.TXT"}));
  // The end of a resumed search is a success with no entries.
  r = session.RunOne(Search("", 5, 0, key));
  EXPECT_EQ(r.Error(), 0u);
  EXPECT_EQ(r.Word(0), 0);
  EXPECT_EQ(r.ByteCount(), 3);

  // FIND_CLOSE drops the saved search.
  EXPECT_EQ(TestDirectory::SavedCount(), 1u);
  // Reaching the end did not free the search, as the count of 1 shows; it takes this explicit
  // close. Resuming with the key afterwards is an error instead of an empty success.
  EXPECT_EQ(session.RunOne(Search("", 0, 0, key, 0x84)).Error(), 0u);
  EXPECT_EQ(TestDirectory::SavedCount(), 0u);
  EXPECT_EQ(session.RunOne(Search("", 5, 0, key)).Error(), ZnSMBErr::ERRDOS_ERRnofiles);
}

TEST_F(CoreSearch, FirstSearchEdges) {
  Reply r = session.RunOne(Search("*.*", 20, 0));
  EXPECT_EQ(Entries(r), (std::vector<std::string>{"A1.TXT", "A2.TXT", "A3.TXT", "A4.TXT", "A5.TXT", "B.DOC"}));
  // 0x12 is hidden plus directory: the six plain files, .secret.txt and sub.
  r = session.RunOne(Search("*.*", 20, 0x12));
  EXPECT_EQ(r.Word(0), 8);  // with the hidden file and the directory

  // Long names allowed: the 8.3 names keep their case.
  Bytes lower = Search("b.doc", 1, 0);
  // Offset 10 of the 32-byte header is the low byte of flags2, after the 4-byte signature, the
  // command, the 4-byte status and flags.
  lower[10] = 0x01;  // flags2 with long names
  r = session.RunOne(lower);
  EXPECT_EQ(Entries(r), (std::vector<std::string>{"b.doc"}));

  // Failed first searches keep no state.
  const uint32_t saved = TestDirectory::SavedCount();
  r = session.RunOne(Search("*.xyz", 20, 0));
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRDOS_ERRnofiles);
  EXPECT_EQ(r.Word(0), 0);
  // A count of zero is answered like a search without matches, even though the pattern fits files.
  r = session.RunOne(Search("*.*", 0, 0));
  EXPECT_EQ(r.Error(), ZnSMBErr::ERRDOS_ERRnofiles);
  EXPECT_EQ(r.ByteCount(), 3);
  // Compared with the count taken before, because the successful searches above may still be
  // saved.
  EXPECT_EQ(TestDirectory::SavedCount(), saved);
}

TEST_F(CoreSearch, VolumeLabel) {
  // 0x08 alone asks for the volume label: a matching label is the single entry, and the files are
  // left out.
  Reply r = session.RunOne(Search("*.*", 20, 0x08));
  ASSERT_EQ(r.Error(), 0u);
  ASSERT_EQ(r.Word(0), 1);
  const uint8_t* e = r.ByteArea() + 3;
  EXPECT_EQ(e[21], 0x08);
  EXPECT_EQ(Get32(e + 13), 0u);
  EXPECT_EQ(Get32(e + 26), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 30)), "Share");
  EXPECT_EQ(TestDirectory::SavedCount(), 0u);  // a label search keeps no state

  // With the directory bit added, the label comes first and the ordinary entries follow. The
  // hidden file stays out because 0x02 is not set.
  r = session.RunOne(Search("*.*", 20, 0x18));
  EXPECT_EQ(Entries(r),
            (std::vector<std::string>{"Share", "A1.TXT", "A2.TXT", "A3.TXT", "A4.TXT", "A5.TXT", "B.DOC", "SUB"}));
  // A label the pattern does not match: the ordinary entries.
  r = session.RunOne(Search("*.doc", 20, 0x08));
  EXPECT_EQ(Entries(r), (std::vector<std::string>{"B.DOC"}));
}

TEST_F(CoreSearch, CountFitsTheClientsBuffer) {
  // Header, word count, one word, byte count and the three leading bytes make 40; two entries
  // bring it to 126. The 20 spare bytes are fewer than the 43 of a third entry, so the count must
  // stop at 2 although 100 were asked for.
  session.maxBuffer = 32 + 1 + 2 + 2 + 3 + 2 * kEntry + 20;
  const Reply r = session.RunOne(Search("*.*", 100, 0));
  EXPECT_EQ(r.Word(0), 2);
  EXPECT_LE(r.bytes.size(), session.maxBuffer);
}

TEST_F(CoreSearch, SavedSearchesBelongToTheirOwner) {
  Bytes key;
  // Two of six entries are read, so the search still has a position worth resuming.
  Entries(session.RunOne(Search("*.*", 2, 0)), &key);
  ASSERT_EQ(TestDirectory::SavedCount(), 1u);
  // Another user of the session can neither resume nor close it.
  EXPECT_EQ(session.RunOne(Search("", 2, 0, key, 0x81, 200)).Error(), ZnSMBErr::ERRDOS_ERRnofiles);
  // The close answers success to the other user although it frees nothing; the count below is what
  // proves that the search survived.
  EXPECT_EQ(session.RunOne(Search("", 2, 0, key, 0x84, 200)).Error(), 0u);
  EXPECT_EQ(TestDirectory::SavedCount(), 1u);
  // FIND_CLOSE checks the user.
  EXPECT_EQ(session.RunOne(Search("", 2, 0, key, 0x84, 55)).Error(), ZnSMBErr::ERRSRV_ERRbaduid);
  EXPECT_EQ(TestDirectory::SavedCount(), 1u);
  // Nor can another tree; a tree's disconnect frees its searches.
  {
    TestTree other(session, 8);
    for (const char* n : {"x", "y", "z"}) other.MakeFile(n, "");
    Bytes resume = Search("", 2, 0, key);
    // Byte 24 is the low byte of the tree ID in the header, so the same key is now presented on
    // tree 8.
    resume[24] = 8;
    EXPECT_EQ(session.RunOne(resume).Error(), ZnSMBErr::ERRDOS_ERRnofiles);
    Bytes first = Search("*.*", 2, 0);
    first[24] = 8;
    EXPECT_EQ(session.RunOne(first).Word(0), 2);
    EXPECT_EQ(TestDirectory::SavedCount(), 2u);
  }
  // The inner tree's search went with it at the end of the block, while the first tree's search is
  // kept and can be resumed.
  EXPECT_EQ(TestDirectory::SavedCount(), 1u);
  EXPECT_EQ(session.RunOne(Search("", 2, 0, key)).Word(0), 2);
}

TEST_F(CoreSearch, FindUniqueKeepsNothing) {
  // Two of six matches are returned, so an ordinary search would have been saved here.
  const Reply r = session.RunOne(Search("*.*", 2, 0, {}, 0x83));
  EXPECT_EQ(r.Word(0), 2);
  EXPECT_EQ(TestDirectory::SavedCount(), 0u);
}

// A name with characters no name may hold is refused as such, whatever the
// command; wildcards stay allowed where a pattern is expected.
TEST_F(Names, CharactersInvalidInNamesAnswerInvalidName) {
  constexpr uint32_t kInvalidName = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 123);
  tree.MakeDir("dir");
  tree.MakeFile("dir/keep.txt", "");
  // Covers the reserved characters, control characters, and wildcards both in the last component
  // and in a directory part, each through four commands that expect one exact name.
  for (const std::string name : {"a|b", "a:b", "a*b", "a?b", "a<b", "a>b", "a\"b", "d?r\\x", "a\x01b", "tab\t"}) {
    EXPECT_EQ(session.RunOne(Message(0x00).Block({}, Name(name))).Error(), kInvalidName) << "make " << name;
    EXPECT_EQ(session.RunOne(Message(0x03).Block({0, 0, 0}, Name(name))).Error(), kInvalidName) << "create " << name;
    EXPECT_EQ(session.RunOne(Message(0x08).Block({}, Name(name))).Error(), kInvalidName) << "query " << name;
    EXPECT_EQ(session.RunOne(Message(0x10).Block({}, Name(name))).Error(), kInvalidName) << "check " << name;
  }
  // Wildcards are accepted in the last component of a delete, not above it. The pattern with a bar
  // must delete nothing, or the final case would find no match and fail.
  Expect({
      {"open below a wildcard", Message(0x02).Block({0, 0}, Name("dir\\*\\x")), kInvalidName},
      {"delete by a pattern with a bar", Delete("dir\\k|*"), kInvalidName},
      {"delete by a pattern", Delete("dir\\k*.txt"), 0},
  });
  EXPECT_FALSE(tree.Exists("dir/keep.txt"));
}

// Trailing dots are no part of a name: what is made as "x." is found as "x."
// and as "x", and lives on disk as "x".
TEST_F(Names, TrailingDotsAreHandledAlikeOnCreateAndLookup) {
  // The cases build on each other: the directory is made with dots, then found with and without
  // them, and the file inside is created, queried and deleted under both spellings.
  Expect({
      {"make", Message(0x00).Block({}, Name("made..")), 0},
      {"check by the made name", Message(0x10).Block({}, Name("made..")), 0},
      {"check by the bare name", Message(0x10).Block({}, Name("made")), 0},
      {"create below", Message(0x03).Block({0, 0, 0}, Name("made.\\file.")), 0},
      {"query by the created name", Message(0x08).Block({}, Name("made\\file.")), 0},
      {"query by the bare name", Message(0x08).Block({}, Name("made.\\file")), 0},
      {"delete by the created name", Delete("made\\file."), 0},
  });
  EXPECT_TRUE(tree.Exists("made"));
  // This looks at the disk, where the dots must not have become part of the name.
  EXPECT_FALSE(tree.Exists("made.."));
  EXPECT_FALSE(tree.Exists("made/file"));
}

}  // namespace names_test
