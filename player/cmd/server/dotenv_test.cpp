/*
 * Checks the parser on text held in memory and the loader on a temporary file. The loader test
 * works on the test process's own environment, so it first puts each variable it judges into a
 * known state.
 */
#include "player/cmd/server/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quillon::player {
namespace {

TEST(ParseDotEnv, ReadsTheUsualForms) {
  auto pairs = ParseDotEnv(
      "# settings\n"
      "\n"
      "PORT=9090\n"
      "  HOST = 127.0.0.1  \n"
      "export QUILLON_ROUTER_MODE=debug\n"
      "BARE=some value # a comment\n"
      "HASH=a#b\n"
      "SINGLE='keep $this \\n as is' # c\n"
      "DOUBLE=\"line\\none \\\"quoted\\\"\"\n"
      "EMPTY=\n"
      "WITH_EQ=a=b\r\n");
  ASSERT_TRUE(pairs.has_value());
  // The pairs are compared as a vector, so their order must match the file too. SINGLE keeps its
  // backslash and n as two characters, whereas the same escape in DOUBLE becomes a line break; the
  // \r before the last line's end must not show up in WITH_EQ.
  EnvPairs want = {
      {"PORT", "9090"},
      {"HOST", "127.0.0.1"},
      {"QUILLON_ROUTER_MODE", "debug"},
      {"BARE", "some value"},
      {"HASH", "a#b"},
      {"SINGLE", "keep $this \\n as is"},
      {"DOUBLE", "line\none \"quoted\""},
      {"EMPTY", ""},
      {"WITH_EQ", "a=b"},
  };
  EXPECT_EQ(*pairs, want);
}

TEST(ParseDotEnv, RefusesAMalformedFileAsAWhole) {
  // The first text has a good line before the bad one, which shows that pairs already read are
  // dropped. The others try a leading digit, a blank in the name, an empty name, both kinds of
  // unclosed quote and words after a closing quote.
  for (const char* text :
       {"PORT=1\njust words\n", "1ABC=x\n", "A B=x\n", "=x\n", "Q=\"open\n", "Q='open\n", "Q=\"done\" trailing\n"}) {
    EXPECT_FALSE(ParseDotEnv(text).has_value()) << text;
  }
}

TEST(LoadDotEnv, FillsOnlyVariablesTheCallerLeftUnset) {
  auto path = std::filesystem::temp_directory_path() / ("player-dotenv-" + std::to_string(getpid()));
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before LoadDotEnv opens it.
  std::ofstream(path) << "PLAYER_TEST_SET=from-file\nPLAYER_TEST_UNSET=from-file\nPLAYER_TEST_EMPTY=from-file\n";
  setenv("PLAYER_TEST_SET", "from-caller", 1);
  setenv("PLAYER_TEST_EMPTY", "", 1);
  unsetenv("PLAYER_TEST_UNSET");
  LoadDotEnv(path.string());
  EXPECT_STREQ(getenv("PLAYER_TEST_SET"), "from-caller");
  EXPECT_STREQ(getenv("PLAYER_TEST_EMPTY"), "");
  EXPECT_STREQ(getenv("PLAYER_TEST_UNSET"), "from-file");

  // The valid pair comes before the broken line, so a loader that set variables while parsing
  // would leave PLAYER_TEST_OTHER behind.
  std::ofstream(path) << "PLAYER_TEST_OTHER=x\nbroken line\n";
  LoadDotEnv(path.string());
  EXPECT_EQ(getenv("PLAYER_TEST_OTHER"), nullptr);
  std::filesystem::remove(path);
  LoadDotEnv(path.string());  // a missing file is no error
}

}  // namespace
}  // namespace quillon::player
