// Directory lookups and searches of a disk share, and the caches of saved
// searches that carry a search from one request to the next.

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/ZnCheckSum.h"
#include "foundation/ZnEndian.h"
#include "foundation/ZnSysEncoding.h"
#include "shares/ZnUnixPath.h"
#include "shares/tests/disk_fixture.h"
#include "smb/ZnSMBError.h"

namespace {

class DirSearchTest : public DiskFixture {
 protected:
  void SetUp() override {
    DiskFixture::SetUp();
    ZnUnixDirectory::SetPathCacheLen(0);
    ZnUnixDirectory::SetPathCacheLen(10);
    ZnUnixDirectory::MaxOpenDirs(0);
  }

  void Open(const std::map<std::string, std::string>& keys = {}) {
    Load(keys);
    tree_ = Connect();
    ZnUnixDirectory::MaxOpenDirs(0);
  }

  // A lookup of `path` with the path cache emptied, by the one-step path or
  // by the component walk alone; `where` gets the directory it ends in.
  uint32_t FreshLookUp(const std::string& path, bool walkOnly, int diropt, ZnDirectoryEntry& entry,
                       std::string* where = nullptr);

  // A directory object of the tree as the handlers make one for a request of UID 1.
  std::unique_ptr<ZnUnixDirectory> NewDir(const std::string& relative = "", uint16_t uid = 1) {
    std::unique_ptr<ZnUnixDirectory> dir(static_cast<ZnUnixDirectory*>(tree_->AllocDir()));
    dir->SetOwner(ZnDirectory::Owner{&session_, tree_->Tid(), uid});
    dir->SetPath(CPath(relative));
    return dir;
  }

  // A fresh search object as the search handlers prepare one.
  std::unique_ptr<ZnUnixDirectory> SearchDir(bool core, const std::string& pattern, uint16_t attributes = 0) {
    auto dir = NewDir();
    dir->SetShortNamesOnly(core);
    dir->SetFilterByAttributes(true);
    dir->SetSearchAttributes(attributes);
    dir->SetSearchName(U(pattern));
    return dir;
  }

  // One trans2 search step: up to count names; sid 0 starts the search.
  // The entry read past the count is dropped as a full reply drops it.
  std::vector<std::string> Trans2Step(unsigned int& sid, uint32_t& key, unsigned int count, bool& end) {
    auto dir = SearchDir(false, sid == 0 ? "*" : "");
    const uint32_t started = sid == 0 ? dir->StartSearch() : dir->Resume(sid, key, 0);
    EXPECT_EQ(started, 0u);
    std::vector<std::string> names;
    end = false;
    ZnDirectoryEntry entry;
    while (started == 0) {
      const uint32_t next = dir->Next(entry);
      if (next != 0) {
        EXPECT_EQ(next, ZnSMBErr::ERRDOS_ERRnofiles);
        end = true;
        break;
      }
      if (names.size() == count) break;
      names.push_back(S(entry.name.unixname));
      key = entry.position;
    }
    dir->CheckEndResume(!end);
    sid = dir->ServerID();
    return names;
  }

  std::string Lookup(const std::string& name, uint32_t* error = nullptr) {
    auto dir = NewDir();
    ZnDirectoryEntry entry;
    const uint32_t result = dir->Find(U(name), 0, entry);
    if (error != nullptr) *error = result;
    return result == 0 ? S(entry.name.unixname) : "";
  }

  std::unique_ptr<ZnUnixConnectionTree> tree_;
};

TEST_F(DirSearchTest, Trans2SearchResumedByItsKeysListsEveryFileOnce) {
  std::set<std::string> made;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "file" + std::to_string(i) + ".dat";
    File(name);
    made.insert(name);
  }
  Dir("subdir");  // not asked for: no directory attribute
  Open();
  unsigned int sid = 0;
  uint32_t key = 0;
  bool end = false;
  std::multiset<std::string> seen;
  int steps = 0;
  while (!end && steps < 100) {
    for (const std::string& name : Trans2Step(sid, key, 3, end)) seen.insert(name);
    if (steps == 0) {
      EXPECT_EQ(sid, 256u);
    }
    ++steps;
  }
  EXPECT_TRUE(end);
  EXPECT_EQ(seen, std::multiset<std::string>(made.begin(), made.end()));
  // The search ended and was released.
  EXPECT_EQ(LongHelper::NumUsed(), 0u);
}

TEST_F(DirSearchTest, ResumeKeysAreIndexesOfTheDirectoryCookies) {
  for (int i = 0; i < 5; ++i) File("f" + std::to_string(i));
  Open();
  auto dir = SearchDir(false, "f*");
  ASSERT_EQ(dir->StartSearch(), 0u);
  ZnDirectoryEntry entry;
  std::vector<std::pair<uint32_t, std::string>> listed;
  while (dir->Next(entry) == 0) listed.emplace_back(entry.position, S(entry.name.unixname));
  ASSERT_EQ(listed.size(), 5u);
  // Small indexes, whatever the file system's positions are.
  for (const auto& [position, name] : listed) {
    EXPECT_GE(position, 1u) << name;
    EXPECT_LE(position, 16u) << name;
  }
  const unsigned int id = dir->ServerID();
  dir->CheckEndResume(true);

  // Resuming after the second entry gives the third onwards.
  auto again = SearchDir(false, "");
  ASSERT_EQ(again->Resume(id, listed[1].first, 0), 0u);
  ASSERT_EQ(again->Next(entry), 0u);
  EXPECT_EQ(S(entry.name.unixname), listed[2].second);
  EXPECT_EQ(S(again->SearchName()), "f*");
  again->CheckEndResume(true);
  // An index never handed out is refused.
  auto bogus = SearchDir(false, "");
  EXPECT_EQ(bogus->Resume(id, 0x7FFFFFFF, 0), ZnSMBErr::ERRDOS_ERRnofiles);
}

TEST_F(DirSearchTest, CoreSearchResumesWithItsKeyFields) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.doc"}) File(name);
  Open();
  auto dir = SearchDir(true, "????????.txt");
  ASSERT_EQ(dir->StartSearch(), 0u);
  EXPECT_EQ(dir->ServerID(), 0u);
  ZnDirectoryEntry entry;
  ASSERT_EQ(dir->Next(entry), 0u);
  // The 21-byte key: byte 0 reserved bits, byte 12 the id, bytes 13-16 the position.
  uint8_t key[21] = {};
  key[0] = static_cast<uint8_t>(dir->Reserved() & 0x7F);
  key[12] = static_cast<uint8_t>(dir->ServerID());
  for (int i = 0; i < 4; ++i) key[13 + i] = static_cast<uint8_t>(entry.position >> (8 * i));
  std::set<std::string> seen{S(entry.name.unixname)};
  dir->CheckEndResume(true);

  for (;;) {
    auto next = SearchDir(true, "????????.txt");
    const uint32_t position = key[13] | key[14] << 8 | key[15] << 16 | uint32_t(key[16]) << 24;
    ASSERT_EQ(next->Resume(key[12], position, key[0] & 0x7F), 0u);
    const uint32_t result = next->Next(entry);
    next->CheckEndResume(result == 0);
    if (result != 0) break;
    EXPECT_TRUE(seen.insert(S(entry.name.unixname)).second);
    for (int i = 0; i < 4; ++i) key[13 + i] = static_cast<uint8_t>(entry.position >> (8 * i));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(ShortHelper::NumUsed(), 0u);
}

