/*
 * Checks the filter from both sides: it must pass a text its pattern matches, and it must turn
 * away texts that lack the required literals, or it would save no work. RE2 itself is the
 * reference for what matches. Texts are folded by LowerASCII into a shared buffer, and the view it
 * returns is used by MayMatch before the buffer is written again.
 */
#include "internal/pkg/downloader/parser/literal_filter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace quillon::parser {
namespace {

TEST(LowerASCIITest, FoldsExactlyTheUpperCaseLetters) {
  std::string buf;
  // Every printable byte, shifted through each position of an eight-byte
  // word so both the word-wise and the byte-wise part see every value.
  std::string all;
  for (int c = 1; c < 0x80; ++c) all += char(c);
  for (size_t shift = 0; shift < 8; ++shift) {
    std::string text = std::string(shift, '.') + all;
    auto got = LowerASCII(text, buf);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      char want = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
      ASSERT_EQ((*got)[i], want) << "byte " << int(c) << " shift " << shift;
    }
  }
  // Two of these begin with a full word of plain ASCII, so the refusal has to come after eight
  // bytes have already been folded.
  const char* non_ascii[] = {"caf\xc3\xa9", "0123456789abcd\xff", "\x80", "ABCDEFGH\xe2\x84\xaa"};
  for (const char* text : non_ascii) EXPECT_FALSE(LowerASCII(text, buf).has_value()) << text;
  // Empty text gives a present but empty view; an absent one would compare unequal here and would
  // pass every filter.
  EXPECT_EQ(LowerASCII("", buf), std::string_view());
}

// Patterns and texts each must match, so no check below is vacuous.
struct PatternCase {
  const char* pattern;
  std::vector<std::string> matching;
};

// The set mixes plain literals with forms that are hard on a literal filter: case folding beyond
// ASCII, optional parts, patterns that match the empty text, and anchors that depend on the
// neighbouring bytes.
const std::vector<PatternCase>& PatternCases() {
  static const std::vector<PatternCase> cases = {
      {R"(\((\d+(?:\.\d+)?)%\))", {"[#1 5MiB/10MiB(42.5%)", "(3%)"}},
      {R"(DL:\s*([0-9.]+\s*[KMGT]?i?B))", {"CN:1 DL:1.2MiB ETA:3s", "DL: 5 KB"}},
      {R"(\[ERROR\]|errorCode=[0-9]+)", {"[ERROR] boom", "x errorCode=22"}},
      {R"(\[#[0-9a-fA-F]+ )", {"[#5FF204 1MiB", "[#a "}},
      {R"(^ERROR:|^\[quillon\] error:)", {"ERROR: no", "[quillon] error: no"}},
      {R"(\[download\].*? at\s+([0-9.]+\s*[KMGT]?i?B/s))", {"[download]  2.1% of 6.00MiB at 2.37MiB/s"}},
      {R"re(\[download\] Destination: (.+)|Merging formats into "(.+)")re",
       {"[download] Destination: /a", "Merging formats into \"/b\""}},
      {R"((?i)error)", {"ERROR", "Error", "eRrOr"}},
      {R"((?i)kelvin)",
       {"KELVIN",
        "\xe2\x84\xaa"
        "elvin"}},  // the second starts with U+212A KELVIN SIGN
      {R"((?i)stra\x{df}e)",
       {"STRA\xc3\x9f"
        "E",
        "stra\xc3\x9f"
        "e"}},
      {R"([Ee]rror [0-9]{2})", {"Error 42", "error 07"}},
      {R"((abc)?def)", {"def", "abcdef"}},
      {R"(x*)", {"", "yyy"}},
      {R"(\bend\b)", {"the end", "end."}},
      {R"((?m)^done$)", {"a\ndone\nb", "done"}},
      {R"(\Qa.b\E)", {"a.b"}},
      {R"(caf\x{e9})", {"caf\xc3\xa9"}},
      {R"(a|)", {"", "b"}},
      {R"(ab{3,}c)", {"abbbc", "xabbbbbbc"}},
      {R"([^a-z]{4}Z)", {"1234Z", "....Z"}},
      {R"((?s)begin.end)", {"begin\nend"}},
      {R"(\x41\x42)", {"AB"}},
      {R"(.)", {"q"}},
  };
  return cases;
}

