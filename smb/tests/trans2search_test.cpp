// TRANS2 FIND_FIRST2 / FIND_NEXT2 and FIND_CLOSE2 over a test share: whole
// listings across several requests, small client buffers, 8.3 and Unicode
// names, and the search-handle lifecycle.

#include <gtest/gtest.h>

#include <set>

#include "smb/tests/trans2_fixture.h"

namespace trans2search_test {

using namespace trans2test;

constexpr uint16_t kFindFirst = 1;
constexpr uint16_t kFindNext = 2;
constexpr uint16_t kAllAttributes = 0x16;  // hidden, system, directory
constexpr uint16_t kResumeKeys = 0x04;
constexpr uint16_t kCloseAtEnd = 0x02;
constexpr uint16_t kCloseAfter = 0x01;

struct Found {
  std::string name;
  std::string shortName;
  uint32_t index = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
};

struct Step {
  uint16_t sid = 0;
  uint16_t count = 0;
  uint16_t end = 0;
  std::vector<Found> entries;
  size_t dataLength = 0;
};

class Trans2SearchTest : public Trans2Test {
 protected:
  Bytes FirstParams(uint16_t count, uint16_t flags, uint16_t level, const std::string& pattern, bool unicode,
                    uint16_t attributes = kAllAttributes) {
    return Cat({Le16(attributes), Le16(count), Le16(flags), Le16(level), Le32(0), Path(pattern, unicode)});
  }
  Bytes NextParams(uint16_t sid, uint16_t count, uint16_t level, uint32_t resumeKey, uint16_t flags, bool unicode,
                   const std::string& last = "") {
    return Cat({Le16(sid), Le16(count), Le16(level), Le32(resumeKey), Le16(flags), Path(last, unicode)});
  }

  // The entries of an NT-level answer, walked by their next-entry offsets.
  Step Parse(uint16_t level, bool unicode, bool first) {
    Step s;
    const Answer& a = Last();
    size_t p = 0;
    if (first) {
      s.sid = static_cast<uint16_t>(LE(a.parameters, 0, 2));
      p = 2;
    }
    s.count = static_cast<uint16_t>(LE(a.parameters, p, 2));
    s.end = static_cast<uint16_t>(LE(a.parameters, p + 2, 2));
    EXPECT_EQ(a.parameters.size(), p + 8);
    s.dataLength = a.data.size();
    size_t at = 0;
    for (uint16_t i = 0; i < s.count; ++i) {
      const Bytes& d = a.data;
      Found f;
      const uint32_t next = static_cast<uint32_t>(LE(d, at, 4));
      f.index = static_cast<uint32_t>(LE(d, at + 4, 4));
      size_t nameAt = 0;
      uint32_t nameLength = 0;
      if (level == 0x104) {
        f.size = LE(d, at + 40, 8);
        f.attributes = static_cast<uint32_t>(LE(d, at + 56, 4));
        nameLength = static_cast<uint32_t>(LE(d, at + 60, 4));
        const uint8_t shortLength = d.at(at + 68);
        f.shortName = Utf8(ZnUniString::CreateFrom(d.data() + at + 70, shortLength, 44, 0));
        nameAt = at + 94;
      } else if (level == 0x101) {
        f.size = LE(d, at + 40, 8);
        nameLength = static_cast<uint32_t>(LE(d, at + 60, 4));
        nameAt = at + 64;
      }
      EXPECT_EQ(next, nameAt - at + nameLength) << "entry " << i;
      EXPECT_LE(nameAt + nameLength, d.size());
      f.name = Utf8(ZnUniString::CreateFrom(d.data() + nameAt, nameLength, unicode ? 44 : 30, 0));
      s.entries.push_back(f);
      at += next;
    }
    EXPECT_EQ(at, a.data.size());
    return s;
  }

  // Lists the whole root with FIND_FIRST2 and FIND_NEXT2, count entries at a
  // time; the names in order and the number of requests.
  std::vector<Found> ListAll(uint16_t level, bool unicode, uint16_t count, uint16_t maxData, int& requests) {
    std::vector<Found> all;
    const uint16_t flags = kResumeKeys | kCloseAtEnd;
    EXPECT_EQ(Trans2(kFindFirst, FirstParams(count, flags, level, "*", unicode), {}, unicode, maxData),
              ZnSMBRequest::kDone);
    if (tree->answers.size() != 1) return all;
    Step s = Parse(level, unicode, true);
    requests = 1;
    const uint16_t sid = s.sid;
    all.insert(all.end(), s.entries.begin(), s.entries.end());
    while (s.end == 0 && requests < 100) {
      EXPECT_LT(s.dataLength, maxData);
      const uint32_t key = s.entries.empty() ? 0 : s.entries.back().index;
      EXPECT_EQ(Trans2(kFindNext, NextParams(sid, count, level, key, flags, unicode), {}, unicode, maxData),
                ZnSMBRequest::kDone);
      if (tree->answers.size() != 1) break;
      s = Parse(level, unicode, false);
      ++requests;
      all.insert(all.end(), s.entries.begin(), s.entries.end());
    }
    return all;
  }

