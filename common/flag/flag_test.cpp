/*
 * Checks FlagSet parsing, its error and help text, and the duration parser and formatter, mostly
 * with tables of inputs and expected results. ParseWith declares one fixed set of flags, parses a
 * row's arguments and copies the outcome into a Parsed, so a row holds only arguments and
 * expectations. No state passes between rows, because each call builds its own FlagSet and output
 * stream. The help and duration tests call the library directly, since they need other flags or
 * none.
 */
#include "common/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillon::flag {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A snapshot of one parse, held by value because the FlagSet that owns the parsed values is gone
// once ParseWith returns.
struct Parsed {
  std::string name = "x";
  bool wait = false;
  nanoseconds timeout{0};
  int64_t count = 0;
  std::vector<std::string> headers;
  std::vector<std::string> rest;
  std::string error;  // empty: parsed
  std::string output;
};

// The declaring calls return references to values that Parse fills in later, so they are bound
// before Parse and read after it. Values and output are copied even when parsing fails, which lets
// a test look at the error and the printed text together.
Parsed ParseWith(const std::vector<std::string>& args) {
  std::ostringstream out;
  FlagSet fs("download", &out);
  // The default is not empty, so the "--name=" row can tell a flag set to empty text from one
  // never given.
  std::string& name = fs.String("name", "x", "output file name");
  bool& wait = fs.Bool("wait", false, "wait until the job finishes");
  nanoseconds& timeout = fs.Duration("timeout", {}, "maximum wait time (for example 30m)");
  int64_t& count = fs.Int("count", 0, "how many");
  std::vector<std::string>& headers = fs.Strings("header", "request header (repeatable)");
  Parsed p;
  if (auto st = fs.Parse(args); !st) p.error = st.error().Message();
  p.name = name;
  p.wait = wait;
  p.timeout = timeout;
  p.count = count;
  p.headers = headers;
  p.rest = fs.Args();
  p.output = out.str();
  return p;
}

TEST(FlagSetTest, SyntaxAndStops) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool wait;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first argument that is no flag, so {"url", "-wait"} leaves both in rest
  // and wait false. The first "--" also stops it and is dropped, but a second one is kept:
  // {"-wait", "--", "--", "u"} leaves {"--", "u"}. A lone "-" is an ordinary argument. When a flag
  // is repeated the last value holds.
  const Case cases[] = {
      {{"-name", "a", "url"}, "a", false, {"url"}},
      {{"--name", "a", "url"}, "a", false, {"url"}},
      {{"-name=a=b", "url"}, "a=b", false, {"url"}},
      {{"--name=", "url"}, "", false, {"url"}},
      {{"-name", "-wait"}, "-wait", false, {}},  // a value may look like a flag
      {{"-wait", "url"}, "x", true, {"url"}},
      {{"--wait=false", "url"}, "x", false, {"url"}},
      {{"-wait=T", "--wait=0", "-wait"}, "x", true, {}},
      {{"-wait", "false"}, "x", true, {"false"}},  // a switch takes no next argument
      {{"url", "-wait"}, "x", false, {"url", "-wait"}},
      {{"--", "-wait"}, "x", false, {"-wait"}},
      {{"-wait", "--", "--", "u"}, "x", true, {"--", "u"}},
      {{"-", "-wait"}, "x", false, {"-", "-wait"}},
      {{}, "x", false, {}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.error, "") << testing::PrintToString(c.args);
    EXPECT_EQ(p.name, c.name) << testing::PrintToString(c.args);
    EXPECT_EQ(p.wait, c.wait) << testing::PrintToString(c.args);
    EXPECT_EQ(p.rest, c.rest) << testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, ValuesOfEachKind) {
  // A separate value and one after "=" are mixed on purpose: both header forms must append to the
  // same list, in the order given.
  Parsed p = ParseWith({"-timeout", "1h30m", "--count=-12", "--header", "A: 1", "-header=B: 2", "rest"});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.timeout, 90min);
  EXPECT_EQ(p.count, -12);
  EXPECT_EQ(p.headers, (std::vector<std::string>{"A: 1", "B: 2"}));
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest"}));
}