// Whenever the pattern matches somewhere in text[from:], the filter must
// pass it: a filter that turned away a matching line would lose progress,
// errors or destinations.
TEST(LiteralFilterTest, NeverTurnsAwayAMatchingText) {
  std::vector<std::string> texts = {"",
                                    "plain text",
                                    "ERROR",
                                    "error: x",
                                    "\xe2\x84\xaa",
                                    "[download] Destination: /tmp/x.mp4",
                                    "12/20 [NOTICE] Download complete: /tmp/rec/a.mp4",
                                    "#5ff204 1.2MiB/6.0MiB(20%) CN:1 DL:1.2MiB ETA:3s]",
                                    std::string(999, ' ')};
  // Adding the matching texts of all patterns to the pool runs each pattern on the others' texts
  // as well.
  for (const auto& c : PatternCases()) texts.insert(texts.end(), c.matching.begin(), c.matching.end());

  std::string buf;
  for (const auto& c : PatternCases()) {
    re2::RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    for (const auto& m : c.matching) ASSERT_TRUE(re2::RE2::PartialMatch(m, re)) << c.pattern << " on " << m;
    LiteralFilter filter = LiteralFilter::For(re);
    for (const auto& text : texts) {
      auto lowered = LowerASCII(text, buf);
      // The end offset is included because a pattern such as x* still matches there, on nothing.
      for (size_t from = 0; from <= text.size(); ++from) {
        // A match starting at or after from + 1 also starts after from, so once the search fails
        // no later offset can succeed.
        if (!re.Match(text, from, text.size(), re2::RE2::UNANCHORED, nullptr, 0)) break;
        EXPECT_TRUE(filter.MayMatch(lowered, from)) << c.pattern << " on " << text << " from " << from;
      }
    }
  }
}

TEST(LiteralFilterTest, TurnsAwayTextsWithoutTheLiterals) {
  struct Case {
    const char* pattern;
    std::string text;
    size_t from;
    bool want;
  };
  // The two rows for the percentage pattern differ only in the offset: from 0 the text holds "%)",
  // while from 5 what is left is " CN:1 DL:1.2MiB", which does not. "abcde" is turned away
  // although it holds the optional abc, since def is required.
  const Case cases[] = {
      {R"(\[ERROR\]|errorCode=[0-9]+)", "[#5ff204 1.2MiB/6.0MiB(20%) DL:1.2MiB]", 0, false},
      {R"(\[ERROR\]|errorCode=[0-9]+)", "[error] in lower case", 0, true},  // the fold passes it; the pattern decides
      {R"(^ERROR:)", "[download]  12.5% of 6.00MiB", 0, false},
      {R"(Download complete: (.+)$)", std::string(999, ' '), 0, false},
      {R"((?i)kelvin)",
       "\xe2\x84\xaa"
       "elvin",
       0, true},  // not ASCII: always passes
      {R"(\((\d+(?:\.\d+)?)%\))", "(20%) CN:1 DL:1.2MiB", 0, true},
      {R"(\((\d+(?:\.\d+)?)%\))", "(20%) CN:1 DL:1.2MiB", 5, false},  // nothing after the first match
      {R"((abc)?def)", "abcde", 0, false},
      {R"(x*)", "anything", 0, true},  // matches the empty text: never filtered
  };
  std::string buf;
  for (const Case& c : cases) {
    re2::RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    EXPECT_EQ(LiteralFilter::For(re).MayMatch(LowerASCII(c.text, buf), c.from), c.want)
        << c.pattern << " on " << c.text << " from " << c.from;
  }
  // A default filter has an empty table, so MayMatch returns true before it looks at the text.
  EXPECT_TRUE(LiteralFilter().MayMatch(LowerASCII("abc", buf)));
}

}  // namespace
}  // namespace quillon::parser