  void MakeMany(int n) {
    for (int i = 0; i < n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "Long file name number %02d.txt", i);
      MakeFile(name, std::string(static_cast<size_t>(i), 'x'));
    }
  }
};

TEST_F(Trans2SearchTest, ListsADirectoryAcrossRequests) {
  MakeMany(40);
  MakeFile("Grüße.txt", "hello");
  MakeDir("sub dir");
  for (bool unicode : {true, false}) {
    int requests = 0;
    const std::vector<Found> all = ListAll(0x104, unicode, 7, 0xFFFF, requests);
    ASSERT_EQ(all.size(), 42u) << "unicode " << unicode;
    EXPECT_EQ(requests, 7);  // the seventh finds the end
    std::set<std::string> names;
    std::set<std::string> shortNames;
    for (const Found& f : all) {
      names.insert(f.name);
      shortNames.insert(f.shortName);
    }
    EXPECT_EQ(names.size(), 42u);
    EXPECT_EQ(shortNames.size(), 42u);  // mangling keeps the 8.3 names apart
    EXPECT_TRUE(names.count("Long file name number 07.txt"));
    EXPECT_TRUE(names.count("sub dir"));
    if (unicode) {
      EXPECT_TRUE(names.count("Grüße.txt"));
    }
    for (const Found& f : all) {
      if (f.name.rfind("Long file name number 1", 0) == 0) {
        EXPECT_NE(f.shortName.find('~'), std::string::npos) << f.shortName;
        EXPECT_LE(f.shortName.size(), 12u);
      }
      if (f.name == "Long file name number 05.txt") {
        EXPECT_EQ(f.size, 5u);
      }
      if (f.name == "sub dir") {
        EXPECT_EQ(f.attributes, 0x10u);
      }
    }
  }
}

TEST_F(Trans2SearchTest, SmallClientBuffer) {
  MakeMany(30);
  int requests = 0;
  // About three entries of level 0x104 fit in 600 bytes.
  const std::vector<Found> all = ListAll(0x104, true, 100, 600, requests);
  EXPECT_EQ(all.size(), 30u);
  EXPECT_GE(requests, 8);

  // A buffer smaller than the first entry: nothing found.
  EXPECT_EQ(Trans2(kFindFirst, FirstParams(10, kResumeKeys, 0x104, "*", true), {}, true, 50), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRbadfile);
}

TEST_F(Trans2SearchTest, AnEntryThatFillsTheBufferWaitsForTheNextRequest) {
  MakeFile("a.txt");
  MakeFile("b.txt");
  // Level 0x101 in Unicode: 64 + 10 bytes an entry.
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(10, kResumeKeys, 0x101, "*", true), {}, true, 148), ZnSMBRequest::kDone);
  Step s = Parse(0x101, true, true);
  ASSERT_EQ(s.count, 1u);
  EXPECT_EQ(s.entries[0].name, "a.txt");
  EXPECT_EQ(s.end, 0u);
  ASSERT_EQ(Trans2(kFindNext, NextParams(s.sid, 10, 0x101, s.entries[0].index, kResumeKeys, true), {}, true, 149),
            ZnSMBRequest::kDone);
  Step t = Parse(0x101, true, false);
  ASSERT_EQ(t.count, 1u);
  EXPECT_EQ(t.entries[0].name, "b.txt");
  EXPECT_EQ(t.end, 1u);
}

