/*
 * Exercises ZnDatabase mostly through profile text: a test loads entries, changes them by key, and
 * compares the listed keys, the values or the written text. The small helpers below turn those
 * results into std vectors. The later tests cover what callers cannot see directly, namely the key
 * hash that fixes the listing order and the answers kept between calls. Each test builds its own
 * database, so none depends on another.
 */
#include "config/ZnDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/tests/config_test_util.h"
#include "foundation/ZnCheckSum.h"

namespace database_test {

// An absent key and a key with no values both give an empty vector here; tests that need the
// difference ask KeyExists.
std::vector<std::string> Values(const ZnDatabase& db, const std::string& key, bool byModifier = true) {
  ZnDList<ZnUniString> out(10);
  db.ListValues(U(key), out, byModifier);
  return V(out);
}

std::vector<std::string> Keys(const ZnDatabase& db, const std::string& prefix) {
  ZnDList<ZnUniString> out(10);
  db.ListKeys(U(prefix), out);
  return V(out);
}

// Listing order follows the key hashes, so tests that care only about the set of names sort it
// first.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ASSERT_EQ ends only this helper: on a failed load the test is marked failed but its remaining
// lines still run.
void Load(ZnDatabase& db, const std::string& text, int tag = 0) { ASSERT_EQ(db.FromString(U(text), tag), 1); }

// The last two checks try a third spelling and a mere beginning of a stored key; neither may be
// found.
TEST(ProfileDatabase, KeysMatchExactlyWithCase) {
  ZnDatabase db;
  Load(db, "[smbserver/Foo={(upper)}]\n[smbserver/foo={(lower)}]\n");
  EXPECT_EQ(Values(db, "smbserver/Foo"), std::vector<std::string>{"upper"});
  EXPECT_EQ(Values(db, "smbserver/foo"), std::vector<std::string>{"lower"});
  EXPECT_FALSE(db.KeyExists(U("smbserver/FOO")));
  EXPECT_FALSE(db.KeyExists(U("smbserver/fo")));
}

// Below "a", the keys a/b/c and a/b/d give "b" once and a/e gives "e". The keys "a" and "a/" have
// no next component, and "ab/x" only shares a letter with the prefix.
TEST(ProfileDatabase, ListKeysGivesDistinctNextComponents) {
  ZnDatabase db;
  Load(db, "[a/b/c={}]\n[a/b/d={}]\n[a/e={}]\n[a={}]\n[a/={}]\n[ab/x={}]\n");
  EXPECT_EQ(Sorted(Keys(db, "a")), (std::vector<std::string>{"b", "e"}));

  // What the list held before counts as already listed.
  ZnDList<ZnUniString> out = L({"e"});
  db.ListKeys(U("a"), out);
  EXPECT_EQ(Sorted(V(out)), (std::vector<std::string>{"b", "e"}));

  EXPECT_TRUE(Keys(db, "nothing").empty());
}

TEST(ProfileDatabase, ListKeysWithEmptyPrefixGivesWholeKeys) {
  ZnDatabase db;
  Load(db, "[a/b={}]\n[/lead/x={}]\n");
  // A key beginning with "/" also lies below the empty component.
  EXPECT_EQ(Sorted(Keys(db, "")), (std::vector<std::string>{"/lead/x", "a/b", "lead"}));
}

// "ab" and "b/a" must survive the removal of "a": the match is on whole components from the start
// of the key. An empty prefix removes everything.
TEST(ProfileDatabase, RemoveKeysTakesTheKeyAndItsSubtree) {
  ZnDatabase db;
  Load(db, "[a={}][a/x={}][a/x/y={}][ab={}][b/a={}]");
  db.RemoveKeys(U("a"));
  EXPECT_EQ(Sorted(Keys(db, "")), (std::vector<std::string>{"ab", "b/a"}));
  db.RemoveKeys(U(""));
  EXPECT_TRUE(Keys(db, "").empty());
}

// Half of 400 interleaved keys go at once, so removal has to cope with survivors between the
// removed ones; keep/199 checks that a late one can still be found.
TEST(ProfileDatabase, RemoveKeysInALargeDatabase) {
  ZnDatabase db;
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "[keep/" + std::to_string(i) + "={(v)}]\n";
    text += "[drop/" + std::to_string(i) + "={(v)}]\n";
  }
  Load(db, text);
  db.RemoveKeys(U("drop"));
  EXPECT_EQ(Keys(db, "").size(), 200u);
  EXPECT_TRUE(Keys(db, "drop").empty());
  EXPECT_EQ(Values(db, "keep/199"), std::vector<std::string>{"v"});
}

