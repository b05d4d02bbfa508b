// The command lines a printer share gives qlnprint: placeholders replaced
// inside the words of the administrator's command, values that cannot be
// passed refused, and passwords kept out of logged command lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shares/ZnPrintCommand.h"

namespace printcommand_test {

ZnPrintSubstitutions Values(const std::string& user) {
  return {{"%pn%", ZnUniString("laser")},
          {"%un%", ZnPrintCommand::Text(user)},
          {"%ji%", ZnUniString("")},
          {"%bf%", ZnUniString("AB12345")},
          {"%pf%", ZnUniString("/var/spool/q")}};
}

TEST(PrintCommandLine, WordsAndPlaceholders) {
  struct Case {
    std::string command;
    std::string user;
    std::string list;
  } cases[] = {
      {"print %bf% in %pf% on %pn%", "ann", "print AB12345 in /var/spool/q on laser"},
      {"lpr -P %pn%%ji%", "ann", "lpr -P laser"},
      {"echo 100% {a b} \"c d\"", "ann", "echo 100% {a b} {c d}"},
      {"lpr -U %un% -U%un%", "ann", "lpr -U ann -Uann"},
      {"lpr %un% %un%", "a b", "lpr {a b} {a b}"},
      // Nothing a client chooses is read as Tcl or as a shell word.
      {"lpr %un%", "[exec touch x]", "lpr {[exec touch x]}"},
      {"lpr %un%", "$env(HOME)", "lpr {$env(HOME)}"},
      {"lpr %un%", "a;b|c>d", "lpr {a;b|c>d}"},
      {"lpr %un%", "\"q\" 'r'", "lpr {\"q\" 'r'}"},
      {"lpr %un%", "{", "lpr \\{"},
      // Inserted text is never scanned for placeholders again.
      {"lpr %un%", "%pn%", "lpr %pn%"},
      // A value may hold option and redirection characters past a word's start.
      {"lpr x%un%", "-x", "lpr x-x"},
      {"lpr %un%", "a-|<>&", "lpr a-|<>&"},
  };
  for (const Case& c : cases) {
    std::string list, why;
    ASSERT_TRUE(ZnPrintCommand::Build(ZnPrintCommand::Text(c.command), Values(c.user), list, why))
        << c.command << ": " << why;
    EXPECT_EQ(list, c.list) << c.command << " with " << c.user;
  }
}

TEST(PrintCommandLine, RefusedValuesAndCommands) {
  struct Case {
    std::string command;
    std::string user;
  } cases[] = {
      {"lpr %un%", "-oevil"},        {"lpr %un%", "|cat"},  {"lpr %un%", "<in"},
      {"lpr %un%", ">out"},          {"lpr %un%", "2>err"}, {"lpr %un%", "&"},
      {"lpr x%un%", "a\nb"},         {"lpr x%un%", "a\rb"}, {"lpr x%un%", std::string("a\0b", 3)},
      {"lpr {unclosed %un%", "ann"},
  };
  for (const Case& c : cases) {
    std::string list, why;
    EXPECT_FALSE(ZnPrintCommand::Build(ZnPrintCommand::Text(c.command), Values(c.user), list, why))
        << c.command << " with " << c.user;
    EXPECT_FALSE(why.empty());
  }
  // The administrator's own words are the administrator's business.
  std::string list, why;
  EXPECT_TRUE(ZnPrintCommand::Build(ZnUniString("lpr -o x %pn%"), Values("ann"), list, why));
}

TEST(PrintCommandLine, LoggedPasswordsAreHidden) {
  EXPECT_EQ(ZnPrintCommand::ForLog("qlncprint --password s3cret -P lp"), "qlncprint --password *** -P lp");
  EXPECT_EQ(ZnPrintCommand::ForLog("a {--password} {x y} --password"), "a --password *** --password");
  EXPECT_EQ(ZnPrintCommand::ForLog("lpr -P lp"), "lpr -P lp");
}

}  // namespace printcommand_test
