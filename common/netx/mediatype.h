// Parsing header values of the form `type/subtype; name=value; ...`
// (Content-Type) and `disposition; name="value"` (Content-Disposition).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::netx {

struct MediaType {
  std::string type;                           // lower case, parameters removed
  std::map<std::string, std::string> params;  // names in lower case
};

// Values are tokens or quoted strings; "name*=charset''percent-encoded"
// parameters (RFC 2231, UTF-8 and US-ASCII) are decoded under the plain
// name. Fails on a missing type, a malformed parameter or a repeated one.
base::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace quillon::netx
