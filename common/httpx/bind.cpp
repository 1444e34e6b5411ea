/*
 * Turns the text of a request body into ordered JSON and words the errors that binding reports.
 * ParseRequestBody checks the content type before it parses, so a body of a refused type is not
 * parsed at all. Failures come back as results, and the JSON library's exceptions are caught in
 * ParseBody.
 */
#include "common/httpx/bind.h"

#include "common/base/strings.h"

namespace quillon::httpx {

base::Result<base::OrderedJson> ParseBody(std::string_view body) {
  if (base::TrimSpace(body).empty()) return base::Fail("EOF");
  // Runs before the parser, so text nested too deeply is refused without being parsed.
  if (auto st = base::CheckJsonDepth(body); !st) return base::Fail(st.error());
  try {
    return base::OrderedJson::parse(body.begin(), body.end());
  } catch (const base::OrderedJson::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t close = what.find("] "); what.starts_with("[") && close != std::string::npos) what.erase(0, close + 2);
    return base::Fail("invalid JSON: " + what);
  }
}

std::string MediaType(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (semi != std::string_view::npos) content_type = content_type.substr(0, semi);
  return base::ToLower(base::TrimSpace(content_type));
}

// One shared error, built on the first call; CheckJSONBodyType wraps it with the offending type,
// and callers recognize it with base::Is.
const base::Error& ErrUnsupportedBodyType() {
  static const base::Error err = base::Error::New("unsupported content type");
  return err;
}

bool BodyTypeAccepted(const Request& req, std::initializer_list<std::string_view> accepted) {
  // Presence is tested apart from the value: a header that is there but empty yields the type ""
  // and has to match the list like any other.
  if (!req.Header().Has("Content-Type")) return true;
  std::string type = MediaType(req.Header().Get("Content-Type"));
  for (std::string_view a : accepted) {
    if (type == a) return true;
  }
  return false;
}

base::Status CheckJSONBodyType(const Request& req) {
  if (BodyTypeAccepted(req, {"application/json"})) return base::Ok();
  return base::Fail(base::WrapWith(
      "unsupported content type \"" + std::string(req.Header().Get("Content-Type")) + "\": the body must be JSON",
      ErrUnsupportedBodyType()));
}

base::Result<base::OrderedJson> ParseRequestBody(const Request& req) {
  if (auto st = CheckJSONBodyType(req); !st) return base::Fail(st.error());
  return ParseBody(req.Body());
}

namespace bind_detail {

// A number is reported with its value, as in "number 5", while other kinds are reported by kind
// alone, so the text of a string does not enter the message.
std::string Mismatch(const base::OrderedJson& v, std::string_view where, std::string_view type) {
  std::string kind(base::JsonKindName(v));
  if (v.is_number()) kind = "number " + v.dump();
  return "json: cannot unmarshal " + kind + " into " + std::string(where) + " of type " + std::string(type);
}

std::string RequiredError(std::string_view record, std::string_view key) {
  return "Key: '" + std::string(record) + "." + std::string(key) + "' Error:Field validation for '" + std::string(key) +
         "' failed on the 'required' tag";
}

}  // namespace bind_detail
}  // namespace quillon::httpx
