/*
 * Checks, from a table of commands and their expected shown forms, that ZnPrintShownCommand masks
 * the word after each "--password" and leaves the rest of the command as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "printtools/ZnPrintHelper.h"

namespace printhelper_test {

struct ShownCase {
  const char* command;
  const char* shown;
};

// The cases include a braced password of two words, which must vanish whole, and a final
// "--password" with nothing after it to hide.
TEST(PrintHelperShownCommand, HidesTheWordAfterPassword) {
  const ShownCase cases[] = {
      {"lpq -P lp", "lpq -P lp"},
      {"qlncprint --password secret //srv/lp", "qlncprint --password *** //srv/lp"},
      {"qlncprint --password {two words} //srv/lp", "qlncprint --password *** //srv/lp"},
      {"a --password x --password y", "a --password *** --password ***"},
      {"a --password", "a --password"},
      // Not a list: the text up to the next blank goes.
      {"x {--password secret more", "x {--password *** more"},
      {"x \"--password  secret", "x \"--password  ***"},
  };
  for (const ShownCase& c : cases) EXPECT_EQ(ZnPrintShownCommand(c.command), c.shown) << c.command;
}

}  // namespace printhelper_test
