// multipart/form-data bodies: the parts as views into the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quillon::handler {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // set for file parts
  std::string_view data;
};

// The boundary parameter of a multipart/form-data Content-Type; none when
// the type is another or has no boundary.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// Splits body into its parts. Fails when the body does not start with the
// boundary, a part's head is malformed or the closing boundary is missing.
base::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace quillon::handler
