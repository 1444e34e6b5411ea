#include "internal/pkg/downloader/parser/literal_filter.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <cstdint>
#include <cstring>

namespace quillon::parser {
namespace {

// Strings shorter than this say too little about a line to be worth a scan;
// the prefilter treats them as always present.
constexpr int kMinAtomLength = 2;
// The combination is tabulated over every subset of strings, so their number
// is kept small; a pattern needing more is not filtered.
constexpr size_t kMaxAtoms = 10;

}  // namespace

std::optional<std::string_view> LowerASCII(std::string_view text, std::string& buf) {
  buf.resize(text.size());
  const char* in = text.data();
  char* out = buf.data();
  const size_t n = text.size();
  size_t i = 0;
  // Eight bytes at a time: with the top bits known clear, adding to each
  // byte sets its top bit exactly when it is at least 'A' (or above 'Z'),
  // and an upper-case letter gets 0x20 added.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    if (w & kHigh) return std::nullopt;
    uint64_t ge_a = w + kOnes * (0x80 - 'A');
    uint64_t gt_z = w + kOnes * (0x7f - 'Z');
    w |= ((ge_a & ~gt_z) & kHigh) >> 2;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c & 0x80) return std::nullopt;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return std::string_view(buf);
}

LiteralFilter LiteralFilter::For(const re2::RE2& re) {
  re2::FilteredRE2 prefilter(kMinAtomLength);
  int id = 0;
  if (prefilter.Add(re.pattern(), re.options(), &id) != re2::RE2::NoError) return {};
  std::vector<std::string> atoms;
  prefilter.Compile(&atoms);
  if (atoms.empty() || atoms.size() > kMaxAtoms) return {};

  LiteralFilter f;
  f.pass_.resize(size_t{1} << atoms.size());
  std::vector<int> present, potential;
  for (size_t mask = 0; mask < f.pass_.size(); ++mask) {
    present.clear();
    for (size_t a = 0; a < atoms.size(); ++a) {
      if (mask & (size_t{1} << a)) present.push_back(int(a));
    }
    prefilter.AllPotentials(present, &potential);
    f.pass_[mask] = !potential.empty();
  }
  if (f.pass_[0]) return {};  // passes even with no string present
  f.atoms_ = std::move(atoms);
  return f;
}

bool LiteralFilter::MayMatch(const std::optional<std::string_view>& lowered, size_t from) const {
  if (pass_.empty() || !lowered) return true;
  if (from > lowered->size()) from = lowered->size();
  std::string_view rest = lowered->substr(from);
  size_t mask = 0;
  for (size_t a = 0; a < atoms_.size(); ++a) {
    if (rest.find(atoms_[a]) != std::string_view::npos) mask |= size_t{1} << a;
  }
  return pass_[mask];
}

}  // namespace quillon::parser
