// A cheap necessary condition for a pattern to match: the literal strings
// that any text it matches must contain, in the AND/OR combination RE2's own
// prefilter derives from the pattern. Looking for a few strings runs at
// memchr speed, where the pattern's automaton steps through every byte, so
// most console lines are turned away without running the pattern at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quillon::parser {

// The text with ASCII letters lowercased, the form the filters look at; buf
// holds it. Nothing when the text holds a byte outside ASCII: the prefilter
// lowercases by Unicode rules, which an ASCII fold cannot stand in for, so
// such a text passes every filter.
std::optional<std::string_view> LowerASCII(std::string_view text, std::string& buf);

class LiteralFilter {
 public:
  // Passes every text.
  LiteralFilter() = default;
  // The filter of a compiled pattern; one that passes every text when the
  // prefilter finds no strings or too many to combine.
  static LiteralFilter For(const re2::RE2& re);

  // False only when the pattern cannot match within lowered[from:], the text
  // from LowerASCII (a match may still need the text before from as context;
  // it never needs literals from there). An absent text always passes.
  bool MayMatch(const std::optional<std::string_view>& lowered, size_t from = 0) const;

 private:
  std::vector<std::string> atoms_;
  // By bit mask of the atoms present: whether the pattern can match. Empty
  // for a filter that passes everything.
  std::vector<bool> pass_;
};

}  // namespace quillon::parser