// Setting a tag or comment on an absent key does nothing, and reading its tag gives -1. ClearKey
// and AppendValue do create the key, with tag 0.
TEST(ProfileDatabase, TagAndCommentOfAbsentKeysCreateNothing) {
  ZnDatabase db;
  EXPECT_EQ(db.Tag(U("none")), -1);
  db.Tag(U("none"), 5);
  db.Comment(U("none"), U("# c\n"));
  EXPECT_FALSE(db.KeyExists(U("none")));

  db.ClearKey(U("made"));
  EXPECT_TRUE(db.KeyExists(U("made")));
  EXPECT_EQ(db.Tag(U("made")), 0);
  db.Tag(U("made"), 7);
  EXPECT_EQ(db.Tag(U("made")), 7);

  db.AppendValue(U("appended"), ZnDBValue(U("v"), U("")));
  EXPECT_EQ(db.Tag(U("appended")), 0);
  EXPECT_EQ(Values(db, "appended"), std::vector<std::string>{"v"});
}

TEST(ProfileDatabase, ClearKeyKeepsTagAndComment) {
  ZnDatabase db;
  Load(db, "# note\n[k={(1)(2)}]\n", 3);
  db.ClearKey(U("k"));
  EXPECT_TRUE(Values(db, "k").empty());
  EXPECT_EQ(db.Tag(U("k")), 3);
  // The written text is the proof that the comment outlived the values.
  EXPECT_EQ(S(db.ToString(-1)), "# note\n[k={}]\n");
}

TEST(ProfileDatabase, EmptyValueListExists) {
  ZnDatabase db;
  Load(db, "[a={}]");
  EXPECT_TRUE(db.KeyExists(U("a")));
  EXPECT_TRUE(Values(db, "a").empty());
}

// The second definition replaces the whole entry: three values become one, and the old comment
// goes although the new text has none. Loading several sources in turn into one database relies on
// this.
TEST(ProfileDatabase, RedefinitionReplacesValuesCommentAndTag) {
  ZnDatabase db;
  Load(db, "# first\n[k={(1)(2)(3)}]\n", 1);
  Load(db, "[k={(9)}]\n", 2);
  EXPECT_EQ(Values(db, "k"), std::vector<std::string>{"9"});
  EXPECT_EQ(db.Tag(U("k")), 2);
  EXPECT_EQ(S(db.ToString(-1)), "[k={(9)}]\n");
}

// -1 selects every entry, while 0 is an ordinary tag that no entry here carries.
TEST(ProfileDatabase, ToStringSelectsByTag) {
  ZnDatabase db;
  Load(db, "[one={(1)}]\n", 1);
  Load(db, "[two={(2)}]\n", 2);
  EXPECT_EQ(S(db.ToString(1)), "[one={(1)}]\n");
  EXPECT_EQ(S(db.ToString(2)), "[two={(2)}]\n");
  EXPECT_EQ(S(db.ToString(0)), "");
  std::string all = S(db.ToString(-1));
  EXPECT_NE(all.find("[one={(1)}]\n"), std::string::npos);
  EXPECT_NE(all.find("[two={(2)}]\n"), std::string::npos);
  // Each line is 12 characters long, so 24 proves there is nothing besides the two entries, whose
  // order is left open.
  EXPECT_EQ(all.size(), 24u);
}

// The text after a comma, such as (m1), is the modifier of the value before it; neither way of
// listing may return it as a value.
TEST(ProfileDatabase, ModifiersNeverAppearInValueLists) {
  ZnDatabase db;
  Load(db, "[a={(1),(m1)(2)(3),(m3)}]");
  std::vector<std::string> expected{"1", "2", "3"};
  EXPECT_EQ(Values(db, "a", true), expected);
  EXPECT_EQ(Values(db, "a", false), expected);
}

// The error text is empty until a first load. Loading adds to what is there, so an empty text
// leaves "a" in place.
TEST(ProfileDatabase, EmptyTextSucceedsAndSaysSuccess) {
  ZnDatabase db;
  EXPECT_EQ(S(db.ErrorString()), "");
  Load(db, "[a={(1)}]");
  EXPECT_EQ(db.FromString(U(""), 0), 1);
  EXPECT_EQ(S(db.ErrorString()), "Success");
  EXPECT_EQ(Values(db, "a"), std::vector<std::string>{"1"});
}

// The text breaks off inside the second value of "b", and what was complete by then stays stored.
// This is why ZnSMBConfig::LoadFrom parses into a fresh database and discards it on failure.
TEST(ProfileDatabase, FailedLoadKeepsWhatWasRead) {
  ZnDatabase db;
  EXPECT_EQ(db.FromString(U("[a={(1)}]\n[b={(x)(y"), 0), 0);
  EXPECT_EQ(Values(db, "a"), std::vector<std::string>{"1"});
  EXPECT_EQ(Values(db, "b"), std::vector<std::string>{"x"});
  EXPECT_EQ(db.FromString(U("[c=x"), 0), 0);
  // This text fails before a value list begins, so the key is not created at all.
  EXPECT_FALSE(db.KeyExists(U("c")));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(S(db.ErrorString()).rfind("Error: found \"x\"", 0), 0u);
}

