// Accept-Language parsing (internal to the catalogue, exposed for tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::apperror {

struct LanguageRange {
  std::string tag;  // as written, "zh-Hant-TW", or "*"
  double quality = 1;
};

// The ranges of an Accept-Language value with a quality above 0, highest
// quality first (ties keep their order); none when any part is not a
// well-formed language range or quality.
std::optional<std::vector<LanguageRange>> ParseAcceptLanguage(std::string_view value);

}  // namespace quillon::apperror
