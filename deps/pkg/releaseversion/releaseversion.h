// The product's release-version order: MAJOR.MINOR.PATCH with an optional
// "-test.N" or "-beta.N" channel, ranked test < beta < final release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::releaseversion {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  uint64_t channel_rank = 2;  // test 0, beta 1, final 2
  uint64_t prerelease = 0;
  std::string channel = "latest";
};

// Parses a release version (one leading "v" is removed first).
std::optional<Version> Parse(std::string_view text);

struct Order {
  int order;        // -1 when a is older, 0 equal, 1 newer
  bool comparable;  // false when either text is not a release version
};
Order Compare(std::string_view a, std::string_view b);

// Semantic Versioning 2.0.0 precedence of "v"-prefixed versions; the
// shorthands vMAJOR and vMAJOR.MINOR are accepted, build metadata is ignored,
// an invalid version ranks below every valid one and two invalid ones are
// equal. Returns -1, 0 or 1.
int CompareSemver(std::string_view a, std::string_view b);

}  // namespace quillon::releaseversion
