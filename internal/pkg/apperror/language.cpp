#include "internal/pkg/apperror/language.h"

#include <algorithm>
#include <cctype>

#include "common/base/strings.h"

namespace quillon::apperror {
namespace {

bool AllOf(std::string_view s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

// A language tag in the BCP 47 shape: a primary subtag of 2-3 or 5-8
// letters (or "x"/"i" for private and legacy tags), then subtags of 1-8
// letters and digits, separated by "-" (or "_", as some systems write).
bool WellFormedTag(std::string_view tag) {
  if (tag == "*") return true;
  std::string normal = base::ReplaceAll(tag, "_", "-");
  auto parts = base::Split(normal, "-");
  std::string_view first = parts[0];
  bool singleton = first.size() == 1 && (first[0] == 'x' || first[0] == 'X' || first[0] == 'i' || first[0] == 'I');
  if (!singleton) {
    if (!AllOf(first, std::isalpha) || first.size() == 4 || first.size() < 2 || first.size() > 8) return false;
  } else if (parts.size() < 2) {
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].size() > 8 || !AllOf(parts[i], std::isalnum)) return false;
  }
  return true;
}

std::optional<double> ParseQuality(std::string_view q) {
  // "0", "1", "0.x{1,3}", "1.0{0,3}"
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  if (q.size() == 1) return q[0] == '1' ? 1.0 : 0.0;
  if (q[1] != '.') return std::nullopt;
  double value = q[0] - '0';
  double scale = 0.1;
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (q[0] == '1' && c != '0') return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value;
}

}  // namespace

std::optional<std::vector<LanguageRange>> ParseAcceptLanguage(std::string_view value) {
  std::vector<LanguageRange> out;
  for (const std::string& piece : base::Split(value, ",")) {
    std::string_view entry = base::TrimSpace(piece);
    if (entry.empty()) continue;
    auto params = base::Split(entry, ";");
    LanguageRange range;
    range.tag = std::string(base::TrimSpace(params[0]));
    if (!WellFormedTag(range.tag)) return std::nullopt;
    for (size_t i = 1; i < params.size(); ++i) {
      std::string_view p = base::TrimSpace(params[i]);
      if (!base::HasPrefixFold(p, "q=")) return std::nullopt;
      auto q = ParseQuality(base::TrimSpace(p.substr(2)));
      if (!q) return std::nullopt;
      range.quality = *q;
    }
    if (range.quality > 0) out.push_back(std::move(range));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LanguageRange& a, const LanguageRange& b) { return a.quality > b.quality; });
  return out;
}

}  // namespace quillon::apperror
