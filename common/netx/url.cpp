/*
 * Turns text into a URL value and back, and resolves one URL against another. Parse cuts off the
 * fragment and hands the rest to ParseBody, which takes off scheme, query, authority and path in
 * that order; ParseRequestURI calls ParseBody directly with stricter rules. SetPath stores the
 * decoded path, and in raw_path the text as written where escaping the path afresh would give
 * something else. EscapedPath chooses between the two for the methods that write or resolve URLs.
 */
#include "common/netx/url.h"

#include "common/base/format.h"
#include "common/base/strings.h"
#include "common/netx/escape.h"

namespace quillon::netx {
namespace {

// Bytes from 0x80 up pass; as signed chars they would be negative and count as control bytes.
bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

// Splits off "scheme:" when the text begins with one.
base::Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" has none and the whole text goes on as the
      // rest.
      if (i == 0) return std::pair(std::string_view(), raw);
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      return std::pair(raw.substr(0, i), raw.substr(i + 1));
    }
    return std::pair(std::string_view(), raw);
  }
  // Letters up to the end without a colon, as in "index", are no scheme.
  return std::pair(std::string_view(), raw);
}

// Expects the colon as part of the text. Both "" and a lone ":" are valid, so "host:" parses.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return base::Fail("invalid port " + base::Quote(colon_port) + " after host");
    // "%25" starts an IPv6 zone. "[fe80::1%25en0]:80" is decoded as "[fe80::1", "%25en0" and
    // "]:80", giving "[fe80::1%en0]:80"; the zone has its own mode because the host mode refuses
    // most ASCII escapes.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return base::Fail(h1.error());
      auto h2 = Unescape(host.substr(zone, close - zone), Encoding::kZone);
      if (!h2) return base::Fail(h2.error());
      auto h3 = Unescape(host.substr(close), Encoding::kHost);
      if (!h3) return base::Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return base::Fail("invalid port " + base::Quote(colon_port) + " after host");
  }
  return Unescape(host, Encoding::kHost);
}

// Checks the text while it is still escaped, which is why "%" is allowed. "@" is too, as the
// authority is split at its last one.
bool ValidUserInfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Status ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates, so "a@b@host" has the user "a@b".
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return base::Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return base::Ok();
  std::string_view info = authority.substr(0, at);
  if (!ValidUserInfo(info)) return base::Fail("net/url: invalid userinfo");
  UserInfo user;
  // The first colon separates, so a password may hold more of them: "u:p:q" gives "p:q".
  size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Encoding::kUserPassword);
  if (!name) return base::Fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(info.substr(colon + 1), Encoding::kUserPassword);
    if (!pass) return base::Fail(pass.error());
    user.password = std::move(*pass);
    // Keeps "u:@host" apart from "u@host"; UserString writes the colon only when this is set.
    user.password_set = true;
  }
  u.user = std::move(user);
  return base::Ok();
}

base::Status SetPath(URL& u, std::string_view escaped) {
  auto path = Unescape(escaped, Encoding::kPath);
  if (!path) return base::Fail(path.error());
  u.path = std::move(*path);
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so raw_path stays empty.
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the original has to be kept.
  if (Escape(u.path, Encoding::kPath) == escaped) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(escaped);
  }
  return base::Ok();
}

// The shared body of Parse and ParseRequestURI.
base::Result<URL> ParseBody(std::string_view raw, bool via_request, bool& omit_host) {
  omit_host = false;
  if (HasControlByte(raw)) return base::Fail("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return base::Fail("empty url");
  URL u;
  // The bare "*" is taken as a path before any other rule applies; as a request target it would
  // otherwise fail for not starting with "/".
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = SplitScheme(raw);
  if (!split) return base::Fail(split.error());
  u.scheme = base::ToLower(split->first);
  std::string_view rest = split->second;
  size_t q = rest.find('?');
  // A "?" with nothing after it leaves raw_query empty, so the flag is what lets String write it
  // again.
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.force_query = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // "mailto:a@b" has no slash after the scheme, so "a@b" is kept undecoded and path stays
      // empty.
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return base::Fail("invalid URI for request");
    std::string_view segment = rest.substr(0, rest.find('/'));
    // "a:b/c" could be read as a scheme; "./a:b/c" is the way to write such a relative path.
    if (segment.find(':') != std::string_view::npos) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }
  // With a scheme, "//" opens an authority. Without one, Parse reads "//host/x" the same way but
  // leaves "///x" a path, and a request target never has an authority: "//host/x" is all path.
  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return base::Fail(st.error());
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    omit_host = true;
  }
  if (auto st = SetPath(u, rest); !st) return base::Fail(st.error());
  return u;
}

