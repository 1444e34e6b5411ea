// Content-Type values of requests: the media type every body route checks
// and the multipart boundary of the import route.
#include <string>

#include "common/httpx/bind.h"
#include "fuzz/fuzz_target.h"
#include "internal/api/handler/plugin_handler_multipart.h"

QUILLON_FUZZ_TARGET(content_type) {
  std::string type = quillon::httpx::MediaType(data);
  QUILLON_FUZZ_CHECK(type.find(';') == std::string::npos);
  for (char c : type) QUILLON_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  QUILLON_FUZZ_CHECK(quillon::httpx::MediaType(type) == type);
  if (auto boundary = quillon::handler::MultipartBoundary(data)) {
    QUILLON_FUZZ_CHECK(type == "multipart/form-data");
    QUILLON_FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
  }
}