TEST_F(Trans2SearchTest, Errors) {
  MakeFile("only.txt");
  struct Case {
    const char* what;
    Bytes params;
    uint32_t error;
  };
  const Case cases[] = {
      {"count 0", FirstParams(0, 0, 0x104, "*", false), ZnSMBErr::ERRDOS_ERRbadfile},
      {"unknown level", FirstParams(5, 0, 0x105, "*", false), ZnSMBErr::ERRDOS_ERRunknownlevel},
      {"no match", FirstParams(5, 0, 0x104, "*.doc", false), ZnSMBErr::ERRDOS_ERRbadfile},
      {"path through a file", FirstParams(5, 0, 0x104, "only.txt\\*", false), ZnSMBErr::ERRDOS_ERRbadpath},
      {"unknown handle", NextParams(300, 5, 0x104, 0, 0, false), ZnSMBErr::ERRDOS_ERRnofiles},
      {"handle 0", NextParams(0, 5, 0x104, 0, 0, false), ZnSMBErr::ERRDOS_ERRnofiles},
  };
  for (const Case& c : cases) {
    const bool next = std::string(c.what).find("handle") != std::string::npos;
    EXPECT_EQ(Trans2(next ? kFindNext : kFindFirst, c.params), ZnSMBRequest::kDone) << c.what;
    EXPECT_EQ(ReplyError(), c.error) << c.what;
    EXPECT_TRUE(tree->answers.empty()) << c.what;
  }
  // The search right is needed.
  tree->rights = ZnSMBRights(ZnUniString("rI"));
  EXPECT_EQ(Trans2(kFindFirst, FirstParams(5, 0, 0x104, "*", false)), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnoaccess);
}

TEST_F(Trans2SearchTest, HandleLifecycle) {
  MakeMany(5);
  // A resumed search may answer nothing: count 0, not the end.
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(2, kResumeKeys, 0x104, "*", false)), ZnSMBRequest::kDone);
  const Step s = Parse(0x104, false, true);
  EXPECT_GE(s.sid, 256u);
  ASSERT_EQ(Trans2(kFindNext, NextParams(s.sid, 0, 0x104, s.entries.back().index, 0, false)), ZnSMBRequest::kDone);
  Step t = Parse(0x104, false, false);
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.end, 0u);
  // FIND_CLOSE2 releases it; the handle of an ended search, like one never
  // given, is refused.
  const std::pair<uint16_t, uint32_t> closes[] = {{s.sid, 0},
                                                  {s.sid, ZnSMBErr::ERRDOS_ERRbadfid},
                                                  {999, ZnSMBErr::ERRDOS_ERRbadfid},
                                                  {0, ZnSMBErr::ERRDOS_ERRbadfid}};
  for (const auto& [sid, error] : closes) {
    MessageBuilder close(0x34);
    close.Block(Words({sid}), {});
    EXPECT_EQ(Run(close), ZnSMBRequest::kDone);
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(ReplyError(), error) << sid;
  }
  EXPECT_EQ(Trans2(kFindNext, NextParams(s.sid, 5, 0x104, 0, 0, false)), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnofiles);

  // Close after this request: the handle cannot be resumed.
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(2, kCloseAfter, 0x104, "*", false)), ZnSMBRequest::kDone);
  const uint16_t closed = Parse(0x104, false, true).sid;
  EXPECT_EQ(Trans2(kFindNext, NextParams(closed, 5, 0x104, 2, 0, false)), ZnSMBRequest::kDone);
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnofiles);

  // Without close-at-end the handle stays after the last entry.
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(50, 0, 0x104, "*", false)), ZnSMBRequest::kDone);
  const Step all = Parse(0x104, false, true);
  EXPECT_EQ(all.count, 5u);
  EXPECT_EQ(all.end, 1u);
  EXPECT_EQ(Trans2(kFindNext, NextParams(all.sid, 5, 0x104, all.entries.back().index, 0, false)), ZnSMBRequest::kDone);
  EXPECT_EQ(Parse(0x104, false, false).end, 1u);
}

// A search handle belongs to the user who started it: another user of the
// session neither resumes nor closes it (the handle names no search of
// theirs), an unknown UID is refused, and the owner's FIND_CLOSE2 ends it.
TEST_F(Trans2SearchTest, HandlesBelongToTheirUser) {
  MakeMany(5);
  session.users = {100, 200};
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(2, kResumeKeys, 0x104, "*", false)), ZnSMBRequest::kDone);
  const Step s = Parse(0x104, false, true);
  ASSERT_EQ(s.count, 2u);
  auto close = [&](uint16_t who) {
    uid = who;
    MessageBuilder b(0x34);
    b.Block(Words({s.sid}), {});
    EXPECT_EQ(Run(b), ZnSMBRequest::kDone);
    EXPECT_EQ(session.sent.size(), 1u);
    return ReplyError();
  };
  auto resumes = [&](uint16_t who) {
    uid = who;
    EXPECT_EQ(Trans2(kFindNext, NextParams(s.sid, 1, 0x104, s.entries.back().index, kResumeKeys, false)),
              ZnSMBRequest::kDone);
    return ReplyError() == 0 && tree->answers.size() == 1;
  };
  EXPECT_FALSE(resumes(200));
  EXPECT_EQ(close(200), ZnSMBErr::ERRDOS_ERRbadfid);
  EXPECT_EQ(close(55), ZnSMBErr::ERRSRV_ERRbaduid);
  EXPECT_TRUE(resumes(100));  // neither close ended it
  EXPECT_EQ(close(100), 0u);
  EXPECT_FALSE(resumes(100));
  EXPECT_EQ(ReplyError(), ZnSMBErr::ERRDOS_ERRnofiles);
}

