// The JSON value types by name alone, for headers that only pass them by
// reference: the whole library costs every file that includes it about a
// second of compile time. Files that build, read or print values include
// common/base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace quillon::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace quillon::base
