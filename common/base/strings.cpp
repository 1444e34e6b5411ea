/*
 * Byte-wise ASCII string helpers with no locale and no shared state. The trimming functions return
 * views into the caller's own text, so a result is usable only while that text lives, whereas case
 * conversion, splitting, joining and replacing build new strings. The case-insensitive functions
 * come down to Lower() on single bytes, so a byte that is not an ASCII letter matches only itself.
 */
#include "common/base/strings.h"

#include <cstdint>
#include <cstring>

namespace quillon::base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  // Terminals pad redrawn lines with long runs of blanks: skip them a word
  // at a time.
  auto blank_word = [&](size_t at) {
    uint64_t w;
    // Copying through memcpy reads eight bytes at any alignment, and since all eight must be 0x20
    // the machine's byte order does not matter. The loops below check that eight bytes remain
    // before each read.
    std::memcpy(&w, s.data() + at, 8);
    return w == 0x2020202020202020ULL;
  };
  while (b + 8 <= e && blank_word(b)) b += 8;
  while (b < e && IsSpace(s[b])) ++b;
  while (e >= b + 8 && blank_word(e - 8)) e -= 8;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // An empty s, or one made up wholly of cutset, ends here; going on would call substr at npos,
  // which throws.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool ContainsFold(std::string_view s, std::string_view needle) {
  if (needle.empty()) return true;
  // Adding on the left avoids an unsigned difference that would wrap for a needle longer than s;
  // the loop then runs zero times.
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (EqualFold(s.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty sep would match at start forever without moving it, so s is cut into single bytes
  // instead, and an empty s gives no elements.
  if (sep.empty()) {
    for (char c : s) parts.emplace_back(1, c);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) fields.emplace_back(s.substr(start, i - start));
  }
  return fields;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search resumes in s behind the match, so inserted text is never scanned again: replacing
    // "aa" with "a" in "aaaa" gives "aa".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace quillon::base
