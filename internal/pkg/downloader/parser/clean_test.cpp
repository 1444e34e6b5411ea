/*
 * Checks the two console text cleaners against fixed cases, and the control sequence one also
 * against RE2 running the documented pattern on random strings. The last test covers the overloads
 * with a caller's buffer, which hand back the input itself when there is nothing to remove.
 */
#include "internal/pkg/downloader/parser/clean.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

namespace quillon::parser {
namespace {

TEST(CleanTest, StripANSIRemovesControlSequencesOnly) {
  struct Case {
    std::string in, want;
  };
  // The 0x7f literals are split because a hex escape takes in every hex digit after it, and "b" is
  // one.
  const Case cases[] = {
      {"\x1b[1;32m42.5%\x1b[0m done", "42.5% done"},
      {"\x1b[2K\x1b[1G[#a1 DL:1MiB]", "[#a1 DL:1MiB]"},
      {"\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"a\x1b[ qb", "ab"},                               // intermediate byte
      {"a\x1b[1;2 !~b", "ab"},                           // parameters, intermediates, final ~
      {"\x1b]0;title\x07text", "\x1b]0;title\x07text"},  // OSC is not a control sequence
      {"\x1b(Bx", "\x1b(Bx"},
      {"cut\x1b[12", "cut\x1b[12"},  // unfinished at the end
      {"a\x1b[1\x7f"
       "b",
       "a\x1b[1\x7f"
       "b"},
      {"\x1b\x1b[0mz", "\x1bz"},
      {"\x1b[", "\x1b["},
      {"\x1b[m\x1b[m", ""},
      {"caf\xc3\xa9 \x1b[31m\xff\x1b[0m", "caf\xc3\xa9 \xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripANSI(c.in), c.want) << c.in;
}

TEST(CleanTest, StripANSIAgreesWithThePatternOnRandomInput) {
  // Latin1 makes RE2 take each byte as one character, as StripANSI does; in UTF-8 mode a lone 0x80
  // would be malformed.
  const re2::RE2 pattern("\\x1b\\[[0-?]*[ -/]*[@-~]", re2::RE2::Latin1);
  // Many of these bytes sit on or just past the edges of the three ranges, such as "?" and "@", or
  // "~" and 0x7f.
  const char alphabet[] = {'\x1b', '[', '0', '9', ';', '?', ' ', '/', '!', '@', 'm', '~', 'a', '\x7f', '\x80', '\x1f'};
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string s(rng() % 12, ' ');
    for (char& ch : s) ch = alphabet[rng() % sizeof(alphabet)];
    std::string want = s;
    re2::RE2::GlobalReplace(&want, pattern, "");
    ASSERT_EQ(StripANSI(s), want) << testing::PrintToString(s);
  }
}

TEST(CleanTest, StripBackspacesKeepsThePreviousCharacter) {
  struct Case {
    std::string in, want;
  };
  // Every input holds a backspace, since without one the text is returned before any decoding. Bad
  // input gives one U+FFFD per byte: F4 90 is past the limit, so F4 is replaced alone, then 90, 80
  // and 80 in turn, four in all.
  const Case cases[] = {
      {"abc\b\bd", "abcd"},
      {"\b50%\b\b\b", "50%"},
      {"caf\xc3\xa9\b", "caf\xc3\xa9"},
      {"a\xff\b", "a\xef\xbf\xbd"},                                                // stray byte
      {"\xe2\x82\b", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // cut three-byte form
      {"\xc0\xaf\b", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xed\xa0\x80\b", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xf4\x90\x80\x80\b", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
      {"\xf0\x9f\x98\x80\b", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripBackspaces(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(CleanTest, NothingToRemoveReturnsTheInputUncopied) {
  std::string buf;
  const std::string plain = "50% \xff unchanged";  // invalid UTF-8 survives without a backspace
  EXPECT_EQ(StripANSI(plain, buf).data(), plain.data());
  EXPECT_EQ(StripBackspaces(plain, buf).data(), plain.data());
  EXPECT_EQ(StripBackspaces(plain), plain);
}

}  // namespace
}  // namespace quillon::parser
