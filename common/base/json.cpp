/*
 * Parses JSON text and looks up keys in the result. One template serves both value types, and the
 * public functions only choose between sorted keys (Json) and input order (OrderedJson). The raw
 * text is scanned for depth first, so nothing is built from input nested too deeply.
 */
#include "common/base/json.h"

#include "common/base/strings.h"

namespace quillon::base {
namespace {

template <class J>
Result<J> Parse(std::string_view text) {
  if (auto st = CheckJsonDepth(text); !st) return Fail(st.error());
  // This parse reports failure as a discarded value but gives no reason. Only then is the text
  // parsed again with exceptions, to get the message.
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    try {
      J ignored = J::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const std::exception& e) {
      return Fail(std::string("invalid json: ") + e.what());
    }
    return Fail("invalid json");
  }
  return value;
}

template <class J>
const J* Find(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const J* found = nullptr;
  // The scan goes on after a match so that a later one replaces it. For "Local" then "LOCAL", an
  // OrderedJson yields the second; a Json, sorted by byte, visits "LOCAL" first and yields
  // "Local".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

template <class J>
std::string_view KindName(const J& v) {
  switch (v.type()) {
    case J::value_t::string:
      return "string";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      return "number";
    case J::value_t::array:
      return "array";
    case J::value_t::object:
      return "object";
    case J::value_t::null:
      return "null";
    default:
      return "value";
  }
}

}  // namespace

const Error& ErrJsonTooDeep() {
  static const Error err = Error::Sentinel("json nested too deeply");
  return err;
}

Status CheckJsonDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Counts before comparing: with a limit of 256, the 257th open bracket fails.
        if (++depth > max_depth) {
          return Fail(WrapWith("json nested deeper than " + std::to_string(max_depth) + " levels", ErrJsonTooDeep()));
        }
        break;
      case ']':
      case '}':
        // An unmatched closing bracket must not wrap the unsigned count; the parser rejects it
        // later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }
const Json* FindKeyFold(const Json& obj, std::string_view key) { return Find(obj, key); }
const OrderedJson* FindKeyFold(const OrderedJson& obj, std::string_view key) { return Find(obj, key); }
std::string_view JsonKindName(const Json& v) { return KindName(v); }
std::string_view JsonKindName(const OrderedJson& v) { return KindName(v); }

}  // namespace quillon::base
