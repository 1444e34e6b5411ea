/*
 * Chooses a media type from the file name first and from the bytes only when the name settles
 * nothing. The first source that answers ends the search, so an entry in kWebTypes has no effect
 * for an extension the table lookup already knows.
 */
#include "player/internal/http/content_type.h"

#include "common/base/strings.h"
#include "common/netx/mime.h"
#include "player/internal/video/paths.h"

namespace quillon::player::http {
namespace {

// Extensions must be written in lower case, as they are compared with a lowered one. Types that
// need a charset carry it here, because the step that appends it covers only the table's answers.
constexpr std::pair<std::string_view, std::string_view> kWebTypes[] = {
    {".js", "application/javascript; charset=utf-8"},
    {".mjs", "application/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".otf", "font/otf"},
    {".ttf", "font/ttf"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".webmanifest", "application/manifest+json"},
};

bool WantsCharset(std::string_view type) {
  // Drops parameters before comparing: "text/html; x=y" becomes "text/html". Without a semicolon
  // find returns npos and substr keeps the whole type.
  std::string_view essence = base::TrimSpace(type.substr(0, type.find(';')));
  return base::HasPrefixFold(essence, "text/") || base::EqualFold(essence, "application/javascript") ||
         base::EqualFold(essence, "application/json");
}

}  // namespace

std::string DetectContentType(std::string_view filename, std::string_view data) {
  std::string_view ext = video::ExtensionOf(filename);
  std::string type = netx::TypeByExtension(ext);
  if (!type.empty()) {
    // The second test keeps a charset the table already supplies from being doubled.
    if (WantsCharset(type) && !base::ContainsFold(type, "charset=")) type += "; charset=utf-8";
    return type;
  }
  std::string lower = base::ToLower(ext);
  for (const auto& [e, t] : kWebTypes) {
    if (lower == e) return std::string(t);
  }
  return netx::DetectContentType(data);
}

}  // namespace quillon::player::http
