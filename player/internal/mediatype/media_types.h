// The system's media-type table by file extension: Debian's /etc/mime.types
// laid over a small built-in list, so that common web types are known even
// where that file is missing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace quillon::player::mediatype {

// The extension of the last path element, from its last "." ("" without one).
std::string_view ExtensionOf(std::string_view filename);

class MediaTypeTable {
 public:
  // A table from the text of a mime.types file ("type ext ext ..." lines,
  // "#" comments) laid over the built-in list.
  static MediaTypeTable FromText(std::string_view mime_types);
  // The process-wide table, read once from /etc/mime.types.
  static const MediaTypeTable& System();

  // The media type for an extension with its leading dot (".mp4"), matched
  // without letter case. Text types carry
  // "; charset=utf-8" unless the table names a charset. Empty when unknown.
  std::string TypeByExtension(std::string_view ext) const;

 private:
  void Set(std::string_view ext, std::string_view type);
  std::unordered_map<std::string, std::string> types_;
};

}  // namespace quillon::player::mediatype