TEST_F(Trans2SearchTest, AttributesAndPatterns) {
  MakeFile("plain.txt");
  MakeFile("other.doc");
  MakeDir("folder");
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(10, 0, 0x104, "*", false, 0)), ZnSMBRequest::kDone);
  Step s = Parse(0x104, false, true);
  EXPECT_EQ(s.count, 2u);  // directories only with their attribute asked for
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(10, 0, 0x104, "*.TXT", false)), ZnSMBRequest::kDone);
  s = Parse(0x104, false, true);
  ASSERT_EQ(s.count, 1u);
  EXPECT_EQ(s.entries[0].name, "plain.txt");
  // A name in a subdirectory; an exact name.
  MakeFile("folder/inner.txt");
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(10, 0, 0x104, "\\folder\\inner.txt", true), {}, true), ZnSMBRequest::kDone);
  s = Parse(0x104, true, true);
  ASSERT_EQ(s.count, 1u);
  EXPECT_EQ(s.entries[0].name, "inner.txt");
}

TEST_F(Trans2SearchTest, StandardAndUnixLevels) {
  MakeFile("ABCDEFGH", "12345");
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(10, kResumeKeys, 1, "*", false)), ZnSMBRequest::kDone);
  const Answer& a = Last();
  ASSERT_EQ(a.data.size(), 36u);
  EXPECT_EQ(LE(a.data, 0, 4), 1u);  // the resume key
  EXPECT_EQ(LE(a.data, 16, 4), 5u);
  EXPECT_EQ(LE(a.data, 20, 4), 1024u);
  EXPECT_EQ(a.data[26], 8);
  EXPECT_EQ(std::string(a.data.begin() + 27, a.data.begin() + 35), "ABCDEFGH");

  ASSERT_EQ(Trans2(kFindFirst, FirstParams(10, 0, 0x200, "*", true), {}, true), ZnSMBRequest::kDone);
  const Bytes& u = Last().data;
  const struct stat st = Status("ABCDEFGH");
  ASSERT_EQ(u.size(), 100u + 16);
  EXPECT_EQ(LE(u, 8, 8), 5u);
  EXPECT_EQ(LE(u, 40, 8), st.st_uid);
  EXPECT_EQ(LE(u, 56, 4), 0u);  // a regular file
  EXPECT_EQ(LE(u, 76, 8), (uint64_t{st.st_dev} << 32) | (st.st_ino & 0xFFFFFFFF));
  EXPECT_EQ(LE(u, 84, 8), st.st_mode);
  EXPECT_EQ(LE(u, 92, 8), 1u);
  // NT times are UTC.
  EXPECT_EQ(LE(u, 32, 8), uint64_t(st.st_mtime) * 10000000 + 116444736000000000ULL);
}

// A client that sends resume key 0 and a name (impacket and pysmb do)
// continues after that name. The last name sent is taken up where the
// search stands, reading no entry twice; another name is looked for from the
// start; a name that is gone continues after the last entry sent.
TEST_F(Trans2SearchTest, ResumesAfterTheLastName) {
  MakeMany(14);
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(2, 0, 0x104, "*", true), {}, true), ZnSMBRequest::kDone);
  const uint16_t sid = Parse(0x104, true, true).sid;
  auto name = [](int i) {
    char text[64];
    std::snprintf(text, sizeof text, "Long file name number %02d.txt", i);
    return std::string(text);
  };
  struct Case {
    const char* what;
    std::string resumeAfter;
    int first;       // the first entry of the answer
    size_t readsAt;  // entries the step may read: its own three, or the scan's too
  };
  const Case cases[] = {
      {"the last name sent", name(1), 2, 3},
      {"again the last name sent", name(4), 5, 3},
      {"an earlier name", name(3), 4, 14},
      {"a name never listed", "gone.txt", 7, 14 + 3},
      {"the last name, deleted since", name(9), 10, 3},
  };
  for (const Case& c : cases) {
    if (c.resumeAfter == name(9)) {
      ASSERT_EQ(unlink((root + "/" + name(9)).c_str()), 0);
    }
    const size_t before = TestDirectory::reads;
    ASSERT_EQ(Trans2(kFindNext, NextParams(sid, 3, 0x104, 0, kResumeKeys, true, c.resumeAfter), {}, true),
              ZnSMBRequest::kDone)
        << c.what;
    const Step s = Parse(0x104, true, false);
    ASSERT_EQ(s.count, 3u) << c.what;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.entries[i].name, name(c.first + i)) << c.what;
    EXPECT_EQ(s.end, 0u) << c.what;
    EXPECT_LE(TestDirectory::reads - before, c.readsAt) << c.what;
  }
}

