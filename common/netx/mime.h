// Media types: by file extension, and sniffed from content.
#pragma once

#include <string>
#include <string_view>

namespace quillon::netx {

// The media type for an extension such as ".mp4" (letter case ignored):
// a small built-in table, overridden and extended by the system's
// /etc/mime.types. Text types carry "; charset=utf-8". Empty when unknown.
std::string TypeByExtension(std::string_view ext);

// The first extension (lower case, no dot) that the system's
// /etc/mime.types lists for a media type such as "text/html", else the
// built-in table's for the common types; empty when unknown.
std::string ExtensionByType(std::string_view media_type);

// The media type of content by the WHATWG sniffing rules, looking at its
// first 512 bytes: "text/html; charset=utf-8", "image/png", "video/mp4",
// "text/plain; charset=utf-8" ... or "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace quillon::netx
