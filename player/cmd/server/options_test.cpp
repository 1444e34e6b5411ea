/*
 * Runs tables of command lines through ParseOptions and compares the usage text character by
 * character. Much of what is pinned here is behaviour of the flag set beneath, such as its error
 * wording and the sorting of options, so a change there shows up in these tests.
 */
#include "player/cmd/server/options.h"

#include <gtest/gtest.h>

namespace quillon::player {
namespace {

using Kind = ParsedOptions::Kind;

TEST(ParseOptions, AcceptsOneOrTwoDashesAndBothValueForms) {
  // The last of several equal options wins, so /a followed by /b gives /b. "-db-path=" sets an
  // empty value, which cannot be told from an option that was not given. After "extra" or "--" the
  // remaining arguments are not read as options, so db_path stays empty.
  struct Case {
    std::vector<std::string> args;
    std::string video_root;
    std::string db_path;
  } cases[] = {
      {{}, "", ""},
      {{"-video-root", "/v"}, "/v", ""},
      {{"--video-root=/v", "--db-path", "/d"}, "/v", "/d"},
      {{"-db-path=", "-video-root", "-v"}, "-v", ""},  // a value may start with a dash
      {{"-video-root", "/a", "-video-root", "/b"}, "/b", ""},
      {{"-video-root", "/v", "extra", "-db-path", "/d"}, "/v", ""},  // an operand ends the options
      {{"--", "-db-path", "/d"}, "", ""},
  };
  for (const Case& c : cases) {
    ParsedOptions got = ParseOptions(c.args);
    // Stops at the first command line that fails to parse, because the options are filled in only
    // for kRun.
    ASSERT_EQ(got.kind, Kind::kRun);
    EXPECT_EQ(got.options.video_root, c.video_root);
    EXPECT_EQ(got.options.db_path, c.db_path);
  }
}

TEST(ParseOptions, ReportsHelpAndUsageErrors) {
  // An unknown option is reported with one dash and without its value, so "--nope=1" gives
  // "-nope", while a syntax error repeats the argument as typed. Help is recognised after a valid
  // option too and carries no message.
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string message;
  } cases[] = {
      {{"-h"}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-video-root", "/v", "-h"}, Kind::kHelp, ""},
      {{"-port", "1"}, Kind::kUsageError, "flag provided but not defined: -port"},
      {{"--nope=1"}, Kind::kUsageError, "flag provided but not defined: -nope"},
      {{"-video-root"}, Kind::kUsageError, "flag needs an argument: -video-root"},
      {{"---video-root"}, Kind::kUsageError, "bad flag syntax: ---video-root"},
  };
  for (const Case& c : cases) {
    ParsedOptions got = ParseOptions(c.args);
    // The first argument labels a failure, so each case in this table needs at least one.
    EXPECT_EQ(got.kind, c.kind) << c.args[0];
    EXPECT_EQ(got.message, c.message) << c.args[0];
  }
}

TEST(UsageText, ListsEveryOptionWithItsHelp) {
  // The options appear sorted by name, not in the order PlayerFlags defines them. Changing a help
  // string there means changing it here as well.
  EXPECT_EQ(UsageText("quillon-player"),
            "Usage of quillon-player:\n"
            "  -allowed-hosts string\n"
            "    \tComma-separated host names that may address the player besides IP addresses, localhost and this "
            "machine's names (env ALLOWED_HOSTS)\n"
            "  -allowed-origins string\n"
            "    \tComma-separated origins of other web pages that may read the player's answers (env "
            "ALLOWED_ORIGINS)\n"
            "  -db-path string\n"
            "    \tPath to engine's SQLite database (read-only, for download history)\n"
            "  -video-root string\n"
            "    \tLocal folder path containing video files\n");
}

}  // namespace
}  // namespace quillon::player
