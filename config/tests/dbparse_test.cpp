/*
 * Feeds profile text to ZnDatabase::FromString and checks what comes out through ListValues,
 * KeyExists, ErrorString and ToString. An entry has the form [key={(value),(modifier)(value)}],
 * where the modifier with its comma may be left out. A parse returns 1 on success and 0 on the
 * first error, with the position in ErrorString. Several tests write a database out and read the
 * text back, so reader and writer have to change together. Results pile up in a database, hence
 * the fresh ZnDatabase for nearly every text.
 */
#include "config/ZnDBParse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ZnDatabase.h"
#include "config/tests/config_test_util.h"

namespace dbparse_test {

// Returns the bare values in stored order; modifiers do not show up, so tests that care about them
// compare ToString output instead.
std::vector<std::string> Values(const ZnDatabase& db, const std::string& key) {
  ZnDList<ZnUniString> out(10);
  db.ListValues(U(key), out, true);
  return V(out);
}

std::string Header() { return ZnDatabase::fileheader; }

// Text without an entry is a success, not an error. Its comments have no entry to attach to, so
// the written result is empty.
TEST(ProfileParse, TextsThatDefineNothing) {
  for (const std::string text :
       {"", "## only\n## header\n", "  \t\r\n\n# comment\n#\n  # indented\n", "## header without newline"}) {
    SCOPED_TRACE(text);
    ZnDatabase db;
    EXPECT_EQ(db.FromString(U(text), 0), 1);
    EXPECT_EQ(S(db.ErrorString()), "Success");
    EXPECT_EQ(S(db.ToString(-1)), "");
  }
}

TEST(ProfileParse, WhitespaceAroundBracesAndValues) {
  struct Case {
    std::string text;
    std::string key;
    std::vector<std::string> values;
  };
  // Whitespace is dropped only between tokens. Inside a key or value it counts: "[ a={( x )}]"
  // defines key " a" with value " x ", and the blank before "=" stays in "a b ". A backslash makes
  // the next character literal, so "\)" does not close the value. Note that {} holds no value
  // while {()} holds one empty value.
  const std::vector<Case> cases = {
      {"[a={}]", "a", {}},
      {"[a={(x)}]", "a", {"x"}},
      {"[a= \n{ \t(x)\n } \n]", "a", {"x"}},
      {"[ a={( x )}]", " a", {" x "}},
      {"[a b ={(1)(2)}]", "a b ", {"1", "2"}},
      {"[a={(x\\)y)}]", "a", {"x)y"}},
      {"[a\\=b={(1)}]", "a=b", {"1"}},
      {"[a={(\\\\)}]", "a", {"\\"}},
      {"[multi\nline={(one\ntwo)}]", "multi\nline", {"one\ntwo"}},
      {"[a={()}]", "a", {""}},
      {"[a={(x)#c\n(y)}]", "a", {"x", "y"}},
      {"[a={(\xc3\xa9\xe2\x82\xac)}]", "a", {"\xc3\xa9\xe2\x82\xac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZnDatabase db;
    ASSERT_EQ(db.FromString(U(c.text), 0), 1) << S(db.ErrorString());
    // Checked apart from the values, because for "[a={}]" an empty list is the expected result and
    // would not show that the key was stored.
    EXPECT_TRUE(db.KeyExists(U(c.key)));
    EXPECT_EQ(Values(db, c.key), c.values);
  }
}

TEST(ProfileParse, ModifiersAreKeptAndWrittenBack) {
  ZnDatabase db;
  // Already in the writer's own form, without blanks and with one line feed after the entry, so
  // the output can be compared with it directly.
  const std::string text = "[a={(1),(m1)(2),(m2)}]\n";
  ASSERT_EQ(db.FromString(U(text), 0), 1);
  EXPECT_EQ(Values(db, "a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(S(db.ToString(-1)), text);

  ZnDatabase spaced;
  // Blanks around the comma are accepted but not kept. The modifier belongs to the value before
  // it, so (2) is written without one.
  ASSERT_EQ(spaced.FromString(U("[a={(1) , (m1) (2)}]"), 0), 1);
  EXPECT_EQ(S(spaced.ToString(-1)), "[a={(1),(m1)(2)}]\n");
}

TEST(ProfileParse, ModifierDoesNotCarryOver) {
  ZnDatabase db;
  ASSERT_EQ(db.FromString(U("[a={(1),(m)}]\n[b={(2),(n)(3)}]\n"), 0), 1);
  std::string written = S(db.ToString(-1));
  // Value 2 has no modifier and follows an entry whose last value has one; a leftover "m" would
  // show up as "(2),(m)". Searching for each entry leaves their order open.
  EXPECT_NE(written.find("[b={(2),(n)(3)}]\n"), std::string::npos);
  EXPECT_NE(written.find("[a={(1),(m)}]\n"), std::string::npos);
}

TEST(ProfileParse, QuoteRoundTrips) {
  const std::vector<std::string> texts = {"plain", "a=b", "x)y", "back\\slash", "(open", "=)\\=)\\", "", "\n# [x]"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    ZnDatabase db;
    // The suffix keeps the key non-empty even when t is "". Each text is used as key, value and
    // modifier, so all three have to survive quoting.
    db.ClearKey(U(t + "key"));
    db.AppendValue(U(t + "key"), ZnDBValue(U(t), U(t)));
    std::string written = S(db.ToString(-1));
    ZnDatabase back;
    ASSERT_EQ(back.FromString(U(written), 0), 1) << written;
    EXPECT_EQ(Values(back, t + "key"), std::vector<std::string>{t});
    EXPECT_EQ(S(back.ToString(-1)), written);
  }
  // Only "=", ")" and the backslash are escaped. "(" needs no escape because it has no meaning
  // inside a key or value.
  EXPECT_EQ(S(ZnDBParse::Quote(U("a=b)c\\d(e"))), "a\\=b\\)c\\\\d(e");
}

TEST(ProfileParse, CommentsBelongToTheFollowingEntry) {
  ZnDatabase db;
  const std::string text = Header() + "\n# note\n[a={(1)}]\n";
  // The standard header is recognised and not taken as part of the first entry's comment;
  // otherwise each write and read would add another copy.
  ASSERT_EQ(db.FromString(U(text), 0), 1);
  EXPECT_EQ(S(db.ToString(-1)), "# note\n[a={(1)}]\n");

  // Blank lines collapse; carriage returns stay; trailing comments are lost.
  ZnDatabase crlf;
  // The two leading line feeds and the bare one before "# two" vanish, but the line holding only a
  // carriage return is not empty and stays in the comment.
  ASSERT_EQ(crlf.FromString(U("\n\n# one\r\n\r\n\n# two\r\n[b={}]\r\n# trailing\n"), 0), 1);
  EXPECT_EQ(S(crlf.ToString(-1)), "# one\r\n\r\n# two\r\n[b={}]\n");

  // Writing and reading back keeps every comment.
  ZnDatabase again;
  std::string written = S(crlf.ToString(-1));
  ASSERT_EQ(again.FromString(U(written), 0), 1);
  EXPECT_EQ(S(again.ToString(-1)), written);
}

TEST(ProfileParse, CommentIsReplacedOnRedefinition) {
  ZnDatabase db;
  // The second definition replaces the whole entry: value 1 goes, and since no comment precedes
  // the new one, "# old" goes too.
  ASSERT_EQ(db.FromString(U("# old\n[a={(1)}]\n[a={(2)}]\n"), 0), 1);
  EXPECT_EQ(S(db.ToString(-1)), "[a={(2)}]\n");
  // An entry right after another does not inherit its comment.
  ZnDatabase tight;
  ASSERT_EQ(tight.FromString(U("# first\n[a={}][b={}]"), 0), 1);
  EXPECT_EQ(S(tight.ToString(-1)).find("# first\n[b"), std::string::npos);
}

TEST(ProfileParse, ErrorMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines and characters count from 1, and end of text is reported one past the last character:
  // "[abc" has four characters, so (EOF) is at 5. After a line feed the count restarts on the next
  // line. The expected tokens depend on the state: after a value "(", "}" or ",", after a comma
  // only "(", after a modifier "(" or "}".
  const std::vector<Case> cases = {
      {"x", "Error: found \"x\" at character 1 in line 1 whilst looking for \"[\""},
      {"[abc", "Error: found \"(EOF)\" at character 5 in line 1 whilst looking for \"=\""},
      {"[a\\", "Error: found \"(EOF)\" at character 4 in line 1 whilst looking for \"=\""},
      {"\n\n[a=x", "Error: found \"x\" at character 4 in line 3 whilst looking for \"{\""},
      {"[a=", "Error: found \"(EOF)\" at character 4 in line 1 whilst looking for \"{\""},
      {"[a={x", "Error: found \"x\" at character 5 in line 1 whilst looking for \"(\" or \"}\""},
      {"[a={}x", "Error: found \"x\" at character 6 in line 1 whilst looking for \"]\""},
      {"[a={(x", "Error: found \"(EOF)\" at character 7 in line 1 whilst looking for \")\""},
      {"[a={(x\\", "Error: found \"(EOF)\" at character 8 in line 1 whilst looking for \")\""},
      {"[a={(x)y}]", "Error: found \"y\" at character 8 in line 1 whilst looking for \"(\", \"}\" or \",\""},
      {"[a={(x),y", "Error: found \"y\" at character 9 in line 1 whilst looking for \"(\""},
      {"[a={(x),(m", "Error: found \"(EOF)\" at character 11 in line 1 whilst looking for \")\""},
      {"[a={(x),(m\\", "Error: found \"(EOF)\" at character 12 in line 1 whilst looking for \")\""},
      {"[a={(x),(m)", "Error: found \"(EOF)\" at character 12 in line 1 whilst looking for \"(\" or \"}\""},
      {"[a={(x)\n}\n", "Error: found \"(EOF)\" at character 1 in line 3 whilst looking for \"]\""},
      {"[a={(x)\n", "Error: found \"(EOF)\" at character 1 in line 2 whilst looking for \"(\", \"}\" or \",\""},
      {"[a={(x),", "Error: found \"(EOF)\" at character 9 in line 1 whilst looking for \"(\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZnDatabase db;
    EXPECT_EQ(db.FromString(U(c.text), 0), 0);
    EXPECT_EQ(S(db.ErrorString()), c.message);
  }
}

// A value that lost its ")" stops at the next line that starts an entry,
// instead of running on into it; other lines stay part of the value.
TEST(ProfileParse, AnUnclosedValueStopsAtTheNextEntry) {
  const std::string access = "[smbserver/netbios/ip/connectionmanager/accesses={(*:127.*:0)(*:*:1)}]\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // The error points at the "[" of the next entry, not at the unclosed value. Blanks and tabs may
  // precede that bracket, an escaped "=" in its key is passed over until a bare "={" follows, and
  // a backslash before the line feed does not hide it.
  const std::vector<Case> refused = {
      {"[smbserver/lock/port={(4711}]\n" + access,
       "Error: found \"[\" at character 1 in line 2 whilst looking for \")\""},
      {"# c\n[a={(one\n two\n \t[b={(x)}]\n", "Error: found \"[\" at character 3 in line 4 whilst looking for \")\""},
      {"[a={(x\n[k\\=b={", "Error: found \"[\" at character 1 in line 2 whilst looking for \")\""},
      {"[a={(x\\\n[b={(y)}]", "Error: found \"[\" at character 1 in line 2 whilst looking for \")\""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    ZnDatabase db;
    EXPECT_EQ(db.FromString(U(c.text), 0), 0);
    EXPECT_EQ(S(db.ErrorString()), c.message);
    // Parsing ends at the error, so the intact access entry after the broken one is not read
    // either.
    EXPECT_FALSE(db.KeyExists(U("smbserver/netbios/ip/connectionmanager/accesses")));
  }

  struct Kept {
    std::string text;
    std::string value;
  };
  // A line counts as a new entry only if it begins with an unescaped "[" and has an unescaped "="
  // directly followed by "{". This is narrower than the entry syntax, which allows whitespace
  // before the brace.
  const std::vector<Kept> kept = {
      {"[a={(one\ntwo\n\nthree)}]", "one\ntwo\n\nthree"}, {"[a={(one\n[no key here\n)}]", "one\n[no key here\n"},
      {"[a={(one\nx [b={\n)}]", "one\nx [b={\n"},         {"[a={(one\n[b= {\n)}]", "one\n[b= {\n"},
      {"[a={(one\n[b=\n{\n)}]", "one\n[b=\n{\n"},         {"[a={(one\n\\[b={\n)}]", "one\n[b={\n"},
      {"[a={(one\n[b\\={\n)}]", "one\n[b={\n"},           {"[a={(one [b={c)}]", "one [b={c"},
  };
  for (const Kept& c : kept) {
    SCOPED_TRACE(c.text);
    ZnDatabase db;
    ASSERT_EQ(db.FromString(U(c.text), 0), 1) << S(db.ErrorString());
    EXPECT_EQ(Values(db, "a"), std::vector<std::string>{c.value});
  }

  // What the writer makes of such a value reads back unchanged.
  ZnDatabase written;
  // Escaping "=" inside values is what makes this work: the writer puts out "[b\={", which is not
  // taken for the start of an entry.
  ASSERT_EQ(written.FromString(U("[a={(one\n[b\\={\\))}]\n"), 0), 1);
  ZnDatabase reread;
  ASSERT_EQ(reread.FromString(written.ToString(-1), 0), 1) << S(reread.ErrorString());
  EXPECT_EQ(Values(reread, "a"), std::vector<std::string>{"one\n[b={)"});
}

TEST(ProfileParse, HeaderLinesCountInLineNumbers) {
  ZnDatabase db;
  EXPECT_EQ(db.FromString(U(Header() + "[a=x"), 0), 0);
  EXPECT_EQ(S(db.ErrorString()), "Error: found \"x\" at character 4 in line 5 whilst looking for \"{\"");
}

TEST(ProfileParse, EntryStoppedBeforeItsBraceIsNotCreated) {
  ZnDatabase db;
  // A failed parse keeps what it had read. Entry b exists once its brace is open and holds the
  // finished 3, but not the unclosed 4; c stops before its brace and is never created.
  EXPECT_EQ(db.FromString(U("[a={(1)(2)}]\n[b={(3)(4"), 0), 0);
  EXPECT_EQ(Values(db, "a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Values(db, "b"), std::vector<std::string>{"3"});
  EXPECT_EQ(db.FromString(U("[c=\n"), 0), 0);
  EXPECT_FALSE(db.KeyExists(U("c")));
}

TEST(ProfileParse, EntryToStringHasNoSpaces) {
  ZnDBEntry entry(U("k=y"));
  // The comment is written as it stands and has to bring its own line feed. An empty modifier
  // produces no comma.
  entry.comment = U("# c\n");
  entry.values.Insert(ZnDBValue(U("a)b"), U("")));
  entry.values.Insert(ZnDBValue(U("v"), U("m=")));
  EXPECT_EQ(S(ZnDBParse::ToString(entry)), "# c\n[k\\=y={(a\\)b)(v),(m\\=)}]\n");
}

}  // namespace dbparse_test
