/*
 * Checks option parsing, the usage text and the path helpers against expected results. The parsing
 * and usage tests share one pair of specs, declared out of alphabetical order so that the usage
 * test can show the sorting.
 */
#include "internal/config/flags.h"

#include <gtest/gtest.h>

#include "internal/config/paths.h"

namespace quillon::config {
namespace {

const FlagSpec kSpecs[] = {{"port", "Server port"}, {"mode", "Run mode"}};

TEST(FlagsTest, ParsesValueFormsAndStopsAtTheFirstArgument) {
  using R = FlagParse::Result;
  struct Case {
    std::vector<std::string> args;
    R result;
    std::map<std::string, std::string> values;
    std::vector<std::string> rest;
    std::string error;
  };
  const Case cases[] = {
      {{"-port", "1", "-mode=server"}, R::kOk, {{"port", "1"}, {"mode", "server"}}, {}, ""},
      {{"--port", "1", "--mode=a=b"}, R::kOk, {{"port", "1"}, {"mode", "a=b"}}, {}, ""},
      {{"-port="}, R::kOk, {{"port", ""}}, {}, ""},
      {{"-port", "-mode"}, R::kOk, {{"port", "-mode"}}, {}, ""},  // a value may start with a dash
      {{"-port", "1", "-port", "2"}, R::kOk, {{"port", "2"}}, {}, ""},
      {{"serve", "-port", "1"}, R::kOk, {}, {"serve", "-port", "1"}, ""},
      {{"-port", "1", "--", "-mode", "x"}, R::kOk, {{"port", "1"}}, {"-mode", "x"}, ""},
      {{"-", "-port", "1"}, R::kOk, {}, {"-", "-port", "1"}, ""},
      {{"-h"}, R::kHelp, {}, {}, ""},
      {{"--help"}, R::kHelp, {}, {}, ""},
      {{"-port", "1", "-help=x"}, R::kHelp, {}, {}, ""},
      {{"-verbose"}, R::kError, {}, {}, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, R::kError, {}, {}, "flag provided but not defined: -verbose"},
      {{"-port"}, R::kError, {}, {}, "flag needs an argument: -port"},
      {{"---port", "1"}, R::kError, {}, {}, "bad flag syntax: ---port"},
      {{"-=1"}, R::kError, {}, {}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its arguments, since the rows share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagParse p = ParseFlags(kSpecs, c.args);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.error, c.error);
    // Values and leftovers count only on success: -port 1 -help=x stops with port already in
    // values, although its row lists none.
    if (c.result == R::kOk) {
      EXPECT_EQ(p.values, c.values);
      EXPECT_EQ(p.rest, c.rest);
    }
  }
}

TEST(FlagsTest, UsageListsOptionsByName) {
  EXPECT_EQ(Usage("server", kSpecs),
            "Usage of server:\n"
            "  -mode string\n    \tRun mode\n"
            "  -port string\n    \tServer port\n");
}

// The table pins down the edge cases: an empty path becomes a dot, ".." cannot climb above the
// root, so /a/../.. gives /, and a relative path keeps the steps it cannot cancel, so ../a/../../b
// gives ../../b.
TEST(PathsTest, CleanJoinAndParent) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},         {"a//b/./c/", "a/b/c"}, {"/a/../..", "/"},   {"../a/../../b", "../../b"},
      {"./plugins", "plugins"}, {"/x/bin/./data", "/x/bin/data"}, {"a/..", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/opt/q/bin", "./data"), "/opt/q/bin/data");
  EXPECT_EQ(JoinPath("/opt/q/bin", "../plugins"), "/opt/q/plugins");
  // An empty base must not add a leading slash, which would make the path absolute.
  EXPECT_EQ(JoinPath("", "./x"), "x");
  EXPECT_EQ(ParentDir("/opt/q/bin/server"), "/opt/q/bin");
  EXPECT_EQ(ParentDir("/server"), "/");
  EXPECT_EQ(ParentDir("server"), ".");
}

}  // namespace
}  // namespace quillon::config
