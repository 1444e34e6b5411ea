#include <cmath>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "internal/pkg/downloader/downloader.h"

namespace quillon::downloader {
namespace {

// A number or boolean in its plain text form.
std::string PlainText(const base::OrderedJson& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer())
    return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    return base::FormatFloat(d);
  }
  return v.dump();
}

std::string ListText(const std::vector<std::string>& items) { return "[" + base::Join(items, " ") + "]"; }

}  // namespace

std::vector<std::string> ResolveTemplate(const base::OrderedJson& value, const DownloadVars& vars) {
  if (value.is_null()) return {};
  if (!value.is_string()) return {PlainText(value)};
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    std::string name = s.substr(1, s.size() - 2);
    if (name == "true" || name == "false") return {name};
    if (name == "headers") return vars.headers;
    if (name == "deleteSegments") return {vars.deleteSegments ? "true" : "false"};
    auto it = vars.text.find(name);
    if (it == vars.text.end()) return {};
    return {it->second};
  }
  if (s.find('{') == std::string::npos) return {s};
  // One pass from left to right, so a value holding braces is never
  // expanded again.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('{', i);
    size_t close = open == std::string::npos ? open : s.find('}', open + 1);
    if (close == std::string::npos) break;
    open = s.rfind('{', close);  // the innermost brace before the closing one
    out.append(s, i, open - i);
    std::string name = s.substr(open + 1, close - open - 1);
    if (name == "headers") {
      out += ListText(vars.headers);
    } else if (name == "deleteSegments") {
      out += vars.deleteSegments ? "true" : "false";
    } else if (auto it = vars.text.find(name); it != vars.text.end()) {
      out += it->second;
    } else {
      out.append(s, open, close - open + 1);
    }
    i = close + 1;
  }
  out.append(s, i);
  return {out};
}

}  // namespace quillon::downloader
