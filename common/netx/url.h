// URLs: parsing and writing back with the usual component rules
// (scheme://user:pass@host:port/path?query#fragment).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::netx {

struct UserInfo {
  std::string username;
  std::string password;
  bool password_set = false;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style URLs
  std::optional<UserInfo> user;
  std::string host;          // host or host:port, brackets kept for IPv6
  std::string path;          // decoded
  std::string raw_path;      // the original escaped path when it differs from Escape(path)
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // without "?"
  std::string fragment;      // decoded, without "#"
  bool omit_host = false;    // "scheme:/path" written without "//"

  // Parses an absolute or relative URL. Errors read `parse "<raw>": <why>`.
  static base::Result<URL> Parse(std::string_view raw);
  // Parses a request target: an absolute URL or an absolute path, no
  // fragment.
  static base::Result<URL> ParseRequestURI(std::string_view raw);

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, empty when there is none.
  std::string Port() const;
  // The path in escaped form.
  std::string EscapedPath() const;
  // Path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  // The URL written back in canonical form.
  std::string String() const;

  // ref resolved against this URL as the base, by the rules for relative
  // references (RFC 3986 section 5.2), dot segments removed.
  URL ResolveReference(const URL& ref) const;
};

}  // namespace quillon::netx
