/*
 * Checks QuoteForShell two ways: against fixed expected strings, and by passing the quoted text
 * through a real shell and comparing what comes back. The expected strings wrap the text in double
 * quotes and backslash-escape only ", \, $ and `. Characters such as ', ;, *, a line feed and !
 * are left as they are.
 */
#include "zanko/orsa/utils/ShellQuote.h"

#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "support/IgnoredSigchld.h"
#include "zanko/orsa/utils/LinuxUtils.h"

namespace zanko {
namespace orsa {
namespace utils {
namespace {

struct QuoteCase {
  std::string path;
  std::string quoted;
};

TEST(QuoteForShellTest, EscapesOnlyWhatDoubleQuotesLeaveActive) {
  const QuoteCase cases[] = {
      {"/opt/p/pkg.bin", "\"/opt/p/pkg.bin\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"$HOME", "\"\\$HOME\""},
      {"`id`", "\"\\`id\\`\""},
      {"it's;*\n!", "\"it's;*\n!\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(c.quoted, QuoteForShell(c.path)) << c.path;
  }
}

TEST(QuoteForShellTest, TheShellSeesExactlyTheOriginalText) {
  const orsa_test::IgnoredSigchld ignored_sigchld;
  // "trailing\\" ends in a backslash that would escape the closing quote if left bare, and ""
  // checks an empty quoted pair.
  const std::string paths[] = {
      "plain",         "with blank",      "dq\"inside",   "back\\slash", "trailing\\",
      "$(id)",         "${HOME}$1$$",     "`id`",         "semi;colon",  "star*?[a]",
      "single'quote",  "new\nline",       "tab\there",    "-dash",       "\\\"$`all",
      "!bang",         "~tilde",          "#hash",        "a&b|c>d<e",   "",
  };
  for (const std::string& path : paths) {
    std::deque<std::string> output_lines;
    // printf '%s' prints its single argument without adding a line feed, so any expansion or word
    // splitting by the shell would change the output.
    ASSERT_EQ(0, LinuxUtils::cmd_system("printf '%s' " + QuoteForShell(path), output_lines))
        << path;
    std::string seen;
    for (const std::string& line : output_lines) seen += line;
    // The marker's own line feed ends the last line.
    EXPECT_EQ(path + "\n", seen);
  }
}

}  // namespace
}  // namespace utils
}  // namespace orsa
}  // namespace zanko
