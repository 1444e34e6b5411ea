/*
 * Checks the string helpers on literal inputs, with extra weight on blank runs that do not divide
 * evenly into the eight-byte steps of TrimSpace.
 */
#include "common/base/strings.h"

#include <gtest/gtest.h>

namespace quillon::base {
namespace {

TEST(StringsTest, Trimming) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  // Long blank runs, as terminals pad redrawn lines, with other white space
  // and text just inside them.
  const std::string pad(37, ' ');
  // 37 blanks are four words of eight and five single bytes, so both loops run at each end; the
  // tab and the \r lie beyond the word loops' reach, and the blanks behind them go byte by byte.
  EXPECT_EQ(TrimSpace(pad + "\t" + pad + "x y" + pad + "\r" + pad), "x y");
  EXPECT_EQ(TrimSpace(pad + "12345678" + pad), "12345678");
  // The front loops consume everything, 124 words and then 7 bytes, and the back loops must not
  // move e below b.
  EXPECT_EQ(TrimSpace(std::string(999, ' ')), "");
  EXPECT_EQ(TrimSpace("        a"), "a");
  EXPECT_EQ(TrimSpace("a        "), "a");
  EXPECT_EQ(Trim("--a-b--", "-"), "a-b");
  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(TrimSuffix("file.log", ".log"), "file");
  EXPECT_EQ(TrimSuffix("file.log", ".txt"), "file.log");
}

TEST(StringsTest, CaseInsensitive) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_TRUE(HasPrefixFold("Bearer xyz", "bearer "));
  EXPECT_TRUE(ContainsFold("Mozilla/5.0 CHROME", "chrome"));
  EXPECT_EQ(ToLower("AbC-1"), "abc-1");
  EXPECT_EQ(ToUpper("info"), "INFO");
}

TEST(StringsTest, SplitJoinLikeGo) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(ReplaceAll("a:b:c", ":", "-"), "a-b-c");
}

}  // namespace
}  // namespace quillon::base