TEST(FlagSetTest, ErrorsAreWrittenWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages about a known or unknown flag name it with one dash, even when it was given with two,
  // while syntax errors repeat the argument as typed. The twenty-digit count is well formed but
  // above the int64_t maximum, so it must be a range error and not a parse error.
  const Case cases[] = {
      {{"-json"}, "flag provided but not defined: -json"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-wait=maybe"}, "invalid boolean value \"maybe\" for -wait: parse error"},
      {{"-timeout", "10"}, "invalid value \"10\" for flag -timeout: time: missing unit in duration \"10\""},
      {{"-timeout", "5y"}, "invalid value \"5y\" for flag -timeout: time: unknown unit \"y\" in duration \"5y\""},
      {{"-count", "1.5"}, "invalid value \"1.5\" for flag -count: parse error"},
      {{"-count", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -count: value out of range"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.error, c.error) << testing::PrintToString(c.args);
    // The error line has to come first on the stream with the usage right after it; the flag list
    // itself is left to the layout test.
    EXPECT_TRUE(p.output.starts_with(c.error + "\nUsage of download:\n")) << p.output;
  }
}

TEST(FlagSetTest, HelpAndUsageLayout) {
  for (const char* help : {"-h", "--help", "-help"}) {
    std::ostringstream out;
    FlagSet fs("download", &out);
    fs.String("name", "", "output file name");
    fs.String("folder", "media", "folder");
    fs.Bool("wait", false, "wait until the job finishes");
    fs.Bool("v", true, "verbose");
    // The word in backquotes replaces the type name in the usage line and loses its quotes, giving
    // "-timeout time". The line break checks that later lines get the same indent.
    fs.Duration("timeout", 90s, "maximum wait `time`\nsecond line");
    fs.Strings("header", "request header in 'Name: Value' form (repeatable)");
    // Help ends the parse, so the undefined flag after it must add no error of its own to the
    // output.
    auto st = fs.Parse({help, "-unknown"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrHelp()));
    // Flags are listed by name, not in the order declared. A default is printed only when it is
    // not the zero value, so -name and -wait show none, and the one-letter switch keeps its text
    // on its own line after a tab.
    EXPECT_EQ(out.str(),
              "Usage of download:\n"
              "  -folder string\n    \tfolder (default \"media\")\n"
              "  -header value\n    \trequest header in 'Name: Value' form (repeatable)\n"
              "  -name string\n    \toutput file name\n"
              "  -timeout time\n    \tmaximum wait time\n    \tsecond line (default 1m30s)\n"
              "  -v\tverbose (default true)\n"
              "  -wait\n    \twait until the job finishes\n");
  }
  // A defined -h is an ordinary flag.
  FlagSet fs("x");
  bool& h = fs.Bool("h", false, "host mode");
  EXPECT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(DurationTest, ParseAndFormat) {
  struct Case {
    const char* text;
    nanoseconds want;
  };
  // Digits may be missing on one side of the point, as in ".5s" and "1.s". The last row is the
  // largest count of nanoseconds that fits int64_t.
  const Case ok[] = {
      {"0", 0ns},
      {"90s", 90s},
      {"30m", 30min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-2m", -2min},
      {"+5s", 5s},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // Only zero may go without a unit, so "1" fails where "0" passes. A sign is taken at the front
  // only, ".s" has no digits at all, and 9223372036854775808ns is one past the largest value.
  for (const char* bad : {"", "-", "s", "1", "1.5", ".s", "1h-5m", "abc", "9223372036854775808ns", "1e3s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  // Once a larger unit is used the smaller ones are written too, so 90 minutes end in "0s". Below
  // one second a single smaller unit is chosen: 1500ns is 1.5 microseconds.
  EXPECT_EQ(FormatDuration(0ns), "0s");
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(-90s), "-1m30s");
  EXPECT_EQ(FormatDuration(1500ns), "1.5\xC2\xB5s");
}

}  // namespace
}  // namespace quillon::flag