// Through the transaction sender: the answer arrives in several reply SMBs
// that the client joins by their displacements.
TEST_F(Trans2SearchTest, AnswerSentInReplySMBs) {
  MakeMany(40);
  tree->capture = false;
  ASSERT_EQ(Trans2(kFindFirst, FirstParams(100, kResumeKeys, 0x104, "*", true), {}, true), ZnSMBRequest::kDone);
  ASSERT_GE(session.sent.size(), 2u);
  Bytes parameters;
  Bytes data;
  uint16_t total = 0;
  for (const Bytes& m : session.sent) {
    ASSERT_GE(m.size(), 32u + 1 + 20 + 2);
    EXPECT_EQ(m[4], 0x32);
    EXPECT_EQ(m[32], 10);
    const uint8_t* w = m.data() + 33;
    const uint16_t totalData = Get16(w + 2);
    const uint16_t pc = Get16(w + 6), po = Get16(w + 8), pd = Get16(w + 10);
    const uint16_t dc = Get16(w + 12), dof = Get16(w + 14), dd = Get16(w + 16);
    ASSERT_LE(size_t(po) + pc, m.size());
    ASSERT_LE(size_t(dof) + dc, m.size());
    EXPECT_LE(m.size(), session.ClientMaxBuffer());
    parameters.resize(std::max<size_t>(parameters.size(), pd + pc));
    std::copy(m.begin() + po, m.begin() + po + pc, parameters.begin() + pd);
    data.resize(std::max<size_t>(data.size(), dd + dc));
    std::copy(m.begin() + dof, m.begin() + dof + dc, data.begin() + dd);
    if (total == 0) total = totalData;
    EXPECT_EQ(totalData, total);
  }
  EXPECT_EQ(data.size(), total);
  ASSERT_EQ(parameters.size(), 10u);
  EXPECT_EQ(LE(parameters, 2, 2), 40u);
  EXPECT_EQ(LE(parameters, 4, 2), 1u);
  size_t at = 0;
  std::set<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const uint32_t length = static_cast<uint32_t>(LE(data, at + 60, 4));
    names.insert(Utf8(ZnUniString::CreateFrom(data.data() + at + 94, length, 44, 0)));
    at += LE(data, at, 4);
  }
  EXPECT_EQ(at, data.size());
  EXPECT_EQ(names.size(), 40u);
  EXPECT_TRUE(names.count("Long file name number 39.txt"));
}

// Paging with the continue flag, or with key 0 and no name, goes on after
// the last entry sent, also when the reply had no room for all it was asked
// for; a key sent with the continue flag is passed over.
TEST_F(Trans2SearchTest, ContinuesAfterTheLastEntrySent) {
  MakeMany(20);
  struct Mode {
    const char* what;
    uint16_t flags;
    uint32_t key;
  };
  const Mode modes[] = {{"continue flag", 0x08, 0}, {"continue flag, stale key", 0x08, 1}, {"key 0, no name", 0, 0}};
  for (const Mode& m : modes) {
    // About three entries of level 0x104 fit in 600 bytes; five are asked for.
    ASSERT_EQ(Trans2(kFindFirst, FirstParams(5, kCloseAtEnd, 0x104, "*", true), {}, true, 600), ZnSMBRequest::kDone);
    Step s = Parse(0x104, true, true);
    const uint16_t sid = s.sid;
    std::multiset<std::string> seen;
    int requests = 1;
    for (;;) {
      EXPECT_LT(s.count, 5u) << m.what;
      for (const Found& f : s.entries) seen.insert(f.name);
      if (s.end != 0 || requests == 50) break;
      ASSERT_EQ(Trans2(kFindNext, NextParams(sid, 5, 0x104, m.key, m.flags | kCloseAtEnd, true), {}, true, 600),
                ZnSMBRequest::kDone);
      ASSERT_EQ(tree->answers.size(), 1u) << m.what;
      s = Parse(0x104, true, false);
      ++requests;
    }
    EXPECT_EQ(s.end, 1u) << m.what;
    EXPECT_LT(requests, 15) << m.what;
    EXPECT_EQ(seen.size(), 20u) << m.what;
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 20u) << m.what;
  }
}

