/*
 * Pins which texts ParseFloat accepts, with the value expected for each finite number, and which
 * it refuses.
 */
#include "internal/pkg/downloader/parser/parse_float.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quillon::parser {
namespace {

TEST(ParseFloatTest, ReadsNumbersLikeThePlugins) {
  struct Case {
    const char* in;
    double want;
  };
  // A hexadecimal exponent is a power of two: "0X1.8P1" is 1.5 times 2, so 3.
  const Case good[] = {
      {"42", 42},     {"42.5", 42.5},      {"+7", 7},        {"-0.25", -0.25}, {".5", 0.5},   {"5.", 5},  {"1e2", 100},
      {"1E-2", 0.01}, {"1_000.5", 1000.5}, {"0x1p-2", 0.25}, {"0X1.8P1", 3},   {"1e-400", 0}, {"007", 7},
  };
  for (const Case& c : good) {
    auto v = ParseFloat(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_DOUBLE_EQ(*v, c.want) << c.in;
  }
  for (const char* in : {"inf", "+Inf", "-infinity", "INFINITY"}) {
    auto v = ParseFloat(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_TRUE(std::isinf(*v)) << in;
  }
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));

  // Several of these are one character short of an accepted form: "1e" lacks exponent digits,
  // "0x1" its p exponent, "1_" a digit after the separator.
  for (const char* in : {"",   "+",  ".",  "e5",   "1e",    "1e+",  "12%",     " 1",     "1 ",    "1.2.3", "0x1",
                         "0x", "_1", "1_", "1__0", "1e400", "+nan", "infinit", "nan(1)", "0b101", "1,5",   "--1"}) {
    EXPECT_FALSE(ParseFloat(in).has_value()) << in;
  }
}

}  // namespace
}  // namespace quillon::parser
