/*
 * Keeps a map from file extension to media type and answers lookups in it. The built-in list goes
 * in first and the lines of the mime.types text after it, all through Set, so a later entry for
 * the same extension replaces an earlier one. Set and TypeByExtension both lower-case the key, and
 * this is what makes lookups ignore letter case.
 */
#include "player/internal/mediatype/media_types.h"

#include <fstream>
#include <sstream>

#include "common/base/strings.h"

namespace quillon::player::mediatype {
namespace {

constexpr const char* kMimeTypesFile = "/etc/mime.types";

// Types every browser-facing server needs, used when the system file lacks them.
constexpr std::pair<const char*, const char*> kBuiltin[] = {
    {".avif", "image/avif"},       {".css", "text/css"},         {".gif", "image/gif"},
    {".htm", "text/html"},         {".html", "text/html"},       {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},        {".js", "text/javascript"},   {".json", "application/json"},
    {".mjs", "text/javascript"},   {".pdf", "application/pdf"},  {".png", "image/png"},
    {".svg", "image/svg+xml"},     {".wasm", "application/wasm"}, {".webp", "image/webp"},
    {".xml", "text/xml"},
};

}  // namespace

std::string_view ExtensionOf(std::string_view filename) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string_view base = filename.substr(filename.rfind('/') + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

void MediaTypeTable::Set(std::string_view ext, std::string_view type) {
  std::string value(type);
  // "text/css" is stored as "text/css; charset=utf-8"; a type that already names a charset stays
  // as given.
  if (value.starts_with("text/") && !base::ContainsFold(value, "charset=")) value += "; charset=utf-8";
  types_[base::ToLower(ext)] = std::move(value);
}

MediaTypeTable MediaTypeTable::FromText(std::string_view mime_types) {
  MediaTypeTable table;
  for (const auto& [ext, type] : kBuiltin) table.Set(ext, type);
  for (const std::string& raw : base::Split(mime_types, "\n")) {
    std::string_view line = raw;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string> fields = base::Fields(line);
    // A type with no extensions gives one field, a blank or comment-only line none.
    if (fields.size() < 2) continue;
    for (size_t i = 1; i < fields.size(); ++i) table.Set("." + fields[i], fields[0]);
  }
  return table;
}

const MediaTypeTable& MediaTypeTable::System() {
  static const MediaTypeTable table = [] {
    std::ifstream in(kMimeTypesFile);
    std::stringstream text;
    // If the file can't be opened the text stays empty and the table holds just the built-in list.
    if (in) text << in.rdbuf();
    return FromText(text.str());
  }();
  return table;
}

std::string MediaTypeTable::TypeByExtension(std::string_view ext) const {
  auto it = types_.find(base::ToLower(ext));
  return it == types_.end() ? "" : it->second;
}

}  // namespace quillon::player::mediatype
