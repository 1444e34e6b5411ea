#include "common/httpx/bind.h"

#include "common/base/strings.h"

namespace quillon::httpx {

base::Result<base::OrderedJson> ParseBody(std::string_view body) {
  if (base::TrimSpace(body).empty()) return base::Fail("EOF");
  try {
    return base::OrderedJson::parse(body.begin(), body.end());
  } catch (const base::OrderedJson::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t close = what.find("] "); what.starts_with("[") && close != std::string::npos) what.erase(0, close + 2);
    return base::Fail("invalid JSON: " + what);
  }
}

namespace bind_detail {

std::string Mismatch(const base::OrderedJson& v, std::string_view where, std::string_view type) {
  std::string kind(base::JsonKindName(v));
  if (v.is_number()) kind = "number " + v.dump();
  return "json: cannot unmarshal " + kind + " into " + std::string(where) + " of type " + std::string(type);
}

std::string RequiredError(std::string_view record, std::string_view key) {
  return "Key: '" + std::string(record) + "." + std::string(key) + "' Error:Field validation for '" +
         std::string(key) + "' failed on the 'required' tag";
}

}  // namespace bind_detail
}  // namespace quillon::httpx
