/*
 * Feeds single console lines to parsers compiled from small pattern sets and compares the event,
 * the error text and the ParseState left behind. The table tests run each row on its own copy of a
 * starting state, so no row depends on the one before it. The remaining tests cover the removal of
 * colour sequences, the choice of capture group for destinations, and which pattern a compile
 * failure names.
 */
#include "internal/pkg/downloader/parser/line_parser.h"

#include <gtest/gtest.h>

namespace quillon::parser {
namespace {

// Patterns in the style of an aria2 plugin.
schema::ConsoleReg Aria2Like() {
  schema::ConsoleReg reg;
  reg.Percent = R"(\((\d+(?:\.\d+)?)%\))";
  reg.Speed = R"(DL:(\S+?)\])";
  reg.Error = R"(\[ERROR\]|errorCode=)";
  reg.Start = R"(^Download started)";
  reg.IsLive = R"(LIVE)";
  // Each alternative has its own group, so a match fills one and leaves the other unset;
  // ParseDestination has to step over the unset one.
  reg.Destination = R"(Download complete: (.*)|Saved to (.+))";
  return reg;
}

LineParser MustParser(const schema::ConsoleReg& reg) {
  auto p = NewLineParser(reg);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return std::move(*p);
}

ParseState State(bool ready, double percent, std::string speed, bool live) {
  ParseState st;
  st.Ready = ready;
  st.Percent = percent;
  st.Speed = std::move(speed);
  st.IsLive = live;
  return st;
}

TEST(LineParserTest, ParseFollowsItsOrder) {
  struct Case {
    const char* name;
    ParseState before;
    std::string line;
    std::string_view want_event;
    std::string want_error;
    ParseState after;
  };
  const ParseState fresh;
  // Non-default values make an accidental reset visible in the rows that expect no change.
  const ParseState ready{true, 10, "1MiB", false};
  // In the two start rows that begin fresh, Ready is still false afterwards: Parse reports the
  // event there and leaves the flag to its caller, whereas a first percentage or speed sets it
  // directly. In the error row the state keeps 10 and 1MiB although the line also holds LIVE, 99%
  // and 9MiB.
  const Case cases[] = {
      {"colour-free progress", ready, "[#1 5MiB/10MiB(42.5%) DL:2.1MiB]", "", "", State(true, 42.5, "2.1MiB", false)},
      {"last of several percentages", ready, "(10%) then (20%) DL:3KiB]", "", "", State(true, 20, "3KiB", false)},
      {"error wins over everything", State(true, 10, "1MiB", false), "\x1b[31m[ERROR]\x1b[0m LIVE (99%) DL:9MiB]", "",
       "[ERROR] LIVE (99%) DL:9MiB]", State(true, 10, "1MiB", false)},
      {"start line reads no numbers", fresh, "Download started (50%) DL:1MiB]", kEventReady, "",
       State(false, 0, "", false)},
      {"start line still sets live", fresh, "Download started LIVE", kEventReady, "", State(false, 0, "", true)},
      {"start pattern ignored once ready", ready, "Download started", "", "", ready},
      {"first percentage implies ready", fresh, "(3%)", kEventReady, "", State(true, 3, "", false)},
      {"first speed implies ready", fresh, "DL:5KiB]", kEventReady, "", State(true, 0, "5KiB", false)},
      {"a plain line changes nothing", fresh, "Connecting to 127.0.0.1", "", "", fresh},
      {"live is never cleared", State(true, 1, "", true), "plain", "", "", State(true, 1, "", true)},
  };
  LineParser p = MustParser(Aria2Like());
  for (const Case& c : cases) {
    ParseState st = c.before;
    ParseResult r = p.Parse(c.line, st);
    EXPECT_EQ(r.Event, c.want_event) << c.name;
    EXPECT_EQ(r.Error, c.want_error) << c.name;
    EXPECT_EQ(st.Ready, c.after.Ready) << c.name;
    EXPECT_DOUBLE_EQ(st.Percent, c.after.Percent) << c.name;
    EXPECT_EQ(st.Speed, c.after.Speed) << c.name;
    EXPECT_EQ(st.IsLive, c.after.IsLive) << c.name;
  }
}

TEST(LineParserTest, ColourCaseReadsTheNumbersExactly) {
  LineParser p = MustParser(Aria2Like());
  ParseState st = State(true, 10, "1MiB", false);
  p.Parse("[#1 \x1b[32m5.0MiB/10MiB(\x1b[1m42.5%\x1b[0m)\x1b[0m DL:\x1b[36m2.1MiB\x1b[0m]", st);
  // The sequences sit inside the parentheses, so only their removal lets
  // the pattern see "(42.5%)".
  EXPECT_DOUBLE_EQ(st.Percent, 42.5);
  // Left in place, the sequences would be captured too, since \S also matches the escape byte and
  // the closing bracket comes after the reset.
  EXPECT_EQ(st.Speed, "2.1MiB");
}

TEST(LineParserTest, GroupRules) {
  struct Case {
    const char* name;
    std::string percent, speed, line;
    bool want_ready;
    double want_percent;
    std::string want_speed;
  };
  // Only the last match counts: "5% x%" ends on "x" and "7% done" on a match whose group is unset,
  // so the earlier 5 and 7 are dropped. In "12x" the digits match first, the empty match right
  // behind them is skipped, and the empty one at the end is last, which is no number. An empty
  // speed, unlike an empty percentage, still makes the download ready.
  const Case cases[] = {
      {"percent without a group never counts", R"(\d+%)", "", "50%", false, 0, ""},
      {"group that is not a number", R"((\S+)%)", "", "abc%", false, 0, ""},
      {"last match decides even when an earlier one is a number", R"((\S+)%)", "", "5% x%", false, 0, ""},
      {"empty speed group still counts", "", R"(speed:( *)$)", "speed:   ", true, 0, ""},
      {"speed is trimmed", "", R"(at(.*)/s)", "at  2 MB /s", true, 0, "2 MB"},
      {"an empty match after a match is skipped, one at the end is not", R"((\d*))", "", "12x", false, 0, ""},
      {"alternation with an unused group", R"((\d+)%|done)", "", "7% done", false, 0, ""},
  };
  for (const Case& c : cases) {
    schema::ConsoleReg reg;
    // One of the two is empty in each row and so absent, which ties the ready event to the other
    // pattern.
    reg.Percent = c.percent;
    reg.Speed = c.speed;
    LineParser p = MustParser(reg);
    ParseState st;
    ParseResult r = p.Parse(c.line, st);
    EXPECT_EQ(r.Event == kEventReady, c.want_ready) << c.name;
    EXPECT_DOUBLE_EQ(st.Percent, c.want_percent) << c.name;
    EXPECT_EQ(st.Speed, c.want_speed) << c.name;
  }
}

TEST(LineParserTest, DestinationTakesTheFirstNonEmptyGroup) {
  LineParser p = MustParser(Aria2Like());
  EXPECT_EQ(p.ParseDestination("Saved to   /data/out/clip.mp4  "), "/data/out/clip.mp4");
  EXPECT_EQ(p.ParseDestination("Download complete: \x1b[1m/tmp/a.bin\x1b[0m"), "/tmp/a.bin");
  EXPECT_EQ(p.ParseDestination("Download complete:    "), "");
  EXPECT_EQ(p.ParseDestination("nothing here"), "");
  LineParser none = MustParser({});
  EXPECT_FALSE(none.HasDestination());
  EXPECT_EQ(none.ParseDestination("Saved to /x"), "");
}

TEST(LineParserTest, CompileErrorNamesTheFirstBadPatternInOrder) {
  schema::ConsoleReg reg;
  reg.Destination = "(unclosed";
  reg.Start = "[bad";
  auto p = NewLineParser(reg);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Message().find("start"), std::string::npos) << p.error().Message();
  // Both patterns are bad at first, and start is compiled before destination. Once cleared, start
  // is absent and the error moves on to destination.
  reg.Start.clear();
  p = NewLineParser(reg);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Message().find("destination"), std::string::npos) << p.error().Message();
  // RE2 refuses what it cannot run in linear time.
  EXPECT_FALSE(NewLineParser(schema::ConsoleReg{.Percent = R"((a)\1)"}).has_value());
  EXPECT_FALSE(NewLineParser(schema::ConsoleReg{.Speed = R"((?=x))"}).has_value());
}

}  // namespace
}  // namespace quillon::parser
