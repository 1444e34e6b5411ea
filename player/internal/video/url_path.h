// Percent-encoding of stream URL path segments and the matching decoding.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::player::video {

// Letters, digits and "-_.~$&+:=@" stay; every other byte becomes "%XX"
// with upper-case hexadecimal digits.
std::string EscapePathSegment(std::string_view segment);
// Each "/"-separated segment escaped, joined with "/".
std::string EscapePath(std::string_view path);
// Replaces every "%XX"; a "%" without two hexadecimal digits is an error.
// "+" stays as it is.
base::Result<std::string> UnescapePath(std::string_view path);

}  // namespace quillon::player::video
