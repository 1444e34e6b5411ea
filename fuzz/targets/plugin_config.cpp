// The plugin package description (config.json) decoder, and the console
// patterns it carries compiled as a download would.
#include "fuzz/fuzz_target.h"
#include "internal/pkg/downloader/parser/line_parser.h"
#include "internal/pkg/downloader/schema/schema.h"

QUILLON_FUZZ_TARGET(plugin_config) {
  auto cfg = quillon::schema::ParsePluginConfig(data);
  if (!cfg) return;
  auto parser = quillon::parser::NewLineParser(cfg->Schema.ConsoleReg);
  if (!parser) return;
  quillon::parser::ParseState state;
  (void)parser->Parse("[#2089b0 1.0MiB/10MiB(10%) CN:1 DL:1.2MiB] 100% ERROR", state);
  (void)parser->ParseDestination("Download complete: /tmp/x.mp4");
}
