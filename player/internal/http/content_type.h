// The content type of an interface file: the system's media-type table, then
// a short list of web types it may lack, then sniffing of the bytes.
#pragma once

#include <string>
#include <string_view>

namespace quillon::player::http {

// Text types, "application/javascript" and "application/json" carry exactly
// one "charset=utf-8" parameter.
std::string DetectContentType(std::string_view filename, std::string_view data);

}  // namespace quillon::player::http
