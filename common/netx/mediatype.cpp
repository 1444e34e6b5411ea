/*
 * Parses a header value into a lower-case type and its parameters. The small consumers take a
 * string_view by reference and cut off what they read, so ParseMediaType walks through the value
 * by calling them in turn. Parameters in the "name*" form are gathered apart and merged at the
 * end.
 */
#include "common/netx/mediatype.h"

#include "common/base/strings.h"
#include "common/netx/escape.h"
#include "common/netx/header.h"

namespace quillon::netx {
namespace {

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n])) && s[n] != '/') ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; false when neither is there.
bool ConsumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  // A token must have at least one byte, while the quoted form may be empty.
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    out.assign(tok);
    return !tok.empty();
  }
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash makes the next byte literal, so an escaped quote does not end the string.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out.push_back(c);
  }
  return false;
}

// charset''percent-encoded text; false for other charsets or bad escapes.
bool DecodeExtended(std::string_view v, std::string& out) {
  // "UTF-8''%E4%B8%AD.mp4" splits into charset, an empty middle part and the text. The middle part
  // is ignored; a further apostrophe in the text makes four parts and is refused.
  auto parts = base::Split(v, "'");
  if (parts.size() != 3) return false;
  std::string charset = base::ToLower(parts[0]);
  if (charset != "utf-8" && charset != "us-ascii") return false;
  auto decoded = PathUnescape(parts[2]);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view value) {
  std::string_view s = value;
  size_t semi = s.find(';');
  std::string type = base::ToLower(base::TrimSpace(s.substr(0, semi)));
  // A type is a token, or a token "/" token.
  {
    // t views the storage of type, so this check has to finish before type is moved into mt.
    // "attachment" passes with nothing left over; "video/" fails for want of a second token.
    std::string_view t = type;
    std::string_view major = ConsumeToken(t);
    bool ok = !major.empty();
    if (ok && !t.empty()) {
      ok = t.front() == '/';
      t.remove_prefix(1);
      ok = ok && !ConsumeToken(t).empty() && t.empty();
    }
    if (!ok) return base::Fail("mime: expected token after slash");
  }
  MediaType mt{std::move(type), {}};
  std::map<std::string, std::string> extended;
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi);
  while (true) {
    SkipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return base::Fail("mime: invalid media parameter");
    s.remove_prefix(1);
    SkipSpace(s);
    if (s.empty()) break;  // a trailing ";" is accepted
    std::string name = base::ToLower(ConsumeToken(s));
    SkipSpace(s);
    if (name.empty() || s.empty() || s.front() != '=') return base::Fail("mime: invalid media parameter");
    s.remove_prefix(1);
    SkipSpace(s);
    std::string val;
    if (!ConsumeValue(s, val)) return base::Fail("mime: invalid media parameter");
    if (name.ends_with('*')) {
      std::string decoded;
      // An extended value that does not decode is left out without failing the parse, so a plain
      // parameter of the same name still counts.
      if (DecodeExtended(val, decoded)) extended[name.substr(0, name.size() - 1)] = decoded;
      continue;
    }
    if (!mt.params.emplace(name, val).second) return base::Fail("mime: duplicate parameter name");
  }
  // Merging after the loop lets "filename*" win over "filename" in whichever order they came.
  for (auto& [k, v] : extended) mt.params[k] = v;
  return mt;
}

}  // namespace quillon::netx
