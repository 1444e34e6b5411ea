// The multipart/form-data reader of the plugin import route. The input's
// first line is the Content-Type, the rest the body.
#include "fuzz/fuzz_target.h"
#include "internal/api/handler/plugin_handler_multipart.h"

QUILLON_FUZZ_TARGET(multipart) {
  size_t nl = data.find('\n');
  std::string_view type = nl == std::string_view::npos ? data : data.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  auto boundary = quillon::handler::MultipartBoundary(type);
  if (!boundary) return;
  auto parts = quillon::handler::ParseMultipart(body, *boundary);
  if (!parts) return;
  for (const auto& part : *parts) {
    // Every part is a view into the body.
    QUILLON_FUZZ_CHECK(part.data.empty() ||
                       (part.data.data() >= body.data() && part.data.data() + part.data.size() <= body.data() + body.size()));
  }
}
