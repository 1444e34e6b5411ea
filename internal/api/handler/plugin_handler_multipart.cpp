#include "internal/api/handler/plugin_handler_multipart.h"

#include <algorithm>
#include <functional>
#include <map>

#include "common/base/strings.h"

namespace quillon::handler {
namespace {

// Parameters after the first ';' of a header value: lower-case names,
// values unquoted.
std::map<std::string, std::string> HeaderParams(std::string_view value, std::string* head) {
  std::map<std::string, std::string> params;
  size_t semi = value.find(';');
  if (head) *head = base::ToLower(std::string(base::TrimSpace(value.substr(0, semi))));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = base::ToLower(std::string(base::TrimSpace(value.substr(0, eq))));
    value.remove_prefix(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::string v;
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i]);
      }
      value.remove_prefix(std::min(i + 1, value.size()));
      semi = value.find(';');
    } else {
      semi = value.find(';');
      v = std::string(base::TrimSpace(value.substr(0, semi)));
    }
    params[key] = std::move(v);
  }
  return params;
}

size_t Find(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  auto it = std::search(hay.begin() + from, hay.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::string type;
  auto params = HeaderParams(content_type, &type);
  if (type != "multipart/form-data") return std::nullopt;
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return std::nullopt;
  return it->second;
}

base::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  std::vector<FormPart> parts;

  size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    size_t first = Find(body, delimiter, 0);  // after a preamble
    if (first == std::string_view::npos) return base::Fail("multipart: no boundary in body");
    pos = first + delimiter.size();
  }
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return parts;  // the closing delimiter
    // Blanks may follow a boundary before its line ends.
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos || base::TrimSpace(rest.substr(0, eol)) != "") {
      return base::Fail("multipart: malformed boundary line");
    }
    pos += eol + 2;
    size_t head_end = Find(body, "\r\n\r\n", pos);
    size_t head_start = pos;
    FormPart part;
    if (body.substr(pos).starts_with("\r\n")) {
      head_end = pos;  // a part without header lines
    } else if (head_end == std::string_view::npos) {
      return base::Fail("multipart: part head not terminated");
    }
    for (std::string_view line : base::Split(body.substr(head_start, head_end - head_start), "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!base::EqualFold(base::TrimSpace(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string kind;
      auto params = HeaderParams(line.substr(colon + 1), &kind);
      if (kind != "form-data") continue;
      part.name = params["name"];
      if (auto it = params.find("filename"); it != params.end()) part.filename = it->second;
    }
    size_t data_start = head_end + (head_end == pos ? 2 : 4);
    size_t next = Find(body, delimiter, data_start);
    if (next == std::string_view::npos) return base::Fail("multipart: closing boundary missing");
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next + delimiter.size();
  }
}

}  // namespace quillon::handler
