/*
 * Copies a downloader's argument list with cookies, tokens and credential headers masked.
 * RedactArgs walks the list once and finds a secret either in the argument after a flag or behind
 * a flag's "=". Header arguments go through RedactHeader, which masks the value only when
 * SensitiveHeader knows the name. The caller's list stays unchanged.
 */
#include <array>

#include "common/base/strings.h"
#include "internal/pkg/downloader/downloader.h"

namespace quillon::downloader {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

bool SensitiveHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"cookie",        "x-api-key",     "x-auth-token",
                                                             "authorization", "x-auth-apikey", "proxy-authorization"};
  // The entries of kNames must be lower case, because the name is folded before the exact
  // comparison: " Cookie" matches "cookie".
  std::string n = base::ToLower(base::TrimSpace(name));
  for (std::string_view k : kNames) {
    if (n == k) return true;
  }
  return false;
}

std::string RedactHeader(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !SensitiveHeader(line.substr(0, colon))) return std::string(line);
  std::string_view rest = line.substr(colon + 1);
  std::string out(base::TrimSpace(line.substr(0, colon)));
  // Keeps the spacing style: "Cookie: a=1" becomes "Cookie: <redacted>", "Cookie:a=1" becomes
  // "Cookie:<redacted>".
  out += rest.starts_with(' ') ? ": " : ":";
  out += kRedacted;
  return out;
}

}  // namespace

std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  static constexpr std::string_view kValueFlags[] = {"-c", "--cookie", "-token", "--access-token"};
  static constexpr std::string_view kValuePrefixes[] = {"--cookie=", "-c=", "--access-token=", "-token="};
  static constexpr std::string_view kHeaderPrefixes[] = {"--header=", "-H="};
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    out.push_back(a);
    if (a == "-H" || a == "--header") {
      // Advancing i consumes the header, so the loop does not take it for a flag.
      if (i + 1 < args.size()) out.push_back(RedactHeader(args[++i]));
      continue;
    }
    bool value_flag = false;
    for (std::string_view f : kValueFlags) value_flag = value_flag || a == f;
    if (value_flag) {
      // A flag that ends the list has no value, so no placeholder is added.
      if (i + 1 < args.size()) {
        out.emplace_back(kRedacted);
        ++i;
      }
      continue;
    }
    for (std::string_view p : kValuePrefixes) {
      if (a.starts_with(p)) {
        // Replaces the copy pushed above: "--cookie=a" becomes "--cookie=<redacted>".
        out.back() = std::string(p) + std::string(kRedacted);
        break;
      }
    }
    for (std::string_view p : kHeaderPrefixes) {
      if (a.starts_with(p)) {
        out.back() = std::string(p) + RedactHeader(std::string_view(a).substr(p.size()));
        break;
      }
    }
  }
  return out;
}

}  // namespace quillon::downloader
