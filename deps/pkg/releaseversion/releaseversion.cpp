/*
 * Holds two separate version orders that share only the small compare helper. Parse turns a
 * release version into integers and Compare walks them from most to least significant.
 * CompareSemver keeps the parts as decimal text, so numbers of any length compare without
 * overflow, and hands pre-release lists to ComparePrerelease. Both start with a full pattern
 * match, so the later steps can rely on well-formed parts.
 */
#include "deps/pkg/releaseversion/releaseversion.h"

#include <re2/re2.h>

#include <charconv>
#include <vector>

namespace quillon::releaseversion {
namespace {

// The whole text must be used up, and a number beyond 64 bits, such as 18446744073709551616, gives
// false.
bool ToU64(std::string_view s, uint64_t& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

struct Semver {
  std::string major, minor, patch;
  std::vector<std::string> prerelease;
};

bool IsNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Numbers without leading zeros compare by length, then by text.
int CompareNumbers(std::string_view a, std::string_view b) {
  // "9" against "10" is settled here as 1 < 2 digits; by text alone "9" would come out higher.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Cmp(a, b);
}

std::optional<Semver> ParseSemver(std::string_view text) {
  // The groups are nested, so a patch needs a minor and a pre-release needs a patch: "v1.2"
  // matches but "v1-beta" does not.
  static const RE2 kFull(
      R"(^v(0|[1-9][0-9]*)(?:\.(0|[1-9][0-9]*)(?:\.(0|[1-9][0-9]*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?)?)?$)");
  std::string major, minor, patch, pre, build;
  if (!RE2::FullMatch(text, kFull, &major, &minor, &patch, &pre, &build)) return std::nullopt;
  Semver v{major, minor.empty() ? "0" : minor, patch.empty() ? "0" : patch, {}};
  if (!pre.empty()) {
    size_t start = 0;
    for (;;) {
      size_t dot = pre.find('.', start);
      std::string id = pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // The pattern lets "01" through, and CompareNumbers depends on its absence; a plain "0" or a
      // mixed "01a" is kept.
      if (IsNumeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;  // leading zero
      v.prerelease.push_back(id);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return v;
}

int ComparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // This must come before the length comparison at the end, which would rank an empty list lowest.
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = IsNumeric(a[i]), bn = IsNumeric(b[i]);
    // Two numbers compare by value, so "2" is below "11"; a number ranks below any text, so "1" is
    // below "beta"; two texts compare by bytes.
    int c = an && bn ? CompareNumbers(a[i], b[i]) : an ? -1 : bn ? 1 : Cmp(a[i], b[i]);
    if (c != 0) return c;
  }
  // With all shared identifiers equal the shorter list is lower: "alpha" comes before "alpha.1".
  return Cmp(a.size(), b.size());
}

}  // namespace

std::optional<Version> Parse(std::string_view text) {
  static const RE2 kRelease(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-(test|beta)\.(0|[1-9][0-9]*))?$)");
  if (text.starts_with("v")) text.remove_prefix(1);
  std::string major, minor, patch, channel, number;
  if (!RE2::FullMatch(text, kRelease, &major, &minor, &patch, &channel, &number)) return std::nullopt;
  Version v;
  if (!ToU64(major, v.major) || !ToU64(minor, v.minor) || !ToU64(patch, v.patch)) return std::nullopt;
  if (!channel.empty()) {
    v.channel = channel;
    // The pattern admits only these two channels; without one the defaults stay, rank 2 and
    // "latest".
    v.channel_rank = channel == "test" ? 0 : 1;
    if (!ToU64(number, v.prerelease)) return std::nullopt;
  }
  return v;
}

Order Compare(std::string_view a, std::string_view b) {
  auto va = Parse(a), vb = Parse(b);
  if (!va || !vb) return {0, false};
  // 1.4.0-beta.2 becomes {1, 4, 0, 1, 2} and 1.4.0 becomes {1, 4, 0, 2, 0}, so the fourth element
  // decides and the beta is older.
  uint64_t xa[] = {va->major, va->minor, va->patch, va->channel_rank, va->prerelease};
  uint64_t xb[] = {vb->major, vb->minor, vb->patch, vb->channel_rank, vb->prerelease};
  for (int i = 0; i < 5; ++i) {
    if (int c = Cmp(xa[i], xb[i]); c != 0) return {c, true};
  }
  return {0, true};
}

int CompareSemver(std::string_view a, std::string_view b) {
  auto va = ParseSemver(a), vb = ParseSemver(b);
  if (!va || !vb) {
    if (!va && !vb) return 0;
    return va ? 1 : -1;
  }
  if (int c = CompareNumbers(va->major, vb->major)) return c;
  if (int c = CompareNumbers(va->minor, vb->minor)) return c;
  if (int c = CompareNumbers(va->patch, vb->patch)) return c;
  return ComparePrerelease(va->prerelease, vb->prerelease);
}

}  // namespace quillon::releaseversion