TEST_F(DirSearchTest, ExpiredOrClosedSearchGivesNoFiles) {
  File("x");
  Open();
  auto dir = SearchDir(false, "*");
  ASSERT_EQ(dir->StartSearch(), 0u);
  const unsigned int sid = dir->ServerID();
  dir->CheckEndResume(true);
  ZnUnixDirectory::ExpireDirs();  // no core search: one trans2 search goes
  for (int i = 0; i < 2; ++i) {
    auto again = SearchDir(false, "");
    EXPECT_EQ(again->Resume(sid, 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  }
  // Ids out of both ranges.
  auto outside = SearchDir(false, "");
  EXPECT_EQ(outside->Resume(1280, 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  // A closed search is gone too.
  auto closing = SearchDir(false, "*");
  ASSERT_EQ(closing->StartSearch(), 0u);
  closing->CheckEndResume(false);
  auto closed = SearchDir(false, "");
  EXPECT_EQ(closed->Resume(closing->ServerID(), 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  // Both patterns empty: no id is taken.
  auto empty = NewDir();
  EXPECT_EQ(empty->StartSearch(), ZnSMBErr::ERRDOS_ERRnofiles);
  EXPECT_EQ(LongHelper::NumUsed() + ShortHelper::NumUsed(), 0u);
}

TEST_F(DirSearchTest, SearchesBelongToTheirTreeAndUser) {
  File("x");
  Open();
  auto other = Connect();
  auto dir = SearchDir(false, "*");
  ASSERT_EQ(dir->StartSearch(), 0u);
  const unsigned int sid = dir->ServerID();
  dir->CheckEndResume(true);

  // Another tree of the same share.
  std::unique_ptr<ZnUnixDirectory> foreign(static_cast<ZnUnixDirectory*>(other->AllocDir()));
  foreign->SetOwner(ZnDirectory::Owner{&session_, other->Tid(), 1});
  EXPECT_EQ(foreign->Resume(sid, 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  // Another user of the same tree.
  EXPECT_EQ(NewDir("", 2)->Resume(sid, 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  // Without a named owner the user of the request's context is the owner.
  session_.users = {1, 2};
  tree_->PopulateAccount(2, U("root"), true, U("other"));
  auto request = MakeRequest(session_, 2);
  tree_->StartProcessing();
  ASSERT_EQ(tree_->SetUserContext(*request), 0u);
  std::unique_ptr<ZnUnixDirectory> unnamed(static_cast<ZnUnixDirectory*>(tree_->AllocDir()));
  EXPECT_EQ(unnamed->Resume(sid, 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  request = MakeRequest(session_, 1);
  tree_->PopulateAccount(1, U("root"), true, U("root"));
  tree_->StartProcessing();
  ASSERT_EQ(tree_->SetUserContext(*request), 0u);
  unnamed.reset(static_cast<ZnUnixDirectory*>(tree_->AllocDir()));
  EXPECT_EQ(unnamed->Resume(sid, 0, 0), 0u);
  unnamed->CheckEndResume(true);
  // The refused resumes left the search alone; its owner takes it up.
  auto owner = NewDir();
  EXPECT_EQ(owner->Resume(sid, 0, 0), 0u);
  owner->CheckEndResume(true);
  // A tree that goes takes its searches with it.
  EXPECT_EQ(LongHelper::NumUsed(), 1u);
  tree_.reset();
  EXPECT_EQ(LongHelper::NumUsed(), 0u);
}

TEST_F(DirSearchTest, IdsAndExpiryOfTheCaches) {
  Open();
  auto start = [this](bool core) {
    auto dir = SearchDir(core, "*");
    EXPECT_EQ(dir->StartSearch(), 0u);
    return dir->ServerID();
  };
  EXPECT_EQ(start(true), 0u);
  EXPECT_EQ(start(false), 256u);
  EXPECT_EQ(start(true), 1u);
  for (int i = 0; i < 3; ++i) start(true);
  ASSERT_EQ(ShortHelper::NumUsed(), 5u);
  // Five in use: the two least recently used (ids 1 and 2) go.
  auto touched = SearchDir(true, "");
  ASSERT_EQ(touched->Resume(0, 0, 0), 0u);
  touched->CheckEndResume(true);
  EXPECT_EQ(ShortHelper::Expire(), 2u);
  EXPECT_EQ(ShortHelper::NumUsed(), 3u);
  auto gone = SearchDir(true, "");
  EXPECT_EQ(gone->Resume(1, 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  auto kept = SearchDir(true, "");
  EXPECT_EQ(kept->Resume(0, 0, 0), 0u);

  // With every core id taken (5 to 255, then 1 and 2 again), the next core
  // search expires a quarter, ids 3 and 4 among them, and takes the next id
  // in turn.
  while (ShortHelper::NumUsed() < 256) start(true);
  EXPECT_EQ(start(true), 3u);
  EXPECT_EQ(ShortHelper::NumUsed(), 256u - 64u + 1u);

  // maxopendirs bounds both caches together before an id is taken.
  ShortHelper::ReleaseAll();
  ZnUnixDirectory::MaxOpenDirs(5);
  for (int i = 0; i < 4; ++i) start(true);
  ASSERT_EQ(ShortHelper::NumUsed() + LongHelper::NumUsed(), 5u);
  start(true);  // 5 in use: a quarter of the 4 core searches (one) goes first
  EXPECT_EQ(ShortHelper::NumUsed(), 4u);
  EXPECT_EQ(LongHelper::NumUsed(), 1u);
}

// A search that ends or is taken back leaves its id unused until the ids
// have gone round: a client holding the old id reaches no other search.
TEST_F(DirSearchTest, AnEndedSearchsIdNamesNoOtherSearch) {
  Dir("a");
  Dir("b");
  File("a/only-in-a");
  File("b/only-in-b");
  Open();
  ZnUnixDirectory::MaxOpenDirs(200);
  auto start = [this](bool core, const std::string& where) {
    auto dir = SearchDir(core, "*");
    dir->SetPath(CPath(where));
    EXPECT_EQ(dir->StartSearch(), 0u);
    dir->CheckEndResume(true);
    return dir->ServerID();
  };
  auto lists = [this](bool core, unsigned int id) {
    auto dir = SearchDir(core, "");
    std::set<std::string> names;
    if (dir->Resume(id, 0, 0) != 0) return names;
    ZnDirectoryEntry entry;
    while (dir->Next(entry) == 0) names.insert(entry.name.unixname.Data());
    dir->CheckEndResume(true);
    return names;
  };

  // The 201st search takes back the oldest, whose handle then lists nothing.
  const unsigned int first = start(false, "a");
  EXPECT_TRUE(lists(false, first).count("only-in-a"));
  std::set<unsigned int> ids{first};
  for (int i = 0; i < 199; ++i) ids.insert(start(false, "b"));
  const unsigned int newest = start(false, "b");
  EXPECT_EQ(ids.count(newest), 0u);
  EXPECT_EQ(LongHelper::NumUsed(), 200u);
  EXPECT_EQ(SearchDir(false, "")->Resume(first, 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  EXPECT_TRUE(lists(false, first).empty());
  EXPECT_TRUE(lists(false, newest).count("only-in-b"));

  // An ended search's id comes back only once every other id has been given.
  LongHelper::ReleaseAll();
  ShortHelper::ReleaseAll();
  const unsigned int ended = start(true, "a");
  auto closing = SearchDir(true, "");
  ASSERT_EQ(closing->Resume(ended, 0, 0), 0u);
  closing->CheckEndResume(false);
  std::set<unsigned int> core;
  for (int i = 0; i < 255; ++i) {
    const unsigned int id = start(true, "b");
    core.insert(id);
    auto done = SearchDir(true, "");
    ASSERT_EQ(done->Resume(id, 0, 0), 0u);
    done->CheckEndResume(false);
  }
  EXPECT_EQ(core.size(), 255u);
  EXPECT_EQ(core.count(ended), 0u);
  EXPECT_EQ(start(true, "b"), ended);

  // A trans2 handle that bears a core search's number reaches nothing.
  const unsigned int coreId = start(true, "a");
  EXPECT_EQ(SearchDir(false, "")->Resume(coreId, 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  EXPECT_EQ(SearchDir(true, "")->Resume(coreId, 0, 0), 0u);
}

TEST_F(DirSearchTest, RunningOutOfDescriptorsNeverClosesTheSearchBeingRead) {
  for (int i = 0; i < 4; ++i) File("f" + std::to_string(i));
  Open();
  auto older = SearchDir(false, "*");
  ASSERT_EQ(older->StartSearch(), 0u);
  const unsigned int olderSid = older->ServerID();
  older->CheckEndResume(true);
  older.reset();
  auto reading = SearchDir(false, "f*");
  ASSERT_EQ(reading->StartSearch(), 0u);
  ZnDirectoryEntry entry;
  ASSERT_EQ(reading->Next(entry), 0u);
  // The older search goes, then nothing more: the one being read stays.
  ZnUnixDirectory::ExpireDirs();
  ZnUnixDirectory::ExpireDirs();
  EXPECT_EQ(LongHelper::NumUsed(), 1u);
  int more = 0;
  while (reading->Next(entry) == 0) ++more;
  EXPECT_EQ(more, 3);
  reading->CheckEndResume(true);
  EXPECT_EQ(SearchDir(false, "")->Resume(olderSid, 0, 0), ZnSMBErr::ERRDOS_ERRnofiles);
  // Between requests every saved search may go.
  reading.reset();
  ZnUnixDirectory::ExpireDirs();
  EXPECT_EQ(LongHelper::NumUsed(), 0u);
}

TEST_F(DirSearchTest, VolumeOnlySearchIsNeverKept) {
  Open();
  auto dir = SearchDir(true, "*.*", 0x08);
  ASSERT_EQ(dir->StartSearch(), 0u);
  EXPECT_EQ(ShortHelper::NumUsed(), 1u);
  dir->CheckEndResume(true);
  EXPECT_EQ(ShortHelper::NumUsed(), 0u);
}

// Under the 8.3 rules "*" stands for names without an extension, which "."
// and ".." are not; "*.*" (and "????????.???", which becomes it) takes every
// name. The long-name rules take "." and ".." with "*". The high byte of the
// search attributes never narrows the listing.
TEST_F(DirSearchTest, DotEntriesInCoreAndTrans2Listings) {
  Dir("sub");
  for (const char* name : {"sub/f1", "sub/f2", "sub/x.txt"}) File(name);
  Dir("sub/d1");
  Open({{"files/attr/archive/pattern", "{(*.txt)}"}});
  struct Case {
    bool core;
    const char* pattern;
    uint16_t attributes;
    std::set<std::string> names;
  };
  // "." and ".." are listed by every pattern that lists all names; the high
  // byte of the attributes names what an entry must have.
  const std::set<std::string> noExtension{".", "..", "f1", "f2", "d1"};
  const std::set<std::string> every{".", "..", "f1", "f2", "x.txt", "d1"};
  const Case cases[] = {
      {true, "*", 0x10, noExtension},
      {true, "*", 0x1010, {".", "..", "d1"}},
      {true, "*", 0x1000, {".", "..", "d1"}},
      {true, "*.*", 0x2000, {"x.txt"}},
      {true, "*", 0x2010, {}},
      {true, "*.*", 0x10, every},
      {true, "????????.???", 0x10, every},
      {true, "*.*", 0x00, {"f1", "f2", "x.txt"}},
      {false, "*", 0x10, every},
      {false, "*.*", 0x10, every},
  };
  for (const Case& c : cases) {
    auto dir = SearchDir(c.core, c.pattern, c.attributes);
    dir->SetPath(CPath("sub"));
    ASSERT_EQ(dir->StartSearch(), 0u);
    std::set<std::string> found;
    ZnDirectoryEntry entry;
    while (dir->Next(entry) == 0) EXPECT_TRUE(found.insert(S(entry.name.unixname)).second);
    dir->CheckEndResume(false);
    EXPECT_EQ(found, c.names) << (c.core ? "core " : "trans2 ") << c.pattern << " attributes " << c.attributes;
  }
}

TEST_F(DirSearchTest, AttributeFilterReturnsOnlyWhatTheSearchAsksFor) {
  File("plain", 0644);
  File("readonly", 0444);
  File(".hidden", 0644);
  Dir("folder");
  Open({{"files/attr/hidden/pattern", "{(.*)}"}});
  // Root sees the read-only file only through its mode bits.
  tree_->PopulateAccount(1, U("nobody"), true, U("nobody"));
  auto request = MakeRequest(session_, 1);
  tree_->StartProcessing();
  ASSERT_EQ(tree_->SetUserContext(*request), 0u);
  auto list = [this](uint16_t attributes) {
    auto dir = SearchDir(false, "*", attributes);
    EXPECT_EQ(dir->StartSearch(), 0u);
    std::map<std::string, uint16_t> found;
    ZnDirectoryEntry entry;
    while (dir->Next(entry) == 0) found[S(entry.name.unixname)] = entry.attributes;
    dir->CheckEndResume(false);
    return found;
  };
  auto none = list(0);
  EXPECT_EQ(none.size(), 2u);
  EXPECT_TRUE(none.count("plain") && none.count("readonly"));
  EXPECT_EQ(none["readonly"] & 0x01, 0x01);
  auto hidden = list(0x02);
  EXPECT_TRUE(hidden.count(".hidden"));
  EXPECT_FALSE(hidden.count("folder"));
  auto dirs = list(0x10);
  EXPECT_TRUE(dirs.count("folder"));
  EXPECT_EQ(dirs["folder"] & 0x10, 0x10);
  // Names beginning with '.' match the hidden pattern, "." and ".." too.
  EXPECT_FALSE(dirs.count(".hidden") || dirs.count(".."));
  auto all = list(0x12);
  ASSERT_TRUE(all.count(".."));
  // The share root's ".." is the root itself, never what lies above it.
  EXPECT_EQ(all[".."] & 0x12, 0x12);
}

TEST_F(DirSearchTest, LookupProbeFollowsTheDirectoryOption) {
  File("Readme.TXT", 0644, "mixed");
  File("readme.txt", 0644, "lower");
  struct Case {
    const char* diropt;
    const char* asked;
    std::vector<std::string> found;  // acceptable Unix names
  };
  const Case cases[] = {
      {"1", "README.TXT", {"readme.txt"}},
      {"3", "Readme.TXT", {"Readme.TXT"}},
      // No name as written and no probe hits: the directory read finds one of the two.
      {"2", "README.TXT", {"readme.txt", "Readme.TXT"}},
      {"0", "README.TXT", {"readme.txt", "Readme.TXT"}},
  };
  for (const Case& c : cases) {
    tree_.reset();
    Open({{"files/diropt", std::string("{(") + c.diropt + ")}"}});
    ZnUnixDirectory::SetPathCacheLen(0);
    ZnUnixDirectory::SetPathCacheLen(10);
    const std::string found = Lookup(c.asked);
    EXPECT_NE(std::find(c.found.begin(), c.found.end(), found), c.found.end())
        << "diropt " << c.diropt << " " << c.asked << " gave " << found;
  }
  // With only the lower-case file, diropt 2 finds it by reading.
  unlink(Path("Readme.TXT").c_str());
  tree_.reset();
  Open({{"files/diropt", "{(2)}"}});
  EXPECT_EQ(Lookup("README.TXT"), "readme.txt");
}

TEST_F(DirSearchTest, PathCacheRemembersAndForgetsLookups) {
  for (int i = 0; i < 11; ++i) File("File" + std::to_string(i));
  Open({{"files/diropt", "{(0)}"}});
  EXPECT_EQ(Lookup("FILE0"), "File0");
  EXPECT_EQ(S(ZnUnixDirectory::upathcache[0]), "FILE0");
  for (int i = 1; i < 11; ++i) EXPECT_EQ(Lookup("file" + std::to_string(i)), "File" + std::to_string(i));
  // The eleventh lookup took slot 0 again.
  EXPECT_EQ(S(ZnUnixDirectory::upathcache[0]), "file10");
  // A cached file that went is forgotten and not found.
  unlink(Path("File5").c_str());
  uint32_t error = 0;
  EXPECT_EQ(Lookup("file5", &error), "");
  EXPECT_EQ(error, ZnSMBErr::ERRDOS_ERRbadfile);
  EXPECT_EQ(ZnUnixDirectory::cpathcache[2 * 5].Length(), 0u);
}

TEST_F(DirSearchTest, PathCacheNeverAnswersForAnotherSpellingOrTree) {
  File("README.TXT", 0644, "upper");
  File("readme.txt", 0644, "lower");
  Open({{"files/diropt", "{(2)}"}});
  EXPECT_EQ(Lookup("readme.txt"), "readme.txt");
  EXPECT_EQ(Lookup("Readme.txt"), "README.TXT");
  EXPECT_EQ(Lookup("readme.txt"), "readme.txt");
  // Another share on the same directory that probes in upper case.
  auto uppering = Connect();
  std::unique_ptr<ZnUnixDirectory> other(static_cast<ZnUnixDirectory*>(uppering->AllocDir()));
  other->SetPath(CPath(""));
  tree_.reset();
  Open({{"files/diropt", "{(1)}"}});
  EXPECT_EQ(Lookup("Readme.txt"), "readme.txt");
  ZnDirectoryEntry entry;
  ASSERT_EQ(other->Find(U("Readme.txt"), 0, entry), 0u);
  EXPECT_EQ(S(entry.name.unixname), "README.TXT");
  // A tree that goes leaves nothing behind in the cache.
  const ZnConnectionTree* gone = tree_.get();
  tree_.reset();
  for (unsigned int slot = 0; slot < ZnUnixDirectory::tpathcache.Size(); ++slot) {
    EXPECT_NE(ZnUnixDirectory::tpathcache[slot], gone) << slot;
  }
}

TEST_F(DirSearchTest, LongNamesAreFoundByTheirShortNames) {
  File("VeryLongFileName.text");
  Open();
  ZnUniString shortName;
  ZnUniString longName;
  ZnNameGen::SetNames(ZnCString("VeryLongFileName.text"), tree_->FilenameConfig(), shortName, longName);
  ASSERT_LE(shortName.Length(), 12u);
  EXPECT_EQ(Lookup(S(shortName)), "VeryLongFileName.text");
  // And listed under both names.
  auto dir = SearchDir(true, "*.*");
  ASSERT_EQ(dir->StartSearch(), 0u);
  ZnDirectoryEntry entry;
  ASSERT_EQ(dir->Next(entry), 0u);
  EXPECT_EQ(S(entry.name.shortname), S(shortName));
  EXPECT_EQ(S(entry.name.longname), "VeryLongFileName.text");
  dir->CheckEndResume(false);
}

TEST_F(DirSearchTest, NamesThatLoseCharactersAreFoundByTheirMangledNames) {
  struct Utf8FileNames {
    const unsigned int saved = ZnSysEncoding::filesystem;
    Utf8FileNames() { ZnSysEncoding::filesystem = 46; }  // "\xFF" cannot be decoded
    ~Utf8FileNames() { ZnSysEncoding::filesystem = saved; }
  } utf8;
  // Each Unix name next to the name its client names would pass for.
  const char* const unixNames[] = {"ab*.c", "ab.c", "a\x01.c", "a.c", "ab\xFF.c", "ab\xFE.c"};
  for (const char* name : unixNames) File(name);
  for (const char* diropt : {"0", "3"}) {
    tree_.reset();
    Open({{"files/diropt", std::string("{(") + diropt + ")}"}});
    std::set<std::string> clientNames;
    for (const char* name : unixNames) {
      ZnUniString shortName;
      ZnUniString longName;
      ZnNameGen::SetNames(ZnCString(name), tree_->FilenameConfig(), shortName, longName);
      EXPECT_TRUE(clientNames.insert(S(longName)).second) << name << " long " << S(longName);
      EXPECT_TRUE(clientNames.insert(S(shortName)).second || shortName == longName) << name << " short";
      for (const ZnUniString& asked : {longName, shortName}) {
        ZnUnixDirectory::SetPathCacheLen(0);
        ZnUnixDirectory::SetPathCacheLen(10);
        auto dir = NewDir();
        ZnDirectoryEntry entry;
        ASSERT_EQ(dir->Find(asked, 0, entry), 0u) << diropt << " " << name << " as " << S(asked);
        EXPECT_EQ(S(entry.name.unixname), name) << diropt << " as " << S(asked);
      }
    }
  }
}

TEST_F(DirSearchTest, LookupErrors) {
  Open();
  uint32_t error = 0;
  Lookup("", &error);
  EXPECT_EQ(error, ZnSMBErr::ERRDOS_ERRbadfile);
  auto dir = NewDir("missing");
  ZnDirectoryEntry entry;
  EXPECT_EQ(dir->Find(U("x"), 1, entry), ZnSMBErr::ERRDOS_ERRbadpath);
  Lookup("nothing", &error);
  EXPECT_EQ(error, ZnSMBErr::ERRDOS_ERRbadfile);
  // ".." is never a name of a directory.
  Lookup("..", &error);
  EXPECT_EQ(error, ZnSMBErr::ERRDOS_ERRbadfile);
}

TEST_F(DirSearchTest, LinksOutOfTheShareAreNotDirectories) {
  const std::string outside = scratch_ + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/secret") << "secret";
  Link(outside, "escape");
  Dir("inside");
  Link("inside", "alias");
  Open({{"followlinks", "{(1)}"}});
  auto dir = NewDir();
  ZnDirectoryEntry entry;
  EXPECT_EQ(tree_->PathToDirAndEntry(U("escape\\secret"), dir.get(), entry), ZnSMBErr::ERRDOS_ERRbadpath);
  ASSERT_EQ(tree_->PathToDirAndEntry(U("escape"), NewDir().get(), entry), 0u);
  EXPECT_EQ(entry.attributes & 0x10, 0);
  // A link that stays inside is followed.
  ASSERT_EQ(tree_->PathToDirAndEntry(U("alias"), NewDir().get(), entry), 0u);
  EXPECT_EQ(entry.attributes & 0x10, 0x10);
}

// An entry read from the directory whose status can no longer be read is left
// out of the listing, never sent with empty fields.
TEST_F(DirSearchTest, EntriesWithoutAStatusAreLeftOut) {
  for (int i = 0; i < 6; ++i) File("gone" + std::to_string(i), 0644, "content");
  File("kept", 0644, "seven!!");
  Open({{"files/diropt", "{(0)}"}});
  auto dir = SearchDir(false, "*");
  ASSERT_EQ(dir->StartSearch(), 0u);
  ZnDirectoryEntry entry;
  // The first read takes every name of so small a directory at once.
  ASSERT_EQ(dir->Next(entry), 0u);
  for (int i = 0; i < 6; ++i) unlink(Path("gone" + std::to_string(i)).c_str());
  std::vector<std::string> rest;
  while (dir->Next(entry) == 0) {
    rest.push_back(S(entry.name.unixname));
    if (rest.back() == "kept") {
      EXPECT_EQ(entry.filesize, 7u);
    }
    EXPECT_NE(entry.modtime, 0u) << rest.back();
  }
  for (const std::string& name : rest) EXPECT_EQ(name.rfind("gone", 0), std::string::npos) << name;
  dir->CheckEndResume(false);
}

// The directory lookup without its one-step resolution of whole paths: the
// component-by-component walk alone.
class WalkOnly : public ZnUnixDirectory {
 public:
  using ZnUnixDirectory::ZnUnixDirectory;
  bool Descend(const ZnDList<ZnUniString>&, uint32_t, ZnDirectoryEntry&) override { return false; }
};

uint32_t DirSearchTest::FreshLookUp(const std::string& path, bool walkOnly, int diropt, ZnDirectoryEntry& entry,
                                    std::string* where) {
  ZnUnixDirectory::SetPathCacheLen(0);
  ZnUnixDirectory::SetPathCacheLen(10);
  tree_->StartProcessing();
  WalkOnly walk(tree_.get(), tree_->FilenameConfig(), false, diropt, &tree_->Paths());
  auto fast = NewDir();
  ZnDirectory* dir = walkOnly ? static_cast<ZnDirectory*>(&walk) : fast.get();
  const uint32_t error = tree_->PathToDirAndEntry(U(path), dir, entry);
  if (where != nullptr) *where = S(dir->Path());
  return error;
}

// A path resolved in one step beneath the root gives what the walk gives:
// the same error, directory and entry, with links on and off, ".." that
// tries to climb, names in another case, a missing middle or last component.
TEST_F(DirSearchTest, WholePathsResolveAsTheWalkDoes) {
  const std::string outside = scratch_ + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/secret") << "secret";
  Dir("sub");
  Dir("sub/inner");
  File("sub/inner/file.txt");
  File("sub/inner/Upper.TXT");
  File("sub/inner/LongerName.TXT");
  Dir("Mixed");
  Dir("Mixed/Case");
  File("Mixed/Case/File.TXT");
  File("plain.txt");
  Link("sub", "inlink");
  Link(outside, "outabs");
  Link("../outside", "outrel");
  Link("missing", "dangling");
  Link("sub/inner/file.txt", "sub/filelink");

  constexpr uint32_t kBadPath = ZnSMBErr::ERRDOS_ERRbadpath;
  constexpr uint32_t kBadFile = ZnSMBErr::ERRDOS_ERRbadfile;
  struct Case {
    const char* path;
    const char* keys;  // "l": followlinks 1; "n": longnotlower 1 (names with capitals are mangled)
    uint32_t error;
    const char* directory;  // below the root
    const char* name;       // the entry's Unix name
    bool isDirectory;
  };
  const Case cases[] = {
      {"sub\\inner\\file.txt", "", 0, "sub/inner", "file.txt", false},
      {"..\\..\\sub\\inner\\file.txt", "", 0, "sub/inner", "file.txt", false},
      {"sub\\..\\..\\plain.txt", "", 0, "", "plain.txt", false},
      {"sub/inner", "", 0, "sub", "inner", true},
      // Not as on disk: the probe in lower case, or the walk's directory reads.
      {"SUB\\Inner\\FILE.TXT", "", 0, "sub/inner", "file.txt", false},
      {"Mixed\\Case\\File.TXT", "", 0, "Mixed/Case", "File.TXT", false},
      {"MIXED\\case\\file.txt", "", 0, "Mixed/Case", "File.TXT", false},
      {"Mixed\\CASE\\File.TXT", "", 0, "Mixed/Case", "File.TXT", false},
      {"sub\\inner\\upper.txt", "", 0, "sub/inner", "Upper.TXT", false},
      // As written, yet a name no directory read would match.
      {"sub\\inner\\LongerName.TXT", "", 0, "sub/inner", "LongerName.TXT", false},
      {"sub\\inner\\LongerName.TXT", "n", kBadFile, "", "", false},
      // A missing directory is the lookup's own error; a file in the way is not a path.
      {"sub\\nothere\\file.txt", "", kBadFile, "", "", false},
      {"sub\\inner\\nothere.txt", "", kBadFile, "", "", false},
      {"plain.txt\\x", "", kBadPath, "", "", false},
      {"sub\\filelink", "", 0, "sub", "filelink", false},
      // Links off: a link is only itself.
      {"inlink", "", 0, "", "inlink", false},
      {"inlink\\inner\\file.txt", "", kBadPath, "", "", false},
      {"outabs\\secret", "", kBadPath, "", "", false},
      {"sub\\filelink\\x", "", kBadPath, "", "", false},
      // Links on: followed while they stay inside the root.
      {"inlink\\inner\\file.txt", "l", 0, "inlink/inner", "file.txt", false},
      {"inlink", "l", 0, "", "inlink", true},
      {"sub\\filelink", "l", 0, "sub", "filelink", false},
      {"outabs\\secret", "l", kBadPath, "", "", false},
      {"outrel\\secret", "l", kBadPath, "", "", false},
      {"outrel", "l", 0, "", "outrel", false},
      {"dangling", "l", 0, "", "dangling", false},
  };
  std::string loaded = "-";
  for (const Case& c : cases) {
    const std::string keys = c.keys;
    if (keys != loaded) {
      tree_.reset();
      Open({{"followlinks", keys.find('l') != std::string::npos ? "{(1)}" : "{(0)}"},
            {"files/longnotlower", keys.find('n') != std::string::npos ? "{(1)}" : "{(0)}"}});
      loaded = keys;
    }
    ZnUnixDirectory::SetPathCacheLen(0);
    ZnUnixDirectory::SetPathCacheLen(10);
    tree_->StartProcessing();
    auto fast = NewDir();
    ZnDirectoryEntry found;
    const uint32_t error = tree_->PathToDirAndEntry(U(c.path), fast.get(), found);
    const std::string where = std::string(c.path) + " keys '" + c.keys + "'";
    EXPECT_EQ(error, c.error) << where;
    if (error == 0 && c.error == 0) {
      EXPECT_EQ(S(fast->Path()), Path(c.directory)) << where;
      EXPECT_EQ(S(found.name.unixname), c.name) << where;
      EXPECT_EQ((found.attributes & 0x10) != 0, c.isDirectory) << where;
    }

    ZnUnixDirectory::SetPathCacheLen(0);
    ZnUnixDirectory::SetPathCacheLen(10);
    tree_->StartProcessing();
    WalkOnly walk(tree_.get(), tree_->FilenameConfig(), tree_->Settings().autoroot != 0,
                  static_cast<int>(tree_->Settings().diropt), &tree_->Paths());
    ZnDirectoryEntry walked;
    EXPECT_EQ(tree_->PathToDirAndEntry(U(c.path), &walk, walked), error) << where;
    if (error == 0) {
      EXPECT_EQ(S(walk.Path()), S(fast->Path())) << where;
      EXPECT_EQ(S(walked.name.unixname), S(found.name.unixname)) << where;
      EXPECT_EQ(walked.attributes, found.attributes) << where;
      EXPECT_EQ(walked.inodenum, found.inodenum) << where;
    }
  }

  // The directory of a new name, and the error of a missing directory.
  tree_.reset();
  Open();
  for (const auto& [path, error, directory] :
       {std::tuple<const char*, uint32_t, const char*>{"sub\\inner\\new.txt", 0, "sub/inner"},
        {"SUB\\INNER\\new.txt", 0, "sub/inner"},
        {"Mixed\\Case\\new.txt", 0, "Mixed/Case"},
        {"sub\\nothere\\new.txt", kBadFile, ""},
        {"plain.txt\\new.txt", kBadPath, ""}}) {
    auto dir = NewDir();
    ZnUniString name;
    EXPECT_EQ(tree_->PathToDirAndName(U(path), dir.get(), name), error) << path;
    if (error == 0) {
      EXPECT_EQ(S(dir->Path()), Path(directory)) << path;
      EXPECT_EQ(S(name), "new.txt") << path;
    }
  }
}

// Names that differ only in case, made on the host: whatever the directory
// option, a name that a file bears exactly as written is that file, in the
// lookup of one name, the whole path, the walk, the directory of a new name
// and a search without wildcards; other spellings still reach one of them.
TEST_F(DirSearchTest, TwinsDifferingInCaseAreFoundAsWritten) {
  for (const char* name : {"k.txt", "K.txt", "w.txt", "W.txt", "e.txt", "E.txt"}) File(name, 0644, name);
  Dir("d");
  Dir("D");
  File("D/only.txt");
  File("d/lower.txt");
  Dir("d/sub");
  Dir("D/sub");
  File("d/sub/deep.txt");
  File("D/sub/deep.txt");

  constexpr uint32_t kBadFile = ZnSMBErr::ERRDOS_ERRbadfile;
  struct Case {
    const char* path;
    uint32_t error;
    const char* directory;
    const char* name;
  };
  const Case cases[] = {
      {"k.txt", 0, "", "k.txt"},
      {"K.txt", 0, "", "K.txt"},
      {"w.txt", 0, "", "w.txt"},
      {"W.txt", 0, "", "W.txt"},
      {"e.txt", 0, "", "e.txt"},
      {"E.txt", 0, "", "E.txt"},
      {"D", 0, "", "D"},
      {"d", 0, "", "d"},
      {"D\\only.txt", 0, "D", "only.txt"},
      {"D\\ONLY.TXT", 0, "D", "only.txt"},
      // d/ exists as written: its twin's file is not looked for there.
      {"d\\only.txt", kBadFile, "", ""},
      {"D\\lower.txt", kBadFile, "", ""},
      // A middle component in neither case on disk: the probe or the read,
      // inside the directory taken as written.
      {"D\\SUB\\deep.txt", 0, "D/sub", "deep.txt"},
      {"d\\Sub\\DEEP.TXT", 0, "d/sub", "deep.txt"},
  };
  const std::pair<const char*, const char*> newNames[] = {
      {"D\\new.txt", "D"}, {"d\\new.txt", "d"}, {"D\\SUB\\new.txt", "D/sub"}};
  // A name that no file bears as written still finds both twins.
  const std::pair<const char*, std::set<std::string>> searches[] = {
      {"D\\*.*", {"only.txt"}},      {"d\\*.*", {"lower.txt"}},     {"K.txt", {"K.txt"}},          {"k.txt", {"k.txt"}},
      {"D\\only.txt", {"only.txt"}}, {"D\\SUB\\*.*", {"deep.txt"}}, {"K.TXT", {"k.txt", "K.txt"}},
  };

  for (const char* diropt : {"0", "1", "2", "3"}) {
    tree_.reset();
    Open({{"files/diropt", std::string("{(") + diropt + ")}"}});
    for (const Case& c : cases) {
      const std::string where = std::string(c.path) + " diropt " + diropt;
      for (const bool walkOnly : {false, true}) {
        ZnDirectoryEntry entry;
        std::string directory;
        const uint32_t error = FreshLookUp(c.path, walkOnly, std::atoi(diropt), entry, &directory);
        EXPECT_EQ(error, c.error) << where << " walk " << walkOnly;
        if (error != 0 || c.error != 0) continue;
        EXPECT_EQ(directory, Path(c.directory)) << where << " walk " << walkOnly;
        EXPECT_EQ(S(entry.name.unixname), c.name) << where << " walk " << walkOnly;
      }
    }
    for (const auto& [path, directory] : newNames) {
      auto dir = NewDir();
      ZnUniString name;
      ASSERT_EQ(tree_->PathToDirAndName(U(path), dir.get(), name), 0u) << path << " diropt " << diropt;
      EXPECT_EQ(S(dir->Path()), Path(directory)) << path << " diropt " << diropt;
    }
    for (const auto& [pattern, names] : searches) {
      for (const bool core : {false, true}) {
        auto dir = NewDir();
        dir->SetShortNamesOnly(core);
        dir->SetFilterByAttributes(true);
        ASSERT_EQ(tree_->PathToDirWithSearch(U(pattern), dir.get()), 0u) << pattern;
        ASSERT_EQ(dir->StartSearch(), 0u) << pattern;
        std::set<std::string> found;
        ZnDirectoryEntry entry;
        while (dir->Next(entry) == 0) found.insert(S(entry.name.unixname));
        dir->CheckEndResume(false);
        EXPECT_EQ(found, names) << pattern << " diropt " << diropt << " core " << core;
      }
    }
  }
}

// A remembered lookup of another spelling never stands for a file that has
// since come to bear the name as written.
TEST_F(DirSearchTest, PathCacheGivesWayToTheNameAsWritten) {
  File("x.txt", 0644, "lower");
  for (const char* diropt : {"0", "1"}) {
    tree_.reset();
    Open({{"files/diropt", std::string("{(") + diropt + ")}"}});
    ZnUnixDirectory::SetPathCacheLen(0);
    ZnUnixDirectory::SetPathCacheLen(10);
    EXPECT_EQ(Lookup("X.txt"), "x.txt") << diropt;
    File("X.txt", 0644, "upper");
    tree_->StartProcessing();
    EXPECT_EQ(Lookup("X.txt"), "X.txt") << diropt;
    EXPECT_EQ(Lookup("x.txt"), "x.txt") << diropt;
    unlink(Path("X.txt").c_str());
    tree_->StartProcessing();
    EXPECT_EQ(Lookup("X.txt"), "x.txt") << diropt;
  }
}

// The generator's mangled form of a name without extension: its base (the
// name without trailing dots), '~' and two base-32 digits of the whole
// name's checksum, low bits first.
std::string Mangled(const std::string& name) {
  static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  const uint32_t sum = ZnCheckSum::Sum(U(name));
  return name.substr(0, name.find('.')) + "~" + alphabet[sum & 31] + alphabet[(sum >> 5) & 31];
}

// Files made on the host under device names, beside twins in case and a
// file that bears the listed form itself, and names with trailing dots
// beside the same name without them: a listing shows each under a name of
// its own, and that name, looked up, walked to or searched for under every
// directory option, reaches that file and no other.
TEST_F(DirSearchTest, DeviceNamesAndTheirTwinsEachShowANameOfTheirOwn) {
  // The files a search for one name lists.
  const auto searched = [this](const std::string& path) {
    auto dir = NewDir();
    dir->SetFilterByAttributes(true);
    std::set<std::string> found;
    if (tree_->PathToDirWithSearch(U(path), dir.get()) != 0 || dir->StartSearch() != 0) return found;
    ZnDirectoryEntry entry;
    while (dir->Next(entry) == 0) found.insert(S(entry.name.unixname));
    dir->CheckEndResume(false);
    return found;
  };
  struct Case {
    const char* directory;
    std::map<std::string, std::string> listed;           // listed name -> host file
    std::map<std::string, std::string> lowerProbe = {};  // where diropt 1 lists otherwise
  };
  const Case cases[] = {
      {"twins", {{"CON_", "CON"}, {"con_", "con"}}},
      {"three", {{"NUL_", "NUL"}, {"nul_", "nul"}, {"Nul_", "Nul"}}},
      // The file that bears "CON_" keeps it; the device name is mangled.
      {"beside", {{"CON_", "CON_"}, {Mangled("CON"), "CON"}}},
      // Trailing dots are dropped from the form: the fewest dots keep it.
      {"dots", {{"AUX_", "AUX"}, {Mangled("AUX."), "AUX."}, {Mangled("AUX.."), "AUX.."}, {"lpt1_", "lpt1."}}},
      {"all",
       {{"CON_", "CON_"}, {Mangled("CON"), "CON"}, {"con_", "con"}, {"NUL_", "NUL"}, {"nul_", "nul"}, {"Nul_", "Nul"}}},
      // "y." and "y.." are shown as "y" too: the name without dots keeps it.
      {"trail", {{"y", "y"}, {Mangled("y."), "y."}, {Mangled("y.."), "y.."}}},
      {"trail2", {{"y", "y."}, {Mangled("y.."), "y.."}}},
      // Alone, a name with a trailing dot is shown without it.
      {"lone", {{"z", "z."}}},
      // A twin in case is a name of its own, unless the share's probe for
      // it would take the twin.
      {"cased", {{"Y", "Y."}, {"y", "y"}}, {{Mangled("Y."), "Y."}, {"y", "y"}}},
  };
  for (const Case& c : cases) {
    Dir(c.directory);
    for (const auto& [name, host] : c.listed) File(std::string(c.directory) + "/" + host, 0644, host);
  }
  const auto expected = [](const Case& c, const std::string& diropt) {
    return diropt == "1" && !c.lowerProbe.empty() ? c.lowerProbe : c.listed;
  };

  for (const char* diropt : {"0", "1", "2", "3"}) {
    tree_.reset();
    Open({{"files/diropt", std::string("{(") + diropt + ")}"}});
    for (const Case& c : cases) {
      const std::string where = std::string(c.directory) + " diropt " + diropt;
      for (const bool core : {false, true}) {
        auto dir = NewDir();
        dir->SetShortNamesOnly(core);
        dir->SetFilterByAttributes(true);
        ASSERT_EQ(tree_->PathToDirWithSearch(U(std::string(c.directory) + "\\*"), dir.get()), 0u) << where;
        ASSERT_EQ(dir->StartSearch(), 0u) << where;
        std::map<std::string, std::string> listed;
        ZnDirectoryEntry entry;
        while (dir->Next(entry) == 0) {
          const std::string name = S(core ? entry.name.shortname : entry.name.longname);
          if (name == "." || name == "..") continue;
          EXPECT_TRUE(listed.emplace(name, S(entry.name.unixname)).second) << where << " lists " << name << " twice";
        }
        dir->CheckEndResume(false);
        EXPECT_EQ(listed, expected(c, diropt)) << where << " core " << core;
      }
      for (const auto& [name, host] : expected(c, diropt)) {
        for (const bool walkOnly : {false, true}) {
          ZnDirectoryEntry entry;
          ASSERT_EQ(FreshLookUp(std::string(c.directory) + "\\" + name, walkOnly, std::atoi(diropt), entry), 0u)
              << where << " " << name;
          EXPECT_EQ(S(entry.name.unixname), host) << where << " " << name << " walk " << walkOnly;
          EXPECT_EQ(S(entry.name.longname), name) << where << " " << name << " walk " << walkOnly;
        }
        EXPECT_EQ(searched(std::string(c.directory) + "\\" + name), std::set<std::string>{host})
            << where << " " << name;
      }
    }
  }

  // Once the file that bears the form goes, the name it hid shows it again,
  // and the mangled name a client has seen still reaches that file.
  unlink(Path("beside/CON_").c_str());
  unlink(Path("trail/y").c_str());
  struct Left {
    const char* directory;
    std::string asked;
    const char* host;
    std::string listed;
  };
  const Left lefts[] = {
      {"beside", "CON_", "CON", "CON_"},   {"beside", Mangled("CON"), "CON", "CON_"},
      {"beside", "con_", "CON", "CON_"},   {"trail", "y", "y.", "y"},
      {"trail", Mangled("y."), "y.", "y"}, {"trail", Mangled("y.."), "y..", Mangled("y..")},
  };
  for (const Left& l : lefts) {
    tree_->StartProcessing();
    auto dir = NewDir(l.directory);
    ZnDirectoryEntry entry;
    ASSERT_EQ(dir->Find(U(l.asked), 1, entry), 0u) << l.asked;
    EXPECT_EQ(S(entry.name.unixname), l.host) << l.asked;
    EXPECT_EQ(S(entry.name.longname), l.listed) << l.asked;
    EXPECT_EQ(searched(std::string(l.directory) + "\\" + l.asked), std::set<std::string>{l.host}) << l.asked;
  }
}

}  // namespace

// The same searches as clients make them: TRANSACTION2 FIND_FIRST2 and
// FIND_NEXT2, and the core SEARCH, through the request engine's handlers.
namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) { ZnAppend(out, v); }
void Put32(std::vector<uint8_t>& out, uint32_t v) { ZnAppend(out, v); }
uint16_t Get16(const std::vector<uint8_t>& in, size_t at) { return ZnLEReader(in).At<uint16_t>(at).value(); }
uint32_t Get32(const std::vector<uint8_t>& in, size_t at) { return ZnLEReader(in).At<uint32_t>(at).value(); }

std::vector<uint8_t> Header(uint8_t command, uint16_t uid) {
  std::vector<uint8_t> out = {0xFF, 'S', 'M', 'B', command, 0, 0, 0, 0, 0x18, 0x01, 0x00};
  out.resize(24, 0);
  Put16(out, 1);  // TID
  Put16(out, 0x55);
  Put16(out, uid);
  Put16(out, 9);
  return out;
}

// One reply as the client reads it.
struct Reply {
  uint32_t error = 0;  // class | code << 8
  std::vector<uint8_t> params;
  std::vector<uint8_t> data;
  std::vector<uint8_t> raw;
};

class RequestSearchTest : public DirSearchTest {
 protected:
  void SetUp() override {
    DirSearchTest::SetUp();
    for (int i = 0; i < 50; ++i) File("file" + std::to_string(i) + ".dat");
    Dir("folder");
    Open({{"privileges", "{(root:*:1:*:*:rw)}"}});
    session_.tree = tree_.get();
    session_.users = {1, 2};
    session_.facts[1] = {U("root"), true, U("root")};
    session_.facts[2] = {U("stranger"), true, U("stranger")};
    tree_->PopulateUsers(nullptr);
  }

  Reply Run(const std::vector<uint8_t>& bytes) {
    session_.sent.clear();
    auto message = std::make_unique<ZnNetBIOSMessage>();
    message->Assign(bytes.data(), uint32_t(bytes.size()));
    ZnSMBRequest request(session_);
    EXPECT_TRUE(request.AssignNewMessage(std::move(message)));
    while (request.Process() == ZnSMBRequest::kNextAndX) {
    }
    Reply reply;
    if (session_.sent.empty()) return reply;
    reply.raw = session_.sent.back();
    reply.error = reply.raw.at(5) | uint32_t(Get16(reply.raw, 7)) << 8;
    if (reply.raw.at(32) == 10) {
      const size_t words = 33;
      const uint16_t paramCount = Get16(reply.raw, words + 6);
      const uint16_t paramOffset = Get16(reply.raw, words + 8);
      const uint16_t dataCount = Get16(reply.raw, words + 12);
      const uint16_t dataOffset = Get16(reply.raw, words + 14);
      reply.params.assign(reply.raw.begin() + paramOffset, reply.raw.begin() + paramOffset + paramCount);
      reply.data.assign(reply.raw.begin() + dataOffset, reply.raw.begin() + dataOffset + dataCount);
    }
    return reply;
  }

  Reply Trans2(uint16_t uid, uint16_t subcommand, const std::vector<uint8_t>& params, uint16_t maxData = 4000) {
    std::vector<uint8_t> out = Header(0x32, uid);
    out.push_back(15);
    const uint16_t paramOffset = 68;
    for (uint16_t w : {uint16_t(params.size()), uint16_t(0), uint16_t(10), maxData, uint16_t(0), uint16_t(0),
                       uint16_t(0), uint16_t(0), uint16_t(0), uint16_t(params.size()), paramOffset, uint16_t(0),
                       uint16_t(0), uint16_t(1), subcommand}) {
      Put16(out, w);
    }
    Put16(out, uint16_t(3 + params.size()));
    out.insert(out.end(), 3, 0);
    out.insert(out.end(), params.begin(), params.end());
    return Run(out);
  }

  // Level 1 entries with resume keys: the names, and the last key.
  static std::vector<std::string> Names(const Reply& reply, uint16_t count, uint32_t& key) {
    std::vector<std::string> names;
    size_t at = 0;
    for (uint16_t i = 0; i < count; ++i) {
      key = Get32(reply.data, at);
      const uint8_t length = reply.data.at(at + 4 + 22);
      names.emplace_back(reinterpret_cast<const char*>(reply.data.data()) + at + 4 + 23, length);
      at += 4 + 23 + length + 1;
    }
    return names;
  }

  Reply FindFirst(uint16_t uid, uint16_t count, uint16_t flags) {
    std::vector<uint8_t> params;
    Put16(params, 0x0000);  // no hidden, system or directory entries
    Put16(params, count);
    Put16(params, flags);
    Put16(params, 1);
    Put32(params, 0);
    for (char c : std::string("\\*")) params.push_back(uint8_t(c));
    params.push_back(0);
    return Trans2(uid, 1, params);
  }

  Reply FindNext(uint16_t uid, uint16_t sid, uint16_t count, uint32_t key, uint16_t flags,
                 const std::string& name = "") {
    std::vector<uint8_t> params;
    Put16(params, sid);
    Put16(params, count);
    Put16(params, 1);
    Put32(params, key);
    Put16(params, flags);
    for (char c : name) params.push_back(uint8_t(c));
    params.push_back(0);
    return Trans2(uid, 2, params);
  }

  Reply CoreSearch(uint16_t uid, uint16_t count, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> out = Header(0x81, uid);
    out.push_back(2);
    Put16(out, count);
    Put16(out, 0);
    std::vector<uint8_t> bytes = {4};
    for (char c : std::string("\\????????.???")) bytes.push_back(uint8_t(c));
    bytes.push_back(0);
    bytes.push_back(5);
    Put16(bytes, uint16_t(key.size()));
    bytes.insert(bytes.end(), key.begin(), key.end());
    Put16(out, uint16_t(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return Run(out);
  }
};

constexpr uint16_t kResumeKeys = 0x04;
constexpr uint16_t kCloseAtEnd = 0x02;

TEST_F(RequestSearchTest, FindFirstAndNextByThreesListEveryFileOnce) {
  Reply first = FindFirst(1, 3, kResumeKeys | kCloseAtEnd);
  ASSERT_EQ(first.error, 0u);
  ASSERT_EQ(first.params.size(), 10u);
  const uint16_t sid = Get16(first.params, 0);
  EXPECT_EQ(sid, 256);
  uint32_t key = 0;
  std::multiset<std::string> seen;
  for (const std::string& name : Names(first, Get16(first.params, 2), key)) seen.insert(name);
  bool end = Get16(first.params, 4) != 0;
  for (int steps = 0; !end && steps < 40; ++steps) {
    Reply next = FindNext(1, sid, 3, key, kResumeKeys | kCloseAtEnd);
    ASSERT_EQ(next.error, 0u);
    const uint16_t count = Get16(next.params, 0);
    EXPECT_LE(count, 3);
    for (const std::string& name : Names(next, count, key)) seen.insert(name);
    end = Get16(next.params, 2) != 0;
  }
  EXPECT_TRUE(end);
  std::multiset<std::string> made;
  for (int i = 0; i < 50; ++i) made.insert("file" + std::to_string(i) + ".dat");
  EXPECT_EQ(seen, made);
  // Closed at its end: nothing is kept, and the handle is gone.
  EXPECT_EQ(LongHelper::NumUsed(), 0u);
  EXPECT_EQ(FindNext(1, sid, 3, key, kResumeKeys).error, 0x1201u);
}

// Paged by the last name with key 0, as pysmb pages: every name once, also
// when another client moves the file a step resumes after out of the way
// before the step.
TEST_F(RequestSearchTest, ResumedByNameListsEveryNameOnce) {
  for (const bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "resume file moved away" : "plain");
    Reply first = FindFirst(1, 3, kResumeKeys | kCloseAtEnd);
    ASSERT_EQ(first.error, 0u);
    const uint16_t sid = Get16(first.params, 0);
    uint32_t key = 0;
    std::vector<std::string> last = Names(first, Get16(first.params, 2), key);
    std::multiset<std::string> seen(last.begin(), last.end());
    std::set<std::string> moved;
    bool end = Get16(first.params, 4) != 0;
    for (int steps = 0; !end && steps < 40; ++steps) {
      ASSERT_FALSE(last.empty());
      if (moving) {
        ASSERT_EQ(rename(Path(last.back()).c_str(), Path("folder/" + last.back()).c_str()), 0);
        moved.insert(last.back());
      }
      Reply next = FindNext(1, sid, 3, 0, kResumeKeys | kCloseAtEnd, last.back());
      ASSERT_EQ(next.error, 0u);
      last = Names(next, Get16(next.params, 0), key);
      seen.insert(last.begin(), last.end());
      end = Get16(next.params, 2) != 0;
    }
    EXPECT_TRUE(end);
    std::multiset<std::string> made;
    for (int i = 0; i < 50; ++i) made.insert("file" + std::to_string(i) + ".dat");
    EXPECT_EQ(seen, made);
    if (moving) {
      EXPECT_GE(moved.size(), 16u);
      for (const std::string& name : moved) {
        ASSERT_EQ(rename(Path("folder/" + name).c_str(), Path(name).c_str()), 0);
      }
    }
  }
}

TEST_F(RequestSearchTest, ExpiredForeignOrRefusedSearches) {
  Reply first = FindFirst(1, 3, kResumeKeys);
  ASSERT_EQ(first.error, 0u);
  const uint16_t sid = Get16(first.params, 0);
  uint32_t key = 0;
  Names(first, Get16(first.params, 2), key);
  // Another user of the session may not take it up, nor close it.
  EXPECT_EQ(FindNext(2, sid, 3, key, kResumeKeys).error, 0x0501u);  // no record on the share at all
  session_.facts[2] = {U("root"), true, U("other")};
  tree_->PopulateUid(2);
  EXPECT_EQ(FindNext(2, sid, 3, key, kResumeKeys).error, 0x1201u);
  EXPECT_EQ(FindNext(1, sid, 3, key, kResumeKeys).error, 0u);
  // Expired between requests.
  ZnUnixDirectory::ExpireDirs();
  EXPECT_EQ(FindNext(1, sid, 3, key, kResumeKeys).error, 0x1201u);
  EXPECT_EQ(FindNext(1, sid, 3, key, kResumeKeys).error, 0x1201u);
}

TEST_F(RequestSearchTest, CoreSearchResumesWithItsKeys) {
  std::vector<uint8_t> key;
  std::multiset<std::string> seen;
  for (int steps = 0; steps < 40; ++steps) {
    Reply reply = CoreSearch(1, 3, key);
    if (reply.error != 0) {
      EXPECT_EQ(reply.error, 0x1201u);
      break;
    }
    const uint16_t count = Get16(reply.raw, 33);
    if (count == 0) break;
    const size_t entries = 33 + 2 + 2 + 3;
    for (uint16_t i = 0; i < count; ++i) {
      const size_t at = entries + 43u * i;
      const char* name = reinterpret_cast<const char*>(reply.raw.data()) + at + 30;
      seen.insert(std::string(name, strnlen(name, 13)));
      key.assign(reply.raw.begin() + at, reply.raw.begin() + at + 21);
    }
    EXPECT_LT(key[12], 2) << "a core search id";
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 50u);
  EXPECT_TRUE(seen.count("FILE0.DAT") || seen.count("file0.dat")) << *seen.begin();
}

// Paging through a real directory with the continue flag, or with key 0 and
// no name, in replies too small for all that was asked for: every file once,
// and an end.
TEST_F(RequestSearchTest, ContinuedSearchListsEveryFileOnceAndEnds) {
  constexpr uint16_t kContinue = 0x08;
  struct Mode {
    const char* what;
    uint16_t flags;
  };
  for (const Mode& m : {Mode{"continue flag", kContinue}, Mode{"key 0, no name", 0}}) {
    // Level 1 with resume keys: about two entries fit in 100 bytes.
    std::vector<uint8_t> first;
    for (uint16_t w : {uint16_t(0), uint16_t(5), uint16_t(kResumeKeys | kCloseAtEnd), uint16_t(1)}) Put16(first, w);
    Put32(first, 0);
    for (char c : std::string("\\*")) first.push_back(uint8_t(c));
    first.push_back(0);
    Reply reply = Trans2(1, 1, first, 100);
    ASSERT_EQ(reply.error, 0u) << m.what;
    const uint16_t sid = Get16(reply.params, 0);
    uint32_t key = 0;
    std::multiset<std::string> seen;
    uint16_t count = Get16(reply.params, 2);
    bool end = Get16(reply.params, 4) != 0;
    int steps = 0;
    for (;;) {
      EXPECT_LT(count, 5) << m.what;
      for (const std::string& name : Names(reply, count, key)) seen.insert(name);
      if (end || ++steps == 100) break;
      std::vector<uint8_t> next;
      for (uint16_t w : {sid, uint16_t(5), uint16_t(1)}) Put16(next, w);
      Put32(next, 0);
      Put16(next, uint16_t(m.flags | kResumeKeys | kCloseAtEnd));
      next.push_back(0);
      reply = Trans2(1, 2, next, 100);
      ASSERT_EQ(reply.error, 0u) << m.what;
      count = Get16(reply.params, 0);
      end = Get16(reply.params, 2) != 0;
    }
    EXPECT_TRUE(end) << m.what;
    std::multiset<std::string> made;
    for (int i = 0; i < 50; ++i) made.insert("file" + std::to_string(i) + ".dat");
    EXPECT_EQ(seen, made) << m.what;
    EXPECT_EQ(LongHelper::NumUsed(), 0u) << m.what;
  }
}

// Only a long-name search goes on from where its last step left it: the same
// position given to a core search is an index it never handed out.
TEST_F(DirSearchTest, OnlyLongNameSearchesContinueFromTheirLastStep) {
  for (int i = 0; i < 4; ++i) File("g" + std::to_string(i));
  Open();
  for (const bool core : {false, true}) {
    auto dir = SearchDir(core, "g*");
    ASSERT_EQ(dir->StartSearch(), 0u);
    ZnDirectoryEntry entry;
    ASSERT_EQ(dir->Next(entry), 0u);
    ASSERT_EQ(dir->Next(entry), 0u);
    const unsigned int id = dir->ServerID();
    const std::string second = S(entry.name.unixname);
    // Where this step left it: after the second entry, kept as its reserved value.
    ASSERT_EQ(dir->Resume(id, entry.position, entry.position), 0u);
    dir->CheckEndResume(true);

    auto again = SearchDir(core, "");
    const uint32_t resumed = again->Resume(id, ZnDirectory::kLastPosition, 0);
    if (core) {
      EXPECT_EQ(resumed, ZnSMBErr::ERRDOS_ERRnofiles);
      continue;
    }
    ASSERT_EQ(resumed, 0u);
    EXPECT_EQ(again->Reserved(), entry.position);
    std::set<std::string> rest;
    while (again->Next(entry) == 0) rest.insert(S(entry.name.unixname));
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest.count(second), 0u);
    again->CheckEndResume(false);
  }
}

// A lookup or a search for one name passes most entries by without making
// their names: it must still find exactly what comparing every entry's names
// finds, among names that differ only in case and names beyond ASCII whose
// case folds to ASCII.
TEST_F(DirSearchTest, ExactNamesFindWhatEveryEntrysNamesWould) {
  struct Utf8FileNames {
    const unsigned int saved = ZnSysEncoding::filesystem;
    Utf8FileNames() { ZnSysEncoding::filesystem = 46; }
    ~Utf8FileNames() { ZnSysEncoding::filesystem = saved; }
  } utf8;
  const char* const unixNames[] = {"Report.TXT",
                                   "report.txt",
                                   "\xE2\x84\xAA\x65lvin.txt",
                                   "\xC5\xBFtar.txt",
                                   "\xC4\xB0ndex.txt",
                                   "LongFileName.txt",
                                   "name.",
                                   "con",
                                   "notes.md"};
  for (const char* name : unixNames) File(name);
  Open({{"files/diropt", "{(0)}"}});  // no probe: every lookup reads the directory
  auto fromUtf8 = [](const std::string& s) { return ZnUniString::CreateFrom(s.data(), s.size(), 46, 0); };
  // Every entry, in the directory's order, with its names.
  std::vector<std::pair<std::string, ZnUniString[2]>> listed;
  DIR* stream = opendir(Path("").c_str());
  ASSERT_NE(stream, nullptr);
  while (const struct dirent* read = readdir(stream)) {
    if (std::strcmp(read->d_name, "..") == 0) continue;
    listed.emplace_back();
    listed.back().first = read->d_name;
    ZnNameGen::SetNames(ZnCString(read->d_name), tree_->FilenameConfig(), listed.back().second[0],
                        listed.back().second[1]);
  }
  closedir(stream);
  ZnUniString mangled;
  ZnUniString unused;
  ZnNameGen::SetNames(ZnCString("LongFileName.txt"), tree_->FilenameConfig(), mangled, unused);

  std::vector<ZnUniString> asked = {mangled, mangled.Lowered()};
  for (const char* name : {"REPORT.TXT", "report.txt", "KELVIN.TXT",
                           "\xE2\x84\xAA"
                           "ELVIN.TXT",
                           "STAR.TXT", "\xC5\xBFTAR.TXT", "INDEX.TXT", "index.txt", "longfilename.TXT", "NAME", "name.",
                           "CON_", "con", "NOTES.MD", "notes", "missing.txt"}) {
    asked.push_back(fromUtf8(name));
  }
  int matched = 0;
  for (const ZnUniString& name : asked) {
    std::string first;
    std::set<std::string> all;
    ZnCString written;
    ZnUnixPath::UnixName(name, written);
    std::string exact;
    for (const auto& [unixName, names] : listed) {
      if (!ZnCaseLessCompare(name, names[0]) && !ZnCaseLessCompare(name, names[1])) continue;
      if (first.empty()) first = unixName;
      if (exact.empty() && (name == names[0] || name == names[1])) exact = unixName;
      all.insert(unixName);
      ++matched;
    }
    // One that shows the name exactly comes before one in another case.
    if (!exact.empty()) first = exact;
    // An entry that bears the name as written is the one meant.
    if (all.count(S(written)) != 0) {
      first = S(written);
      all = {first};
    }
    ZnUnixDirectory::SetPathCacheLen(0);
    ZnUnixDirectory::SetPathCacheLen(10);
    auto dir = NewDir();
    ZnDirectoryEntry entry;
    const uint32_t found = dir->Find(name, 0, entry);
    EXPECT_EQ(found == 0 ? S(entry.name.unixname) : "", first) << S(name);
    if (found != 0) {
      EXPECT_EQ(found, ZnSMBErr::ERRDOS_ERRbadfile) << S(name);
    }

    auto search = SearchDir(false, "");
    search->SetSearchName(name);
    ASSERT_EQ(search->StartSearch(), 0u) << S(name);
    std::set<std::string> searched;
    while (search->Next(entry) == 0) searched.insert(S(entry.name.unixname));
    search->CheckEndResume(false);
    EXPECT_EQ(searched, all) << S(name);
  }
  EXPECT_GE(matched, 12);  // the table finds what it is meant to
}

// The core search lists by 8.3 names, yet a pattern that is a long name, or
// has no 8.3 form, still finds the file by its long name.
TEST_F(DirSearchTest, CoreSearchFindsLongNames) {
  File("torture_search.txt");
  File("short.txt");
  Open();
  const std::pair<const char*, std::set<std::string>> cases[] = {
      {"torture_search.txt", {"torture_search.txt"}}, {"TORTURE_SEARCH.TXT", {"torture_search.txt"}},
      {"torture_s*.txt", {"torture_search.txt"}},     {"short.txt", {"short.txt"}},
      {"*.txt", {"torture_search.txt", "short.txt"}}, {"nothere.txt", {}},
  };
  for (const auto& [pattern, names] : cases) {
    auto dir = SearchDir(true, pattern, 0);
    ASSERT_EQ(dir->StartSearch(), 0u) << pattern;
    std::set<std::string> found;
    ZnDirectoryEntry entry;
    while (dir->Next(entry) == 0) found.insert(S(entry.name.unixname));
    dir->CheckEndResume(false);
    EXPECT_EQ(found, names) << pattern;
  }
}

}  // namespace