// last_name_offset points at the first byte of the last entry's name, past
// the entry's fixed part and any count, EA size, short name or pad before
// it, at every level, in FIND_FIRST2 and FIND_NEXT2; clients that resume by
// name read the name (and the resume key of its entry) there. A reply
// without an entry carries 0.
TEST_F(Trans2SearchTest, LastNameOffsetPointsAtTheLastName) {
  const std::set<std::string> made = {"a1.txt", "a2.txt", "a3.txt"};
  for (const std::string& name : made) MakeFile(name, "x");
  struct Case {
    uint16_t level;
    bool resumeKeys;
    bool unicode;
    uint32_t nameAt;  // where the name starts in each entry
  };
  const Case cases[] = {
      {1, false, false, 23},    {1, true, false, 27},      {1, false, true, 24},      {1, true, true, 28},
      {2, false, false, 27},    {2, true, true, 31},       {3, true, false, 31},      {3, false, true, 27},
      {4, false, false, 33},    {4, true, false, 37},      {4, false, true, 34},      {4, true, true, 38},
      {0x101, false, true, 64}, {0x101, false, false, 64}, {0x102, false, true, 68},  {0x103, false, false, 12},
      {0x104, false, true, 94}, {0x104, true, false, 94},  {0x200, false, true, 100}, {0x200, false, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " resume keys " << c.resumeKeys << " unicode "
                                    << c.unicode);
    // The names' lengths are equal, so are the entries': two in the first
    // reply, the third in the next, then none.
    const uint16_t flags = c.resumeKeys ? kResumeKeys : 0;
    ASSERT_EQ(Trans2(kFindFirst, FirstParams(2, flags, c.level, "a?.txt", c.unicode), {}, c.unicode),
              ZnSMBRequest::kDone);
    ASSERT_EQ(tree->answers.size(), 1u);
    const Answer first = Last();
    ASSERT_EQ(first.parameters.size(), 10u);
    ASSERT_EQ(LE(first.parameters, 2, 2), 2u);
    ASSERT_EQ(first.data.size() % 2, 0u);
    const size_t entry = first.data.size() / 2;
    const auto sid = static_cast<uint16_t>(LE(first.parameters, 0, 2));
    ASSERT_EQ(Trans2(kFindNext, NextParams(sid, 5, c.level, 0, flags | 0x08, c.unicode), {}, c.unicode),
              ZnSMBRequest::kDone);
    ASSERT_EQ(tree->answers.size(), 1u);
    const Answer next = Last();
    ASSERT_EQ(next.parameters.size(), 8u);
    ASSERT_EQ(LE(next.parameters, 0, 2), 1u);
    ASSERT_EQ(next.data.size(), entry);
    ASSERT_EQ(Trans2(kFindNext, NextParams(sid, 5, c.level, 0, flags | 0x08, c.unicode), {}, c.unicode),
              ZnSMBRequest::kDone);
    ASSERT_EQ(tree->answers.size(), 1u);
    EXPECT_EQ(LE(Last().parameters, 0, 2), 0u);
    EXPECT_EQ(LE(Last().parameters, 6, 2), 0u);

    const std::pair<const Answer*, size_t> replies[] = {{&first, 8}, {&next, 6}};
    for (const auto& [reply, field] : replies) {
      const size_t offset = LE(reply->parameters, field, 2);
      EXPECT_EQ(offset, reply->data.size() - entry + c.nameAt);
      // The level-0x200 name is always UTF-16LE; six characters.
      const bool wide = c.unicode || c.level == 0x200;
      const size_t length = wide ? 12 : 6;
      ASSERT_LE(offset + length, reply->data.size());
      const std::string name = Utf8(ZnUniString::CreateFrom(reply->data.data() + offset, length, wide ? 44 : 30, 0));
      EXPECT_TRUE(made.count(name)) << name;
    }
  }
}

}  // namespace trans2search_test
