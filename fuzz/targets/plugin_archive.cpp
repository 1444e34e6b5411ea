// The plugin archive checks: ZIP central directory, entry names, sizes,
// links and config.json, over arbitrary bytes.
#include "fuzz/fuzz_target.h"
#include "internal/pkg/downloader/schema/schema.h"
#include "internal/service/plugin_service_archive.h"

QUILLON_FUZZ_TARGET(plugin_archive) {
  auto archive = quillon::service::PluginArchive::Open(data, 1 << 20);
  if (!archive || !archive->ConfigText()) return;
  QUILLON_FUZZ_CHECK(archive->ConfigText()->size() <= quillon::service::kMaxPluginConfigBytes);
  (void)quillon::schema::ParsePluginConfig(*archive->ConfigText());
}
