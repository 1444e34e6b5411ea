// JSON helpers: keys matched without letter case when decoding records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/json_fwd.h"

namespace quillon::base {

// The deepest nesting of arrays and objects any decoder of the engine
// accepts. Converting, printing and comparing JSON values recurse once per
// level; without a bound a small body nested 100,000 deep overflows the
// stack.
inline constexpr size_t kMaxJsonDepth = 256;

// "json nested too deeply"
const Error& ErrJsonTooDeep();

// Fails with ErrJsonTooDeep when text nests arrays and objects deeper than
// max_depth (brackets inside strings do not count). Text that is no JSON
// at all passes; the parser reports it.
Status CheckJsonDepth(std::string_view text, size_t max_depth = kMaxJsonDepth);

// Parses text; a syntax error becomes an Error instead of an exception.
// Both refuse nesting deeper than kMaxJsonDepth.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// The value stored under key, matched without letter case. When several keys
// match, the last one in the object wins (the effect of applying them in
// order; only an OrderedJson keeps the input's order). Returns nullptr when obj is not an object or has no such key.
const Json* FindKeyFold(const Json& obj, std::string_view key);
const OrderedJson* FindKeyFold(const OrderedJson& obj, std::string_view key);

// The name of a JSON value's kind as decoding errors name it
// ("string", "number", "bool", "array", "object", "null").
std::string_view JsonKindName(const Json& v);
std::string_view JsonKindName(const OrderedJson& v);

}  // namespace quillon::base