// Each key holds its own number, so an entry lost or mixed up while the database grows shows at
// once.
TEST(ProfileDatabase, ManyEntriesSurviveGrowth) {
  ZnDatabase db;
  std::string text;
  for (int i = 0; i < 500; ++i) text += "[k/" + std::to_string(i) + "={(" + std::to_string(i) + ")}]\n";
  Load(db, text);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(Values(db, "k/" + std::to_string(i)), std::vector<std::string>{std::to_string(i)});
  }
  EXPECT_EQ(Keys(db, "k").size(), 500u);
}

// A key's hash places it in the dictionary, and so fixes the order in which
// keys are listed: it must stay the profile checksum.
TEST(ProfileDatabase, KeyHashIsTheProfileChecksum) {
  std::vector<ZnUniString> texts = {
      U(""),  U("."),  U(".."),  U("..."),
      U("a"), U("ab"), U("abc"), U("smbserver/server/shares/unix/disk/share01/browsable")};
  // Code units with a high byte, including one whose low byte is zero, show that both halves enter
  // the sum.
  ZnUniString wide;
  for (uint16_t c : {0x00E9, 0x4E2D, 0xFFFF, 0x0100, 0x0041}) wide.Append(c);
  texts.push_back(wide);
  // Lengths just around 256 and beyond 65536. The multiplication is cut to 16 bits, so i = 9 gives
  // 71271 - 65536 = 5735, and the first character is 0.
  for (uint32_t n : {255u, 256u, 257u, 70001u}) {
    ZnUniString long_text;
    for (uint32_t i = 0; i < n; ++i) long_text.Append(static_cast<uint16_t>(i * 7919u));
    texts.push_back(long_text);
  }
  for (const ZnUniString& text : texts) {
    EXPECT_EQ(ZnHashedString(text).HashValue(), ZnCheckSum::Sum(text)) << "length " << text.Length();
  }
}

// The next components below s, in the order a walk of every key meets them.
std::vector<std::string> WalkOrder(const ZnDatabase& db) {
  std::vector<std::string> names;
  for (const std::string& key : Keys(db, "")) {
    if (key.rfind("s/", 0) != 0) continue;
    // Takes the text between "s/" and the next slash, or to the end when there is none: "s/a/x"
    // gives "a" and "s/d" gives "d".
    const std::string name =
        key.substr(2, key.find('/', 2) == std::string::npos ? std::string::npos : key.find('/', 2) - 2);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Lists and lookups answered again without a walk must still see every key
// that came or went since.
TEST(ProfileDatabase, ListsAndLookupsFollowEveryChange) {
  ZnDatabase db;
  Load(db, "[s/a/x={(1)}]\n[s/b/x={}]\n[s/b/y={}]\n[t/q={}]\n");
  EXPECT_EQ(Keys(db, "s"), WalkOrder(db));
  EXPECT_EQ(Sorted(Keys(db, "s")), (std::vector<std::string>{"a", "b"}));
  // The same question again with no change between; a kept answer must equal the walk in order as
  // well as content.
  EXPECT_EQ(Keys(db, "s"), WalkOrder(db));
  EXPECT_EQ(Keys(db, "t"), std::vector<std::string>{"q"});

  // Asking before the key exists matters: a remembered miss must not hide the key once AppendValue
  // adds it.
  EXPECT_FALSE(db.KeyExists(U("s/c/x")));
  db.AppendValue(U("s/c/x"), ZnDBValue(U("v"), ZnUniString()));
  EXPECT_TRUE(db.KeyExists(U("s/c/x")));
  EXPECT_EQ(Values(db, "s/c/x"), std::vector<std::string>{"v"});
  db.ClearKey(U("s/d"));
  Load(db, "[s/e/z={}]\n");
  EXPECT_EQ(Sorted(Keys(db, "s")), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(Keys(db, "s"), WalkOrder(db));

  EXPECT_EQ(Values(db, "s/a/x"), std::vector<std::string>{"1"});
  db.RemoveKeys(U("s/a"));
  EXPECT_FALSE(db.KeyExists(U("s/a/x")));
  EXPECT_TRUE(Values(db, "s/a/x").empty());
  // s/b/y remains, so "b" must still be listed although one of its keys is gone.
  db.RemoveKeys(U("s/b/x"));
  EXPECT_EQ(Sorted(Keys(db, "s")), (std::vector<std::string>{"b", "c", "d", "e"}));
  db.RemoveKeys(U(""));
  EXPECT_TRUE(Keys(db, "s").empty());
  EXPECT_FALSE(db.KeyExists(U("s/c/x")));

  // More prefixes than are kept at once.
  Load(db, "[p0/a={}][p1/a={}][p2/a={}][p3/a={}][p4/a={}][p5/a={}][p6/a={}][p7/a={}][p8/a={}][p9/a={}]");
  // The second round asks again for prefixes whose kept lists may have been displaced by later
  // ones.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Keys(db, "p" + std::to_string(i)), std::vector<std::string>{"a"});
  }
  // A list already given twice must still pick up a new key.
  db.AppendValue(U("p3/b"), ZnDBValue(U("v"), ZnUniString()));
  EXPECT_EQ(Sorted(Keys(db, "p3")), (std::vector<std::string>{"a", "b"}));
}

}  // namespace database_test
