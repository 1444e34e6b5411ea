/*
 * Compares floats, quoted strings and whole formatted messages with the exact text expected.
 */
#include "common/base/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillon::base {
namespace {

TEST(FormatTest, FloatLikeGoValueVerb) {
  // The rows sit on both sides of each change of notation: 123456 (exponent 5) against 1e6 (6),
  // and 0.0001 (-4) against 0.00001 (-5).
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.25, "-2.25"},
      {100, "100"},
      {3.14159, "3.14159"},
      {1e21, "1e+21"},
      {0, "0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.out) << c.in;
}

TEST(FormatTest, QuoteLikeGo) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("line\nnext\t"), "\"line\\nnext\\t\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
  // 0xff cannot start a rune and takes the invalid-byte path, while \x01 above decodes and takes
  // the control path; both print as \xNN.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("中文"), "\"中文\"");
}

}  // namespace
}  // namespace quillon::base

namespace quillon::base {
namespace {

TEST(FormatTest, SprintfGoVerbs) {
  EXPECT_EQ(Sprintf("Starting Engine: mode=%s host=%s port=%s", "electron", std::string("0.0.0.0"), "8080"),
            "Starting Engine: mode=electron host=0.0.0.0 port=8080");
  // The double nearest to 1.005 lies just below it, so two decimals give 1.00, not 1.01.
  EXPECT_EQ(Sprintf("n=%d v=%v f=%.2f q=%q", 42, 0.5, 1.005, "a\"b"), "n=42 v=0.5 f=1.00 q=\"a\\\"b\"");
  EXPECT_EQ(Sprintf("failed: %w", Error::New("boom")), "failed: boom");
  EXPECT_EQ(Sprintf("%v %t %d%%", true, false, size_t{3}), "true false 3%");
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
}

}  // namespace
}  // namespace quillon::base
