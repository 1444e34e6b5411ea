// Submitted plugin settings checked against a package's argument
// definitions: the input is a schema and a settings object, split at the
// first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base/json.h"
#include "internal/service/plugin_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  auto schema = quillon::base::ParseOrderedJson(input.substr(0, cut));
  auto settings = quillon::base::ParseOrderedJson(input.substr(cut + 1));
  if (!schema || !settings) return 0;
  (void)quillon::service::ValidateSettings(*schema, *settings);
  return 0;
}
