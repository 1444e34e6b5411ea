// Submitted plugin settings checked against a package's argument
// definitions: the input is a schema and a settings object, split at the
// first NUL byte.
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "common/base/json.h"
#include "internal/service/plugin_service.h"

QUILLON_FUZZ_TARGET(plugin_settings) {
  std::string_view input = data;
  size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return;
  auto schema = quillon::base::ParseOrderedJson(input.substr(0, cut));
  auto settings = quillon::base::ParseOrderedJson(input.substr(cut + 1));
  if (!schema || !settings) return;
  (void)quillon::service::ValidateSettings(*schema, *settings);
  return;
}