base::Error ParseError(std::string_view raw, const base::Error& why) {
  return base::WrapWith("parse " + base::Quote(raw) + ": " + why.Message(), why);
}

std::string UserString(const UserInfo& user) {
  std::string out = Escape(user.username, Encoding::kUserPassword);
  if (user.password_set) out += ":" + Escape(user.password, Encoding::kUserPassword);
  return out;
}

// Host and port split the way URLs allow: the port only when it is numeric.
std::pair<std::string_view, std::string_view> SplitURLHost(std::string_view host) {
  std::string_view port;
  size_t colon = host.rfind(':');
  // Text after the last colon that is not all digits belongs to the host: in "[::1]" it is ":1]",
  // so there is no port.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

base::Result<URL> URL::Parse(std::string_view raw) {
  std::string_view body = raw;
  std::string_view frag;
  bool has_frag = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    body = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  bool omit_host = false;
  auto u = ParseBody(body, false, omit_host);
  // Names body, the text without its fragment; only a fragment that does not decode is reported
  // with the full text.
  if (!u) return base::Fail(ParseError(body, u.error()));
  if (has_frag && !frag.empty()) {
    auto f = Unescape(frag, Encoding::kFragment);
    if (!f) return base::Fail(ParseError(raw, f.error()));
    u->fragment = std::move(*f);
  }
  u->omit_host = omit_host;
  return u;
}

// Does not split at "#": it stays in the path or query, and EscapedPath writes one from the path
// as "%23".
base::Result<URL> URL::ParseRequestURI(std::string_view raw) {
  bool omit_host = false;
  auto u = ParseBody(raw, true, omit_host);
  if (!u) return base::Fail(ParseError(raw, u.error()));
  u->omit_host = omit_host;
  return u;
}

std::string URL::Hostname() const { return std::string(SplitURLHost(host).first); }
std::string URL::Port() const { return std::string(SplitURLHost(host).second); }

std::string URL::EscapedPath() const {
  // raw_path counts only while it still decodes to path. After a change to path alone it is stale,
  // and the path is escaped afresh.
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto decoded = Unescape(raw_path, Encoding::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  // Escape would write "%2A" here.
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    // An opaque part that begins with "//" would look like a path on its own, so the scheme is put
    // in front.
    out.insert(0, ":").insert(0, scheme);
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (!opaque.empty()) {
    out += opaque;
  } else {
    std::string escaped_path = EscapedPath();
    bool omitted = omit_host && host.empty() && !user;
    if ((!scheme.empty() || !host.empty() || user) && !omitted) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) out.append(UserString(*user)).append("@");
      if (!host.empty()) out += Escape(host, Encoding::kHost);
    }
    // Needed when path was set without its leading slash: host "h" and path "x" would run together
    // as "hx".
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += "/";
    if (out.empty()) {
      std::string_view segment = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      // With nothing written so far, a first segment such as "a:b" would be read back as a scheme;
      // "./a:b" is not.
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) out.append("#").append(Escape(fragment, Encoding::kFragment));
  return out;
}

namespace {

// Joins a reference path to the base path and removes "." and ".."
// segments (RFC 3986 section 5.2.3 and 5.2.4).
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // dst starts with a slash of its own, and an absolute path adds a second through its empty first
  // element. For "/a/b/../d" dst grows to "//a/b", falls back to "//a", then becomes "//a/d"; the
  // extra slash goes at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string_view str = std::string_view(dst).substr(1);
      size_t index = str.rfind('/');
      std::string kept = index == std::string_view::npos ? "" : std::string(str.substr(0, index));
      dst = "/" + kept;
      // Nothing is left to remove, so ".." stops at the root, and the next element must not add
      // another slash: "/../b" gives "/b".
      if (index == std::string_view::npos) first = true;
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final "." or ".." names a directory, so "/a/b/.." ends as "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  // A reference with its own scheme, host or user takes no path from the base. Passing its path as
  // the base with an empty reference only removes the dot segments.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // EscapedPath is the escaped form of a path already held, so it unescapes.
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  // An empty reference, or one with only a fragment, stays on the same document and so keeps the
  // base's query. The base's fragment is kept only when the reference has none.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    url.force_query = force_query;
    if (ref.fragment.empty()) url.fragment = fragment;
  }
  url.host = host;
  url.user = user;
  url.omit_host = omit_host;
  // Both paths are escaped forms of paths already held, so they unescape.
  (void)SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

}  // namespace quillon::netx
