#include "internal/pkg/downloader/downloader.h"

#include "common/base/format.h"
#include "common/base/strings.h"
#include "common/httpx/client.h"
#include "internal/logger/logger.h"
#include "internal/pkg/downloader/errors.h"
#include "internal/pkg/downloader/parser/line_handler.h"

namespace quillon::downloader {
namespace {

httpx::ClientOptions HeadOptions() {
  httpx::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.connect_timeout = std::chrono::seconds(5);
  o.max_redirects = 10;
  // The download proxy setting is not used for this request, nor any other.
  o.use_environment_proxy = false;
  return o;
}

logger::Field Strings(std::string key, const std::vector<std::string>& list) {
  return logger::Any(std::move(key), base::OrderedJson(list));
}

}  // namespace

DownloaderSvc::DownloaderSvc(plugin::Manager* plugins, runner::Runner* runner, parser::ProgressTracker* tracker,
                             std::unique_ptr<DownloaderConfig> cfg)
    : plugins_(plugins),
      runner_(runner),
      tracker_(tracker),
      cfg_(std::move(cfg)),
      head_client_(std::make_unique<httpx::Client>(HeadOptions())) {}

DownloaderSvc::~DownloaderSvc() = default;

void DownloaderSvc::SetPluginRepo(PluginLookup repo) {
  base::MutexLock lock(repo_mu_);
  repo_ = std::move(repo);
}

base::Status DownloaderSvc::Download(const base::ContextPtr& ctx, const model::DownloadParams& params,
                                     const model::Callbacks& callbacks) {
  logger::Info("Starting download task", {logger::String("id", params.ID), logger::String("type", params.Type),
                                          logger::String("url", params.URL), logger::String("name", params.Name)});
  plugin::PluginPtr plugin = plugins_->GetByType(params.Type);
  if (!plugin) {
    logger::Error("Unsupported download type (plugin not found)",
                  {logger::String("id", params.ID), logger::String("type", params.Type)});
    return base::Fail(ErrUnsupportedType());
  }
  const std::string plugin_type = plugin->Config.Type.empty() ? params.Type : plugin->Config.Type;
  logger::Debug("Using downloader plugin",
                {logger::String("id", params.ID), logger::String("plugin", plugin->Config.Name),
                 logger::String("pluginID", plugin->Config.ID), logger::String("pluginType", plugin_type),
                 logger::String("binary", plugin->BinPath)});

  auto args = buildArgs(*plugin, plugin_type, params);
  if (!args) {
    logger::Error("Failed to build command arguments", {logger::String("id", params.ID), logger::Err(args.error())});
    return base::Fail(args.error());
  }
  std::vector<std::string> shown = RedactArgs(*args);
  logger::Debug("Command arguments built", {logger::String("id", params.ID), Strings("args", shown)});
  if (callbacks.OnMessage) {
    std::string command = plugin->BinPath + " " + base::Join(shown, " ");
    callbacks.OnMessage(model::MessageEvent{params.ID, base::Sprintf("Executing command: %s", command)});
  }
  logger::Info("Executing download command",
               {logger::String("id", params.ID), logger::String("binary", plugin->BinPath), Strings("args", shown)});

  parser::LineHandler handler(params.ID, plugin->LineParser, callbacks, *tracker_);
  base::Status run =
      runner_->Run(ctx, plugin->BinPath, *args, [&handler](std::string_view line) { handler.HandleLine(line); });
  tracker_->Remove(params.ID);

  if (!run) {
    base::Error err = run.error();
    std::string last(base::TrimSpace(handler.LastOutputError()));
    if (!last.empty()) {
      std::string msg = plugin_type.empty() ? base::Sprintf("%s: %s", last, err.Message())
                                            : base::Sprintf("%s: %s: %s", plugin_type, last, err.Message());
      err = base::WrapWith(std::move(msg), err);
    }
    logger::Error("Download failed", {logger::String("id", params.ID), logger::Err(err)});
    return base::Fail(err);
  }
  logger::Info("Download completed successfully", {logger::String("id", params.ID)});
  return base::Ok();
}

}  // namespace quillon::downloader
