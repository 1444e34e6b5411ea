// Content sniffing by the WHATWG MIME Sniffing rules for the types a web
// server meets: HTML, XML, PDF, PostScript, text with byte-order marks,
// images, audio and video containers, fonts, archives and plain text.
#pragma once

#include <string>
#include <string_view>

namespace quillon::player::mediatype {

// How many leading bytes sniffing looks at.
inline constexpr size_t kSniffLength = 512;

// The media type of data judged from its first kSniffLength bytes;
// "application/octet-stream" when nothing matches and the data looks binary.
std::string SniffContentType(std::string_view data);

}  // namespace quillon::player::mediatype
