#include "internal/model/download_name.h"

#include "common/base/strings.h"

namespace quillon::model {
namespace {

bool Forbidden(char c) { return c == '/' || c == '\\' || c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

const base::Error& ErrDownloadName() {
  static const base::Error err = base::Error::Sentinel("download name must be a plain file name");
  return err;
}

base::Result<std::string> NormalizeDownloadName(std::string_view name) {
  name = base::TrimSpace(name);
  if (name == "." || name == "..") return base::Fail(ErrDownloadName());
  for (char c : name) {
    if (Forbidden(c)) return base::Fail(ErrDownloadName());
  }
  return std::string(name);
}

std::string SanitizeDownloadName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(Forbidden(c) || u < 0x20 || u == 0x7f ? '_' : c);
  }
  std::string_view v = base::TrimSpace(out);
  while (!v.empty() && (v.front() == '.' || v.back() == '.')) {
    v = v.front() == '.' ? v.substr(1) : v.substr(0, v.size() - 1);
    v = base::TrimSpace(v);
  }
  return std::string(v);
}

}  // namespace quillon::model
